#!/bin/sh
# Soak of the module on a lab site, run inside the lab VM:
#
#   lab_soak.sh [CYCLES]        (default 100)
#
# Each cycle on site a: set_config with restart (the tunnel comes up),
# get_status, enable_echo_server (alternating between two ports), then
# remove_config (the tunnel goes down), each time waiting for the delayed
# commands to finish.  What the site holds after the second cycle is the
# reference; after the last one it must hold exactly the same: the same
# links, the same processes with the same number of descriptors each, the
# same packet-filter rules and the same configuration files byte for byte.
set -eu
cycles=${1:-100}
site=a
peer=b
ports="40001 40002"

. /usr/share/lab/tally
tally_name=soak
# A soak that fails ends with the site's log.
trap '[ $? -eq 0 ] || lab-site "$site" tail -20 /tmp/lab.log 2>/dev/null' EXIT

in_site() {
	lab-site "$site" "$@"
}

rpc() {
	method=$1
	request=$2
	out=$(in_site rpc-host "$method" "$request") || die "$method answered $out"
	printf '%s' "$out"
}

# Waits up to 30 s for a shell condition inside the site.
wait_for() {
	what=$1
	cond=$2
	i=0
	until in_site sh -c "$cond" >/dev/null 2>&1; do
		i=$((i + 1))
		[ $i -lt 300 ] || die "timed out waiting for $what"
		usleep 100000
	done
}

# Every delayed command of the module begins with a sleep; none may be left.
settled='! pgrep -x sleep'

# One line per link, per process (with its descriptor count), per rule and
# per configuration file, so that two snapshots compare with diff.
snapshot() {
	in_site sh -c '
		ip -o link show | sed "s/^[0-9]*: \([^:@]*\).*/link \1/" | sort
		for p in /proc/[0-9]*; do
			# This shell and the pipeline it runs are not the site'"'"'s.
			[ "$p" = "/proc/$$" ] && continue
			[ -r "$p/status" ] || continue
			[ "$(sed -n "s/^PPid:[[:space:]]*//p" "$p/status")" = "$$" ] && continue
			echo "process $(cat "$p/comm") $(cat "$p/cmdline" 2>/dev/null | tr "\0" " ") fds $(ls "$p/fd" 2>/dev/null | wc -l)"
		done | sort
		iptables-save | grep "^-A" | sed "s/^/rule /"
		cd /etc/config && for f in *; do echo "file $f $(wc -c <"$f") $(md5sum <"$f" | cut -d" " -f1)"; done
	'
}

lab-sites "$site" "$peer" >/dev/null || die "the sites cannot be made"

# Keys of both sides, made by the module itself; the site's private key goes
# into every request since remove_config takes it away with the section.
peer_public=$(lab-site "$peer" rpc-host generate_wg_genkey | sed -n 's/.*"public_key": *"\([^"]*\)".*/\1/p')
rpc generate_wg_genkey '{}' >/dev/null
private=$(in_site uci get qn_s2s.wg1.private_key) || die "no private key stored"
[ -n "$peer_public" ] && [ -n "$private" ] || die "no keys"

config=$(printf '{"interface":{"private_key":"%s","address":["10.77.0.1/24"],"listen_port":"51820","mtu":"1420"},"peer":[{"public_key":"%s","endpoint":"203.0.113.2:51820","allowed_ips":["10.77.0.2/32","192.168.2.0/24"]}],"restart":true}' "$private" "$peer_public")

start=$(date +%s)
n=1
while [ $n -le "$cycles" ]; do
	rpc set_config "$config" >/dev/null
	wait_for "wg1 to come up in cycle $n" 'ip link show wg1'
	wait_for "set_config's commands in cycle $n" "$settled"

	status=$(rpc get_status '{}')
	case "$status" in
	*wg1*) ;;
	*) die "get_status in cycle $n shows no wg1: $status" ;;
	esac
	case "$status" in
	*"$private"*) die "get_status shows the private key" ;;
	esac

	port=$(echo $ports | cut -d" " -f$((n % 2 + 1)))
	rpc enable_echo_server "{\"port\":\"$port\"}" >/dev/null
	[ "$(in_site iptables-save | grep -c "Allow S2S UDP")" = 1 ] ||
		die "cycle $n: not exactly one runtime rule for the echo server"
	[ "$(in_site pgrep -c -f /usr/bin/echo_server)" = 1 ] ||
		die "cycle $n: not exactly one echo server"

	rpc remove_config '{}' >/dev/null
	wait_for "wg1 to go in cycle $n" '! ip link show wg1'
	wait_for "remove_config's commands in cycle $n" "$settled"

	[ $n -eq 2 ] && snapshot >/tmp/soak.reference
	[ $((n % 10)) -eq 0 ] && echo "soak: cycle $n of $cycles ($(($(date +%s) - start)) s)"
	n=$((n + 1))
done

if [ "$cycles" -ge 2 ]; then
	snapshot >/tmp/soak.final
	if ! diff -u /tmp/soak.reference /tmp/soak.final; then
		die "the site after cycle $cycles differs from the site after cycle 2"
	fi
	echo "soak: reference after cycle 2:"
	sed 's/^/  /' /tmp/soak.reference
fi
echo "soak: ok, $cycles cycles in $(($(date +%s) - start)) s"
