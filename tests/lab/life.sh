#!/bin/sh
# A router's life in one boot of the lab, run inside the lab VM: power cuts
# (CUTS of them in the middle of set_config), a WAN address that changes,
# and, when HUB_SITES is more than 0, a hub with that many sites.  Each part
# prints "life: NAME ok|FAILED (its seconds)", the last line "life: N passed,
# N failed"; the exit status is 0 only when every part passed.
#
#   life.sh CUTS HUB_SITES
set -u
cuts=${1:?usage: life.sh CUTS HUB_SITES}
hub_sites=${2:?usage: life.sh CUTS HUB_SITES}
. /usr/share/lab/tally
tally_name=life
tally_timed=yes
begin=$(date +%s)

part "sites for the power cuts" lab-sites a b
part "power cuts" scenario-power a b "$cuts"
part "sites for the WAN change" lab-sites c d
part "WAN address change" scenario-wan c d
if [ "$hub_sites" -gt 0 ]; then
	part "a hub and $hub_sites sites" lab-sites --star "$hub_sites"
	part "hub" scenario-hub "$hub_sites"
fi

echo "life: $(($(date +%s) - begin)) s in all"
tally_end
