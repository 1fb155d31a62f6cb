#!/bin/sh
# A processor added from the host's monitor while the system runs: the firmware's GPE counts,
# the new CPU appears with its processor object linked to it, comes online when asked through
# sysfs, and a program bound to it with taskset runs there.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=cpu_hot_add
. /etc/steps.sh
cpu1=/sys/devices/system/cpu/cpu1

gpes() {
	awk '{print $1}' /sys/firmware/acpi/interrupts/gpe_all
}

st_add() {
	before=$(gpes)
	echo "acpi: add a processor" > /dev/console
	i=0
	while [ ! -e $cpu1/online ] && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	[ "$(gpes)" -gt "$before" ] && echo "GPE counted"
	echo "online: $(cat $cpu1/online)"
	[ "$(readlink -f $cpu1/firmware_node/physical_node)" = "$(readlink -f $cpu1)" ] &&
		echo "processor object bound"
}
step add "GPE counted
online: 0
processor object bound"

st_online() {
	echo 1 > $cpu1/online
	echo "online: $(cat $cpu1/online), system: $(cat /sys/devices/system/cpu/online)"
}
step online "online: 1, system: 0-1"

# The program reads where it runs from its own stat line (field 39) and its allowed CPUs.
st_pinned() {
	taskset -c 1 awk '{print "runs on", $39}' /proc/self/stat
	taskset -c 1 grep Cpus_allowed_list /proc/self/status | tr -s '\t' ' '
}
step pinned "runs on 1
Cpus_allowed_list: 1"

steps_done
