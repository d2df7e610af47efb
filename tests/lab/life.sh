#!/bin/sh
# A router's life in one boot of the lab, run inside the lab VM: power cuts
# (CUTS of them in the middle of set_config), a WAN address that changes,
# and, when HUB_SITES is more than 0, a hub with that many sites.  Each part
# prints "life: NAME ok|FAILED"; the exit status is 0 only when every part
# passed.
#
#   life.sh CUTS HUB_SITES
set -u
cuts=${1:?usage: life.sh CUTS HUB_SITES}
hub_sites=${2:?usage: life.sh CUTS HUB_SITES}
failed=0
begin=$(date +%s)

part() {
	name=$1
	shift
	echo "life: $name"
	t0=$(date +%s)
	if "$@"; then
		echo "life: $name ok ($(($(date +%s) - t0)) s)"
	else
		echo "life: $name FAILED ($(($(date +%s) - t0)) s)"
		failed=$((failed + 1))
	fi
}

part "sites for the power cuts" lab-sites a b
part "power cuts" scenario-power a b "$cuts"
part "sites for the WAN change" lab-sites c d
part "WAN address change" scenario-wan c d
if [ "$hub_sites" -gt 0 ]; then
	part "a hub and $hub_sites sites" lab-sites --star "$hub_sites"
	part "hub" scenario-hub "$hub_sites"
fi

echo "life: $(($(date +%s) - begin)) s in all"
[ "$failed" -eq 0 ] && { echo "life: all parts passed"; exit 0; }
echo "life: $failed parts FAILED"
exit 1
