#!/bin/sh
# The two ways a firmware build uses this tree, tried from outside, as the
# README shows them:
#
#   firmware_build.sh installed BUILD_DIR CC [SYSROOT]
#       installs BUILD_DIR into a new prefix, checks that only what a
#       firmware ships lands there (the module, its header and .pc file,
#       the service's programs, scripts and default package, with their
#       modes) and that the programs need no C++ runtime, adds the
#       stand-ins by their component (the router's libraries beside the
#       module), and links a small C program and the README's example from
#       that prefix through pkg-config, with -Wl,-rpath-link naming where
#       the module's imports lie and no LD_LIBRARY_PATH; runs them when
#       they are for this machine.  Built for a router CPU (SYSROOT: the
#       build's sysroot, holding that CPU's jansson and libmnl), they are
#       also linked the way a firmware SDK does, with --sysroot naming a
#       staging directory that holds every library.
#   firmware_build.sh alone SOURCE_DIR GENERATOR CC CXX UCI QNUCI QN_UTILS [ARCH SYSROOT]
#       configures and builds the module and the service without the
#       stand-ins or tests, in the default build type, against a staging
#       directory holding only the three router libraries given, checks
#       what was built and what the programs need, and installs it; and
#       shows that a staging directory missing one of them is refused by
#       name.  For a router CPU (ARCH, with SYSROOT as above), the staging
#       directory also holds jansson and libmnl, laid out as a firmware's
#       is, and the tree is built twice: exactly as OpenWrt's cmake.mk
#       configures a package (its compilers, flags and staging directory, no
#       toolchain file of ours, Ninja, DESTDIR=... ninja install), checked
#       file by file against packaging/openwrt/Makefile; and the module
#       alone (S2S_SERVICE=OFF) with cmake/ARCH.cmake and
#       CMAKE_PREFIX_PATH, which must unpack nothing but jansson and libmnl
#       into its sysroot.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$here/../../router/lab/tally"
tally_name=firmware
. "$here/openwrt_flags"

# The files under a directory, one per line with its mode, relative to it.
files_under() {
	(cd "$1" && find . \( -type f -o -type l \) -printf '%P 0%m\n' | LC_ALL=C sort)
}

# What a firmware ships, one file per line with its mode, as files_under
# prints it: under the prefix USR ("" or "usr/") the module (LIBDIR), its
# header and .pc file, and with SERVICE "yes" the service's programs and
# rundir; its files under /etc at the root (etc/).
shipped() {
	usr=$1 libdir=$2 service=$3
	{
		printf '%s\n' "$usr$libdir/libs2s.so 0755" "$usr$libdir/pkgconfig/wgctl.pc 0644" \
			"${usr}include/wgctl_api.h 0644"
		[ "$service" = no ] || printf '%s\n' "${usr}bin/echo_server 0755" "${usr}bin/s2s-echo-restore 0755" "${usr}bin/s2s-tunnel 0755" \
			"${usr}bin/s2s-watch 0755" "${usr}share/s2s/rundir 0644" "etc/config/qn_s2s 0600" \
			"etc/hotplug.d/iface/50-qn_s2s 0755" "etc/init.d/qn_s2s 0755"
	} | LC_ALL=C sort
}

# ROOT must hold exactly what shipped lists (the library directory is
# whatever GNUInstallDirs chose), the scripts and the default package as
# the tree has them, and no program or library that needs the C++ runtime.
check_shipped() {
	root=$1 usr=$2 service=${3:-yes}
	lib=$(cd "$root" && find . -name libs2s.so | sed 's|^\./||')
	[ -n "$lib" ] || die "no libs2s.so installed under $root"
	libdir=$(dirname "$lib")
	libdir=${libdir#"$usr"}
	shipped "$usr" "$libdir" "$service" >"$work/want"
	# CMake on Debian installs shared libraries without the execute bits
	# (CMAKE_INSTALL_SO_NO_EXE); either mode loads.
	files_under "$root" | sed 's|^\(.*/libs2s\.so\) 0644$|\1 0755|' >"$work/got"
	cmp -s "$work/want" "$work/got" || die "installed files differ from what a firmware ships:
$(diff "$work/want" "$work/got" || true)"
	[ "$service" = no ] && return
	top=$here/../..
	for f in init.d/qn_s2s hotplug.d/iface/50-qn_s2s; do
		cmp -s "$top/service/$f" "$root/etc/$f" || die "etc/$f is not the tree's service/$f"
	done
	cmp -s "$top/defaults/config/qn_s2s" "$root/etc/config/qn_s2s" || die "etc/config/qn_s2s is not the default package"
	cmp -s "$top/service/rundir" "$root/${usr}share/s2s/rundir" || die "share/s2s/rundir is not the tree's"
	cmp -s "$top/service/s2s-echo-restore" "$root/${usr}bin/s2s-echo-restore" || die "bin/s2s-echo-restore is not the tree's"
	check_programs "$root/${usr}bin"
}

# The service's programs need libc, the module and the router's libraries
# they call, and no C++ runtime (the module's own needs are checked apart).
check_programs() {
	for prog in s2s-tunnel s2s-watch echo_server; do
		case $prog in
		s2s-tunnel) want="libc.so.6 libmnl.so.0 libs2s.so libuci.so " ;;
		s2s-watch) want="libc.so.6 libmnl.so.0 libqnuci.so libs2s.so libuci.so " ;;
		echo_server) want="libc.so.6 " ;;
		esac
		got=$(needed "$1/$prog")
		[ "$got" = "$want" ] || die "$prog needs: $got (not $want)"
	done
}

