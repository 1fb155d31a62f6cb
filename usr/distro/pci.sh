#!/bin/sh
# PCI enumeration through the distribution's pciutils: lspci lists exactly the functions the
# machine was given (the lists below are QEMU's, with its IDs and classes), the bridge tree and
# the BARs inside the windows lspci prints, remove and rescan, driver_override, /proc/bus/pci
# against sysfs, unprivileged configuration reads, the shadowed VGA ROM, setpci, and the start-up
# lines of each configuration mechanism. PCI_CASE on the command line names the machine and
# options of the boot: pc (a device behind a pci-bridge), q35 (one behind a PCI Express switch),
# nommconf, bios (pci=bios noapic), conf1 (pci=conf1,foo,realloc,earlydump), off (pci=off),
# usb (the four kinds of USB host controller, taken from the firmware at start-up) and label (an
# on-board device named by the SMBIOS table).
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=pci
. /etc/steps.sh

sys=/sys/bus/pci/devices
case=${PCI_CASE:-pc}

# The start-up lines of a boot, without their time stamps.
log_lines() {
	dmesg | sed 's/^\[[ 0-9.]*\] //' | grep -F -e "$1"
}

pc_list="00:00.0 Host bridge [0600]: Intel Corporation 440FX - 82441FX PMC [Natoma] [8086:1237] (rev 02)
00:01.0 ISA bridge [0601]: Intel Corporation 82371SB PIIX3 ISA [Natoma/Triton II] [8086:7000]
00:01.1 IDE interface [0101]: Intel Corporation 82371SB PIIX3 IDE [Natoma/Triton II] [8086:7010]
00:01.3 Bridge [0680]: Intel Corporation 82371AB/EB/MB PIIX4 ACPI [8086:7113] (rev 03)
00:02.0 VGA compatible controller [0300]: Device [1234:1111] (rev 02)
00:03.0 Ethernet controller [0200]: Intel Corporation 82540EM Gigabit Ethernet Controller [8086:100e] (rev 03)
00:04.0 PCI bridge [0604]: Red Hat, Inc. QEMU PCI-PCI bridge [1b36:0001]
01:03.0 Unclassified device [00ff]: Red Hat, Inc. QEMU PCI Test Device [1b36:0005]"

q35_list="00:00.0 Host bridge [0600]: Intel Corporation 82G33/G31/P35/P31 Express DRAM Controller [8086:29c0]
00:01.0 VGA compatible controller [0300]: Device [1234:1111] (rev 02)
00:02.0 Ethernet controller [0200]: Intel Corporation 82574L Gigabit Network Connection [8086:10d3]
00:03.0 PCI bridge [0604]: Red Hat, Inc. QEMU PCIe Root port [1b36:000c]
00:04.0 RAM memory [0500]: Red Hat, Inc. Inter-VM shared memory [1af4:1110] (rev 01)
00:1f.0 ISA bridge [0601]: Intel Corporation 82801IB (ICH9) LPC Interface Controller [8086:2918] (rev 02)
00:1f.2 SATA controller [0106]: Intel Corporation 82801IR/IO/IH (ICH9R/DO/DH) 6 port SATA Controller [AHCI mode] [8086:2922] (rev 02)
00:1f.3 SMBus [0c05]: Intel Corporation 82801I (ICH9 Family) SMBus Controller [8086:2930] (rev 02)
01:00.0 PCI bridge [0604]: Texas Instruments XIO3130 PCI Express Switch (Upstream) [104c:8232] (rev 02)
02:00.0 PCI bridge [0604]: Texas Instruments XIO3130 PCI Express Switch (Downstream) [104c:8233] (rev 01)
03:00.0 Unclassified device [00ff]: Red Hat, Inc. QEMU PCI Test Device [1b36:0005]"

case $case in
q35 | nommconf)
	list=$q35_list vga=0000:00:01.0 leaf=0000:03:00.0 bridges="00:03.0 01:00.0 02:00.0"
	;;
