#!/bin/sh
# Disks in memory (ramblk.ko) with the distribution's util-linux: the two default disks in
# /sys/block, /sys/class/block, /sys/dev/block, /proc/partitions and lsblk; sfdisk's table of three
# primaries and an extended partition with two logical ones, named with "p" after the trailing
# digit, with block nodes of mode 0600 that go with their partitions; blockdev's queries; data
# written direct and buffered read back whole, /proc/diskstats moving by exactly the sectors
# written; addpart, resizepart and delpart (BLKPG) with their refusals; blkdiscard where discard is off;
# boot records written raw (self-linked extended records with and without data, entries past the
# end, a FAT boot sector, GPT's protective entry without a GPT) refused or cut; the queue files;
# and the disks gone again with the module.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=disk
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
# The kernel's own device nodes, in a mount of their own.
D=/tmp/disk-dev
mkdir -p $D
mount -t devtmpfs none $D

st_load() {
	insmod $dir/ramblk.ko && echo loaded
	ls /sys/block | grep ramblk
	cat /sys/block/ramblk0/size /sys/block/ramblk1/size
	cat /sys/block/ramblk0/range /sys/block/ramblk0/ext_range /sys/block/ramblk0/ro
	ls -d /sys/class/block/ramblk0
	cat /sys/dev/block/$(cat /sys/block/ramblk1/dev)/size
	grep ramblk /proc/partitions | awk '{print $3, $4}'
	lsblk -n -o NAME,SIZE,TYPE $D/ramblk0 $D/ramblk1
}
step load "loaded
ramblk0
ramblk1
131072
131072
16
256
0
/sys/class/block/ramblk0
131072
65536 ramblk0
65536 ramblk1
ramblk0  64M disk
ramblk1  64M disk"

st_sfdisk() {
	printf '%s\n' 'label: dos' 'label-id: 0x1234abcd' \
		'start=2048, size=8192, type=83' \
		'start=10240, size=2, type=83' \
		'start=12288, size=8192, type=83' \
		'start=20480, size=40960, type=5' \
		'start=22528, size=8192, type=83' \
		'start=32768, size=8192, type=83' |
		sfdisk -q $D/ramblk0 && echo written
	grep 'ramblk0' /proc/partitions | awk '{print $2, $3, $4}'
	for p in 1 2 3 4 5 6; do
		printf '%s %s %s\n' $p $(cat /sys/block/ramblk0/ramblk0p$p/start) \
			$(cat /sys/block/ramblk0/ramblk0p$p/size)
	done
	stat -c '%A %t:%T' $D/ramblk0p1 $D/ramblk0p6
}
step sfdisk "written
0 65536 ramblk0
1 4096 ramblk0p1
2 1 ramblk0p2
3 4096 ramblk0p3
4 1 ramblk0p4
5 4096 ramblk0p5
6 4096 ramblk0p6
1 2048 8192
2 10240 2
3 12288 8192
4 20480 2
5 22528 8192
6 32768 8192
brw------- $(printf %x $(cut -d: -f1 /sys/block/ramblk0/dev)):1
brw------- $(printf %x $(cut -d: -f1 /sys/block/ramblk0/dev)):6"

st_blockdev() {
	blockdev --getsz $D/ramblk0p3
	blockdev --getsize64 $D/ramblk0p3
	blockdev --getss --getpbsz --getro --getra $D/ramblk0
	blockdev --setro $D/ramblk0p1 && blockdev --getro $D/ramblk0p1 $D/ramblk0
	blockdev --setrw $D/ramblk0p1 && blockdev --getro $D/ramblk0p1
}
step blockdev "8192
4194304
512
512
0
256
1
0
0"

# One MiB of pattern through p3, direct, read back through the whole disk at p3's place and
# through p3's cache; then the same buffered on the bio-based disk, read back direct after the
# cache is dropped. /proc/diskstats moves by exactly the sectors written.
st_data() {
	awk 'BEGIN { for (i = 0; i < 16384; i++) printf "%063d\n", i }' > /tmp/pattern
	w0=$(awk '$3 == "ramblk0p3" {print $10}' /proc/diskstats)
	dd if=/tmp/pattern of=$D/ramblk0p3 bs=64k oflag=direct status=none && echo written
	w1=$(awk '$3 == "ramblk0p3" {print $10}' /proc/diskstats)
	echo $((w1 - w0))
	dd if=$D/ramblk0 bs=512 skip=12288 count=2048 iflag=direct status=none | cmp - /tmp/pattern &&
		echo same
	dd if=$D/ramblk0p3 bs=4k count=256 status=none | cmp - /tmp/pattern && echo same buffered
	w0=$(awk '$3 == "ramblk1" {print $10}' /proc/diskstats)
	dd if=/tmp/pattern of=$D/ramblk1 bs=4k seek=1024 conv=fsync status=none && echo written
	w1=$(awk '$3 == "ramblk1" {print $10}' /proc/diskstats)
	echo $((w1 - w0))
	echo 3 > /proc/sys/vm/drop_caches
	dd if=$D/ramblk1 bs=4k skip=1024 count=256 iflag=direct status=none | cmp - /tmp/pattern &&
		echo same
	# Past the partition's end nothing more is written.
	dd if=/dev/zero of=$D/ramblk0p2 bs=512 count=2 seek=1 status=none 2>&1 | sed "s|^dd: ||; s|$D/||"
}
step data "written
2048
same
same buffered
written
2048
same
error writing 'ramblk0p2': No space left on device"

