#!/bin/sh
# Checks what libs2s.so asks of the system and what it offers: the libraries it
# needs and the names it exports must be exactly the documented ones, each
# under the version node of the linker map, and the SONAME the one the
# daemon loads.
set -eu
lib=$1
expected_symbols=$2
version=LIBS2S_1.0

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
allowed="libc.so.6 libjansson.so.4 libmnl.so.0 libqn-utils.so libqnuci.so libuci.so"
status=0
for n in $needed; do
	case " $allowed " in
	*" $n "*) ;;
	*) echo "unexpected NEEDED entry: $n"; status=1 ;;
	esac
done

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != libs2s.so ]; then
	echo "SONAME is '$soname', not libs2s.so"
	status=1
fi

# nm names a versioned symbol NAME@@NODE; the node itself shows as an
# absolute symbol (type A), which is not an export.
exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
unversioned=$(printf '%s\n' "$exports" | grep -v "@@$version\$" || true)
if [ -n "$unversioned" ]; then
	echo "exported without the version node $version:"
	printf '%s\n' "$unversioned"
	status=1
fi
actual=$(printf '%s\n' "$exports" | sed 's/@.*//')
if [ "$actual" != "$(sort "$expected_symbols")" ]; then
	echo "exported symbols differ from the documented list:"
	printf '%s\n' "$actual" | diff "$expected_symbols" - || true
	status=1
fi
exit $status
