#!/bin/sh
# Every method through rpc-host on a lab site, with the real store, the
# router's programs and its packet filter, run inside the lab VM after
# lab-sites:
#
#   methods.sh SITE PEER_SITE
#
# What the two-site scenario shows (the tunnel between two sites) is not
# repeated; here are the methods' error answers, the service switched on and
# off, what the kernel made of the stored configuration, and a bad stored
# value refused by the tunnel program.
set -u
s=${1:?usage: methods.sh SITE PEER_SITE}
p=${2:?usage: methods.sh SITE PEER_SITE}
. /usr/share/lab/labcheck

wg_show_has() { has "$s" "$1" wg show wg1; }
# wg_show_lacks TEXT...: none of the texts is in wg show's output.
wg_show_lacks() { for needle; do ! wg_show_has "$needle" || return 1; done; }
route_has() { in_site "$s" ip route show dev wg1 | grep -q -- "$1"; }
wg1_has() { in_site "$s" ip addr show dev wg1 | grep -q -- "$1"; }
store_sum() { in_site "$s" cat /etc/config/qn_s2s | md5sum; }
store_is() { same "$(store_sum)" "$1"; }

mode_of() { in_site "$s" stat -c %a /etc/config/qn_s2s; }

say "generate_wg_genkey, and what the kernel derives from the stored key"
check "the shipped package file is for its owner's eyes only" same "$(mode_of)" 600
in_site "$s" chmod 644 /etc/config/qn_s2s
call "$s" generate_wg_genkey
check "a package file made readable to all is owner-only again once it holds a key" same "$(mode_of)" 600
pub=$(json_text public_key)
check "the response holds a 44-character public key" same "${#pub}" 44
check "the response holds nothing else" same "$(printf '%s' "$resp" | tr -cd ',' | wc -c)" 0
call "$p" generate_wg_genkey
peer_pub=$(json_text public_key)
psk=$(head -c 32 /dev/urandom | base64)

say "set_config refuses what it must, and leaves the store as it was"
before=$(store_sum)
call "$s" set_config '{"peer":[]}'
check "no interface: error 12" err_is 20001012
call "$s" set_config '{"interface":{"private_key":"x"},"peer":[]}'
check "an interface without address: error 12" err_is 20001012
call "$s" set_config '{"interface":{"address":["10.9.0.1/24"]}}'
check "no peer: error 12" err_is 20001012
call "$s" set_config '{"interface":{"address":["10.9.0.1/24"],"mtu":"1420;reboot"},"peer":[]}'
check "a shell metacharacter anywhere: error 13" err_is 20001013
check "the stored tunnel is unchanged" store_is "$before"

say "set_config with an IPv6 endpoint, a preshared key and a keep-alive; restart true"
call "$s" set_config "{\"interface\":{\"listen_port\":\"51820\",\"mtu\":\"1380\",\"metric\":\"90\",\"fwmark\":\"0x51\",\"address\":[\"10.9.0.1/24\",\"fd09::1/64\"]},\"peer\":[{\"public_key\":\"$peer_pub\",\"endpoint\":\"[2001:db8::2]:51820\",\"keepalive\":\"10\",\"preshared_key\":\"$psk\",\"allowed_ips\":[\"10.9.0.2/32\",\"192.168.2.0/24\",\"fd09::2/128\"]}],\"restart\":true}"
check "set_config succeeded" no_error
check "one peer section is stored" same "$(peer_sections "$s")" 1
check "the service is enabled" uci_is "$s" qn_s2s.global.enable 1
within 10 "wg1 is up" has_link "$s" wg1
check "the kernel's public key is the one generate_wg_genkey returned" wg_show_has "public key: $pub"
check "the peer's IPv6 endpoint" wg_show_has "endpoint: [2001:db8::2]:51820"
check "its allowed IPs" wg_show_has "allowed ips: 10.9.0.2/32, 192.168.2.0/24, fd09::2/128"
check "its keep-alive" wg_show_has "every 10 seconds"
check "no private or preshared key is shown" wg_show_lacks "$psk" "$(private_key "$s")"
check "the MTU" has "$s" "mtu 1380 " ip link show dev wg1
check "the IPv4 address" wg1_has "inet 10.9.0.1/24"
check "the IPv6 address" wg1_has "inet6 fd09::1/64"
check "a route for the far LAN with the metric" route_has "192.168.2.0/24 .*metric 90"
check "the fwmark" wg_show_has "fwmark: 0x51"
within 5 "the cloud client was notified" log_has "$s" "ubus call mqtt notify"

say "$p answers, and the handshake runs over IPv6 with the preshared key"
call "$p" set_config "{\"interface\":{\"listen_port\":\"51820\",\"address\":[\"10.9.0.2/24\"]},\"peer\":[{\"public_key\":\"$pub\",\"preshared_key\":\"$psk\",\"allowed_ips\":[\"10.9.0.1/32\"]}],\"restart\":true}"
within 10 "wg1 is up on $p" has_link "$p" wg1
within 10 "$s pings $p through the tunnel" ping_from "$s" 10.9.0.2
check "$p learnt $s's IPv6 endpoint" has "$p" "endpoint: [2001:db8::1]:51820" wg show wg1

say "get_status reports what wg show prints"
call "$s" get_status
check "the status names the peer" resp_has "peer: $peer_pub"

