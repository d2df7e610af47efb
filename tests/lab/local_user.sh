#!/bin/sh
# What another user of the router (nobody, as a taken-over service runs) can
# plant, and that none of it reaches root: links where the service scripts
# keep their lock, pid and record files, an flock on the store or on a
# package file (which the store waits for, and the module answers with
# 20001037 within its wait), a firewall rule name that holds a command or
# lines that `uci show` prints as if they were sections, the run directory
# and the store's save directory taken first.  Run inside the lab VM after lab-sites:
#
#   local_user.sh SITE PEER_SITE
set -u
s=${1:?usage: local_user.sh SITE PEER_SITE}
p=${2:?usage: local_user.sh SITE PEER_SITE}
. /usr/share/lab/labcheck

# as_nobody SITE 'COMMAND': COMMAND run by sh as the user nobody in SITE.
as_nobody() { as_site=$1; shift; lab-site "$as_site" su -s /bin/sh nobody -c "$*"; }

say "The site's /tmp is a router's"
check "/tmp is everyone's and sticky" same "$(in_site "$s" stat -c %a /tmp)" 1777
check "the run directory is root's own, made at boot" same "$(in_site "$s" stat -c '%u %a' /tmp/s2s)" "0 700"
check "nobody acts as uid 65534" same "$(as_nobody "$s" id -u)" 65534

say "$p's power cut and back: the store's save directory before anything of root's uses it"
check "$p boots" eval 'lab-power cut "$p" && lab-power boot "$p"'
check "/tmp/.uci is root's own, made by the boot" \
	same "$(in_site "$p" stat -c '%u %a %F' /tmp/.uci)" "0 700 directory"
for take in 'mkdir /tmp/.uci' 'ln -s /tmp /tmp/.uci' 'rm -rf /tmp/.uci' 'mv /tmp/.uci /tmp/uci.old'; do
	cannot() { ! as_nobody "$p" "$take"; }
	check "nobody cannot take it: $take" cannot
done
check "it is still root's own" same "$(in_site "$p" stat -c '%u %a' /tmp/.uci)" "0 700"

say "Links planted, before the service first runs, where it kept its lock and pid files"
as_nobody "$s" 'mkdir -p /tmp/lock /tmp/run && ln -s /etc/config/qn_s2s /tmp/lock/qn_s2s &&
	ln -s /etc/config/network /tmp/run/s2s-watch.wg1.pid'
call "$s" generate_wg_genkey
call "$p" generate_wg_genkey
peer_pub=$(json_text public_key)
call "$s" set_config "{\"interface\":{\"listen_port\":\"51820\",\"address\":[\"10.9.0.1/24\"]},\"peer\":[{\"public_key\":\"$peer_pub\",\"endpoint\":\"203.0.113.2:51820\",\"allowed_ips\":[\"10.9.0.2/32\",\"192.168.2.0/24\"]}],\"restart\":true}"
within 10 "the service's start brings wg1 up" has_link "$s" wg1
check "a restart of the service succeeds" in_site "$s" /etc/init.d/qn_s2s restart
check "wg1 is up" has_link "$s" wg1
key_kept() { k=$(private_key "$s") && same "${#k}" 44; }
check "the tunnel's key is still stored" key_kept
check "the network configuration is whole" uci_is "$s" network.lan.ipaddr 192.168.1.1

say "A record of the LAN address planted in /tmp before the network's first start"
in_site "$s" rm -f /tmp/network.lan.applied
as_nobody "$s" 'echo "wan 203.0.113.1/24" >/tmp/network.lan.applied'
in_site "$s" /etc/init.d/network restart
check "the WAN keeps its address" has "$s" "inet 203.0.113.1/24" ip -4 addr show dev wan
check "the LAN has its own" lan_has "$s" 192.168.1.1

say "An flock that nobody holds on the configuration directory"
as_nobody "$s" 'exec flock /etc/config sleep 20' </dev/null >/dev/null 2>&1 &
holder=$!
store_locked_by_nobody() { ! in_site "$s" flock -n /etc/config true; }
within 5 "nobody holds it" store_locked_by_nobody
check "a method answers within ten seconds all the same" \
	in_site "$s" timeout 10 rpc-host enable_echo_server '{"port":"7600"}'
