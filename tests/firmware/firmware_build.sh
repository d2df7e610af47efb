#!/bin/sh
# The two ways a firmware build uses this tree, tried from outside, as the
# README shows them:
#
#   firmware_build.sh installed BUILD_DIR CC [SYSROOT]
#       installs BUILD_DIR into a new prefix, checks that only the module,
#       its header and its .pc file land there, adds the stand-ins by their
#       component (the router's libraries beside the module), and links a
#       small C program and the README's example from that prefix through
#       pkg-config, with -Wl,-rpath-link naming where the module's imports
#       lie and no LD_LIBRARY_PATH; runs them when they are for this
#       machine.  Built for a router CPU (SYSROOT: the build's sysroot,
#       holding that CPU's jansson and libmnl), they are also linked the way
#       a firmware SDK does, with --sysroot naming a staging directory that
#       holds every library.
#   firmware_build.sh alone SOURCE_DIR GENERATOR CC CXX UCI QNUCI QN_UTILS [ARCH SYSROOT]
#       configures and builds the module alone (no stand-ins, no tests) in
#       its default build type against a staging directory holding only the
#       three router libraries given, and installs it (for this machine,
#       under OpenWrt's compiler and linker flags with -Werror); and shows that a
#       staging directory missing one of them is refused by name.  For a
#       router CPU (ARCH, with SYSROOT as above), the staging directory also
#       holds jansson and libmnl, laid out as a firmware's is, and the module
#       is built twice: as a firmware's build system does it (its compilers
#       and its staging directory, no toolchain file of ours) and with
#       cmake/ARCH.cmake and CMAKE_PREFIX_PATH, which must unpack nothing
#       but jansson and libmnl into its sysroot.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/../../router/lab/tally"
tally_name=firmware

# The files under a prefix, one per line, relative to it.
files_under() {
	(cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort)
}

# The prefix must hold exactly the module, its header and its .pc file
# (the library directory is whatever GNUInstallDirs chose).
check_shipped() {
	libdir=$(dirname "$(cd "$1" && find . -name libs2s.so | sed 's|^\./||')")
	[ "$libdir" != . ] || die "no libs2s.so installed under $1"
	want=$(printf '%s\n' "$libdir/libs2s.so" "$libdir/pkgconfig/wgctl.pc" include/wgctl_api.h | sort)
	got=$(files_under "$1")
	[ "$got" = "$want" ] || die "installed files differ from what a firmware ships:
$(printf '%s\n' "$want" | diff - "$(printf '%s\n' "$got" >"$work/got"; echo "$work/got")" || true)"
}

# readelf's answer for one dynamic-section tag, sorted, on one line.
dynamic() {
	readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p" | sort | tr '\n' ' '
}

machine() {
	readelf -h "$1" | sed -n 's/^ *Machine: *//p'
}

# Where the target's libjansson and libmnl lie: the system's, or those of
# a router CPU's sysroot.
module_imports_dir() {
	if [ -n "${1:-}" ]; then
		echo "$1/usr/lib/$("$cc" -dumpmachine)"
	else
		pkg-config --variable=libdir jansson
	fi
}