# readelf's answer for one dynamic-section tag, sorted, on one line.
dynamic() {
	readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p" | sort | tr '\n' ' '
}

# The libraries a file needs beside the C library's own dynamic loader
# (which ARM's stack protector, say, takes its guard from), as dynamic
# prints them.
needed() {
	dynamic "$1" NEEDED | tr ' ' '\n' | grep -v '^ld[-.]' | tr '\n' ' '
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
	check_shipped "$prefix" ""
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
		"$@" >"$dir.configure.log" 2>&1 ||
		{ cat "$dir.configure.log"; die "configure against the staging directory failed"; }
	grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$dir/CMakeCache.txt" ||
		die "the default build type is not Release"
	cmake --build "$dir" -j4 >"$dir.build.log" 2>&1 ||
		{ cat "$dir.build.log"; die "the module alone does not build"; }
	service=yes
	case " $* " in *" -DS2S_SERVICE=OFF "*) service=no ;; esac
	want="lib/libs2s.so"
	[ "$service" = no ] || want="bin/echo_server bin/s2s-tunnel bin/s2s-watch $want"
	built=$(cd "$dir" && find lib bin -type f \( -name '*.so' -o -perm -u+x \) 2>/dev/null | sort | tr '\n' ' ')
	[ "$built" = "$want " ] || die "built other than the module and the service: $built"
	module=$dir/lib/libs2s.so
	needed=$(needed "$module")
	[ "$needed" = "libc.so.6 libjansson.so.4 libmnl.so.0 libqn-utils.so libqnuci.so libuci.so " ] ||
		die "the module needs: $needed"
	[ "$(machine "$module")" = "$(machine "$stage/usr/lib/libuci.so")" ] ||
		die "the module is built for $(machine "$module"), the router's libraries for $(machine "$stage/usr/lib/libuci.so")"
	# The daemon opens the module as libs2s.so, and programs linked with it
	# record the same name.
	soname=$(dynamic "$module" SONAME)
	[ "$soname" = "libs2s.so " ] || die "the module's SONAME is '$soname'"
	if [ "$service" = yes ]; then
		check_programs "$dir/bin"
		for prog in echo_server s2s-tunnel s2s-watch; do
			[ "$(machine "$dir/bin/$prog")" = "$(machine "$module")" ] || die "$prog is not built for the module's CPU"
		done
	fi
	rm -rf "$work/prefix"
	cmake --install "$dir" --prefix "$work/prefix" >/dev/null
	check_shipped "$work/prefix" "" "$service"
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

# What OpenWrt's target CFLAGS start with for the CPU: a 24Kc for mipsel,
# a Cortex-A7 for armhf, as the targets most routers of each build for.
openwrt_cpu_flags() {
	case $1 in
	mipsel) echo "-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves -fno-plt" ;;
	armhf) echo "-Os -pipe -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard" ;;
	*) echo "-Os -pipe" ;;
	esac
}

# The files the package description packages, "PATH MODE" as files_under
# prints them, PATH relative to the install's root: Package/install's
# files (INSTALL_BIN 0755, INSTALL_DATA 0644, INSTALL_CONF 0600, the
# modes OpenWrt's rules give them), then InstallDev's with the mode they
# were installed with (its $(CP) keeps it).
packaged_files() {
	makefile=$1 root=$2
	sed -n 's/^\t$(INSTALL_\(BIN\|DATA\|CONF\)) $(PKG_INSTALL_DIR)\/\([^ ]*\) .*/\1 \2/p' "$makefile" |
		while read -r how path; do
			case $how in BIN) mode=0755 ;; DATA) mode=0644 ;; CONF) mode=0600 ;; esac
			echo "$path $mode"
		done
	sed -n '/^define Build\/InstallDev/,/^endef/s/^\t$(CP) $(PKG_INSTALL_DIR)\/\([^ ]*\) .*/\1/p' "$makefile" |
		while read -r path; do
			[ -e "$root/$path" ] || die "InstallDev copies $path, which the install did not make"
			echo "$path 0$(stat -c %a "$root/$path")"
		done
}

