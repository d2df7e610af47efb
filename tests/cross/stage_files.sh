#!/bin/sh
# The files the cross tier puts into a router CPU's lab, as router/lab/run's
# arguments, one a line ("--file", then SRC:DEST):
#
#   tests/cross/stage_files.sh BUILD_DIR [--quick] >FILE
#
# The test programs and libraries go in at the paths they were built for,
# so that the paths compiled into them hold inside the lab too; so do the
# source files that tests read (the callers' documents and the error codes
# they are checked against, and the run directory's check that the
# service scripts source).  The kernel test also goes to /usr/bin, where
# the lab tier has it, when it was built; every method on a pair of sites
# (tests/lab/methods.sh) goes only with the whole tier.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 quick=${2:-}

file() { printf -- '--file\n%s\n' "$1"; }

find "$build/bin" "$build/lib" "$build/tests" -type f \( -path "$build/bin/*" -o -name '*.so' \) |
	while IFS= read -r f; do file "$f:$f"; done
for f in "$root"/docs/*.md "$root/methods/method_frame.h" "$root/service/rundir"; do
	file "$f:$f"
done
[ ! -f "$build/bin/wgctl_kernel_test" ] || file "$build/bin/wgctl_kernel_test"
[ "$quick" = --quick ] || file "$root/tests/lab/methods.sh:/root/methods.sh"
