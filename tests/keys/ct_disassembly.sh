#!/bin/sh
# Constant time by inspection, for code that valgrind cannot run (it has no
# AVX-512): in the compiled function, no conditional jump, no call but to
# secure_wipe, and no memory operand indexed by a register, so neither the
# path taken nor an address can depend on the data.  Every function named is
# checked; the first one that breaks a rule is reported and fails the run.
#
#   ct_disassembly.sh OBJDUMP FUNCTION[,FUNCTION...] OBJECT...
set -eu
objdump=$1 functions=$2
shift 2
"$objdump" -d -r -C --no-show-raw-insn "$@" | awk -v functions="$functions" '
BEGIN { n = split(functions, want, ","); for (i = 1; i <= n; ++i) wanted[want[i]] = 1 }
/^[0-9a-f]+ <.*>:$/ {
	name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/\(.*$/, "", name); sub(/>:$/, "", name)
	current = (name in wanted) ? name : ""
	if (current != "") seen[current] = 1
	next
}
current == "" { next }
# In an object file a call names its target in the relocation that follows.
calling { calling = 0; if ($0 ~ /R_X86_64_[A-Z0-9]+[ \t]+secure_wipe\(/) next; bad = "call"; printf "%s: %s: %s\n", current, bad, $0; failed = 1; exit }
/R_X86_64_/ { next }
{
	op = $2
	if (op == "call") { calling = 1; next }
	if (op ~ /^j/ && op != "jmp") bad = "conditional jump"
	else if (op != "lea" && op !~ /^nop/ && $0 ~ /\(%[a-z0-9]*,%[a-z0-9]+/) bad = "indexed memory operand"
	else next
	printf "%s: %s: %s\n", current, bad, $0
	failed = 1
	exit
}
END {
	if (failed) exit 1
	for (i = 1; i <= n; ++i)
		if (!(want[i] in seen)) { printf "%s: not found\n", want[i]; exit 1 }
	printf "no data-dependent branch or address in %s\n", functions
}'