nobody_cannot_lock() { ! as_nobody "$s" 'flock -n /tmp/s2s/store.lock true'; }
check "nobody cannot take the store lock" nobody_cannot_lock
kill "$holder" 2>/dev/null

say "An flock that nobody holds on a package file everyone may read"
firewall_before=$(in_site "$s" md5sum /etc/config/firewall)
# flock -o: only flock itself holds the lock, so that ending it (and the
# command, whose pid it records too) lets go
as_nobody "$s" 'echo $$ >/tmp/holder.pids; exec flock -o /etc/config/firewall sh -c "echo \$\$ >>/tmp/holder.pids; exec sleep 1000"' </dev/null >/dev/null 2>&1 &
firewall_locked_by_nobody() { ! in_site "$s" flock -n /etc/config/firewall true; }
not_locked() { ! firewall_locked_by_nobody; }
within 5 "nobody holds it" firewall_locked_by_nobody
busy_within_wait() {
	out=$(in_site "$s" timeout 10 rpc-host enable_echo_server '{"port":"7603"}')
	case $out in *'"err_code": 20001037'*) return 0 ;; esac
	return 1
}
check "enable_echo_server answers 20001037 within ten seconds" busy_within_wait
check "and the firewall's package is as it was" same "$(in_site "$s" md5sum /etc/config/firewall)" "$firewall_before"
in_site "$s" sh -c 'kill $(cat /tmp/holder.pids); rm -f /tmp/holder.pids'
within 5 "nobody has let go" not_locked
call "$s" enable_echo_server '{"port":"7603"}'
check "once nobody lets go, enable_echo_server succeeds" no_error
check "and its rule is stored" uci_is "$s" firewall.s2s_rule_udp.dest_port 7603

say "A stored firewall rule whose name holds a command"
in_site "$s" uci set firewall.planted=rule
in_site "$s" uci set 'firewall.planted.name=Allow S2S UDP $(id >/tmp/planted)'
in_site "$s" uci set firewall.planted.src=wan
in_site "$s" uci set firewall.planted.proto=udp
in_site "$s" uci set firewall.planted.dest_port=7500
in_site "$s" uci set firewall.planted.target=ACCEPT
in_site "$s" uci commit firewall
in_site "$s" /etc/init.d/firewall restart
planted_rule() { in_site "$s" iptables -S zone_wan_input | grep -qF -- '--comment "Allow S2S UDP $(id >/tmp/planted)"'; }
check "the firewall made a rule of it" planted_rule
call "$s" enable_echo_server '{"port":"7601"}'
call "$s" enable_echo_server '{"port":"7602"}'
check "enable_echo_server succeeded" no_error
no_planted_file() { ! in_site "$s" test -e /tmp/planted; }
check "the command in the name never ran" no_planted_file
ours_for() { in_site "$s" iptables -S zone_wan_input | grep -qF -- "--dport $1 -m comment --comment \"Allow S2S UDP\" -j ACCEPT"; }
check "the opening for 7602 is in place" ours_for 7602
no_opening_for_7601() { ! ours_for 7601; }
check "and the one for 7601 is gone" no_opening_for_7601
within 3 "$p's probe to port 7602 is echoed" probe "$p" 203.0.113.1 7602

say "A stored rule name that show prints over several lines"
in_site "$s" uci set firewall.hidden=include
for o in src=wan proto=udp dest_port=7777 target=ACCEPT; do in_site "$s" uci set "firewall.hidden.$o"; done
in_site "$s" uci set firewall.twolines=rule
in_site "$s" uci set 'firewall.twolines.name=a
firewall.hidden=rule
'
in_site "$s" uci commit firewall
in_site "$s" /etc/init.d/firewall restart
no_hidden_opening() { ! in_site "$s" iptables -S zone_wan_input | grep -qF -- '--dport 7777'; }
check "no text in a value is taken for a section" no_hidden_opening
in_site "$s" uci delete firewall.planted
in_site "$s" uci delete firewall.hidden
in_site "$s" uci delete firewall.twolines
in_site "$s" uci commit firewall
in_site "$s" /etc/init.d/firewall restart