st_blkpg() {
	addpart $D/ramblk1 1 2048 4096 && echo added
	addpart $D/ramblk1 2 6143 100 2>&1 | sed 's/^addpart: //'
	addpart $D/ramblk1 2 6144 100 && echo added
	cat /sys/block/ramblk1/ramblk1p2/start /sys/block/ramblk1/ramblk1p2/size
	resizepart $D/ramblk1 1 4096 && cat /sys/block/ramblk1/ramblk1p1/size
	resizepart $D/ramblk1 1 5000 2>&1 | sed 's/^resizepart: //'
	delpart $D/ramblk1 2 && echo deleted
	ls $D | grep -c ramblk1p2
	delpart $D/ramblk1 2 2>&1 | sed 's/^delpart: //'
}
step blkpg "added
failed to add partition: Device or resource busy
added
6144
100
4096
failed to resize partition: Device or resource busy
deleted
0
failed to remove partition: No such device or address"

# Boot records written raw: le32 VALUE, an entry SLOT BOOT TYPE START SIZE into /tmp/rec, and the
# record written to sector N of ramblk1 (signature added), then the table read again.
le32() {
	v=$1
	for i in 0 1 2 3; do
		printf "\\$(printf '%03o' $((v & 255)))"
		v=$((v >> 8))
	done
}
entry() {
	{ printf "\\$(printf '%03o' $2)\000\000\000\\$(printf '%03o' $3)\000\000\000"; le32 $4; le32 $5; } |
		dd of=/tmp/rec bs=1 seek=$((446 + 16 * $1)) conv=notrunc status=none
}
fresh() {
	dd if=/dev/zero of=/tmp/rec bs=512 count=1 status=none
}
put() {
	printf '\125\252' | dd of=/tmp/rec bs=1 seek=510 conv=notrunc status=none
	dd if=/tmp/rec of=$D/ramblk1 bs=512 seek=$1 conv=notrunc,fsync status=none
}
reread() {
	blockdev --rereadpt $D/ramblk1 && grep -c 'ramblk1p' /proc/partitions
}
parts() {
	grep 'ramblk1p' /proc/partitions | awk '{print $4, $3}' | tr '\n' ' '
	echo
}

st_corpus() {
	dmesg -c > /dev/null
	# An extended record linked to itself without data: only the extended partition.
	fresh; entry 0 0 5 2048 8192; put 0
	fresh; entry 1 0 5 0 8192; put 2048
	reread; parts
	# The same with a data partition in it: p5 to p255, up to the limit, then the walk stops.
	fresh; entry 0 0 131 1 100; entry 1 0 5 0 8192; put 2048
	reread
	# A start past the end is refused, a size past it cut.
	fresh; entry 0 0 131 200000 10; entry 1 0 131 131000 1000; put 0
	reread; parts
	# A FAT boot sector over the whole disk: no partitions.
	fresh; printf '\353' | dd of=/tmp/rec bs=1 seek=446 conv=notrunc status=none
	printf '\001\000\002' | dd of=/tmp/rec bs=1 seek=14 conv=notrunc status=none
	printf '\370' | dd of=/tmp/rec bs=1 seek=21 conv=notrunc status=none
	put 0; reread
	# A protective GPT entry without GPT headers: no partitions either.
	fresh; entry 0 0 238 1 131071; put 0
	reread
	dmesg | grep -c 'WARNING\|Oops\|BUG' 
	dmesg | grep 'EOD' | sed 's/^\[[^]]*\] //'
	# No table left behind for the next steps.
	dd if=/dev/zero of=$D/ramblk1 bs=512 count=1 conv=fsync status=none
	blockdev --rereadpt $D/ramblk1
}
step corpus "1
ramblk1p1 1 
252
1
ramblk1p2 36 
0
0
0
ramblk1: p1 start 200000 is beyond EOD, truncated
ramblk1: p2 size 1000 extends beyond EOD, truncated"

st_discard() {
	blkdiscard $D/ramblk1 2>&1 | sed "s|^blkdiscard: ||; s|$D/||"
	cat /sys/block/ramblk1/queue/discard_max_bytes
}
step discard "ramblk1: BLKDISCARD ioctl failed: Operation not supported
0"

st_queue() {
	q=/sys/block/ramblk0/queue
	cat $q/scheduler $q/nr_requests
	echo 2 > $q/nr_requests && cat $q/nr_requests
	echo 3 > $q/max_sectors_kb 2>/dev/null || echo refused
	echo deadline > $q/scheduler && cat $q/scheduler
	ls $q/iosched | tr '\n' ' '; echo
	echo noop > $q/scheduler && cat $q/scheduler
	cat /sys/block/ramblk1/queue/scheduler
}
step queue "[noop] deadline 
128
4
refused
noop [deadline] 
fifo_batch front_merges read_expire write_expire writes_starved 
[noop] deadline 
none"

st_unload() {
	rmmod ramblk && echo unloaded
	ls /sys/block | grep -c ramblk
	ls $D | grep -c ramblk
	grep -c ramblk /proc/partitions
	umount $D
}
step unload "unloaded
0
0
0"

steps_done
