#!/bin/sh
# Configures and builds the project for a router CPU:
#
#   tests/cross/build.sh ARCH BUILD_DIR JOBS [--quick]
#
# with that CPU's toolchain file (cmake/ARCH.cmake).  --quick builds only
# the target cross_quick: what the tests labelled cross_quick and the
# scenario need (cmake/cross_quick.cmake).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=$1 build=$2 jobs=$3 quick=${4:-}
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$arch.cmake" \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DS2S_WERROR=ON >/dev/null
if [ "$quick" = --quick ]; then
	cmake --build "$build" -j"$jobs" --target cross_quick
else
	cmake --build "$build" -j"$jobs"
fi
