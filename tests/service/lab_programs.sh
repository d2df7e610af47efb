#!/bin/sh
# The router programs against the real kernel, run inside the lab VM on two
# sites that lab-sites made (default p q):
#
#   sh lab_programs.sh [P Q]
#
# s2s-tunnel up/down on wg1 with every stored option, peers changed on a
# second run, a bad stored value refused with nothing changed, wg show's
# output and errors, the qn_s2s service script, the network script applying
# the LAN address, a tunnel between the two sites over an IPv6 endpoint, the
# routes of others left alone while the tunnel's endpoint keeps its way, and
# the methods on a site without the service.
# Prints "ok" or "FAIL" per check; exits 0 only when every check passed.
set -u
p=${1:-p}
q=${2:-q}
. /usr/share/lab/labcheck

# Fixed key pairs of this test only.
p_priv=0FZQWIGkXngFzblTC7B8NlspIyxf/o06M43SgijgXWA=
p_pub=+ymgRkrT6+d6s2G91h0PM9yeGc7/yVT8ZL1DdsOtCXY=
q_priv=UNX73mu7j4NAB23s8XUxBf3TNBm84sDNAggdawHWx0w=
q_pub=ulBcDE+pzkp/445qfHL+fptld+YPEcIGXYcfk82xNm8=
psk=yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=

store() { in_site "$1" /bin/sh -c 'cat >/etc/config/qn_s2s'; }

interface() { # PRIVATE [OPTION LINES]
	printf "config global 'global'\n\toption enable '1'\n\nconfig interface 'wg1'\n\toption private_key '%s'\n" "$1"
	shift
	for l in "$@"; do printf '\t%s\n' "$l"; done
	echo
}
peer() { # PUBLIC [OPTION LINES]
	printf "config peer\n\toption public_key '%s'\n" "$1"
	shift
	for l in "$@"; do printf '\t%s\n' "$l"; done
	echo
}

echo "== s2s-tunnel up applies every stored option"
{
	interface "$p_priv" "option listen_port '51820'" "option fwmark '0x42'" "option mtu '1400'" \
		"option metric '90'" "list address '10.9.0.1/24'" "list address 'fd00:9::1/64'"
	peer "$q_pub" "option endpoint '[2001:db8::2]:51820'" "option keepalive '25'" \
		"option preshared_key '$psk'" "list allowed_ips '10.9.0.2/32'" "list allowed_ips '192.168.2.7/24'" \
		"list allowed_ips 'fd00:10::/48'"
} | store "$p"
check "up succeeds" in_site "$p" s2s-tunnel up wg1
show=$(in_site "$p" wg show wg1 2>&1)
case "$show" in *"public key: $p_pub"*) pass "the device's public key matches its private key" ;; *) fail "public key: $show" ;; esac
case "$show" in *"listening port: 51820"*) pass "listen port" ;; *) fail "listen port: $show" ;; esac
case "$show" in *"fwmark: 0x42"*) pass "fwmark" ;; *) fail "fwmark: $show" ;; esac
case "$show" in *"peer: $q_pub"*"endpoint: [2001:db8::2]:51820"*) pass "peer and IPv6 endpoint" ;; *) fail "peer: $show" ;; esac
case "$show" in *"allowed ips: 10.9.0.2/32, 192.168.2.0/24, fd00:10::/48"*) pass "allowed IPs" ;; *) fail "allowed: $show" ;; esac
case "$show" in *"preshared key: (hidden)"*"persistent keepalive: every 25 seconds"*) pass "preshared key hidden, keepalive" ;; *) fail "psk/keepalive: $show" ;; esac
case "$show" in *"$p_priv"* | *"$psk"*) fail "a secret key is shown" ;; *) pass "no private or preshared key shown" ;; esac
check "MTU 1400 and up" has "$p" "mtu 1400" ip link show wg1
check "IPv4 address" has "$p" "inet 10.9.0.1/24" ip addr show wg1
check "IPv6 address" has "$p" "inet6 fd00:9::1/64" ip addr show wg1
check "route for 192.168.2.0/24 with metric 90" has "$p" "metric 90" ip route show 192.168.2.0/24 dev wg1
check "route for fd00:10::/48 with metric 90" has "$p" "metric 90" ip -6 route show fd00:10::/48 dev wg1
before=$(in_site "$p" wg show wg1; in_site "$p" ip route)

