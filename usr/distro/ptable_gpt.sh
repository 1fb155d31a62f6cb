#!/bin/sh
# The "gpt" boot word on a memory disk (ramblk.ko, ramblk1): sgdisk's table with its primary
# header destroyed is read from the backup at the disk's last block, and one without a protective
# MBR is still a GPT. The same disks without the word give nothing (usr/distro/ptable.sh).
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ptable_gpt
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/ptable-dev
mkdir -p $D
mount -t devtmpfs none $D

parts() {
	for p in /sys/block/ramblk1/ramblk1p*; do
		[ -e "$p" ] || continue
		echo "${p##*ramblk1p} $(cat $p/start) $(cat $p/size)"
	done | sort -n | tr '\n' ' '
	echo
}
reread() {
	dmesg -c > /dev/null
	blockdev --rereadpt $D/ramblk1 2> /dev/null
	dmesg | grep 'GPT is invalid\| ramblk1:' | sed 's/^\[[^]]*\] //'
}

st_load() {
	grep -c -w gpt /proc/cmdline
	insmod $dir/ramblk.ko && echo loaded
	sgdisk -o -n 1:2048:10239 -n 3:20480:36863 $D/ramblk1 > /dev/null 2>&1 && echo written
}
step load "1
loaded
written"

st_primary_corrupt() {
	dd if=/dev/zero of=$D/ramblk1 bs=512 seek=1 count=1 conv=notrunc,fsync status=none
	reread
	parts
}
step primary_corrupt "Primary GPT is invalid, using alternate GPT.
 ramblk1: p1 p3
1 2048 8192 3 20480 16384 "

st_no_protective_mbr() {
	dd if=/dev/zero of=$D/ramblk1 bs=512 count=1 conv=notrunc,fsync status=none
	reread
	parts
}
step no_protective_mbr "Primary GPT is invalid, using alternate GPT.
 ramblk1: p1 p3
1 2048 8192 3 20480 16384 "

st_unload() {
	rmmod ramblk && echo unloaded
	umount $D
}
step unload "unloaded"

steps_done
