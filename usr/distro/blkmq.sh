#!/bin/sh
# Multi-queue memory disks (ramblk.ko): the "mq" directory of a disk with one and with two
# hardware queues and the text of its files, random reads and writes verified direct and
# buffered (usr/distro/blkverify.cc, in fio's manner) with and without a write cache, the disk's
# statistics moving by exactly the sectors done, the queue's "nr_requests" bounds, and, with four
# CPUs, the CPU lists following a CPU taken off line and brought back.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=blkmq
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/blkmq-dev
mkdir -p $D
mount -t devtmpfs none $D
ncpu=$(nproc)
# "0, 1, ... n-1": every online CPU.
all_cpus=$(seq -s ', ' 0 $((ncpu - 1)))

# Sectors read and written of a disk (/proc/diskstats fields 6 and 10).
sectors() {
	awk -v d="$1" '$3 == d { print $6, $10 }' /proc/diskstats
}

# verify NAME MODE JOBS: blkverify on the disk; with direct I/O the statistics must move by
# exactly what it did.
verify() {
	before=$(sectors $1)
	out=$(/sbin/blkverify $D/$1 $2 $3 600 7) || { echo "$out"; return; }
	echo "$out" | grep -q '^verified [1-9]' && echo "$2 verified"
	[ $2 = direct ] || return
	after=$(sectors $1)
	set -- $before $after $(echo "$out" | awk '/^sectors/ { print $3, $5 }')
	[ $(($3 - $1)) = $5 ] && [ $(($4 - $2)) = $6 ] && echo "diskstats agree" ||
		echo "diskstats moved $(($3 - $1)) $(($4 - $2)), done $5 $6"
}

st_one_queue() {
	insmod $dir/ramblk.ko && echo loaded
	q=/sys/block/ramblk1/mq
	ls $q
	ls $q/0 | grep -v '^cpu[0-9]'
	cat $q/0/tags $q/0/active $q/0/pending
	[ "$(cat $q/0/cpu_list)" = "$all_cpus" ] && echo "cpu_list: every CPU"
	[ $(ls -d $q/0/cpu[0-9]* | wc -l) = $ncpu ] && echo "a cpu directory per CPU"
	ls $q/0/cpu0
	cat $q/0/cpu0/rq_list
	awk '{ print $1 }' $q/0/dispatched | tr '\n' ' '
	echo
	cat /sys/block/ramblk1/queue/scheduler
}
step one_queue "loaded
0
active
cpu_list
dispatched
pending
queued
run
tags
nr_tags=64, reserved_tags=0, bits_per_word=4
nr_free=64, nr_reserved=0
active_queues=0
0
HCTX pending:
cpu_list: every CPU
a cpu directory per CPU
completed
dispatched
merged
rq_list
CTX pending:
0 1 2 4 8 16 32 64 128 256 
none"

st_one_queue_io() {
	q=/sys/block/ramblk1/mq/0
	queued=$(cat $q/queued)
	verify ramblk1 direct 2
	verify ramblk1 buffered 2
	[ $(cat $q/queued) -gt $queued ] && echo "queued grew"
	[ $(cat $q/run) -gt 0 ] && echo "runs counted"
	awk '{ n += $1 } END { print (n > 0) ? "software contexts counted" : "none counted" }' \
		$q/cpu*/completed
}
step one_queue_io "direct verified
diskstats agree
buffered verified
queued grew
runs counted
software contexts counted"

# nr_requests: at most the tag set's depth, at least 4, never only reserved tags.
st_nr_requests() {
	rmmod ramblk && insmod $dir/ramblk.ko queue_mode=2 reserved_tags=4 && echo reloaded
	r=/sys/block/ramblk0/queue/nr_requests
	cat $r
	echo 2 > $r 2>/dev/null || echo "2 refused: 4 would leave no normal tag"
	echo 5 > $r && cat $r
	echo 65 > $r 2>/dev/null || echo "65 refused"
	echo 32 > $r && cat $r
	grep nr_free /sys/block/ramblk0/mq/0/tags
}
step nr_requests "reloaded
64
2 refused: 4 would leave no normal tag
5
65 refused
32
nr_free=28, nr_reserved=4"

st_two_queues() {
	rmmod ramblk && insmod $dir/ramblk.ko queue_mode=2 nr_hw_queues=2 && echo reloaded
	# A hardware queue no CPU maps to has no directory.
	if [ $ncpu = 1 ]; then want=0; else want="0 1"; fi
	[ "$(ls /sys/block/ramblk0/mq | tr '\n' ' ')" = "$want " ] && echo "a directory per mapped queue"
	verify ramblk0 direct 4
	verify ramblk0 buffered 4
}
step two_queues "reloaded
a directory per mapped queue
direct verified
diskstats agree
buffered verified"

st_write_cache() {
	rmmod ramblk && insmod $dir/ramblk.ko queue_mode=2 nr_hw_queues=2 write_cache=2 && echo reloaded
	verify ramblk0 buffered 4
	verify ramblk0 direct 4
	rmmod ramblk && insmod $dir/ramblk.ko queue_mode=2 nr_hw_queues=2 write_cache=1 && echo reloaded
	verify ramblk0 buffered 4
}
step write_cache "reloaded
buffered verified
direct verified
diskstats agree
reloaded
buffered verified"

if [ $ncpu -ge 4 ]; then
	st_hotplug() {
		q=/sys/block/ramblk0/mq
		cat $q/0/cpu_list $q/1/cpu_list
		echo 0 > /sys/devices/system/cpu/cpu3/online && echo "cpu3 off"
		cat $q/0/cpu_list $q/1/cpu_list
		ls -d $q/1/cpu[0-9]* | sed 's|.*/||'
		verify ramblk0 direct 3
		echo 1 > /sys/devices/system/cpu/cpu3/online && echo "cpu3 on"
		cat $q/0/cpu_list $q/1/cpu_list
		ls -d $q/1/cpu[0-9]* | sed 's|.*/||'
	}
	step hotplug "0, 1
2, 3
cpu3 off
0, 1
2
cpu2
direct verified
diskstats agree
cpu3 on
0, 1
2, 3
cpu2
cpu3"
fi

st_unload() {
	rmmod ramblk && echo unloaded
	ls /sys/block | grep -c ramblk
}
step unload "unloaded
0"

steps_done
