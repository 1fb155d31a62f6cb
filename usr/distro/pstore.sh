#!/bin/sh
# The persistent store as its user meets it: the mount point, the firmware store's ranges, the
# file system mounted by hand, a crash through the magic key, and the files the next boot finds.
# A crash ends the machine, so one run is one stage of the story, named by PSTORE= on the kernel
# command line (tests.cmake runs the stages in turn on one store file):
#   (none)  a machine without the store: the mount point, and no back end
#   crash   a fresh store: mount, then crash
#   after   a second machine on the file: the crash's files, removed for good; then a crash with
#           kmsg_bytes=0, which must leave nothing
#   third   a third machine on the file: nothing
#   warm    one machine over a warm restart: crash when the store is empty, else the crash's files
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=pstore
. /etc/steps.sh

p=/sys/fs/pstore

# The boot's messages, without their prefixes, from the kernel's log device: what an earlier
# script of the boot cleared from the system log is still there.
log() {
	dd if=/dev/kmsg iflag=nonblock bs=8192 2> /dev/null | sed -n 's/^[0-9]*,[0-9]*,[0-9]*,[^;]*;//p'
}

# A mount point of sysfs until mounted; the file system's root then.
mode_of() {
	ls -ldn $p | awk '{ print $1, $3, $4, $NF }'
}
st_mount_point() {
	mode_of
}

st_absent() {
	log | grep -x -e 'GHES: HEST is not enabled!' -e 'pstore: Registered .*' -e 'ERST: .*'
	grep -c 'APEI ERST' /proc/iomem
	mount -t pstore pstore $p && ls -A $p | wc -l
	umount $p
}

# The store's ranges are claimed under its name: its record window and two registers, each
# shown by its size (the addresses are where the firmware put the device).
st_store() {
	log | grep -x -e 'ERST: Error Record Serialization Table (ERST) support is initialized.' \
		-e 'pstore: Registered erst as persistent store backend'
	grep 'APEI ERST' /proc/iomem | while read range colon name; do
		echo $((0x${range#*-} - 0x${range%-*} + 1)) $colon $name
	done
}

# mount [OPTIONS]: the file system on its mount point, and what /proc/mounts says of it.
mount_store() {
	mount -t pstore $1 pstore $p || echo "mount failed"
	grep " $p " /proc/mounts | cut -d' ' -f1-4
	mode_of
}
st_mount() {
	mount_store
}
# A dump may keep no bytes: the next crash stores nothing.
st_mount_kmsg_bytes() {
	mount_store "-o kmsg_bytes=0"
}

# The crash's files: read-only, root's, named by the back end; the panic's text is in the
# first part of the second dump, the oops that led to it in the first part of the first.
st_files() {
	ls -ln $p | awk 'NR > 1 { print $1, $3, $NF }' | sed 's/dmesg-erst-[0-9][0-9]*$/dmesg-erst-ID/' |
		sort -u
	grep -l 'Kernel panic - not syncing: Fatal exception' $p/dmesg-erst-* | xargs head -qn1 | sort -u
	grep -l 'EIP is at sysrq_handle_crash' $p/dmesg-erst-* | xargs head -qn1 | sort -u
}

# Removed files are gone from the store: a new mount finds none.
st_remove() {
	rm $p/dmesg-erst-* && ls -A $p | wc -l
	umount $p && mount -t pstore pstore $p && ls -A $p | wc -l
	umount $p
}

st_empty() {
	ls -A $p | wc -l
}

crash() {
	steps_done
	console_drained
	echo c > /proc/sysrq-trigger
	echo "utest: [FAIL] $suite.crash: the machine did not crash"
	exit 1
}

case "$PSTORE" in
"")
	step mount_point "dr-xr-xr-x 0 0 $p"
	step absent "GHES: HEST is not enabled!
0
0"
	steps_done
	;;
crash)
	step mount_point "dr-xr-xr-x 0 0 $p"
	step store "ERST: Error Record Serialization Table (ERST) support is initialized.
pstore: Registered erst as persistent store backend
8192 : APEI ERST
4 : APEI ERST
8 : APEI ERST"
	step mount "pstore $p pstore rw,relatime
drwxr-xr-x 0 0 $p"
	step empty 0
	crash
	;;
after)
	step mount "pstore $p pstore rw,relatime
drwxr-xr-x 0 0 $p"
	step files "-r--r--r-- 0 dmesg-erst-ID
Panic#2 Part1
Oops#1 Part1
Panic#2 Part1"
	step remove "0
0"
	step mount_kmsg_bytes "pstore $p pstore rw,relatime,kmsg_bytes=0
drwxr-xr-x 0 0 $p"
	crash
	;;
third)
	step mount "pstore $p pstore rw,relatime
drwxr-xr-x 0 0 $p"
	step empty 0
	steps_done
	;;
warm)
	mount_store > /dev/null
	if [ "$(st_empty)" = 0 ]; then
		echo "pstore-warm: no records yet"
		crash
	fi
	echo "pstore-warm: the boot after the restart"
	step files "-r--r--r-- 0 dmesg-erst-ID
Panic#2 Part1
Oops#1 Part1
Panic#2 Part1"
	step remove "0
0"
	steps_done
	;;
esac