*)
	list=$pc_list vga=0000:00:02.0 leaf=0000:01:03.0 bridges="00:04.0"
	;;
esac

# Every region lspci prints for the functions below a bridge lies inside the bridge's window of
# its kind, as lspci prints the windows.
inside_windows() {
	lspci -v -s "$1" | awk '
		/I\/O behind bridge:/ { split($4, w, "-"); print "io", w[1], w[2] }
		/^\tMemory behind bridge:/ { split($4, w, "-"); print "mem", w[1], w[2] }
		/Prefetchable memory behind bridge:/ { split($5, w, "-"); print "pref", w[1], w[2] }' > /tmp/win
	sec=$(lspci -v -s "$1" | sed -n 's/.*secondary=\([0-9a-f]*\),.*/\1/p')
	lspci -v -s "$sec:" | awk '
		/^\tMemory at/ { size = $NF; sub(/\]/, "", size); sub(/.*=/, "", size);
			kind = ($0 ~ /non-prefetchable/) ? "mem" : "pref"; print kind, $3, size }
		/^\tI\/O ports at/ { size = $NF; sub(/\]/, "", size); sub(/.*=/, "", size);
			print "io", $4, size }' > /tmp/bars
	n=0
	while read kind start size; do
		case $size in
		*K) bytes=$((${size%K} * 1024)) ;;
		*M) bytes=$((${size%M} * 1048576)) ;;
		*) bytes=$size ;;
		esac
		s=$((0x$start)) e=$((0x$start + bytes - 1))
		# A non-prefetchable BAR may sit only in the memory window.
		w=$(awk -v k=$kind '$1 == k { print $2, $3 }' /tmp/win)
		[ -n "$w" ] || { echo "$1: no $kind window for $start"; continue; }
		set -- "$1" $w
		if [ $s -ge $((0x$2)) ] && [ $e -le $((0x$3)) ]; then
			n=$((n + 1))
		else
			echo "$kind $start+$size outside [$2-$3]"
		fi
	done < /tmp/bars
	echo "$n inside"
}

# Every USB host controller is taken from the firmware in the final fixup pass: none reports a
# failed hand-off, each is left disabled again, and the hand-offs together cost the boot less
# than a second (the fixup times that initcall_debug prints, in units of 1024 ns).
if [ $case = usb ]; then
	st_controllers() {
		lspci -n | awk '$2 ~ /^0c03:/ { print $1, $2, $3 }'
	}
	step controllers "00:05.0 0c03: 8086:7020
00:06.0 0c03: 106b:003f
00:07.0 0c03: 8086:293a
00:08.0 0c03: 1b36:000d"
	st_handoff() {
		dmesg | grep -i -c -e "handoff failed" -e "failing to respond" -e "HW not ready" \
			-e "did not halt" -e "HCRESET not completed" -e "Can't enable PCI device"
		for f in 05.0 06.0 07.0 08.0; do cat $sys/0000:00:$f/enable; done
		log_lines "returned after" | grep quirk_usb_early_handoff | wc -l
		log_lines "returned after" | grep quirk_usb_early_handoff |
			sed 's/.* after \([0-9]*\) usecs.*/\1/' |
			awk '{ t += $1 } END { print (t * 1024 < 1000000000) ? "under a second" : t " units" }'
	}
	step handoff "0
0
0
0
0
4
under a second"
	steps_done
	exit
fi

# The SMBIOS on-board device entry (type 41) naming 00:05.0 gives that function "label" and
# "index"; a function without an entry has neither.
if [ $case = label ]; then
	st_label() {
		cat $sys/0000:00:05.0/label $sys/0000:00:05.0/index
		(cd $sys/0000:00:05.0 && stat -c '%a %n' label index)
		ls $sys/0000:00:03.0/label $sys/0000:00:03.0/index 2>&1 | sed 's/.*: //'
	}
	step label "Onboard Test Device
