#!/bin/sh
# The lab's own tools, from the build host:
#   - mkimage offline, with a cached kernel package more than a day old: the
#     download of a newer one fails, and the cached one still builds the image;
#   - run's console streams: a line the command prints comes out while the
#     command is still running, not when the VM ends.
# usage: lab_tools.sh BUILD_DIR
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$src/router/lab/tally"
tally_name="lab tools"

# --- offline -----------------------------------------------------------------
"$src/router/lab/mkimage" "$build" 2>/dev/null
mkdir -p "$work/build/lab/cache" "$work/offline"
cp "$build"/lab/cache/*.deb "$work/build/lab/cache/"
ln -s "$build/bin" "$work/build/bin"
ln -s "$build/lib" "$work/build/lib"
# the image takes the module and the service from the build's install
ln -s "$build/cmake_install.cmake" "$work/build/cmake_install.cmake"
meta=$(ls "$work"/build/lab/cache/linux-image-"$(dpkg --print-architecture)"_*.deb | tail -1)
touch -d '2 days ago' "$meta"
printf '#!/bin/sh\necho "apt-get: no network" >&2\nexit 100\n' >"$work/offline/apt-get"
chmod +x "$work/offline/apt-get"
offline=0
PATH="$work/offline:$PATH" "$src/router/lab/mkimage" "$work/build" >"$work/offline.log" 2>&1 || offline=1
[ "$offline" -eq 0 ] || cat "$work/offline.log"
[ -f "$meta" ] || offline=1
[ -s "$work/build/lab/image/vmlinuz" ] || offline=1
result "an offline image build keeps the cached kernel" "$offline"

# --- streaming ---------------------------------------------------------------
# Each console line stamped as it arrives; the command waits three seconds
# between its two lines, so streamed they arrive at least two apart.
"$src/router/lab/run" --build "$build" -- sh -c 'echo lab-stream-first; sleep 3; echo lab-stream-second' 2>&1 |
	while IFS= read -r line; do
		case "$line" in lab-stream-*) echo "$(date +%s) $line" ;; esac
	done >"$work/stream"
cat "$work/stream"
first=$(awk '$2 == "lab-stream-first" { print $1 }' "$work/stream")
second=$(awk '$2 == "lab-stream-second" { print $1 }' "$work/stream")
streamed=1
[ -z "$first" ] || [ -z "$second" ] || [ $((second - first)) -lt 2 ] || streamed=0
result "the console streams" "$streamed"
tally_end
