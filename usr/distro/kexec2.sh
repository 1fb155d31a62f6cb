#!/bin/sh
# kexec, second stage: run by the kernel that /etc/kexec.sh started through kexec -e, from its
# own small image (busybox). It checks that this is that kernel, booted whole.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

suite=kexec
. /etc/steps.sh

st_second_kernel() {
	busybox grep -o 'KEXEC_STAGE=2' /proc/cmdline
	# This kernel's own log starts with its own banner.
	busybox dmesg | busybox grep -c 'Norvo version'
}
step second_kernel "KEXEC_STAGE=2
1"

st_cpus() {
	# Every CPU came up again under the new kernel.
	n=$(busybox grep -c '^processor' /proc/cpuinfo)
	[ "$n" = "$NCPUS" ] && echo "all $n CPUs"
}
step cpus "all $NCPUS CPUs"

st_shell() {
	# The shell works: a pipeline through a forked busybox.
	echo second stage | busybox tr a-z A-Z
}
step shell "SECOND STAGE"

steps_done
