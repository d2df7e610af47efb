#!/bin/sh
# The lab tier in one boot, run inside the lab VM: the device functions on
# the real kernel (with the wireguard module loaded and without it), and
# through the module built against musl, under musl's loader, then
# every method on a pair of sites, the two-site scenario on another, the
# router programs on a third, a running tunnel reconfigured under traffic
# on a fourth, and boots after power cuts (a name that resolves late or
# answers inside the tunnel, a cut between two commits) on a fifth.  Each
# part prints "lab: NAME ok|FAILED", the last line "lab: N passed, N
# failed"; the exit status is 0 only when every part passed.
set -u
. /usr/share/lab/tally
tally_name=lab

without_module() {
	rmmod wireguard || return 1
	wgctl_kernel_test --gtest_brief=1 --gtest_filter='WithoutModule.*'
	status=$?
	insmod /lib/modules/wireguard.ko || return 1
	return $status
}

part "device functions" wgctl_kernel_test --gtest_brief=1
part "device functions without the wireguard module" without_module
if [ -d /opt/musl ]; then
	part "key and device functions on musl" /opt/musl/ld-musl-x86_64.so.1 --library-path /opt/musl \
		/opt/musl/musl_calls /opt/musl/libs2s.so devices
fi
part "sites" lab-sites a b
part "sites for the methods" lab-sites m n
part "methods" sh /root/methods.sh m n
part "two-site scenario" scenario a b
part "sites for the programs" lab-sites p q
part "router programs" sh /root/lab_programs.sh p q
part "sites for reconfiguring" lab-sites r s
part "reconfiguring a running tunnel" sh /root/reconfigure.sh r s
part "sites for the boots" lab-sites t u
part "a boot before the far end's name resolves" scenario-boot t u
part "sites for a local user" lab-sites v w
part "what a local user plants" sh /root/local_user.sh v w

tally_end
