#!/bin/sh
# Swap areas with the distribution's util-linux and procps on memory disks (ramblk.ko): mkswap and
# swapon on a whole disk and on a partition, the kernel's "Adding" line, /proc/swaps, meminfo and
# free agreeing; automatic priorities -1 and -2 closing up after a swapoff, -p; the refusals of a
# second activation, a missing signature and a 30th area; everything gone again with swapoff;
# the page-cluster and swappiness bounds.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=swap
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/swap-dev
mkdir -p $D
mount -t devtmpfs none $D

# KiB of swap in /proc/meminfo, free and sysinfo's totals (free reads meminfo; swapon --show
# reads /proc/swaps).
totals() {
	awk '/^SwapTotal:|^SwapFree:/ {printf "%s %s\n", $1, $2}' /proc/meminfo
	free -k | awk '$1 == "Swap:" {print "free", $2, $3, $4}'
}

st_whole_disk() {
	insmod $dir/ramblk.ko && echo loaded
	mkswap $D/ramblk0 > /dev/null && echo formatted
	swapon $D/ramblk0 && echo on
	dmesg | grep 'Adding .*k swap on' | tail -1 | sed 's/^\[[ 0-9.]*\] //'
	cat /proc/swaps
	totals
}
step whole_disk "loaded
formatted
on
Adding 65532k swap on $D/ramblk0.  Priority:-1 extents:1 across:65532k SSFS
Filename				Type		Size	Used	Priority
$D/ramblk0                   partition	65532	0	-1
SwapTotal: 65532
SwapFree: 65532
free 65532 0 65532"

st_partition() {
	printf '%s\n' 'label: dos' 'start=2048, size=16384, type=82' | sfdisk -q $D/ramblk1 &&
		echo partitioned
	mkswap $D/ramblk1p1 > /dev/null && echo formatted
	swapon $D/ramblk1p1 && echo on
	dmesg | grep 'Adding .*k swap on' | tail -1 | sed 's/^\[[ 0-9.]*\] //'
	swapon --show=NAME,TYPE,SIZE,PRIO --bytes --noheadings
	totals
}
step partition "partitioned
formatted
on
Adding 8188k swap on $D/ramblk1p1.  Priority:-2 extents:1 across:8188k SSFS
$D/ramblk0   partition 67104768   -1
$D/ramblk1p1 partition  8384512   -2
SwapTotal: 73720
SwapFree: 73720
free 73720 0 73720"

st_priorities() {
	swapon $D/ramblk0 2>&1 | sed "s|^swapon: $D/||"
	swapoff $D/ramblk0 && echo off
	awk 'NR > 1 {print $1, $NF}' /proc/swaps
	swapon -p 7 $D/ramblk0 && echo on
	awk 'NR > 1 {print $1, $NF}' /proc/swaps
	swapoff $D/ramblk0 $D/ramblk1p1 && echo off
	cat /proc/swaps
	totals
}
step priorities "ramblk0: swapon failed: Device or resource busy
off
$D/ramblk1p1 -1
on
$D/ramblk0 7
$D/ramblk1p1 -1
off
Filename				Type		Size	Used	Priority
SwapTotal: 0
SwapFree: 0
free 0 0 0"

# Without its signature the disk is refused by swapon itself; the kernel's own refusal shows
# through a signature that names a version it does not know.
st_refused() {
	dd if=/dev/zero of=$D/ramblk0 bs=4k count=1 conv=fsync status=none
	swapon $D/ramblk0 2>&1 | sed "s|$D/||"
	mkswap $D/ramblk0 > /dev/null
	printf '\002' | dd of=$D/ramblk0 bs=1 seek=1024 conv=notrunc,fsync status=none
	swapon $D/ramblk0 2>&1 | sed "s|$D/||"
	dmesg | grep 'Unable to handle swap header version' | tail -1 | sed 's/^\[[ 0-9.]*\] //'
}
step refused "swapon: ramblk0: read swap header failed
swapon: ramblk0: swapon failed: Invalid argument
Unable to handle swap header version 2"

# 29 areas at once, and the 30th refused.
st_thirty() {
	rmmod ramblk && insmod $dir/ramblk.ko queue_mode=0 nr_disks=30 size_mb=1 && echo loaded
	i=0
	while [ $i -lt 30 ]; do
		mkswap $D/ramblk$i > /dev/null || echo "mkswap $i failed"
		i=$((i + 1))
	done
	i=0
	while [ $i -lt 29 ]; do
		swapon $D/ramblk$i || echo "swapon $i failed"
		i=$((i + 1))
	done
	echo $(($(wc -l < /proc/swaps) - 1)) areas
	awk 'NR == 30 {print $1, $NF}' /proc/swaps
	swapon $D/ramblk29 2>&1 | sed "s|$D/||"
	swapoff -a && echo off
	echo $(($(wc -l < /proc/swaps) - 1)) areas
	rmmod ramblk && echo unloaded
}
step thirty "loaded
29 areas
$D/ramblk28 -29
swapon: ramblk29: swapon failed: Operation not permitted
off
0 areas
unloaded"

# The read-ahead window's logarithm stops at 31; swappiness at 100.
st_sysctl() {
	cat /proc/sys/vm/page-cluster /proc/sys/vm/swappiness
	echo 31 > /proc/sys/vm/page-cluster && cat /proc/sys/vm/page-cluster
	(echo 32 > /proc/sys/vm/page-cluster) 2>&1 | sed 's/^.*: //'
	(echo 101 > /proc/sys/vm/swappiness) 2>&1 | sed 's/^.*: //'
	cat /proc/sys/vm/page-cluster
	echo 3 > /proc/sys/vm/page-cluster
	cat /proc/sys/vm/page-cluster /proc/sys/vm/swappiness
}
step sysctl "3
60
31
Invalid argument
Invalid argument
31
3
60"

umount $D
steps_done