# The module and the service built exactly as OpenWrt's include/cmake.mk
# configures a package for the target (Ninja, Release with only the
# target's CFLAGS optimising, the staging directory and the toolchain as
# the roots to search, installed with DESTDIR for /usr), against a staging
# directory that holds only jansson, libmnl and the router's libraries.
# The install must hold exactly what a firmware ships, as
# packaging/openwrt/Makefile packages it.
openwrt_build() {
	dir=$work/openwrt dest=$work/openwrt-root
	# Built from what the package's Build/Prepare takes of the tree, and
	# nothing else of it.
	makefile=$src/packaging/openwrt/Makefile
	sources=$(sed -n 's/^S2S_SOURCES := //p' "$makefile")
	[ -n "$sources" ] || die "$makefile names no S2S_SOURCES"
	mkdir "$work/openwrt-src"
	for f in $sources; do cp -R "$src/$f" "$work/openwrt-src/" || die "S2S_SOURCES names $f, which the tree lacks"; done
	tree=$src
	src=$work/openwrt-src
	flags="$(openwrt_cpu_flags "$arch") $openwrt_hardening $openwrt_ldflags"
	ldflags="-L$stage/usr/lib -L$stage/lib -znow -zrelro"
	(
		export CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="$ldflags"
		export PKG_CONFIG_SYSROOT_DIR="$stage" PKG_CONFIG_LIBDIR="$stage/usr/lib/pkgconfig"
		generator=Ninja
		build_alone "$dir" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_VERSION=1 \
			-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
			-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
			-DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
			-DCMAKE_MODULE_LINKER_FLAGS="$ldflags -Wl,-Bsymbolic-functions" \
			-DCMAKE_SHARED_LINKER_FLAGS="$ldflags -Wl,-Bsymbolic-functions" \
			-DCMAKE_FIND_ROOT_PATH="$stage/usr;/usr/$triplet" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
			-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
			-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_SKIP_RPATH=TRUE \
			-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=TRUE -DCMAKE_FIND_USE_PACKAGE_REGISTRY=FALSE \
			-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=FALSE -DCMAKE_STRIP=: -DBUILD_TESTING=OFF
		for var in "CMAKE_C_FLAGS:STRING=$flags" "CMAKE_CXX_FLAGS:STRING=$flags" \
			CMAKE_C_FLAGS_RELEASE:STRING=-DNDEBUG CMAKE_CXX_FLAGS_RELEASE:STRING=-DNDEBUG; do
			grep -qxF "$var" "$dir/CMakeCache.txt" || die "the build did not take $var"
		done
		DESTDIR=$dest ninja -C "$dir" install >"$dir.install.log" 2>&1 ||
			{ cat "$dir.install.log"; die "DESTDIR=... ninja install failed"; }
	)
	src=$tree
	check_shipped "$dest" usr/
	[ -d "$dest/usr/lib" ] && [ -e "$dest/usr/lib/libs2s.so" ] || die "the module is not in usr/lib"
	# A file both packages take (the module) counts once, with the router's
	# package's mode.
	packaged_files "$makefile" "$dest" | awk '!seen[$1]++' | LC_ALL=C sort >"$work/packaged"
	files_under "$dest" | sed 's|^\(.*/libs2s\.so\) 0644$|\1 0755|' >"$work/installed"
	cmp -s "$work/packaged" "$work/installed" || die "packaging/openwrt/Makefile packages other files than the install holds:
$(diff "$work/packaged" "$work/installed" || true)"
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
			export CI=true CFLAGS="$openwrt_cflags" CXXFLAGS="$openwrt_cflags" LDFLAGS="$openwrt_ldflags"
			build_alone "$work/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
				-DCMAKE_PREFIX_PATH="$stage/usr" -DS2S_WERROR=ON
		)
		return
	fi

	triplet=$("$cc" -dumpmachine)
	stage_module_imports "$sysroot" "$triplet"
	openwrt_build

	# Our toolchain file: its sysroot starts with the packages' files at
	# hand, so nothing is downloaded, and must end with the module's alone.
	# The module alone also without the service, for a firmware that has
	# a service of its own.
	mkdir -p "$work/ours/sysroot/debs"
	for pkg in libjansson-dev libjansson4 libmnl-dev libmnl0; do
		cp "$sysroot/debs/${pkg}_"*.deb "$work/ours/sysroot/debs/"
	done
	# A PKG_CONFIG_PATH naming this machine's .pc files is not followed.
	(
		PKG_CONFIG_PATH=$(pkg-config --variable=pc_path pkg-config)
		export PKG_CONFIG_PATH
		build_alone "$work/ours" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$arch.cmake" \
			-DCMAKE_PREFIX_PATH="$stage/usr" -DS2S_SERVICE=OFF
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
