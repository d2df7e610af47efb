#!/bin/sh
# On a 32-bit CPU each limb product of the field multiplication must be one
# signed 32 by 32 to 64-bit multiply (ARM's smull or smlal, MIPS's mult or
# madd), not the three multiplies and the adds of a full 64-bit product, nor
# a call to the C library's __muldi3.  Read in the compiled function: at
# least PRODUCTS signed widening multiplies, and at most MAX multiplies of
# every kind (the products and those of the reduction by 38).  On MIPS it
# also counts the moves in and out of the HI/LO accumulator, which a column
# needs once and which badly scheduled code repeats hundreds of times: at
# most MOVES.
#
#   one_multiply.sh [--refused] OBJDUMP FUNCTION PRODUCTS MAX MOVES OBJECT...
#
# --refused turns a control case around: it passes only when FUNCTION is
# found and breaks a rule, so that the check is seen to see a fault (by
# status alone, as the cross tier reads it).
set -eu
refused=""
[ "${1:-}" != --refused ] || { refused=yes; shift; }
objdump=$1 function=$2 products=$3 max=$4 moves=$5
shift 5
out=$("$objdump" -d -r -C --no-show-raw-insn "$@" | awk -v function_name="$function" -v products="$products" -v max="$max" -v moves="$moves" '
/^[0-9a-f]+ <.*>:$/ {
	name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/\(.*$/, "", name); sub(/>:$/, "", name)
	current = (name == function_name)
	if (current) seen = 1
	next
}
!current { next }
/__muldi3|__aeabi_lmul/ { printf "%s: calls the library for a 64-bit product: %s\n", function_name, $0; failed = 1; exit }
{
	op = $2
	if (op ~ /^(smull|smlal|mult|madd)$/) { widening++; all++ }
	else if (op ~ /^(umull|umlal|mul|mla|mls|mul\.w|muls|multu|maddu|msub|msubu)$/) all++
	else if (op ~ /^m[tf](hi|lo)$/) moved++
}
END {
	if (failed) exit 1
	if (!seen) { printf "%s: not found\n", function_name; exit 1 }
	printf "%s: %d signed widening multiplies, %d multiplies in all, %d accumulator moves\n", function_name, widening, all, moved
	if (widening < products || all > max || moved > moves) {
		printf "%s: wanted %d limb products of one multiply each, at most %d multiplies and %d moves\n", function_name, products, max, moves
		exit 1
	}
}') && status=0 || status=$?
printf '%s\n' "$out"
if [ -z "$refused" ]; then
	exit "$status"
fi
case "$out" in
*"$function: wanted "* | *"$function: calls the library"*) echo "$function: refused, as a control case must be" ;;
*) echo "$function: a control case that the check did not refuse"; exit 1 ;;
esac
