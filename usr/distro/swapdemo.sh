#!/bin/sh
# A working set larger than memory through swap with the distribution's tools: the guest keeps
# 128 MB, the rest of its memory is reserved (memmap=) and carries a memory disk (ramblk.ko
# mem_start_mb=) split into a large and a small swap partition. stress-ng's verifying memory
# workers and a python pattern check run over 200 MB; the counters, VmSwap, smaps and pagemap
# show the swapping; a fork's child shares the slots and both copies survive the child's exit
# and a swapoff; a tmpfs file goes out and comes back with swapoff; with only the small area
# left, the OOM killer takes the hog and the rest lives; a read the disk fails gives SIGBUS.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=swapdemo
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/swapdemo-dev
mkdir -p $D
mount -t devtmpfs none $D
py=/etc/swapdemo.py

vm() { awk -v k=$1 '$1 == k {print $2}' /proc/vmstat; }
kswapd_steal() { awk '$1 ~ /^pgsteal_kswapd_/ {n += $2} END {print n + 0}' /proc/vmstat; }
more() { [ "$2" -gt "$1" ] && echo yes || echo "no ($1 -> $2)"; }

st_setup() {
	insmod $dir/ramblk.ko queue_mode=0 nr_disks=1 mem_start_mb=128 size_mb=512 && echo loaded
	printf '%s\n' 'label: dos' 'start=2048, size=983040, type=82' 'size=63488, type=82' |
		sfdisk -q $D/ramblk0 && echo partitioned
	mkswap $D/ramblk0p1 > /dev/null && mkswap $D/ramblk0p2 > /dev/null && echo formatted
	swapon $D/ramblk0p1 && echo on
	free -m | awk '$1 == "Mem:" {print ($2 <= 160 ? "160 MB or less" : "more: " $2)}'
}
step setup "loaded
partitioned
formatted
on
160 MB or less"

# Two verifying workers of 100 MB each (stress-ng shares --vm-bytes among its workers), together
# more than the guest's memory: every page they wrote reads back.
st_stress() {
	out0=$(vm pswpout) in0=$(vm pswpin) k0=$(kswapd_steal)
	stress-ng --vm 2 --vm-bytes 200M --vm-keep --verify --timeout 5s --quiet && echo passed
	echo "pswpout grew: $(more $out0 $(vm pswpout))"
	echo "pswpin grew: $(more $in0 $(vm pswpin))"
	echo "kswapd reclaimed: $(more $k0 $(kswapd_steal))"
	dmesg | grep -c -e 'swap_free:' -e 'swap_dup:' -e 'Out of memory'
}
step stress "passed
pswpout grew: yes
pswpin grew: yes
kswapd reclaimed: yes
0"

# 100 MB held while another 100 MB is filled: the first buffer is on swap, as VmSwap, smaps and
# pagemap all say, and every page holds its pattern. A tmpfs file written first is pushed out by
# the same fill (the next step takes it back).
st_python() {
	mkdir -p /tmp/swapdemo-t && mount -t tmpfs -o size=100m none /tmp/swapdemo-t
	python3 $py file /tmp/swapdemo-t/f 24 w
	python3 $py hold 100
}
step python "written
on swap: yes
smaps agrees: yes
pagemap agrees: yes
pattern: intact"

# The tmpfs file is what is left on swap once the filling process is gone; it comes back with
# swapoff, whole.
st_tmpfs() {
	awk '$1 == "SwapTotal:" {t = $2} $1 == "SwapFree:" {f = $2} END {print (t > f ? "in use" : "unused")}' /proc/meminfo
	swapoff $D/ramblk0p1 && echo off
	awk '$1 == "SwapTotal:" {print $2}' /proc/meminfo
	python3 $py file /tmp/swapdemo-t/f 24 c
	umount /tmp/swapdemo-t
	swapon $D/ramblk0p1 && echo on again
}
step tmpfs "in use
off
0
file: intact
on again"

# A child forked with pages on swap holds the same slots; both copies stay whole after its exit
# and across a swapoff with both alive.
st_fork() {
	python3 $py fork 50 $D/ramblk0p1
	dmesg | grep -c -e 'swap_free:' -e 'swap_dup:'
}
step fork "on swap: yes
child VmSwap equal: yes
child copy: intact
after the child: intact
swapoff: done
child after swapoff: intact
parent after swapoff: intact VmSwap 0
0"

# Only the small area left: the hog fills memory and swap and is killed; the shell lives on.
st_oom() {
	swapon $D/ramblk0p2 && echo small area on
	# Every allocation granted, so that the hog meets the killer rather than a refused one.
	echo 1 > /proc/sys/vm/overcommit_memory
	python3 $py hog
	echo "hog status $?"
	echo 0 > /proc/sys/vm/overcommit_memory
	dmesg | grep -c 'Out of memory: Kill process [0-9]* (python3)'
	dmesg | grep -c 'Killed process [0-9]* (python3) total-vm:'
	echo alive
	swapoff $D/ramblk0p2 && echo off
}
step oom "small area on
hog status 137
1
1
alive
off"

# A read from swap that the disk fails: the alert line, and SIGBUS for the process that needed
# the page; the disk fails exactly one request (the next after the victim asks), without
# read-ahead, so nobody else is hit.
st_read_error() {
	# The disk's memory (its partitions) kept across the reload.
	rmmod ramblk && insmod $dir/ramblk.ko queue_mode=0 nr_disks=1 mem_start_mb=128 size_mb=512 \
		keep=1 error_sector=2048 error_sectors=983040 error_count=0 && echo reloaded
	n=0
	while [ ! -e $D/ramblk0p1 ] && [ $n -lt 20 ]; do sleep 1; n=$((n + 1)); done
	mkswap $D/ramblk0p1 > /dev/null 2>&1 && swapon $D/ramblk0p1 && echo on
	cluster=$(cat /proc/sys/vm/page-cluster)
	echo 0 > /proc/sys/vm/page-cluster
	w=/tmp/swapdemo-v && mkdir -p $w && rm -f $w/filled $w/go && mkfifo $w/go
	python3 $py victim 32 $w &
	v=$!
	while [ ! -e $w/filled ]; do sleep 1; done
	python3 $py hold 100 | tail -1
	awk '$1 == "VmSwap:" {print ($2 > 0 ? "victim on swap" : "victim resident")}' /proc/$v/status
	echo go > $w/go
	wait $v
	echo "victim status $?"
	dmesg | grep -c 'Read-error on swap-device ('
	echo $cluster > /proc/sys/vm/page-cluster
	swapoff $D/ramblk0p1 && echo off
}
step read_error "reloaded
on
pattern: intact
victim on swap
victim status 135
1
off"

umount $D
steps_done
