#!/bin/sh
# Partition tables of other kinds on a disk in memory (ramblk.ko, ramblk1: 131072 sectors):
# sgdisk's GPT with its partitions by entry position (gaps kept), a corrupt backup, a table
# written for a smaller disk and a corrupt primary; parted's dvh, sun, mac, amiga, atari and bsd
# labels; crafted LDM, Ultrix, Karma and ICS sectors (usr/distro/ptable_gen.py, at build time)
# with the kernel's listing line of each; and the generator's corpus of broken tables, each
# refused or kept on the disk without an oops.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ptable
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/ptable-dev
M=/etc/ptable/sectors.map
B=/etc/ptable/sectors.bin
mkdir -p $D
mount -t devtmpfs none $D

# The partitions of ramblk1: number, start and size in sectors.
# The shell's own read, not cat: the corpus lists thousands of these, and every program started
# costs the emulator tens of milliseconds.
parts() {
	for p in /sys/block/ramblk1/ramblk1p*; do
		[ -e "$p" ] || continue
		read -r start < $p/start && read -r size < $p/size
		echo "${p##*ramblk1p} $start $size"
	done | sort -n | tr '\n' ' '
	echo
}
# Reads the table again; the kernel's listing line of it (time stamp cut).
reread() {
	dmesg -c > /dev/null
	blockdev --rereadpt $D/ramblk1 2> /dev/null
	dmesg | grep '^\[[^]]*\]  ramblk1:' | sed 's/^\[[^]]*\] //'
}
# Zeros the first and last 2048 sectors, where every table here lives.
blank() {
	dd if=/dev/zero of=$D/ramblk1 bs=1M count=1 conv=notrunc,fsync status=none
	dd if=/dev/zero of=$D/ramblk1 bs=1M seek=63 count=1 conv=notrunc,fsync status=none
}
# Writes the generator's image NAME (its runs of sectors) over a blank disk.
load() {
	blank
	grep "^$1 " $M | while read -r name first count index; do
		dd if=$B of=$D/ramblk1 bs=512 skip=$index seek=$first count=$count \
			conv=notrunc status=none
	done
	sync
}

st_load() {
	insmod $dir/ramblk.ko && echo loaded
	cat /sys/block/ramblk1/size
}
step load "loaded
131072"

# Entries 1, 3 and 4 used: partition 2 stays free, and 4 is not renumbered.
st_gpt() {
	sgdisk -o -n 1:2048:10239 -c 1:Boot -n 3:20480:36863 -t 3:fd00 -n 4:40960:43007 \
		$D/ramblk1 > /dev/null 2>&1 && echo written
	reread
	parts
}
step gpt "written
 ramblk1: p1 p3 p4
1 2048 8192 3 20480 16384 4 40960 2048 "

st_gpt_backup_corrupt() {
	dd if=/dev/zero of=$D/ramblk1 bs=512 seek=131071 count=1 conv=notrunc,fsync status=none
	reread
	parts
	dmesg | grep -c 'GPT:'
	dmesg | grep 'Alternate GPT' | sed 's/^\[[^]]*\] //'
}
step gpt_backup_corrupt " ramblk1: p1 p3 p4
1 2048 8192 3 20480 16384 4 40960 2048 
0
Alternate GPT is invalid, using primary GPT."

# A table written for a disk of 65536 sectors: its backup is where that disk ended.
st_gpt_grown() {
	blank
	rm -f /tmp/small.img
	truncate -s 32M /tmp/small.img
	sgdisk -o -n 1:2048:4095 /tmp/small.img > /dev/null 2>&1 && echo written
	dd if=/tmp/small.img of=$D/ramblk1 bs=512 count=34 conv=notrunc,fsync status=none
	dd if=/tmp/small.img of=$D/ramblk1 bs=512 skip=65503 seek=65503 count=33 \
		conv=notrunc,fsync status=none
	rm -f /tmp/small.img
	reread
	parts
	dmesg | grep 'GPT' | sed 's/^\[[^]]*\] //'
}
step gpt_grown "written
 ramblk1: p1
1 2048 2048 
GPT:Primary header thinks Alt. header is not at the end of the disk.
GPT:65535 != 131071
GPT:Alternate GPT header not at the end of the disk.
GPT:65535 != 131071
GPT: Use GNU Parted to correct GPT errors."

# Without the "gpt" boot word a corrupt primary is no GPT, and the protective MBR no table.
st_gpt_primary_corrupt() {
	blank
	sgdisk -o -n 1:2048:10239 $D/ramblk1 > /dev/null 2>&1 && echo written
	dd if=/dev/zero of=$D/ramblk1 bs=512 seek=1 count=1 conv=notrunc,fsync status=none
	reread
	parts
	dmesg | grep -c 'alternate GPT'
}
step gpt_primary_corrupt "written

