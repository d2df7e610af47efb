#!/bin/sh
# Two lab image builds started together on one build directory (CTest runs
# the lab tests in parallel) must both succeed and leave whole archives.
# usage: image_parallel.sh BUILD_DIR
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
mkimage="$src/router/lab/mkimage"

# The kernel packages come from the build's own cache, so that only the
# unpacking and the archives are raced, not the download.
"$mkimage" "$build" 2>/dev/null
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
mkdir -p "$fresh/lab/cache"
cp "$build"/lab/cache/*.deb "$fresh/lab/cache/"
ln -s "$build/bin" "$fresh/bin"
ln -s "$build/lib" "$fresh/lib"
# the image takes the module and the service from the build's install
ln -s "$build/cmake_install.cmake" "$fresh/cmake_install.cmake"

# The second starts while the first is unpacking the kernel: the moment
# when two unserialised builds tread on each other's files.
"$mkimage" "$fresh" >"$fresh/one.log" 2>&1 &
one=$!
sleep 0.5
"$mkimage" "$fresh" >"$fresh/two.log" 2>&1 &
two=$!
status=0
wait "$one" || { echo "first build failed:"; cat "$fresh/one.log"; status=1; }
wait "$two" || { echo "second build failed:"; cat "$fresh/two.log"; status=1; }
for archive in system project; do
	busybox cpio -t <"$fresh/lab/image/$archive.cpio" >/dev/null 2>&1 ||
		{ echo "$archive.cpio is not a whole archive"; status=1; }
done
cmp -s "$fresh/lab/image/vmlinuz" "$build/lab/image/vmlinuz" || { echo "vmlinuz differs"; status=1; }
[ "$status" -eq 0 ] && echo "both builds succeeded"
exit "$status"