# Copies into DIR every library that the libraries in it need and that
# the compiler brings (the C and C++ runtimes), as a firmware SDK's staging
# directory holds them.
add_needed_libraries() {
	for _ in 1 2 3; do
		for lib in "$1"/*.so*; do dynamic "$lib" NEEDED; done | tr ' ' '\n' | sort -u |
			while read -r name; do
				if [ -n "$name" ] && [ ! -e "$1/$name" ]; then
					path=$("$cc" -print-file-name="$name")
					[ "$path" = "$name" ] || cp -L "$path" "$1/"
				fi
			done
	done
}

installed() {
	build=$1 cc=$2 sysroot=${3:-}
	prefix=$work/prefix
	cmake --install "$build" --prefix "$prefix" >/dev/null
	check_shipped "$prefix"
	# The stand-ins come only when asked for by name; here they play the
	# router's own libraries beside the module, as in a firmware's root.
	cmake --install "$build" --prefix "$prefix" --component standins >/dev/null
	libdir=$(dirname "$(find "$prefix" -name libs2s.so)")
	for f in "$libdir/libuci.so" "$libdir/libqnuci.so" "$libdir/libqn-utils.so" bin/rpc-host bin/uci bin/wg; do
		case $f in /*) ;; *) f=$prefix/$f ;; esac
		[ -e "$f" ] || die "the standins component did not install $f"
	done
	imports=$(module_imports_dir "$sysroot")
	unset LD_LIBRARY_PATH
	# The README's example program, beside our own.
	# shellcheck disable=SC2016
	sed -n '/^```c$/,/^```$/p' "$here/../../README.md" | sed '1d;$d' >"$work/readme_example.c"
	[ -s "$work/readme_example.c" ] || die "the README has no C example"

	# PKG_CONFIG_LIBDIR, not _PATH: the system's .pc files (libmnl's among
	# them) are out of sight, as on a router SDK that lacks them.
	flags=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs wgctl) ||
		die "pkg-config --cflags --libs wgctl failed"
	# The linker reads the module's own imports (the router's libraries,
	# jansson, libmnl) to check the program's link: -rpath-link says where.
	for prog in "$here/outside_program.c" "$work/readme_example.c"; do
		out=$work/$(basename "$prog" .c)
		# shellcheck disable=SC2086
		"$cc" -std=c11 -Wall -Werror -o "$out" "$prog" $flags -Wl,-rpath-link,"$libdir:$imports" ||
			die "$(basename "$prog") does not link with: $flags -Wl,-rpath-link,$libdir:$imports"
		[ "$(dynamic "$out" NEEDED)" = "libc.so.6 libs2s.so " ] ||
			die "$(basename "$prog") needs: $(dynamic "$out" NEEDED)"
	done
	if [ -z "$sysroot" ]; then
		for prog in outside_program readme_example; do
			LD_LIBRARY_PATH="$libdir" "$work/$prog" | grep -q '^public key [A-Za-z0-9+/]\{43\}=$' ||
				die "$prog did not run"
		done
		return
	fi

	# A firmware SDK's staging directory: the module and the router's
	# libraries installed for /usr, with every library they import.
	sdk=$work/sdk
	DESTDIR=$sdk cmake --install "$build" --prefix /usr >/dev/null
	DESTDIR=$sdk cmake --install "$build" --prefix /usr --component standins >/dev/null
	cp -P "$imports"/libjansson.so* "$imports"/libmnl.so* "$sdk/usr/lib/"
	add_needed_libraries "$sdk/usr/lib"
	flags=$(PKG_CONFIG_SYSROOT_DIR=$sdk PKG_CONFIG_LIBDIR=$sdk/usr/lib/pkgconfig pkg-config --cflags --libs wgctl) ||
		die "pkg-config --cflags --libs wgctl failed in the SDK's staging directory"
	for prog in "$here/outside_program.c" "$work/readme_example.c"; do
		out=$work/$(basename "$prog" .c)_sdk
		# shellcheck disable=SC2086
		"$cc" --sysroot="$sdk" -std=c11 -Wall -Werror -o "$out" "$prog" $flags ||
			die "$(basename "$prog") does not link with: --sysroot=$sdk $flags"
		[ "$(machine "$out")" = "$(machine "$libdir/libs2s.so")" ] ||
			die "$(basename "$prog") is not built for the module's CPU"
	done
}

# Configures the module alone in DIR with the options given, builds and
# installs it, and checks what was built.
build_alone() {
	dir=$1
	shift
	cmake -S "$src" -B "$dir" -G "$generator" -DS2S_STANDINS=OFF -DBUILD_TESTING=OFF \
		-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
		"$@" >"$dir.configure.log" 2>&1 ||
		{ cat "$dir.configure.log"; die "configure against the staging directory failed"; }
	grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$dir/CMakeCache.txt" ||
		die "the default build type is not Release"
	cmake --build "$dir" -j4 >"$dir.build.log" 2>&1 ||
		{ cat "$dir.build.log"; die "the module alone does not build"; }
	built=$(cd "$dir" && find lib bin -type f 2>/dev/null | sort)
	[ "$built" = lib/libs2s.so ] || die "built more than the module: $built"
	module=$dir/lib/libs2s.so
	needed=$(dynamic "$module" NEEDED)
	[ "$needed" = "libc.so.6 libjansson.so.4 libmnl.so.0 libqn-utils.so libqnuci.so libuci.so " ] ||
		die "the module needs: $needed"
	[ "$(machine "$module")" = "$(machine "$stage/usr/lib/libuci.so")" ] ||
		die "the module is built for $(machine "$module"), the router's libraries for $(machine "$stage/usr/lib/libuci.so")"
	# The daemon opens the module as libs2s.so, and programs linked with it
	# record the same name.
	soname=$(dynamic "$module" SONAME)
	[ "$soname" = "libs2s.so " ] || die "the module's SONAME is '$soname'"
	rm -rf "$work/prefix"
	cmake --install "$dir" --prefix "$work/prefix" >/dev/null
	check_shipped "$work/prefix"
}

# jansson and libmnl of a router CPU's sysroot, laid into the staging
# directory as a firmware's build has them: /usr/lib, /usr/include and
# .pc files that name them there.
stage_module_imports() {
	sysroot=$1 triplet=$2
	from=$sysroot/usr/lib/$triplet
	mkdir -p "$stage/usr/include" "$stage/usr/lib/pkgconfig"
	cp -R "$sysroot/usr/include/jansson.h" "$sysroot/usr/include/jansson_config.h" \
		"$sysroot/usr/include/libmnl" "$stage/usr/include/"
	cp -P "$from"/libjansson.so* "$from"/libmnl.so* "$stage/usr/lib/"
	for pc in jansson libmnl; do
		sed "s|^libdir=.*|libdir=\${prefix}/lib|" "$from/pkgconfig/$pc.pc" >"$stage/usr/lib/pkgconfig/$pc.pc"
	done
}

alone() {
	src=$1 generator=$2 cc=$3 cxx=$4 uci=$5 qnuci=$6 qn_utils=$7 arch=${8:-} sysroot=${9:-}
	stage=$work/stage
	mkdir -p "$stage/usr/lib"
	cp "$uci" "$qnuci" "$qn_utils" "$stage/usr/lib/"

	if [ -z "$arch" ]; then
		mkdir -p "$work/short/usr/lib"
		cp "$uci" "$qn_utils" "$work/short/usr/lib/"
		if cmake -S "$src" -B "$work/refused" -DS2S_STANDINS=OFF -DBUILD_TESTING=OFF \
			-DCMAKE_PREFIX_PATH="$work/short/usr" >"$work/refused.log" 2>&1; then
			die "configured without libqnuci.so"
		fi
		tr -s ' \n' '  ' <"$work/refused.log" | grep -q 'were not found: libqnuci.so\.' ||
			{ cat "$work/refused.log"; die "the refusal does not name libqnuci.so alone"; }
		# With OpenWrt's target flags as its SDK hands them over, CI set,
		# and every warning an error: glibc's fortified headers warn where
		# musl's (tests/musl) do not.
		(
			flags="-Os -pipe -fno-caller-saves -fno-plt -Wformat -Werror=format-security -fstack-protector -D_FORTIFY_SOURCE=1"
			export CI=true CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="-Wl,-z,now -Wl,-z,relro"
			build_alone "$work/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
				-DCMAKE_PREFIX_PATH="$stage/usr" -DS2S_WERROR=ON
		)
		return
	fi

	triplet=$("$cc" -dumpmachine)
	stage_module_imports "$sysroot" "$triplet"
	# A firmware's build system: its compilers, its staging directory as
	# the one root to search, and pkg-config pointed into it.
	(
		export PKG_CONFIG_SYSROOT_DIR="$stage" PKG_CONFIG_LIBDIR="$stage/usr/lib/pkgconfig"
		build_alone "$work/sdk" -DCMAKE_SYSTEM_NAME=Linux \
			-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
			-DCMAKE_FIND_ROOT_PATH="$stage" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
			-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
	)

	# Our toolchain file: its sysroot starts with the packages' files at
	# hand, so nothing is downloaded, and must end with the module's alone.
	mkdir -p "$work/ours/sysroot/debs"
	for pkg in libjansson-dev libjansson4 libmnl-dev libmnl0; do
		cp "$sysroot/debs/${pkg}_"*.deb "$work/ours/sysroot/debs/"
	done
	# A PKG_CONFIG_PATH naming this machine's .pc files is not followed.
	(
		PKG_CONFIG_PATH=$(pkg-config --variable=pc_path pkg-config)
		export PKG_CONFIG_PATH
		build_alone "$work/ours" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$arch.cmake" \
			-DCMAKE_PREFIX_PATH="$stage/usr"
	)
	grep -qx "JANSSON_LIBDIR:INTERNAL=$work/ours/sysroot/usr/lib/$triplet" "$work/ours/CMakeCache.txt" ||
		die "jansson was not taken from the sysroot: $(grep '^JANSSON_LIBDIR:' "$work/ours/CMakeCache.txt")"
	unpacked=$(cd "$work/ours/sysroot/unpacked" && printf '%s ' *)
	[ "$unpacked" = "libjansson-dev libjansson4 libmnl-dev libmnl0 " ] ||
		die "the toolchain file unpacked more than the module needs: $unpacked"
}

mode=$1
shift
"$mode" "$@"
echo ok
