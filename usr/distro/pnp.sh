#!/bin/sh
# The firmware's PnP devices in sysfs: the identifiers, resources and options of the serial port,
# clock, keyboard controller and mouse that the PC's ACPI tables describe, the clock's driver
# bound through PnP, and the resources file's commands refused on a device a driver holds.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=pnp
. /etc/steps.sh

bus=/sys/bus/pnp

# The device whose first identifier is $1.
dev_of() {
	for d in $bus/devices/*; do
		[ "$(head -n 1 $d/id)" = "$1" ] && echo $d && return
	done
}

st_ids() {
	for id in PNP0501 PNP0b00 PNP0303 PNP0f13; do
		[ -n "$(dev_of $id)" ] && echo "$id found"
	done
}
step ids "PNP0501 found
PNP0b00 found
PNP0303 found
PNP0f13 found"

st_serial() {
	d=$(dev_of PNP0501)
	cat $d/resources
	# The port takes no other configuration: an empty option list.
	wc -c < $d/options
	stat -c '%a' $d/resources $d/options $d/id
}
step serial "state = active
io 0x3f8-0x3ff
irq 4
0
644
444
444"

st_rtc() {
	d=$(dev_of PNP0b00)
	basename $(readlink $d/driver)
	ls $d/rtc
	cat $d/resources
}
step rtc "rtc_cmos
rtc0
state = active
io 0x70-0x77
irq 8"

# A device with a driver refuses every command; the clock keeps its resources.
st_busy() {
	d=$(dev_of PNP0b00)
	for c in disable clear "set io 0x100-0x107"; do
		echo "$c" > $d/resources 2>/dev/null || echo "$c refused"
	done
	head -n 1 $d/resources
}
step busy "disable refused
clear refused
set io 0x100-0x107 refused
state = active"

steps_done
