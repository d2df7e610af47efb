#!/bin/sh
# The module on musl, the C library of OpenWrt and most router firmware:
#
#   musl_module.sh SOURCE_DIR OUT ARCH UCI QNUCI QN_UTILS
#
# builds libs2s.so alone for ARCH (amd64, or mipsel) with cmake/musl.cmake,
# as a firmware does (the Release type with -DNDEBUG alone, OpenWrt's
# compiler and linker flags, CI set in the environment) and with -Werror,
# so that any warning fails; the router's three libraries given (the
# stand-ins of a build for ARCH) are linked against, nothing more.  Then
# checks that the module needs nothing musl's loader lacks: musl's libc by
# its own name and no glibc, no indirect function and no IRELATIVE
# relocation, no symbol version of a C library, and every C-library symbol
# it imports defined in musl's libc.so.
#
# OUT/lab then holds what the lab runs (tests/lab/lab_tests.sh on amd64,
# the musl_lab test of a mipsel build): musl's loader, the module,
# musl_calls (a daemon's part: dlopen and dlsym), and the libraries the
# module loads with.  Debian has no musl
# build of jansson or libmnl: they are Debian's own builds, whose few
# glibc-only imports musl_calls supplies (glibc_abi.c).  The router's
# stand-ins are C++ on glibc's libstdc++, of which Debian has no musl build
# either: under musl their names are libraries whose every function the
# module imports aborts, which no key or device function may reach.  On
# amd64 musl_calls runs the key functions here, under musl's loader; the
# device functions need the lab's kernel.
set -eu
src=$1 out=$2 arch=$3 uci=$4 qnuci=$5 qn_utils=$6
here=$(cd "$(dirname "$0")" && pwd)
. "$src/router/lab/tally"
tally_name="musl $arch"
. "$src/tests/firmware/openwrt_flags"

# The compiler, musl's libc and the libraries the module links with, for
# ARCH; mipsel's are unpacked by the build's configure (cmake/musl.cmake).
root=$out/build/musl-root
case "$arch" in
amd64)
	cc=x86_64-linux-musl-gcc
	musl_libc=/usr/lib/x86_64-linux-musl/libc.so
	loader=/lib/ld-musl-x86_64.so.1
	module_libs=/usr/lib/x86_64-linux-gnu
	command -v "$cc" >/dev/null 2>&1 || die "$cc is missing (scripts/setup installs musl)"
	;;
mipsel)
	cc=$root/bin/mipsel-linux-musl-gcc
	musl_libc=$root/lib/mipsel-linux-musl/libc.so
	loader=$root/lib/ld-musl-mipsel.so.1
	module_libs=$root/usr/lib/mipsel-linux-gnu
	;;
*) die "no musl build for $arch (amd64, mipsel)" ;;
esac

rm -rf "$out"
mkdir -p "$out/stage/usr/lib" "$out/lab"
cp "$uci" "$qnuci" "$qn_utils" "$out/stage/usr/lib/"

# OpenWrt's target flags (tests/firmware/openwrt_flags).  The module
# alone: the service's programs take libstdc++'s string and vector headers,
# which Debian configures for glibc only (a router's SDK has its own for
# musl).
CI=true CFLAGS="$openwrt_cflags" CXXFLAGS="$openwrt_cflags" LDFLAGS="$openwrt_ldflags" \
	cmake -S "$src" -B "$out/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/musl.cmake" -DS2S_MUSL_ARCH="$arch" \
	-DS2S_STANDINS=OFF -DS2S_SERVICE=OFF -DBUILD_TESTING=OFF -DS2S_WERROR=ON -DCMAKE_PREFIX_PATH="$out/stage/usr" \
	-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
	>"$out/configure.log" 2>&1 || { cat "$out/configure.log"; die "the musl build does not configure"; }
cmake --build "$out/build" -j4 >"$out/build.log" 2>&1 || { cat "$out/build.log"; die "the module does not build against musl"; }
pass "builds against musl's headers, warning-free under OpenWrt's flags"
module=$out/build/lib/libs2s.so

needed=$(readelf -dW "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so libjansson.so.4 libmnl.so.0 libqn-utils.so libqnuci.so libuci.so " ] ||
	die "the module needs: $needed"
pass "needs musl's libc and no other C or C++ runtime"

if readelf -sW "$module" | grep -w IFUNC; then die "an indirect function, which musl's loader refuses"; fi
if readelf -rW "$module" | grep IRELATIVE; then die "an IRELATIVE relocation, which musl's loader refuses"; fi
pass "no indirect function, no IRELATIVE relocation"

# Version needs name the file they are needed from: only the two libraries'
# own versions may be asked for (musl's libc has none).
versions=$(readelf -VW "$module" | sed -n 's/.*File: \([^ ]*\).*/\1/p' | sort -u | tr '\n' ' ')
case "$versions" in
"" | "libjansson.so.4 " | "libjansson.so.4 libmnl.so.0 " | "libmnl.so.0 ") ;;
*) die "symbol versions needed from: $versions" ;;
esac
pass "no symbol version of a C library"

defined() { nm -D --defined-only "$@" | awk '{print $NF}' | sed 's/@.*//' | sort -u; }
defined "$module_libs/libjansson.so.4" "$module_libs/libmnl.so.0" "$uci" "$qnuci" "$qn_utils" >"$out/theirs"
defined "$musl_libc" >"$out/musl"
nm -D --undefined-only "$module" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u >"$out/imports"
comm -23 "$out/imports" "$out/theirs" >"$out/libc_imports"
[ -s "$out/libc_imports" ] || die "found no C-library import to check"
missing=$(comm -23 "$out/libc_imports" "$out/musl" | tr '\n' ' ')
[ -z "$missing" ] || die "not in musl's libc: $missing"
pass "every one of its $(wc -l <"$out/libc_imports") C-library imports is in musl's libc"

# What the lab runs.
"$cc" -std=c11 -Wall -Wextra -Werror -I"$src/include" -rdynamic -o "$out/lab/musl_calls" \
	"$here/musl_calls.c" "$here/glibc_abi.c" || die "musl_calls does not build"
comm -12 "$out/imports" "$(defined "$uci" "$qnuci" "$qn_utils" >"$out/router"; echo "$out/router")" |
	awk 'BEGIN {
		print "#include <stdio.h>"
		print "#include <stdlib.h>"
		print "static void absent(const char *name) { fprintf(stderr, \"musl: %s called: the router library is absent\\n\", name); abort(); }"
	}
	{ printf "void %s(void) { absent(\"%s\"); }\n", $1, $1 }' >"$out/router_absent.c"
for lib in libuci.so libqnuci.so libqn-utils.so; do
	"$cc" -shared -fPIC -Wl,-soname,"$lib" -o "$out/lab/$lib" "$out/router_absent.c" ||
		die "the absent $lib does not build"
done
cp "$module" "$out/lab/"
cp -L "$module_libs/libjansson.so.4" "$module_libs/libmnl.so.0" "$out/lab/"
cp -L "$loader" "$out/lab/"
if [ "$arch" != amd64 ]; then
	tally_end
	exit
fi
"$out/lab/$(basename "$loader")" --library-path "$out/lab" "$out/lab/musl_calls" "$out/lab/libs2s.so" keys ||
	die "the key functions under musl's loader"
pass "loaded by musl's loader, the key functions work"
tally_end
