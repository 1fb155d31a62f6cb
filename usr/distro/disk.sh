#!/bin/sh
# Disks in memory (ramblk.ko) with the distribution's util-linux: the two default disks in
# /sys/block, /sys/class/block, /sys/dev/block, /proc/partitions and lsblk, with the "add" and
# "remove" uevents of disks and partitions (heard by a uevent helper); sfdisk's table of three
# primaries and an extended partition with two logical ones, named with "p" after the trailing
# digit, listed in the kernel's line, with block nodes of mode 0600 that go with their partitions;
# blockdev's queries; data written direct and buffered read back whole, /proc/diskstats, the
# "stat" files and /proc/partitions agreeing and moving by exactly the sectors done; addpart,
# resizepart and delpart (BLKPG) with their refusals, and I/O through a BLKPG partition past the
# disk's end; the same table from an image made on the host (tools/mkmbr.py) written with dd;
# blkdiscard where discard is off;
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

# Every uevent of a memory disk or its partitions, as "ACTION DEVTYPE DEVNAME", logged by a helper.
UEV=/tmp/disk-uevents
: > $UEV
cat > /tmp/disk-uevent-helper <<EOF
#!/bin/sh
[ "\$SUBSYSTEM" = block ] || exit 0
case "\$DEVNAME" in ramblk*) ;; *) exit 0 ;; esac
echo "\$ACTION \$DEVTYPE \$DEVNAME" >> $UEV
EOF
chmod 755 /tmp/disk-uevent-helper
echo /tmp/disk-uevent-helper > /sys/kernel/uevent_helper

# Prints the uevents heard since the last call, sorted (helpers run side by side), once n have
# come (at most 5 s) and a moment more has shown there are no others.
uevents() {
	i=0
	while [ "$(wc -l < $UEV)" -lt "$1" ] && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	sleep 0.3
	sort $UEV
	: > $UEV
}

st_load() {
	insmod $dir/ramblk.ko && echo loaded
	uevents 2
	ls /sys/block | grep ramblk
	cat /sys/block/ramblk0/size /sys/block/ramblk1/size
	cat /sys/block/ramblk0/range /sys/block/ramblk0/ext_range /sys/block/ramblk0/ro
	ls -d /sys/class/block/ramblk0
	cat /sys/dev/block/$(cat /sys/block/ramblk1/dev)/size
	grep ramblk /proc/partitions | awk '{print $3, $4}'
	lsblk -n -o NAME,SIZE,TYPE $D/ramblk0 $D/ramblk1
}
step load "loaded
add disk ramblk0
add disk ramblk1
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
	uevents 7
	dmesg | grep -o ' ramblk0: p1 .*' | tail -1
	grep 'ramblk0' /proc/partitions | awk '{print $2, $3, $4}'
	for p in 1 2 3 4 5 6; do
		printf '%s %s %s\n' $p $(cat /sys/block/ramblk0/ramblk0p$p/start) \
			$(cat /sys/block/ramblk0/ramblk0p$p/size)
	done
	stat -c '%A %t:%T' $D/ramblk0p1 $D/ramblk0p6
}
step sfdisk "written
add partition ramblk0p1
add partition ramblk0p2
add partition ramblk0p3
add partition ramblk0p4
add partition ramblk0p5
add partition ramblk0p6
change disk ramblk0
 ramblk0: p1 p2 p3 p4 < p5 p6 >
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

# The statistics of a disk or partition: /proc/diskstats' fields after the name, checked against
# its "stat" file, and its /proc/partitions size against sysfs (1 KiB blocks); "sectors read,
# sectors written" when all agree.
stats() {
	s=/sys/class/block/$1
	a=$(awk -v n=$1 '$3 == n {$1 = $2 = $3 = ""; print}' /proc/diskstats)
	b=$(cat $s/stat)
	[ "$(echo $a)" = "$(echo $b)" ] || echo "$1: diskstats '$a', stat '$b'"
	p=$(awk -v n=$1 '$4 == n {print $1 ":" $2, $3 * 2}' /proc/partitions)
	[ "$p" = "$(cat $s/dev) $(cat $s/size)" ] || echo "$1: partitions '$p'"
	set -- $b
	echo $3 $7
}