3
444 label
444 index
No such file or directory
No such file or directory"
	steps_done
	exit
fi

if [ $case = off ]; then
	st_off() {
		log_lines "PCI: Fatal: No config space access function found"
		log_lines "PCI: System does not support PCI"
		ls -A $sys | wc -l
		lspci | wc -l
		log_lines "detected, can skip ISA alignment"
	}
	# ACPI routes interrupts, so no legacy scan looks for bus 0: only the late start-up step
	# says there is no PCI.
	step off "PCI: Fatal: No config space access function found
PCI: System does not support PCI
0
0
PCI: IBM System x3850 detected, can skip ISA alignment"
	steps_done
	exit
fi

st_list() {
	lspci -nn
}
step list "$list"

# The same functions read through /proc/bus/pci, and the headers the two show agree.
st_proc_agrees() {
	lspci -A linux-proc -nn | cmp - /tmp/sysfs.nn && echo names agree
	lspci -A linux-proc -x > /tmp/proc.x
	lspci -A linux-sysfs -x | cmp - /tmp/proc.x && echo headers agree
	awk '{ print $1, $2 }' /proc/bus/pci/devices | while read bdf id; do
		d=$sys/0000:${bdf%??}:$(printf %02x.%x $((0x${bdf#??} >> 3)) $((0x${bdf#??} & 7)))
		# The shell's own read: every program started costs the emulator tens of ms.
		read -r vendor < $d/vendor && read -r device < $d/device
		[ "${vendor#0x}${device#0x}" = $id ] || echo "$bdf: $id"
	done
	echo $(wc -l < /proc/bus/pci/devices) $(ls $sys | wc -l)
}
lspci -A linux-sysfs -nn > /tmp/sysfs.nn
n=$(echo "$list" | wc -l)
step proc_agrees "names agree
headers agree
$n $n"

st_modes() {
	cd $sys/$vga && stat -c '%a %n' config resource resource0 rom remove rescan driver_override \
		vendor class enable boot_vga
	stat -c '%a %n' /sys/bus/pci/rescan /sys/class/pci_bus/0000:00/rescan
	cat $sys/$vga/class $sys/$vga/vendor $sys/$vga/device
	wc -l < $sys/$vga/resource
	cd /
}
step modes "644 config
444 resource
600 resource0
600 rom
220 remove
220 rescan
644 driver_override
444 vendor
444 class
644 enable
444 boot_vga
220 /sys/bus/pci/rescan
220 /sys/class/pci_bus/0000:00/rescan
0x030000
0x1234
0x1111
13"

st_unprivileged() {
	setpriv --reuid=65534 --regid=65534 --clear-groups cat $sys/0000:00:00.0/config | wc -c
	cat $sys/0000:00:00.0/config | wc -c
	setpriv --reuid=65534 --regid=65534 --clear-groups \
		dd if=/proc/bus/pci/00/00.0 bs=1 skip=60 count=10 2>/dev/null | wc -c
}
case $case in
q35) size=256 ;;
*) size=256 ;;
esac
step unprivileged "64
$size
4"

st_tree() {
	lspci -t
}
case $case in
q35 | nommconf)
	tree="-[0000:00]-+-00.0
           +-01.0
           +-02.0
           +-03.0-[01-03]----00.0-[02-03]----00.0-[03]----00.0
           +-04.0
           +-1f.0
           +-1f.2
           \-1f.3"
	;;
*)
	tree="-[0000:00]-+-00.0
           +-01.0
           +-01.1
           +-01.3
           +-02.0
           +-03.0
           \-04.0-[01]----03.0"
	;;
esac
step tree "$tree"

st_windows() {
	for b in $bridges; do inside_windows $b; done
}
case $case in
q35 | nommconf) expect="0 inside
0 inside
2 inside" ;;
*) expect="2 inside" ;;
esac
step windows "$expect"