say "stop_wg and start_wg switch the service"
call "$s" stop_wg
check "stop_wg succeeded" no_error
check "the service is disabled" uci_is "$s" qn_s2s.global.enable 0
within 10 "wg1 is gone" no_link "$s" wg1
call "$s" get_status
check "with no wg1, the status is empty" resp_has '"status": ""'
call "$s" start_wg
check "start_wg succeeded" no_error
within 10 "wg1 is back" has_link "$s" wg1

say "start_wg twice in a row, five times over: wg1 stays up with its routes"
starts_logged() { same "$(in_site "$s" grep -c 'qn_s2s start:' /tmp/lab.log)" 2; }
bad=0
for round in 1 2 3 4 5; do
	in_site "$s" /bin/sh -c ': >/tmp/lab.log'
	in_site "$s" rpc-host start_wg >/dev/null
	in_site "$s" rpc-host start_wg >/dev/null
	within 15 "round $round: both service starts ran" starts_logged
	{ has_link "$s" wg1 && route_has "192.168.2.0/24"; } || bad=$((bad + 1))
done
note "$bad of 5 rounds left wg1 down or without its routes"
check "wg1 is up with its routes after every round" same "$bad" 0

say "A bad stored value: the tunnel program names it and brings up nothing"
call "$s" stop_wg
within 10 "wg1 is gone" no_link "$s" wg1
in_site "$s" uci set qn_s2s.wg1.listen_port=7x
in_site "$s" uci commit qn_s2s
call "$s" start_wg
within 10 "the service log names listen_port" log_has "$s" "listen_port"
check "no wg1 was left half made" no_link "$s" wg1
in_site "$s" uci set qn_s2s.wg1.listen_port=51820
in_site "$s" uci commit qn_s2s

say "enable_echo_server refuses bad ports without touching anything"
call "$s" enable_echo_server '{"port":"65535"}'
check "65535: error 12" err_is 20001012
call "$s" enable_echo_server '{"port":"80a"}'
check "80a: error 11" err_is 20001011
call "$s" enable_echo_server '{"port":80}'
check "a JSON number: error 11" err_is 20001011
check "no echo server was started" no_echo_server "$s"
check "no rule was inserted" no_rule "$s"
call "$s" enable_echo_server '{"port":"0080"}'
check "0080 is taken as it is" uci_is "$s" firewall.s2s_rule_udp.dest_port 0080
within 3 "and $p's probe to port 80 is echoed" probe "$p" 203.0.113.1 80
check "a firewall restart succeeds" in_site "$s" /etc/init.d/firewall restart
within 3 "after a firewall restart the stored 0080 still opens port 80" probe "$p" 203.0.113.1 80

say "enable_echo_server replaces every echo server and every earlier rule, and nothing else"
in_site "$s" /usr/bin/echo_server -p 7100 -f
in_site "$s" /usr/bin/echo_server -p 7101 -f
# A process whose command line names the server's path, but that is none.
in_site "$s" /bin/sh -c 'sh -c "sleep 300; : /usr/bin/echo_server" </dev/null >/dev/null 2>&1 & echo $! >/tmp/bystander'
# Two more runtime rules with the comment, as a firewall reload and an
# older call would have left them.
for port in 7300 7301; do
	in_site "$s" iptables -I zone_wan_input -p udp -m udp --dport $port -m comment --comment "Allow S2S UDP" -j ACCEPT
done
call "$s" enable_echo_server '{"port":"7200"}'
check "enable_echo_server succeeded" no_error
check "the process that only names the path still runs" in_site "$s" /bin/sh -c 'kill -0 "$(cat /tmp/bystander)"'
in_site "$s" /bin/sh -c 'kill "$(cat /tmp/bystander)"'
within 3 "one echo server runs, on port 7200" echo_server_on "$s" 7200
check "one runtime rule carries the comment, for port 7200" one_rule_for "$s" 7200
within 3 "$p's probe to port 7200 is echoed" probe "$p" 203.0.113.1 7200

say "enable_echo_server twice at once, ten times over: one rule and one server, for the stored port"
bad=0
for round in 1 2 3 4 5 6 7 8 9 10; do
	in_site "$s" /bin/sh -c 'rpc-host enable_echo_server "{\"port\":\"7400\"}" >/dev/null &
		rpc-host enable_echo_server "{\"port\":\"7401\"}" >/dev/null & wait'
	port=$(in_site "$s" uci get firewall.s2s_rule_udp.dest_port)
	{ one_rule_for "$s" "$port" && echo_server_on "$s" "$port"; } || bad=$((bad + 1))
done
note "$bad of 10 racing pairs left another rule or server than the stored port's"
check "every racing pair leaves one rule and one server, for the stored port" same "$bad" 0

say "remove_config"
call "$s" start_wg
within 10 "wg1 is up again" has_link "$s" wg1
call "$s" remove_config
check "remove_config succeeded" no_error
within 10 "wg1 is gone" no_link "$s" wg1
check "the tunnel configuration is gone" tunnel_config_gone "$s"
check "the service is disabled" uci_is "$s" qn_s2s.global.enable 0
check "the private key went with wg1" uci_absent "$s" qn_s2s.wg1.private_key

echo
verdict methods
