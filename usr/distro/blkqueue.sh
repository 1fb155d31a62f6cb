#!/bin/sh
# The request path of a memory disk (ramblk.ko) with the distribution's coreutils: the queue's
# "scheduler" file lists noop, deadline and the default cfq and switches between the first two
# while dd writes, deadline's "iosched" files hold their defaults and take what the tunables
# allow, a multi-queue disk has no scheduler, and errors injected on a range of sectors reach dd
# with the kernel's I/O error line.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=blkqueue
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
q=/sys/block/ramblk0/queue
# The kernel's own device nodes, in a mount of their own.
D=/tmp/blkqueue-dev
mkdir -p $D
mount -t devtmpfs none $D
dev=$D/ramblk0

st_load() {
	insmod $dir/ramblk.ko && echo loaded
	cat $q/scheduler
	cat /sys/block/ramblk1/queue/scheduler
}
step load "loaded
noop deadline [cfq] 
none"

st_deadline() {
	echo deadline > $q/scheduler && cat $q/scheduler
	for f in $(ls $q/iosched); do echo "$f $(cat $q/iosched/$f)"; done
}
step deadline "noop [deadline] cfq 
fifo_batch 16
front_merges 1
read_expire 500
write_expire 5000
writes_starved 2"

st_tunables() {
	echo 7abc > $q/iosched/writes_starved && cat $q/iosched/writes_starved
	echo -5 > $q/iosched/read_expire && cat $q/iosched/read_expire
	echo 3 > $q/iosched/front_merges && cat $q/iosched/front_merges
	echo nosuch > $q/scheduler 2>/dev/null || echo refused
	cat $q/scheduler
	echo deadline > /sys/block/ramblk1/queue/scheduler && cat /sys/block/ramblk1/queue/scheduler
}
step tunables "7
0
1
refused
noop [deadline] cfq 
none"

# Writes of a known pattern while the scheduler flips back and forth; the data read back agrees.
st_switch_under_io() {
	seq 1 200000 > /tmp/pattern
	size=$(stat -c %s /tmp/pattern)
	(dd if=/tmp/pattern of=$dev bs=4k conv=fsync 2>/dev/null && echo written > /tmp/dd.done) &
	i=0
	while [ $i -lt 20 ]; do
		echo noop > $q/scheduler
		echo deadline > $q/scheduler
		i=$((i + 1))
	done
	wait
	cat /tmp/dd.done
	cmp -n $size /tmp/pattern $dev && echo same
	blockdev --getsize64 $dev
	cat $q/scheduler
}
step switch_under_io "written
same
67108864
noop [deadline] cfq "

# Far from what the steps above wrote, so that no cached page answers for the disk.
st_errors() {
	rmmod ramblk && insmod $dir/ramblk.ko error_sector=60000 error_sectors=8 && echo reloaded
	dd if=$dev of=/dev/null bs=4096 skip=7000 count=1 iflag=direct 2>/dev/null && echo before-ok
	dd if=$dev of=/dev/null bs=4096 skip=7500 count=1 iflag=direct 2>/dev/null || echo failed
	dmesg | grep -q "blk_update_request: I/O error, dev ramblk0, sector 60000" && echo logged
	rmmod ramblk && echo unloaded
}
step errors "reloaded
before-ok
failed
logged
unloaded"

steps_done