echo "== a bad stored value changes nothing"
{
	interface "$p_priv" "option listen_port '51821'"
	peer "$q_pub" "list allowed_ips '10.9.0.0/33'"
} | store "$p"
err=$(in_site "$p" s2s-tunnel up wg1 2>&1)
st=$?
[ $st -eq 1 ] && pass "up refuses (status 1)" || fail "up status $st"
case "$err" in *"qn_s2s.@peer[0].allowed_ips"*) pass "the message names the option" ;; *) fail "message: $err" ;; esac
after=$(in_site "$p" wg show wg1; in_site "$p" ip route)
[ "$before" = "$after" ] && pass "the running tunnel is as it was" || fail "changed: $after"

echo "== a second up changes the peers and their routes"
{
	interface "$p_priv"
	peer "$psk" "list allowed_ips '10.77.0.0/16'"
} | store "$p"
check "up succeeds" in_site "$p" s2s-tunnel up wg1
show=$(in_site "$p" wg show wg1 2>&1)
case "$show" in *"$q_pub"*) fail "the old peer is still there" ;; *) pass "the old peer is gone" ;; esac
case "$show" in *"listening port: 51820"*) fail "the old port stayed" ;; *) pass "the stored port's absence lets the kernel choose" ;; esac
case "$show" in *fwmark*) fail "the old fwmark stayed" ;; *) pass "the old fwmark is cleared" ;; esac
check "the new route has the default metric 80" has "$p" "metric 80" ip route show 10.77.0.0/16 dev wg1
if has "$p" "192.168.2.0/24" ip route; then fail "an old route stayed"; else pass "the old routes are gone"; fi
check "the default MTU" has "$p" "mtu 1420" ip link show wg1

echo "== ups that overlap"
bad=0
for round in 1 2 3 4 5 6 7 8; do
	{
		interface "$p_priv" "list address '10.9.0.1/24'"
		peer "$psk" "list allowed_ips '10.7$((round % 2)).0.0/16'"
	} | store "$p"
	in_site "$p" /bin/sh -c 's2s-tunnel up wg1 & a=$!; s2s-tunnel up wg1 & b=$!; wait $a && wait $b' >/dev/null 2>&1 || bad=$((bad + 1))
done
check "two ups at once both succeed, 8 rounds" same "$bad" 0
check "the link is up" has "$p" ",UP" ip link show wg1
check "with the last round's route" has "$p" "10.70.0.0/16 dev wg1" ip route
if has "$p" "10.71.0.0/16" ip route; then fail "the round before's route is gone"; else pass "the round before's route is gone"; fi

echo "== down, and errors"
check "down succeeds" in_site "$p" s2s-tunnel down wg1
check "wg1 is gone" no_link "$p" wg1
check "down of an absent link succeeds" in_site "$p" s2s-tunnel down wg1
{ interface "$p_priv" "option mtu 'big'"; } | store "$p"
in_site "$p" s2s-tunnel up wg1 >/dev/null 2>&1 && fail "up with a bad MTU succeeded" || pass "up with a bad MTU fails"
check "a refused up makes no link" no_link "$p" wg1
out=$(in_site "$p" wg show wg1 2>/dev/null)
st=$?
[ $st -eq 1 ] && [ -z "$out" ] && pass "wg show of an absent interface: status 1, nothing on stdout" || fail "wg show: $st '$out'"
check "and a message on stderr" has "$p" "wg: wg1: no such WireGuard interface" wg show wg1
in_site "$p" ip link add nwg0 type veth peer name nwg1
out=$(in_site "$p" wg show nwg0 2>/dev/null)
[ -z "$out" ] && pass "wg show of a non-WireGuard link prints nothing" || fail "wg show nwg0: $out"
check "and says it is no WireGuard link" has "$p" "wg: nwg0: not a WireGuard interface" wg show nwg0
in_site "$p" ip link del nwg0