say "A copy of the echo server that nobody runs on the port first"
in_site "$s" cp /usr/bin/echo_server /tmp/nobody_echo
in_site "$s" chmod 755 /tmp/nobody_echo
as_nobody "$s" '/tmp/nobody_echo -p 7700 -f'
call "$s" enable_echo_server '{"port":"7700"}'
check "enable_echo_server answers 20001038" err_is 20001038
no_opening_for_7700() { ! ours_for 7700; }
check "no opening for 7700" no_opening_for_7700
check "nor for 7602 before it" no_rule "$s"
check "and no stored rule" uci_absent "$s" firewall.s2s_rule_udp
within 3 "$p's probe to port 7700 is not answered" no_probe "$p" 203.0.113.1 7700
in_site "$s" sh -c 'kill $(pgrep -f /tmp/nobody_echo)'

say "The echo server comes back with its stored rule after a power cut"
call "$s" enable_echo_server '{"port":"7701"}'
check "enable_echo_server succeeded" no_error
lab-power cut "$s"
lab-power boot "$s"
within 5 "one echo server runs, on port 7701" echo_server_on "$s" 7701
within 3 "$p's probe to port 7701 is echoed" probe "$p" 203.0.113.1 7701
say "... and the rule goes when nobody holds its port when the server comes back"
in_site "$s" sh -c 'kill $(pgrep -f /usr/bin/echo_server)'
within 3 "our echo server is gone" no_echo_server "$s"
in_site "$s" cp /usr/bin/echo_server /tmp/nobody_echo
in_site "$s" chmod 755 /tmp/nobody_echo
as_nobody "$s" '/tmp/nobody_echo -p 7701 -f'
restore_refused() { ! in_site "$s" s2s-echo-restore; }
check "s2s-echo-restore fails" restore_refused
check "the stored rule is gone" uci_absent "$s" firewall.s2s_rule_udp
check "and the opening" no_rule "$s"
within 3 "$p's probe to port 7701 is not answered" no_probe "$p" 203.0.113.1 7701
in_site "$s" sh -c 'kill $(pgrep -f /tmp/nobody_echo)'

say "The run directory taken by another user first"
check "the service stops" in_site "$s" /etc/init.d/qn_s2s stop
within 10 "wg1 is gone" no_link "$s" wg1
in_site "$s" rm -rf /tmp/s2s
as_nobody "$s" 'mkdir -m 0777 /tmp/s2s'
check "s2s-tunnel up refuses, naming the directory" has "$s" "/tmp/s2s is not root's own directory" s2s-tunnel up wg1
up_refused() { ! in_site "$s" s2s-tunnel up wg1; }
check "and fails" up_refused
check "no wg1 was made" no_link "$s" wg1
down_refused() { ! in_site "$s" s2s-tunnel down wg1; }
check "s2s-tunnel down fails too" down_refused
start_refused() { ! in_site "$s" /etc/init.d/qn_s2s start; }
check "the service script refuses to start without its lock" start_refused
check "and says so" log_has "$s" "qn_s2s start: no lock; refused"
call "$s" start_wg
check "a method answers 20001037" err_is 20001037
in_site "$s" rm -rf /tmp/s2s
in_site "$s" mkdir -m 0700 /tmp/s2s
call "$s" start_wg
check "with root's own directory again, start_wg succeeds" no_error
within 10 "and wg1 comes up" has_link "$s" wg1

say "A store whose save directory nobody made first (a boot that did not make it)"
check "the service stops" in_site "$s" /etc/init.d/qn_s2s stop
in_site "$s" rm -rf /tmp/.uci
as_nobody "$s" 'mkdir -m 0777 /tmp/.uci'
in_site "$s" sh -c ': >/tmp/lab.log'
start_fails() { ! in_site "$s" /etc/init.d/qn_s2s start; }
check "with nobody's save directory, the service's start fails" start_fails
check "and says it cannot read the store" log_has "$s" "qn_s2s start: failed: the store cannot be read"
check "naming what it could not read" log_has "$s" "cannot read qn_s2s.global.enable from the store"
not_disabled() { ! log_has "$s" "qn_s2s start: not enabled"; }
check "it never takes that for a disabled tunnel" not_disabled
in_site "$s" rm -rf /tmp/.uci
in_site "$s" mkdir -m 0700 /tmp/.uci
check "with root's own save directory again, the service starts" in_site "$s" /etc/init.d/qn_s2s start
check "and wg1 is up" has_link "$s" wg1

echo
verdict "local user"
