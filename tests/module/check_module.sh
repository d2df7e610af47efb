#!/bin/sh
# Checks what libs2s.so asks of the system and what it offers: the libraries it
# needs and the names it exports must be exactly the documented ones.
set -eu
lib=$1
expected_symbols=$2

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
allowed="libc.so.6 libjansson.so.4 libmnl.so.0 libqn-utils.so libqnuci.so libuci.so"
status=0
for n in $needed; do
	case " $allowed " in
	*" $n "*) ;;
	*) echo "unexpected NEEDED entry: $n"; status=1 ;;
	esac
done

actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
if [ "$actual" != "$(sort "$expected_symbols")" ]; then
	echo "exported symbols differ from the documented list:"
	printf '%s\n' "$actual" | diff "$expected_symbols" - || true
	status=1
fi
exit $status
