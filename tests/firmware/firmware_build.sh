#!/bin/sh
# The two ways a firmware build uses this tree, tried from outside:
#
#   firmware_build.sh installed BUILD_DIR CC
#       installs BUILD_DIR into a new prefix, checks that only the module,
#       its header and its .pc file land there, adds the stand-ins by their
#       component, and builds and runs a small C program from that prefix
#       through pkg-config alone
#   firmware_build.sh alone SOURCE_DIR GENERATOR CC CXX UCI QNUCI QN_UTILS
#       configures and builds the module alone (no stand-ins, no tests) in
#       its default build type against a staging directory holding only the
#       three router libraries given, and installs it; and shows that a
#       staging directory missing one of them is refused by name
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# The files under a prefix, one per line, relative to it.
files_under() {
	(cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort)
}

# The prefix must hold exactly the module, its header and its .pc file
# (the library directory is whatever GNUInstallDirs chose).
check_shipped() {
	libdir=$(dirname "$(cd "$1" && find . -name libs2s.so | sed 's|^\./||')")
	[ "$libdir" != . ] || fail "no libs2s.so installed under $1"
	want=$(printf '%s\n' "$libdir/libs2s.so" "$libdir/pkgconfig/wgctl.pc" include/wgctl_api.h | sort)
	got=$(files_under "$1")
	[ "$got" = "$want" ] || fail "installed files differ from what a firmware ships:
$(printf '%s\n' "$want" | diff - "$(printf '%s\n' "$got" >"$work/got"; echo "$work/got")" || true)"
}

installed() {
	build=$1 cc=$2
	prefix=$work/prefix
	cmake --install "$build" --prefix "$prefix" >/dev/null
	check_shipped "$prefix"
	# The stand-ins come only when asked for by name; here they play the
	# router's own libraries beside the module, as in a firmware's root.
	cmake --install "$build" --prefix "$prefix" --component standins >/dev/null
	libdir=$(dirname "$(find "$prefix" -name libs2s.so)")
	for f in "$libdir/libuci.so" "$libdir/libqnuci.so" "$libdir/libqn-utils.so" bin/rpc-host bin/uci bin/wg; do
		case $f in /*) ;; *) f=$prefix/$f ;; esac
		[ -e "$f" ] || fail "the standins component did not install $f"
	done
	# PKG_CONFIG_LIBDIR, not _PATH: the system's .pc files (libmnl's among
	# them) are out of sight, as on a router SDK that lacks them.
	export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
	flags=$(pkg-config --cflags --libs wgctl) || fail "pkg-config --cflags --libs wgctl failed"
	# The linker and the loader find the module's own imports in the prefix.
	export LD_LIBRARY_PATH="$libdir"
	# shellcheck disable=SC2086
	"$cc" -std=c11 -Wall -Werror -o "$work/outside" "$here/outside_program.c" $flags ||
		fail "the outside program does not build with: $flags"
	"$work/outside" | grep -q '^public key [A-Za-z0-9+/]\{43\}=$' || fail "the outside program did not run"
}

alone() {
	src=$1 generator=$2 cc=$3 cxx=$4
	shift 4
	stage=$work/stage
	mkdir -p "$stage/lib"
	cp "$@" "$stage/lib/"
	# GoogleTest and Google Benchmark are made unfindable: the build must not
	# look for them at all.
	set -- -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
		-DS2S_STANDINS=OFF -DBUILD_TESTING=OFF \
		-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON

	mkdir "$work/short"
	cp "$stage/lib/libuci.so" "$stage/lib/libqn-utils.so" "$work/short/"
	if cmake -S "$src" -B "$work/refused" "$@" -DCMAKE_PREFIX_PATH="$work/short" >"$work/refused.log" 2>&1; then
		fail "configured without libqnuci.so"
	fi
	tr -s ' \n' '  ' <"$work/refused.log" | grep -q 'were not found: libqnuci.so\.' ||
		{ cat "$work/refused.log"; fail "the refusal does not name libqnuci.so alone"; }

	cmake -S "$src" -B "$work/build" "$@" -DCMAKE_PREFIX_PATH="$stage" >"$work/configure.log" 2>&1 ||
		{ cat "$work/configure.log"; fail "configure against the staging directory failed"; }
	grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$work/build/CMakeCache.txt" ||
		fail "the default build type is not Release"
	cmake --build "$work/build" -j4 >"$work/build.log" 2>&1 ||
		{ cat "$work/build.log"; fail "the module alone does not build"; }
	built=$(cd "$work/build" && find lib bin -type f 2>/dev/null | sort)
	[ "$built" = lib/libs2s.so ] || fail "built more than the module: $built"
	needed=$(readelf -d "$work/build/lib/libs2s.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
	[ "$needed" = "libc.so.6 libjansson.so.4 libmnl.so.0 libqn-utils.so libqnuci.so libuci.so " ] ||
		fail "the module needs: $needed"
	# The daemon opens the module as libs2s.so, and programs linked with it
	# record the same name.
	soname=$(readelf -d "$work/build/lib/libs2s.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
	[ "$soname" = libs2s.so ] || fail "the module's SONAME is '$soname'"
	cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
	check_shipped "$work/prefix"
}

mode=$1
shift
"$mode" "$@"
echo ok