echo "== another program's link named wg1 is left alone"
in_site "$p" ip link add wg1 type veth peer name wg1peer
in_site "$p" ip link set wg1 up
{ interface "$p_priv"; } | store "$p"
err=$(in_site "$p" s2s-tunnel up wg1 2>&1) && fail "up on a veth named wg1 succeeded" || pass "up on a veth named wg1 fails"
case "$err" in *"not a WireGuard link"*) pass "and says why" ;; *) fail "message: $err" ;; esac
in_site "$p" s2s-tunnel down wg1 >/dev/null 2>&1 && fail "down on a veth named wg1 succeeded" || pass "down on a veth named wg1 fails"
check "the veth is still there and up" has "$p" ",UP" ip link show wg1
in_site "$p" ip link del wg1

echo "== the qn_s2s service script"
{
	interface "$p_priv" "option listen_port '51820'" "list address '10.9.0.1/24'"
	peer "$q_pub" "option endpoint '[2001:db8::2]:51820'" "list allowed_ips '10.9.0.2/32'"
} | sed "s/option enable '1'/option enable '0'/" | store "$p"
check "start while disabled" in_site "$p" /etc/init.d/qn_s2s start
check "a disabled service makes no link" no_link "$p" wg1
check "the log says it is not enabled" has "$p" "qn_s2s start: not enabled" cat /tmp/lab.log
check "enable" in_site "$p" /bin/sh -c 'uci set qn_s2s.global.enable=1 && uci commit qn_s2s'
check "start" in_site "$p" /etc/init.d/qn_s2s start
check "wg1 is up" has "$p" "UP" ip link show wg1
check "restart" in_site "$p" /etc/init.d/qn_s2s restart
check "wg1 is up after restart" has "$p" "listening port: 51820" wg show wg1
watcher() { in_site "$p" pgrep -x s2s-watch; }
first=$(watcher)
check "one endpoint watcher runs beside wg1" same "$(echo $first | wc -w)" 1
in_site "$p" kill "$first"
respawned() { w=$(watcher) && [ -n "$w" ] && [ "$w" != "$first" ]; }
within 10 "killed, the service manager runs it again" respawned
check "a reload reaches it" in_site "$p" /etc/init.d/qn_s2s reload
check "the reload trigger on the package is declared" has "$p" "config.change qn_s2s" cat /tmp/procd/qn_s2s/triggers

echo "== a stored value no method would store, put there with the uci tool"
in_site "$p" uci set 'qn_s2s.@peer[0].endpoint=[2001:db8::2]:51820
-A INPUT -j ACCEPT'
in_site "$p" uci commit qn_s2s
in_site "$p" /bin/sh -c ': >/tmp/lab.log'
start_refused() { ! in_site "$p" /etc/init.d/qn_s2s start; }
check "the service's start refuses it" start_refused
check "in one log line that names the option" \
	same "$(in_site "$p" grep -c 'qn_s2s.@peer\[0\].endpoint: bad value' /tmp/lab.log)" 1
check "its text never makes a line of its own" same "$(in_site "$p" grep -c 'A INPUT' /tmp/lab.log)" 1
check "the running wg1 is left as it was" has "$p" "endpoint: [2001:db8::2]:51820" wg show wg1
in_site "$p" uci set 'qn_s2s.@peer[0].endpoint=[2001:db8::2]:51820'
in_site "$p" uci commit qn_s2s

echo "== starts, stops and restarts that overlap: wg1 ends as the last one left it"
# Each round lets a mix of actions go at once; the service log says in which
# order they ran, and wg1 must match the last: up with its route after a
# start or restart, gone after a stop.
last_action() { in_site "$p" sed -n 's/.* qn_s2s \(start: wg1 up\|start: failed\|stop\|stop: failed\)$/\1/p' /tmp/lab.log | tail -1; }
overlap_round() {
	in_site "$p" /bin/sh -c ': >/tmp/lab.log; for a in "$@"; do /etc/init.d/qn_s2s "$a" >/dev/null 2>&1 & done; wait' round "$@"
	case "$(last_action)" in
	"start: wg1 up") has_link "$p" wg1 && in_site "$p" ip route show dev wg1 | grep -q '^10.9.0.2 ' ;;
	stop) no_link "$p" wg1 ;;
	*) return 1 ;;
	esac
}
bad=0
for round in 1 2 3 4 5 6 7 8 9 10; do
	overlap_round start start || bad=$((bad + 1))
	overlap_round start stop restart start || bad=$((bad + 1))
	overlap_round restart stop restart || bad=$((bad + 1))
