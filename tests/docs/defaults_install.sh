#!/bin/sh
# The "defaults" install holds the package files that docs/stored-options.md
# ("What a router ships") lists as the module's own, with the mode listed
# and the text shown there.  (That the plain install brings qn_s2s with the
# service, and nothing else under etc/config, is tests/firmware's check of
# what it holds.)
#
#   defaults_install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
doc=$2/docs/stored-options.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
. "$(dirname "$0")/../../router/lab/tally"
tally_name=defaults_install

cmake --install "$build" --component defaults --prefix "$work/defaults" >/dev/null
installed=$(cd "$work/defaults" && find . -type f -printf '%P 0%m\n' | LC_ALL=C sort)
# The table's rows whose "Shipped by" names the component: file and mode.
listed=$(awk -F'|' '/^## /{on = ($0 == "## What a router ships")} on && $4 ~ /--component defaults/ {
	gsub(/[ `]/, "", $2); gsub(/ /, "", $3); print "etc/config/" $2 " " $3 }' "$doc" | LC_ALL=C sort)
[ -n "$listed" ] || die "$doc lists no file of the defaults component"
[ "$installed" = "$listed" ] || die "installed:
$installed
but the document lists:
$listed"

# The text shown after "It holds", indented by four blanks, is qn_s2s's.
awk '/^## /{on = ($0 == "## What a router ships")} on && /It holds$/ {show = 1; next}
	show && /^    / {print substr($0, 5); next} show && NF {exit}' "$doc" >"$work/shown"
[ -s "$work/shown" ] || die "$doc shows no text of qn_s2s"
grep -v '^$' "$work/defaults/etc/config/qn_s2s" >"$work/installed_text" || true
cmp -s "$work/shown" "$work/installed_text" || die "qn_s2s holds:
$(cat "$work/defaults/etc/config/qn_s2s")
but the document shows:
$(cat "$work/shown")"
echo "defaults_install: ok"
