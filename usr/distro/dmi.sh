#!/bin/sh
# The firmware's identity and memory map in sysfs, against what the test gave QEMU: the -smbios
# type=1 and type=2 strings in /sys/class/dmi/id and its module alias, the raw structures under
# /sys/firmware/dmi/entries (administrators only), and /sys/firmware/memmap against the map the
# kernel printed at boot.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=dmi
. /etc/steps.sh

id=/sys/class/dmi/id

st_identity() {
	cat $id/sys_vendor $id/product_name $id/product_version $id/board_vendor $id/board_name
}
step identity "Norvo Labs
Test Box
1.0
Board Maker
Board: X 1"

# The alias: every field's value without spaces and colons, serials never in it; the BIOS
# fields come from the firmware, so only their prefixes are checked.
st_modalias() {
	a=$(cat $id/modalias)
	case "$a" in
	dmi:bvn*:bvr*:bd*:svnNorvoLabs:pnTestBox:pvr1.0:rvnBoardMaker:rnBoardX1:rvr*:cvn*:ct*:cvr*:) echo form ;;
	*) echo "$a" ;;
	esac
	case "$a" in *SN-0042*) echo "serial in alias" ;; esac
}
step modalias "form"

st_modes() {
	stat -c '%n %a' $id/product_serial $id/product_name $id/modalias | sed 's|.*/||'
	cat $id/product_serial
}
step modes "product_serial 400
product_name 444
modalias 444
SN-0042"

# The first type-1 structure: its header files as root, refused without CAP_SYS_ADMIN even to
# root's own uid, its raw bytes starting with the header.
st_entries() {
	e=/sys/firmware/dmi/entries/1-0
	cat $e/type $e/instance
	[ "$(cat $e/length)" -ge 8 ] && echo length
	od -An -tx1 -N1 $e/raw | tr -d ' '
	setpriv --inh-caps=-all --bounding-set=-sys_admin cat $e/type 2>&1 | sed 's/.*: //'
	setpriv --reuid 1000 --regid 1000 --clear-groups cat $e/handle 2>&1 | sed 's/.*: //'
}
step entries "1
0
length
01
Permission denied
Permission denied"

# Every range the firmware gave, in its order, with the end inclusive and the type's name.
st_memmap() {
	n=0
	while [ -d /sys/firmware/memmap/$n ]; do
		d=/sys/firmware/memmap/$n
		printf '%d %d %s\n' "$(cat $d/start)" "$(cat $d/end)" "$(cat $d/type)"
		n=$((n + 1))
	done > /tmp/memmap.got
	dmesg | sed -n 's/.*BIOS-e820: \[mem \(0x[0-9a-f]*\)-\(0x[0-9a-f]*\)\] \(.*\)$/\1 \2 \3/p' |
		while read -r s e type; do
			case "$type" in
			usable) type="System RAM" ;;
			"ACPI data") type="ACPI Tables" ;;
			"ACPI NVS") type="ACPI Non-volatile Storage" ;;
			esac
			printf '%d %d %s\n' "$s" "$e" "$type"
		done > /tmp/memmap.want
	[ -s /tmp/memmap.want ] && cmp /tmp/memmap.want /tmp/memmap.got && echo same
	head -1 /tmp/memmap.got
}
step memmap "same
0 654335 System RAM"

steps_done