0"

# parted's label NAME with two partitions; the kernel's listing and partitions, then parted's
# own view of them in sectors.
label() {
	blank
	parted -s $D/ramblk1 mklabel $1 2>&1 > /dev/null | grep -v udevadm
	shift
	for p in "$@"; do
		# parted asks udev to settle, which this system has not.
		parted -s -a none $D/ramblk1 mkpart $p 2>&1 > /dev/null | grep -v udevadm | head -2
	done
	reread
	parts
	parted -s -m $D/ramblk1 unit s print 2> /dev/null | sed -n '3,$p' | cut -d: -f1-4 | tr '\n' ' '
	echo
}

st_dvh() {
	label dvh "primary 8192s 16383s" "primary 20480s 36863s"
}
step dvh " ramblk1: p1 p2 p9 p11
1 8192 8192 2 20480 16384 9 0 4096 11 0 131072 
9:0s:4095s:4096s 1:8192s:16383s:8192s 2:20480s:36863s:16384s "

st_sun() {
	label sun "ext2 0s 16064s" "ext2 32130s 48194s"
}
step sun " ramblk1: p1 p2 p3
1 0 16065 2 32130 16065 3 0 131070 
1:0s:16064s:16065s 2:32130s:48194s:16065s "

st_mac() {
	label mac "one 2048s 10239s" "two 20480s 36863s"
}
step mac " ramblk1: [mac] p1 p2 p3 p4 p5 p6
1 1 63 2 2048 8192 3 20480 16384 4 64 1984 5 10240 10240 6 36864 94208 
1:1s:63s:63s 2:2048s:10239s:8192s 3:20480s:36863s:16384s "

st_amiga() {
	label amiga "one 2040s 10199s" "two 20400s 36719s"
}
step amiga " ramblk1: RDSK (512) p1 (LNX^@)(res 2 spb 1) p2 (LNX^@)(res 2 spb 1)
1 2040 8160 2 20400 16320 
1:2040s:10199s:8160s 2:20400s:36719s:16320s "

st_atari() {
	label atari "primary 2048s 10239s" "primary 20480s 36863s"
}
step atari " ramblk1: AHDI p1 p2
1 2048 8192 2 20480 16384 
1:2048s:10239s:8192s 2:20480s:36863s:16384s "

st_bsd() {
	label bsd "ext2 2048s 10239s" "ext2 20480s 36863s"
}
step bsd " ramblk1: p1 p2
1 2048 8192 2 20480 16384 
1:2048s:10239s:8192s 2:20480s:36863s:16384s "

# The generator's tables the kernel lists.
st_crafted() {
	for t in ldm ultrix karma ics; do
		load $t
		reread
		parts
	done
}
step crafted " ramblk1: [LDM] p1 p2
1 163 1000 2 20063 4096 
 ramblk1: p1 p3
1 64 1000 3 2000 500 
 ramblk1: p1
1 46 5000 
 ramblk1: [ICS] p1 p2
1 2048 4096 2 8193 1023 "

# The table just written read again: no partition reaches past the disk, nothing oopses (the
# kernel's log was empty before the write).
probe() {
	sync
	blockdev --rereadpt $D/ramblk1 2> /dev/null
	dmesg -c | grep -q 'Oops\|BUG\|WARNING' && echo "$1: oops"
	for p in /sys/block/ramblk1/ramblk1p*; do
		[ -e "$p" ] || continue
		read -r start < $p/start && read -r size < $p/size
		[ $((start + size)) -le 131072 ] || echo "$1: ${p##*/} beyond"
	done
}
# Every broken table of the corpus, as load writes it, in one pass over the map (an image's runs
# are lines in a row): a program less for each table, and no search of the map per table.
st_corpus() {
	dmesg -c > /dev/null
	n=0
	t=
	while read -r name first count index; do
		case $name in ldm | ultrix | karma | ics) continue ;; esac
		if [ "$name" != "$t" ]; then
			[ -z "$t" ] || probe $t
			t=$name
			n=$((n + 1))
			blank
		fi
		dd if=$B of=$D/ramblk1 bs=512 skip=$index seek=$first count=$count conv=notrunc \
			status=none
	done < $M
	[ -z "$t" ] || probe $t
	echo $n
	blank
	blockdev --rereadpt $D/ramblk1 && parts
}
step corpus "67"

st_unload() {
	rmmod ramblk && echo unloaded
	umount $D
}
step unload "unloaded"

steps_done