done
note "$bad of 30 overlapping rounds left wg1 unlike the last action"
check "every overlapping round ends as its last action left wg1" same "$bad" 0
check "a start after them all brings wg1 up" in_site "$p" /etc/init.d/qn_s2s start
check "with its route" has "$p" "10.9.0.2 " ip route show dev wg1

echo "== a tunnel to the other site over an IPv6 endpoint"
{
	interface "$q_priv" "option listen_port '51820'" "list address '10.9.0.2/24'"
	peer "$p_pub" "list allowed_ips '10.9.0.1/32'"
} | store "$q"
check "q's service starts" in_site "$q" /etc/init.d/qn_s2s start
check "p pings q through the tunnel" in_site "$p" ping -c 1 -W 3 10.9.0.2
check "p shows a handshake" has "$p" "latest handshake" wg show wg1
check "q learnt p's IPv6 endpoint" has "$q" "endpoint: [2001:db8::1]:51820" wg show wg1
check "stop" in_site "$p" /etc/init.d/qn_s2s stop
check "stop removes wg1" no_link "$p" wg1
in_site "$q" /etc/init.d/qn_s2s stop

echo "== routes the tunnel did not install are left alone"
in_site "$p" ip route add default via 203.0.113.254 dev wan
table() { in_site "$p" ip route show table all; in_site "$p" ip -6 route show table all; }
before=$(table)
for allowed in 0.0.0.0/0 203.0.113.0/24; do
	{
		interface "$p_priv" "option metric '0'" "list address '10.9.0.1/24'"
		peer "$q_pub" "option endpoint '203.0.113.2:51820'" "list allowed_ips '$allowed'"
	} | store "$p"
	in_site "$p" s2s-tunnel check wg1 >/dev/null 2>&1 && fail "check with $allowed at metric 0 passed" || pass "check with $allowed at metric 0 refuses it"
	err=$(in_site "$p" s2s-tunnel up wg1 2>&1) && fail "up with $allowed at metric 0 succeeded" || pass "up with $allowed at metric 0 is refused"
	case "$err" in *"qn_s2s.@peer[0].allowed_ips: $allowed at metric 0 would take the place of the router's route through wan"*) pass "and says why" ;; *) fail "message: $err" ;; esac
	check "nothing is applied" no_link "$p" wg1
	check "the routing table is as it was" same "$(table)" "$before"
done
{
	interface "$q_priv" "option listen_port '51820'" "list address '10.9.0.2/24'"
	peer "$p_pub" "list allowed_ips '10.9.0.1/32'"
} | store "$q"
check "q's service starts" in_site "$q" /etc/init.d/qn_s2s start
{
	interface "$p_priv" "list address '10.9.0.1/24'"
	peer "$q_pub" "option endpoint '203.0.113.2:51820'" "list allowed_ips '0.0.0.0/0'" "list allowed_ips '203.0.113.2/32'"
} | store "$p"
check "up with allowed IPs that cover the endpoint" in_site "$p" s2s-tunnel up wg1
check "the endpoint still goes out through the WAN" has "$p" "203.0.113.2 dev wan" ip route get 203.0.113.2
check "the router's default route is still there" has "$p" "default via 203.0.113.254 dev wan" ip route
check "p pings q through the tunnel" in_site "$p" ping -c 1 -W 3 10.9.0.2
check "q saw p's handshake" has "$q" "latest handshake" wg show wg1
check "down" in_site "$p" s2s-tunnel down wg1
check "the routing table after down is the table before up" same "$(table)" "$before"
in_site "$q" /etc/init.d/qn_s2s stop
in_site "$p" ip route del default via 203.0.113.254 dev wan
{
	interface "$p_priv"
	peer "$q_pub" "option endpoint '198.51.100.7:51820'" "list allowed_ips '0.0.0.0/0'"
} | store "$p"
err=$(in_site "$p" s2s-tunnel up wg1 2>&1) && fail "up with an endpoint only the tunnel reaches succeeded" || pass "up with an endpoint only the tunnel reaches is refused"
case "$err" in *"qn_s2s.@peer[0].endpoint: 198.51.100.7 lies inside the tunnel's own prefixes"*) pass "and says why" ;; *) fail "message: $err" ;; esac
check "nothing is applied" no_link "$p" wg1

