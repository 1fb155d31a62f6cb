#!/bin/sh
# Power states and resets of PCI functions through the distribution's pciutils, on q35 with
# e1000e on the root bus, virtio-net behind a PCI Express root port and QEMU's test device
# behind a conventional pci-bridge: each function's reset file resets it by the method it has
# (function-level reset, the power-state reset, the bus reset) and its configuration reads the
# same afterwards; a function bound to the power test driver sleeps in D3hot at run time and
# comes back with its BARs, and the driver's callbacks run when the devices are suspended.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=pcipm
. /etc/steps.sh

sys=/sys/bus/pci/devices

# The address of the one function with this vendor:device.
addr_of() {
	lspci -D -n -d "$1" | awk 'NR == 1 { print $1 }'
}

e1000e=$(addr_of 8086:10d3)
virtio=$(lspci -D -n | awk '$3 ~ /^1af4:/ && $2 ~ /^0200/ { print $1; exit }')
testdev=$(addr_of 1b36:0005)

# Power state bits of the power-management capability.
pm_state() {
	echo D$((0x$(setpci -s "$1" CAP_PM+4.w) & 3))
}

# The reset file resets the function, and all 256 bytes lspci shows are the same afterwards.
reset_same() {
	lspci -xxx -s "$1" > /tmp/before
	echo 1 > $sys/$1/reset && echo "reset"
	lspci -xxx -s "$1" | cmp -s - /tmp/before && echo "same configuration" ||
		diff /tmp/before - < /dev/null
	lspci -xxx -s "$1" | diff /tmp/before -
}

st_found() {
	for a in "$e1000e" "$virtio" "$testdev"; do
		[ -n "$a" ] && [ -d $sys/$a ] && echo found
	done
}
step found "found
found
found"

# Function-level reset: virtio offers it behind the root port.
st_flr() {
	[ $((0x$(setpci -s $virtio CAP_EXP+4.l) >> 28 & 1)) = 1 ] && echo "FLR capable"
	stat -c '%a' $sys/$virtio/reset
	reset_same $virtio
}
step flr "FLR capable
200
reset
same configuration"

# e1000e has no function-level reset; it goes through D3hot and back, and the state saved
# around it brings back what the reset cleared.
st_pm_reset() {
	[ $((0x$(setpci -s $e1000e CAP_EXP+4.l) >> 28 & 1)) = 0 ] && echo "no FLR"
	[ $((0x$(setpci -s $e1000e CAP_PM+4.w) & 8)) = 0 ] && echo "no no-soft-reset"
	reset_same $e1000e
	pm_state $e1000e
}
step pm_reset "no FLR
no no-soft-reset
reset
same configuration
D0"

# The only function behind a conventional bridge, with no method of its own: the bridge
# resets its secondary bus.
st_bus_reset() {
	reset_same $testdev
}
step bus_reset "reset
same configuration"

# The host bridge has no method at all: no reset file.
st_no_method() {
	[ -e $sys/0000:00:00.0/reset ] || echo "no reset file"
	echo 2 > $sys/$testdev/reset 2>/dev/null || echo "2 refused"
	echo x > $sys/$testdev/reset 2>/dev/null || echo "x refused"
}
step no_method "no reset file
2 refused
x refused"

bar0() {
	setpci -s "$1" BASE_ADDRESS_0.l
}

# Bound to the test driver, e1000e is enabled and stays awake until run-time power management
# is allowed: then it sleeps in D3hot, and "on" brings it back with its BARs.
st_runtime() {
	d=$sys/$e1000e
	bar=$(bar0 $e1000e)
	echo pci-pm-test > $d/driver_override
	echo $e1000e > /sys/bus/pci/drivers_probe
	basename $(readlink $d/driver)
	cat $d/enable $d/power/control $d/power/runtime_status
	echo auto > $d/power/control
	sleep 0.5
	cat $d/power/runtime_status
	pm_state $e1000e
	echo on > $d/power/control
	cat $d/power/runtime_status
	pm_state $e1000e
	[ "$(bar0 $e1000e)" = "$bar" ] && echo "BAR 0 restored"
	[ $((0x$(setpci -s $e1000e COMMAND.w) & 6)) = 6 ] && echo "memory and bus mastering on"
	dmesg | grep -c "pci-pm-test $e1000e: runtime suspend"
	dmesg | grep -c "pci-pm-test $e1000e: runtime resume"
}
step runtime "pci-pm-test
1
on
active
suspended
D3
active
D0
BAR 0 restored
memory and bus mastering on
1
1"

# The devices test of system sleep: the bound driver's suspend and resume run once each, and
# the function comes back as it was.
st_sleep() {
	bar=$(bar0 $e1000e)
	lspci -xxx -s $virtio > /tmp/virtio.before
	echo devices > /sys/power/pm_test
	echo freeze > /sys/power/state && echo "state written"
	echo none > /sys/power/pm_test
	dmesg | grep -c "pci-pm-test $e1000e: suspend"
	dmesg | grep -c "pci-pm-test $e1000e: resume"
	pm_state $e1000e
	[ "$(bar0 $e1000e)" = "$bar" ] && echo "BAR 0 kept"
	[ $((0x$(setpci -s $e1000e COMMAND.w) & 6)) = 6 ] && echo "memory and bus mastering on"
	lspci -xxx -s $virtio | diff /tmp/virtio.before - && echo "unbound function kept"
}
step sleep "state written
1
1
D0
BAR 0 kept
memory and bus mastering on
unbound function kept"

# Unbinding gives the managed enable back.
st_unbind() {
	d=$sys/$e1000e
	echo $e1000e > $d/driver/unbind
	[ -e $d/driver ] || echo unbound
	cat $d/enable
	printf '\n' > $d/driver_override
}
step unbind "unbound
0"

steps_done
