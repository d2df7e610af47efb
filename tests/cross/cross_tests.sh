#!/bin/sh
# Inside a router CPU's lab: each test program in its directory with its
# environment (the lines of /root/vm_tests), then the device functions on the
# real kernel, every method on a pair of sites and the two-site scenario.
#
#   sh cross_tests.sh ARCH BUILD_DIR
#
# Each part prints "cross ARCH: NAME ok|FAILED"; the last line is
# "cross-summary PASSED FAILED".
arch=$1
build=$2
# The build tree lies in the image at its path on the build host.  For a
# checkout under /tmp the lab's own /tmp, mounted over it, hides it: show
# it again at the same path.
case "$build" in
/tmp/*)
	mkdir -p /mnt/image "$build"
	mount -o bind / /mnt/image && mount -o bind "/mnt/image$build" "$build" ||
		echo "cross $arch: cannot show $build under the lab's /tmp"
	;;
esac
passed=0
failed=0
verdict() {
	if [ "$2" -eq 0 ]; then
		echo "cross $arch: $1 ok"
		passed=$((passed + 1))
	else
		echo "cross $arch: $1 FAILED"
		failed=$((failed + 1))
	fi
}
run_test() {
	name=$1 dir=$2 env=$3
	shift 3
	mkdir -p "$dir"
	echo "cross $arch: $name"
	# shellcheck disable=SC2086
	(cd "$dir" && eval "exec env $env \"\$@\"" >/tmp/test.out 2>&1)
	status=$?
	[ "$status" -eq 0 ] || tail -40 /tmp/test.out
	verdict "$name" "$status"
}

# MIPS's kernel quietly mends a misaligned load or store by default, which
# would hide one in our code as a slow path; here it is a SIGBUS.
# A misaligned load run first must die of SIGBUS, or the setting did not
# take.
fatal_misaligned() {
	mount -t debugfs debugfs /sys/kernel/debug || return 1
	echo 1 >/sys/kernel/debug/mips/unaligned_action || return 1
	"$build/bin/misaligned_load"
	status=$?
	[ "$status" -gt 128 ] && [ "$(kill -l $((status - 128)))" = BUS ]
}
if [ "$arch" = mipsel ]; then
	echo "cross $arch: misaligned accesses are fatal"
	fatal_misaligned
	verdict "misaligned accesses are fatal" $?
fi

# The test programs expect a plain machine, as on the build host: the lab
# root's own router files (the sites have theirs) are set aside meanwhile.
mkdir -p /tmp/lab-root
mv /etc/config /etc/init.d /tmp/lab-root/
while read -r line; do
	eval "run_test $line"
done </root/vm_tests
mv /tmp/lab-root/config /tmp/lab-root/init.d /etc/
if [ -x /usr/bin/wgctl_kernel_test ]; then
	echo "cross $arch: device functions"
	wgctl_kernel_test --gtest_brief=1
	verdict "device functions" $?
fi
if [ -f /root/methods.sh ]; then
	echo "cross $arch: methods"
	lab-sites m n && sh /root/methods.sh m n
	verdict "methods" $?
fi
echo "cross $arch: two-site scenario"
lab-sites a b && scenario a b
verdict "two-site scenario" $?
echo "cross-summary $passed $failed"
[ "$failed" -eq 0 ]