echo "== the network script applies network.lan.ipaddr"
check "set and restart" in_site "$p" /bin/sh -c 'uci set network.lan.ipaddr=192.168.50.1 && uci commit network && /etc/init.d/network restart'
check "br-lan carries the new address" has "$p" "inet 192.168.50.1/24" ip addr show br-lan
check "a bad address is refused" in_site "$p" /bin/sh -c 'uci set network.lan.ipaddr=192.168.50.300 && uci commit network && ! /etc/init.d/network restart'
check "and the old one stays" has "$p" "inet 192.168.50.1/24" ip addr show br-lan
lan_set() { in_site "$p" /bin/sh -c "uci set network.lan.ipaddr=$1 && uci commit network && /etc/init.d/network restart"; }
check "a host-scope address is put on" lan_set 127.0.0.9
check "and replaced like any other" lan_set 192.168.51.1
check "br-lan keeps only the new one" lan_lacks "$p" 127.0.0.9
check "br-lan carries it" lan_has "$p" 192.168.51.1
check "applying the same address again keeps it" lan_set 192.168.51.1
check "br-lan still carries it" lan_has "$p" 192.168.51.1
check "stand-ins log what they are asked" in_site "$p" /bin/sh -c \
	'ubus call mqtt notify && swconfig dev switch0 set reset && /etc/init.d/qn_tertf restart && /etc/init.d/dnsmasq restart &&
	 grep -q "ubus call mqtt notify" /tmp/lab.log && grep -q "swconfig dev switch0 set reset" /tmp/lab.log &&
	 grep -q "qn_tertf restart" /tmp/lab.log && grep -q "dnsmasq restart" /tmp/lab.log'

echo "== the echo server"
check "echo_server -f returns while it serves" in_site "$q" /usr/bin/echo_server -p 7001 -f
check "one server runs" has "$q" "/usr/bin/echo_server -p 7001 -f" pgrep -af /usr/bin/echo_server
check "it answers on the loopback" in_site "$q" udp_probe 127.0.0.1 7001 hello

echo "== a datagram forged between the echo servers of two sites stops bouncing"
# OutDatagrams of the site's own network namespace
udp_sent() { in_site "$1" awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $5 }' /proc/net/snmp; }
wan_port() { in_site "$1" iptables "$2" zone_wan_input -p udp --dport 7001 -j ACCEPT; }
check "an echo server on $p too, on the same port" in_site "$p" /usr/bin/echo_server -p 7001 -f
wan_port "$p" -I
wan_port "$q" -I
check "a datagram forged from $q's server to $p's is sent" in_site "$q" udp_probe -s 7001 203.0.113.1 7001 loop
sleep 2
before=$(udp_sent "$p")
sleep 1
after=$(udp_sent "$p")
check "two seconds later $p's server sends nothing more (UDP sent: $before, then $after)" \
	[ $((after - before)) -le 1 ]
check "and it still answers a probe from $q" in_site "$q" udp_probe 203.0.113.1 7001 hello
wan_port "$p" -D
wan_port "$q" -D
in_site "$p" /bin/sh -c 'kill -9 $(pgrep -f /usr/bin/echo_server)' 2>/dev/null
in_site "$q" /bin/sh -c 'kill -9 $(pgrep -f /usr/bin/echo_server)' 2>/dev/null

