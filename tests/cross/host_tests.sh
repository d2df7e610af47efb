#!/bin/sh
# The cross tier's tests that only read files (the library's needed
# libraries and exports, the multiplications' instructions), run on the
# build host with the target's binutils standing in for the host's:
#
#   tests/cross/host_tests.sh ARCH TRIPLET WORK_DIR PASSED FAILED
#
# Each line of WORK_DIR/host_tests is one test (tests/cross/split_tests.py).
# The counts go on from PASSED and FAILED, the lab's, and end with
# "cross ARCH: N passed, N failed" over both; the status is 0 only when
# nothing failed.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=$1 triplet=$2 work=$3
. "$root/router/lab/tally"
tally_name="cross $arch"
passed=$4
failed=$5

mkdir -p "$work/tools"
ln -sf "$(command -v "$triplet-nm")" "$work/tools/nm"
ln -sf "$(command -v "$triplet-readelf")" "$work/tools/readelf"
while read -r line; do
	eval "set -- $line"
	name=$1 dir=$2 env=$3
	shift 3
	status=0
	(cd "$dir" && eval "PATH=\"$work/tools:\$PATH\" $env \"\$@\"") || status=$?
	result "$name" "$status"
done <"$work/host_tests"

tally_end