# A function taken out and found again comes back where it was.
st_remove_rescan() {
	cp $sys/$leaf/resource /tmp/before
	echo 1 > $sys/$leaf/remove
	[ -e $sys/$leaf ] && echo still there
	lspci -s ${leaf#0000:} | wc -l
	ls /proc/bus/pci/${leaf#0000:} 2>&1 | sed 's/.*: //'
	echo 1 > /sys/bus/pci/rescan
	lspci -s ${leaf#0000:} -n
	cmp /tmp/before $sys/$leaf/resource && echo same resources
}
leaf_dir=${leaf#0000:}
leaf_proc=${leaf_dir%%:*}/${leaf_dir#*:}
step remove_rescan "0
No such file or directory
${leaf#0000:} 00ff: 1b36:0005
same resources"

st_driver_override() {
	o=$sys/$leaf/driver_override
	cat $o
	printf 'foo\n' > $o
	cat $o
	echo $leaf > /sys/bus/pci/drivers_probe
	[ -e $sys/$leaf/driver ] && echo bound
	printf '\n' > $o
	cat $o
	head -c 5000 /dev/zero | tr '\0' x > /tmp/long
	cat /tmp/long > $o
}
step driver_override "(null)
foo
(null)
cat: write error: Invalid argument"

st_rom() {
	r=$sys/$vga/rom
	stat -c %s $r
	head -c 2 $r 2>&1 | sed 's/.*: //'
	echo 1 > $r
	head -c 2 $r | od -An -tx1
	echo 0 > $r
	head -c 2 $r 2>&1 | sed 's/.*: //'
	cat $sys/$vga/boot_vga
}
step rom "65536
Invalid argument
 55 aa
Invalid argument
1"

# The firmware's ROMs below 1 MB in the memory tree: the video BIOS (its length byte and
# checksum give its end), on q35 the 2 KB option ROM the boot gives e1000e, an option ROM of
# QEMU's own, and the system BIOS inside the firmware's reserved range. The distribution's QEMU
# carries no network-card ROMs of its own.
st_roms() {
	grep -e "Video ROM" -e "Adapter ROM" -e "Extension ROM" -e "System ROM" /proc/iomem
}
case $case in
q35 | nommconf)
	step roms "000c0000-000c9bff : Video ROM
000ca000-000ca7ff : Adapter ROM
000ca800-000cabff : Adapter ROM
  000f0000-000fffff : System ROM"
	;;
*)
	step roms "000c0000-000c9bff : Video ROM
000ca000-000cadff : Adapter ROM
  000f0000-000fffff : System ROM"
	;;
esac

# The memory types: the PAT boot line (the SMP boots claim a processor model that keeps PAT),
# and the VGA frame buffer mapped write-combining through its resource file, listed in the
# debug list while mapped (the test program's own case).
st_pat() {
	log_lines "PAT configuration" | sed 's/ *$//'
	PAT_BAR_DEV=$vga /tests/pat bar_wc_mapping_is_listed | grep -e '^utest: \[' -e '^utest: pat\.'
}
step pat "PAT configuration [0-7]: WB  WC  UC- UC  WB  WC  UC- UC
utest: [RUN ] pat.bar_wc_mapping_is_listed
utest: [ OK ] pat.bar_wc_mapping_is_listed"

# setpci writes through the configuration file and reads the register back.
st_setpci() {
	old=$(setpci -s ${leaf#0000:} INTERRUPT_LINE)
	setpci -s ${leaf#0000:} INTERRUPT_LINE=20
	setpci -s ${leaf#0000:} INTERRUPT_LINE
	setpci -s ${leaf#0000:} INTERRUPT_LINE=$old
	setpci -s ${leaf#0000:} VENDOR_ID DEVICE_ID
}
step setpci "20
1b36
0005"

case $case in
pc)
	st_startup() {
		log_lines "PCI: Using configuration type 1 for base access"
		log_lines "PCI host bridge to bus 0000:00"
		log_lines "claimed by PIIX4"
		log_lines "PIIX3: Enabling Passive Release"
		log_lines "Limiting direct PCI/PCI transfers"
		log_lines "MMCONFIG"
	}
	# The chipset has no ECAM: the host bridge says so and nothing else mentions it.
	step startup "PCI: Using configuration type 1 for base access
PCI host bridge to bus 0000:00
pci 0000:00:01.3: quirk: [io  0x0600-0x063f] claimed by PIIX4 ACPI
pci 0000:00:01.3: quirk: [io  0x0700-0x070f] claimed by PIIX4 SMB
pci 0000:00:01.0: PIIX3: Enabling Passive Release
pci 0000:00:00.0: Limiting direct PCI/PCI transfers
acpi PNP0A03:00: fail to add MMCONFIG information, can't access extended PCI configuration space under this bridge."
	;;
q35)
	st_startup() {
		log_lines "MMCONFIG"
		stat -c %s $sys/0000:00:02.0/config $sys/0000:00:00.0/config
		lspci -vv -s 00:02.0 | grep -e "Advanced Error" -e "Serial Number"
	}
	step startup "PCI: MMCONFIG for domain 0000 [bus 00-ff] at [mem 0xb0000000-0xbfffffff] (base 0xb0000000)
PCI: MMCONFIG at [mem 0xb0000000-0xbfffffff] reserved in E820
PCI: Using MMCONFIG for extended config space
4096
256
	Capabilities: [100 v2] Advanced Error Reporting
	Capabilities: [140 v1] Device Serial Number 52-54-00-ff-ff-12-34-56"
	;;
nommconf)
	st_startup() {
		log_lines "MMCONFIG"
		stat -c %s $sys/0000:00:02.0/config $sys/0000:03:00.0/config
		lspci -vv -s 00:02.0 | grep -c "Advanced Error"
		log_lines "enabling pci=pcie_scan_all"
	}
	# Only the host bridge mentions ECAM, to say it goes without.
	step startup "acpi PNP0A08:00: MMCONFIG is disabled, can't access extended PCI configuration space under this bridge.
256
256
0
PCI: Stratus/NEC ftServer detected, enabling pci=pcie_scan_all"
	;;
bios)
	# The BIOS's accessor stays: no direct mechanism replaces it. Without the I/O APIC and with
	# ACPI kept out of interrupt routing, enabling a function routes its pin through the $PIR
	# table's router.
	st_startup() {
		log_lines "PCI: PCI BIOS revision" | sed 's/entry at 0x[0-9a-f]*/entry/'
		log_lines "for base access" | wc -l
		log_lines "IRQ router"
		echo 1 > $sys/0000:00:03.0/enable
		cat $sys/0000:00:03.0/enable
		log_lines "PCI INT A -> IRQ"
		log_lines "alarm-disable quirk"
	}
	step startup "PCI: PCI BIOS revision 2.10 entry, last bus=1
0
pci 0000:00:01.0: PIIX/ICH IRQ router [8086:7000]
1
pci 0000:00:03.0: found PCI INT A -> IRQ 11
rtc_cmos: BIOS has alarm-disable quirk - RTC alarms disabled"
	;;
conf1)
	st_startup() {
		log_lines "PCI: Unknown option"
		log_lines "PCI: Using configuration type"
		log_lines "PCI BIOS revision" | wc -l
		log_lines "pci 0000:00:00.0 config space:"
		dmesg | grep -A 16 "pci 0000:00:00.0 config space:" | sed -n '2s/^ *//p'
		log_lines "fixing broken IRQ routing"
	}
	step startup "PCI: Unknown option \`foo'
PCI: Using configuration type 1 for base access
0
pci 0000:00:00.0 config space:
00: 86 80 37 12 03 01 00 00 02 00 00 06 00 00 00 00
Acer TravelMate 36x Laptop detected - fixing broken IRQ routing"
	;;
esac

steps_done