echo "== the firewall: a restart, and one that fails, leave the WAN dropping what no rule opens"
# Echo servers on $q behind a port no rule opens (7003) and one a stored rule
# opens (7004); $p probes both over the WAN, and answers $q's probes on 7005.
in_site "$p" /usr/bin/echo_server -p 7005 -f
in_site "$p" iptables -I zone_wan_input -p udp --dport 7005 -j ACCEPT
in_site "$q" /usr/bin/echo_server -p 7003 -f
in_site "$q" /usr/bin/echo_server -p 7004 -f
in_site "$q" /bin/sh -c 'uci set firewall.lab_open=rule && uci set firewall.lab_open.src=wan &&
	uci set firewall.lab_open.proto=udp && uci set firewall.lab_open.dest_port=7004 &&
	uci set firewall.lab_open.target=ACCEPT && uci commit firewall'
# A name that would end the comment and open every port, were it pasted into
# the batch as it is.
in_site "$q" uci set 'firewall.lab_open.name=x" -j ACCEPT -A zone_wan_input -p udp -j ACCEPT -m comment --comment "y'
in_site "$q" uci commit firewall
# An iptables-restore that refuses every batch, first on PATH.
in_site "$q" /bin/sh -c 'mkdir -p /tmp/refusing && printf "#!/bin/sh\nexit 1\n" >/tmp/refusing/iptables-restore &&
	chmod +x /tmp/refusing/iptables-restore'
refused_restart() { in_site "$q" /bin/sh -c 'PATH=/tmp/refusing:$PATH /etc/init.d/firewall restart'; }
no_filter() { in_site "$q" /bin/sh -c 'iptables -F && iptables -X'; }
check "a restart succeeds" in_site "$q" /etc/init.d/firewall restart
check "after it, a port no rule opens is dropped" no_probe "$p" 203.0.113.2 7003
check "and the stored rule's port is open" probe "$p" 203.0.113.2 7004
check "the rule with the unquotable name is commented with its section's name" has "$q" "--comment lab_open -j ACCEPT" iptables-save
check "a restart whose rules are refused fails" eval '! refused_restart'
check "it says so in the log" log_has "$q" "firewall: the rules were not applied"
check "after it, the port no rule opens is still dropped" no_probe "$p" 203.0.113.2 7003
check "and the rules it had stay: the stored rule's port is open" probe "$p" 203.0.113.2 7004
in_site "$q" mv /etc/config/firewall /tmp/firewall.stored
check "a restart without the stored package fails" eval '! in_site "$q" /etc/init.d/firewall restart'
in_site "$q" mv /tmp/firewall.stored /etc/config/firewall
check "after it, the port no rule opens is still dropped" no_probe "$p" 203.0.113.2 7003
no_filter
check "with no rules at all (as at boot), a refused start fails too" eval '! refused_restart'
check "and leaves the WAN dropping: the port no rule opens" no_probe "$p" 203.0.113.2 7003
check "and the stored rule's port alike" no_probe "$p" 203.0.113.2 7004
check "answers to $q's own requests still come back" in_site "$q" udp_probe -t 1 203.0.113.1 7005 hello
check "the next restart opens the stored port again" in_site "$q" /etc/init.d/firewall restart
check "the stored rule's port is open" probe "$p" 203.0.113.2 7004
check "the port no rule opens is dropped" no_probe "$p" 203.0.113.2 7003
in_site "$q" /bin/sh -c 'uci delete firewall.lab_open && uci commit firewall && /etc/init.d/firewall restart'
in_site "$p" iptables -D zone_wan_input -p udp --dport 7005 -j ACCEPT
for site in "$p" "$q"; do
	in_site "$site" /bin/sh -c 'kill -9 $(pgrep -f /usr/bin/echo_server)' 2>/dev/null
done

echo "== a site without the tunnel's service"
in_site "$p" mv /etc/init.d/qn_s2s /tmp/qn_s2s.away
call "$p" start_wg
check "start_wg answers 35" err_is 20001035
call "$p" stop_wg
check "stop_wg answers 35" err_is 20001035
in_site "$p" mv /tmp/qn_s2s.away /etc/init.d/qn_s2s

verdict programs
