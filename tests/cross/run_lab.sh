#!/bin/sh
# Boots a router CPU's lab with the staged files and runs
# tests/cross/cross_tests.sh in it over the tests of WORK_DIR/vm_tests:
#
#   tests/cross/run_lab.sh ARCH BUILD_DIR WORK_DIR
#
# WORK_DIR/files holds router/lab/run's --file arguments, one a line
# (tests/cross/stage_files.sh).  The console goes to standard output; the
# lab's verdict is its last line, "cross ARCH: N passed, N failed", which
# is missing when the run did not finish.  LAB_TIMEOUT and LAB_SMP are
# router/lab/run's.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=$1 build=$2 work=$3

set --
while IFS= read -r a; do set -- "$@" "$a"; done <"$work/files"
# Four virtual CPUs at most: the ARM board takes no more than eight, and
# emulation gains little past the machine's free cores (mipsel's board runs
# with one; router/lab/run holds it to that).
smp=$(nproc)
[ "$smp" -le 4 ] || smp=4
LAB_TIMEOUT=${LAB_TIMEOUT:-2400} LAB_SMP=${LAB_SMP:-$smp} \
	"$root/router/lab/run" --arch "$arch" --build "$build" "$@" \
	--file "$work/vm_tests:/root/vm_tests" --file "$root/tests/cross/cross_tests.sh:/root/cross_tests.sh" \
	-- sh /root/cross_tests.sh "$arch" "$build" 2>&1 || true
