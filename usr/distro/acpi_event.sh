#!/bin/sh
# ACPI events reach a listener of the generic-netlink family "acpi_event" (usr/distro/
# acpi_event_checks.py in the distribution's Python): the family and its group through the
# controller, then the two events testmod_acpi_event.ko sends as it loads.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=acpi_event
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod

st_listen() {
	python3 /etc/acpi_event_checks.py $dir/testmod_acpi_event.ko
}
step listen "family acpi_event version 1 groups acpi_mc_group
event of family acpi_event cmd 1 version 1 attr 1 size 44: testmod TEV0 0x80 1
event of family acpi_event cmd 1 version 1 attr 1 size 44: testmod TEV0 0x80 2
sequence numbers increase by one"

st_unload() {
	rmmod testmod_acpi_event && echo unloaded
}
step unload "unloaded"

steps_done
