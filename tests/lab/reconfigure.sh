#!/bin/sh
# A running tunnel reconfigured through set_config while traffic crosses it,
# run inside the lab VM on two sites that lab-sites made (default r s):
#
#   sh reconfigure.sh [A B]
#
# A dials B.  While A pings B every 0.1 s (80 pings, one second to answer
# each), B's configuration gets one more peer with a restart, then A's, then
# B's extra peer goes again: the peer whose configuration did not change
# keeps its session and not one ping is lost.  Last, B makes a new key pair
# and both sides take it up.  Each round prints how many pings were lost;
# each check prints "ok" or "FAIL".
set -u
a=${1:-r}
b=${2:-s}
. /usr/share/lab/labcheck

wan_b=203.0.113.2
# A site that is never there: its peer only has to be configured.
extra_pub=IcBu9w1Cqb6dcb7MNbHgFm6ydGG7q9bTdoSHu4iMSXE=

config_a() { # [EXTRA PEER JSON]
	printf '{"interface":{"listen_port":"51820","address":["10.88.0.1/24"]},"peer":[{"public_key":"%s","endpoint":"%s:51820","allowed_ips":["10.88.0.2/32","192.168.2.0/24"]}%s],"restart":true}' \
		"$pub_b" "$wan_b" "${1:-}"
}
config_b() { # [EXTRA PEER JSON]
	printf '{"interface":{"listen_port":"51820","address":["10.88.0.2/24"]},"peer":[{"public_key":"%s","allowed_ips":["10.88.0.1/32","192.168.1.0/24"]}%s],"restart":true}' \
		"$pub_a" "${1:-}"
}
extra_peer=",{\"public_key\":\"$extra_pub\",\"allowed_ips\":[\"10.88.0.3/32\",\"192.168.3.0/24\"]}"

starts() { in_site "$1" grep -c "qn_s2s start: wg1 up" /tmp/lab.log; }

# during SITE JSON: A pings B while SITE's set_config (with a restart) runs;
# sets $lost to the pings not answered within a second and checks that the
# restart ran while the pings went.
during() {
	site=$1
	before=$(starts "$site")
	in_site "$a" ping -i 0.1 -c 80 -W 2 10.88.0.2 >/tmp/reconfigure.ping 2>&1 &
	ping_pid=$!
	sleep 1
	call "$site" set_config "$2"
	check "set_config on $site succeeded" no_error
	wait "$ping_pid"
	answered=$(awk '/seq=/ { split($0, t, "time="); if (t[2] + 0 < 1000) n++ } END { print n + 0 }' /tmp/reconfigure.ping)
	lost=$((80 - answered))
	note "pings lost: $lost of 80"
	check "$site's service restarted while the pings went" same "$(starts "$site")" $((before + 1))
}

say "Two sites: $a dials $b; both bring the tunnel up through set_config"
call "$a" generate_wg_genkey
pub_a=$(json_text public_key)
call "$b" generate_wg_genkey
pub_b=$(json_text public_key)
call "$a" set_config "$(config_a)"
check "set_config on $a succeeded" no_error
call "$b" set_config "$(config_b)"
check "set_config on $b succeeded" no_error
within 20 "$a pings $b through the tunnel" ping_from "$a" 10.88.0.2

say "$b (answering, no endpoint of its own) gets one more peer while $a pings it"
note "A restart that replaced every peer dropped the session and made $b forget $a's endpoint."
during "$b" "$(config_b "$extra_peer")"
check "no ping lost" same "$lost" 0
check "$b has the new peer" has "$b" "peer: $extra_pub" wg show wg1
check "$b routes the new peer's LAN" has "$b" "192.168.3.0/24 dev wg1" ip route
check "$b still knows $a's endpoint" has "$b" "endpoint: 203.0.113.1:51820" wg show wg1

say "$a (dialling) gets one more peer while it pings $b"
during "$a" "$(config_a "$extra_peer")"
check "no ping lost" same "$lost" 0
check "$a has the new peer" has "$a" "peer: $extra_pub" wg show wg1

say "$b's extra peer goes again while $a pings it"
during "$b" "$(config_b)"
check "no ping lost" same "$lost" 0
if has "$b" "$extra_pub" wg show wg1; then fail "the removed peer is gone from $b"; else pass "the removed peer is gone from $b"; fi
if has "$b" "192.168.3.0/24" ip route; then fail "its route is gone"; else pass "its route is gone"; fi

say "$b makes a new key pair: the change a session cannot survive"
note "Only the private key is sent to $b's running link; $a's peer for $b is replaced by the new one."
old_pub_b=$pub_b
call "$b" generate_wg_genkey
pub_b=$(json_text public_key)
check "$b's new public key differs" differ "$pub_b" "$old_pub_b"
call "$b" set_config "$(config_b)"
check "set_config on $b succeeded" no_error
call "$a" set_config "$(config_a)"
check "set_config on $a succeeded" no_error
within 20 "$b's link has the new key" has "$b" "public key: $pub_b" wg show wg1
within 20 "$a pings $b again" ping_from "$a" 10.88.0.2
if has "$a" "$old_pub_b" wg show wg1; then fail "$a's peer of the old key is gone"; else pass "$a's peer of the old key is gone"; fi

verdict reconfigure
