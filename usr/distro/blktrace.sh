#!/bin/sh
# Block I/O tracing of a memory disk (ramblk.ko, one request-based queue) with the distribution's
# blktrace and blkparse, the disk's trace attributes and the "blk" tracer's text in the trace
# file. The block events under trace-cmd are usr/distro/blkevents.sh.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=blktrace
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/blktrace-dev
mkdir -p $D
mount -t devtmpfs none $D
dev=$D/ramblk0
S=/sys/block/ramblk0/trace
t=/sys/kernel/tracing

why() {
	grep -o 'Invalid argument\|Device or resource busy\|No such device' | head -1
}

st_load() {
	mount -t debugfs none /sys/kernel/debug 2>/dev/null
	mount -t tracefs nodev $t 2>/dev/null
	insmod $dir/ramblk.ko queue_mode=1 nr_disks=1 size_mb=8 && echo loaded
	ls $S
}
step load "loaded
act_mask
enable
end_lba
pid
start_lba"

# blktrace collects from the relay files while dd writes and reads eight pages direct; blkparse
# shows each request's life: queued, given a request, inserted, issued, completed.
capture_dd() {
	blktrace -d $dev -o - > /tmp/bt.bin 2> /tmp/bt.err &
	pid=$!
	i=0
	while [ ! -e /sys/kernel/debug/block/ramblk0/trace0 ] && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	sleep 0.2
	dd if=/dev/zero of=$dev bs=4k count=8 seek=16 oflag=direct 2>/dev/null && echo written
	dd if=$dev of=/dev/null bs=4k count=8 skip=16 iflag=direct 2>/dev/null && echo read
	sleep 0.2
	kill -INT $pid
	wait $pid
	blkparse -i - < /tmp/bt.bin > /tmp/bt.txt 2>&1
	# "maj,min cpu seq time pid action rwbs sector + count [comm]" for dd's own records.
	for a in Q G I D C; do
		awk -v a=$a '$6 == a && $8 == 128 && $9 == "+" && $10 == 8 { w[$7 ~ /W/ ? "W" : "R"] = 1 }
			END { print a, (w["W"] ? "write" : "-"), (w["R"] ? "read" : "-") }' /tmp/bt.txt
	done
}

st_blkparse() {
	capture_dd
	# The scheduler (cfq, the default) notes its decisions about dd's queue as messages:
	# "cfq<pid><S|A><N| >" and the group's path.
	awk '$6 == "m" && $7 == "N" && $8 ~ /^cfq[0-9]+[SA]N?$/ && $9 == "/" { n++ }
		END { print (n ? "cfq notes" : "no cfq notes") }' /tmp/bt.txt
	# Nothing was lost, and the trace is gone with its files.
	grep -c 'dropped events' /tmp/bt.err
	ls /sys/kernel/debug/block/ramblk0 2>&1 | grep -c trace
	cat $S/enable
}
step blkparse "written
read
Q write read
G write read
I write read
D write read
C write read
cfq notes
0
0
0"

# The attributes: without a trace only "enable" answers a number; a list of category names in
# any case sets the mask, an unknown one is refused; a second enable is busy, a second disable
# has nothing to remove.
st_sysfs() {
	cat $S/enable $S/pid $S/act_mask
	printf 'Read,WRITE' > $S/act_mask && cat $S/act_mask
	cat $S/enable $S/start_lba $S/end_lba
	(printf 'read,nonsense' > $S/act_mask) 2>&1 | why
	(printf 'twelve' > $S/pid) 2>&1 | why
	printf 'c0' > $S/act_mask && cat $S/act_mask
	printf 'fua' > $S/act_mask && cat $S/act_mask
	(echo 1 > $S/enable) 2>&1 | why
	echo 0 > $S/enable && cat $S/enable
	(echo 0 > $S/enable) 2>&1 | why
	cat $S/act_mask
}
step sysfs "0
disabled
disabled
read,write
1
0
16384
Invalid argument
Invalid argument
issue,complete
fua
Device or resource busy
0
Invalid argument
disabled"

# The "blk" tracer prints a queue's records as text once the queue's trace is enabled: the same
# request seen queued, issued and completed.
st_blk_tracer() {
	echo blk > $t/current_tracer
	echo > $t/trace
	echo 1 > $S/enable
	dd if=$dev of=/dev/null bs=4k count=1 skip=256 iflag=direct 2>/dev/null && echo read
	cat $t/trace > /tmp/blk.txt
	echo 0 > $S/enable
	echo nop > $t/current_tracer
	grep -c ' [0-9]*,0  *Q   R 2048 + 8 \[dd\]$' /tmp/blk.txt
	grep -c ' [0-9]*,0  *D   R 2048 + 8 \[dd\]$' /tmp/blk.txt
	grep -c ' [0-9]*,0  *C   R 2048 + 8 \[0\]$' /tmp/blk.txt
}
step blk_tracer "read
1
1
1"

# The classic form prints CPU, time and pid itself, under its own header, with the trace
# prefix switched off while it is chosen; "verbose" gives the actions' long names.
st_blk_classic() {
	echo blk > $t/current_tracer
	echo > $t/trace
	echo 1 > $t/options/blk_classic
	cat $t/options/context-info
	echo 1 > $S/enable
	dd if=$dev of=/dev/null bs=4k count=1 skip=300 iflag=direct 2>/dev/null && echo read
	cat $t/trace > /tmp/blkc.txt
	echo 0 > $t/options/blk_classic
	cat $t/options/context-info
	echo 1 > $t/options/verbose
	cat $t/trace > /tmp/blkv.txt
	echo 0 > $t/options/verbose
	echo 0 > $S/enable
	echo nop > $t/current_tracer
	grep -c '^# DEV   CPU TIMESTAMP     PID ACT FLG$' /tmp/blkc.txt
	grep -c '^ *[0-9]*,0  *[0-9]*  *[0-9]*\.[0-9]\{9\}  *[0-9]*  Q   R 2400 + 8 \[dd\]$' /tmp/blkc.txt
	grep -c ' [0-9]*,0   queue   R 2400 + 8 \[dd\]$' /tmp/blkv.txt
	grep -c ' [0-9]*,0   complete   R 2400 + 8 \[0\]$' /tmp/blkv.txt
}
step blk_classic "0
read
1
1
1
1
1"

# A multi-queue disk gives the same life of a request: its submission, insertion into a
# software queue and start by the driver have their records too.
st_blkparse_mq() {
	rmmod ramblk
	insmod $dir/ramblk.ko queue_mode=2 nr_disks=1 size_mb=8 && echo loaded
	capture_dd
	grep -c 'dropped events' /tmp/bt.err
}
step blkparse_mq "loaded
written
read
Q write read
G write read
I write read
D write read
C write read
0"

st_unload() {
	umount $D
	rmmod ramblk && echo unloaded
}
step unload "unloaded"

steps_done