# One MiB of pattern through p3, direct, read back through the whole disk at p3's place (counted
# for p3 as well: I/O is counted for the partition its sectors lie in) and through p3's cache;
# then the same buffered on the other disk, read back direct after the cache is dropped. The
# counts move by exactly the sectors done.
st_data() {
	awk 'BEGIN { for (i = 0; i < 16384; i++) printf "%063d\n", i }' > /tmp/pattern
	set -- $(stats ramblk0p3) $(stats ramblk0)
	dd if=/tmp/pattern of=$D/ramblk0p3 bs=64k oflag=direct status=none && echo written
	dd if=$D/ramblk0 bs=512 skip=12288 count=2048 iflag=direct status=none | cmp - /tmp/pattern &&
		echo same
	set -- $(stats ramblk0p3) $(stats ramblk0) $1 $2 $3 $4
	echo $(($1 - $5)) $(($2 - $6)) $(($3 - $7)) $(($4 - $8))
	dd if=$D/ramblk0p3 bs=4k count=256 status=none | cmp - /tmp/pattern && echo same buffered
	set -- $(stats ramblk1)
	dd if=/tmp/pattern of=$D/ramblk1 bs=4k seek=1024 conv=fsync status=none && echo written
	echo 3 > /proc/sys/vm/drop_caches
	dd if=$D/ramblk1 bs=4k skip=1024 count=256 iflag=direct status=none | cmp - /tmp/pattern &&
		echo same
	set -- $(stats ramblk1) $1 $2
	echo $(($1 - $3)) $(($2 - $4))
	# Past the partition's end nothing more is written.
	dd if=/dev/zero of=$D/ramblk0p2 bs=512 count=2 seek=1 status=none 2>&1 | sed "s|^dd: ||; s|$D/||"
}
step data "written
same
2048 2048 2048 2048
same buffered
written
same
2048 2048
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
	uevents 3
	# A partition may reach past the disk's end: I/O there is refused after the remapping.
	dmesg -c > /dev/null
	addpart $D/ramblk1 3 130048 2048 && echo added
	dd if=$D/ramblk1p3 of=/dev/null bs=512 skip=1024 count=1 iflag=direct 2>&1 |
		grep -o 'Input/output error' | head -1
	dmesg | grep -A1 'attempt to access beyond end of device' | sed 's/^\[[^]]*\] //'
	delpart $D/ramblk1 3 && echo deleted
	uevents 2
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
failed to remove partition: No such device or address
add partition ramblk1p1
add partition ramblk1p2
remove partition ramblk1p2
added
Input/output error
attempt to access beyond end of device
ramblk1: rw=0, want=131073, limit=131072
deleted
add partition ramblk1p3
remove partition ramblk1p3"

# The table sfdisk wrote on ramblk0, as an image made on the host and written to ramblk1 with dd
# (its zero blocks skipped): the same partitions, dump, listing line and nodes.
st_image() {
	dmesg -c > /dev/null
	busybox zcat /etc/mbr.img.gz | dd of=$D/ramblk1 bs=64k conv=sparse,fsync status=none
	blockdev --rereadpt $D/ramblk1 && echo reread
	uevents 8
	dmesg | grep -o ' ramblk1: p1 .*' | tail -1
	for p in 1 2 3 4 5 6; do
		[ "$(cat /sys/block/ramblk1/ramblk1p$p/start /sys/block/ramblk1/ramblk1p$p/size)" = \
		  "$(cat /sys/block/ramblk0/ramblk0p$p/start /sys/block/ramblk0/ramblk0p$p/size)" ] &&
			echo "p$p same"
	done
	sfdisk -d $D/ramblk0 | sed "s|$D/ramblk0|DISK|" > /tmp/dump0
	sfdisk -d $D/ramblk1 | sed "s|$D/ramblk1|DISK|" | cmp - /tmp/dump0 && echo same dump
	stat -c '%A' $D/ramblk1p2 $D/ramblk1p6
	dd if=/dev/zero of=$D/ramblk1 bs=512 count=1 conv=fsync status=none
	# No table found: the partitions go without a "change" for the disk.
	blockdev --rereadpt $D/ramblk1 && ls $D | grep -c ramblk1p
	uevents 6
}
step image "reread
add partition ramblk1p1
add partition ramblk1p2
add partition ramblk1p3
add partition ramblk1p4
add partition ramblk1p5
add partition ramblk1p6
change disk ramblk1
remove partition ramblk1p1
 ramblk1: p1 p2 p3 p4 < p5 p6 >
p1 same
p2 same
p3 same
p4 same
p5 same
p6 same
same dump
brw-------
brw-------
0
remove partition ramblk1p1
remove partition ramblk1p2
remove partition ramblk1p3
remove partition ramblk1p4
remove partition ramblk1p5
remove partition ramblk1p6"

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

# The records below make and drop some 250 partitions; their uevents are no step's subject, and
# a helper started for each cost more than the rest of the step: it is off meanwhile.
st_corpus() {
	echo > /sys/kernel/uevent_helper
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
	echo /tmp/disk-uevent-helper > /sys/kernel/uevent_helper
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
step queue "noop deadline [cfq] 
128
4
refused
noop [deadline] cfq 
fifo_batch front_merges read_expire write_expire writes_starved 
[noop] deadline cfq 
none"

st_unload() {
	: > $UEV
	rmmod ramblk && echo unloaded
	uevents 8
	echo > /sys/kernel/uevent_helper
	ls /sys/block | grep -c ramblk
	ls $D | grep -c ramblk
	grep -c ramblk /proc/partitions
	umount $D
}
step unload "unloaded
remove disk ramblk0
remove disk ramblk1
remove partition ramblk0p1
remove partition ramblk0p2
remove partition ramblk0p3
remove partition ramblk0p4
remove partition ramblk0p5
remove partition ramblk0p6
0
0
0"

steps_done
