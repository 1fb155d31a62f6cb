#!/bin/sh
# The block layer's trace events on a memory disk (ramblk.ko, one request-based queue): their
# formats are the documented layouts, and the distribution's trace-cmd records and decodes them.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=blkevents
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/blkevents-dev
mkdir -p $D
mount -t devtmpfs none $D
dev=$D/ramblk0
t=/sys/kernel/tracing

st_load() {
	mount -t tracefs nodev $t 2>/dev/null
	insmod $dir/ramblk.ko queue_mode=1 nr_disks=1 size_mb=8 && echo loaded
}
step load "loaded"

# The events' formats are the documented layouts; trace-cmd records them and decodes each.
st_events() {
	grep -c 'field:' $t/events/block/block_rq_issue/format
	grep 'field:__data_loc char\[\] cmd;' $t/events/block/block_rq_issue/format | tr -s '\t ' ' '
	grep 'field:char comm\[16\];' $t/events/block/block_rq_issue/format | tr -s '\t ' ' '
	grep '^print fmt' $t/events/block/block_bio_queue/format
	cd /tmp
	# trace-cmd starts one recorder per CPU and then the command; a recorder stopped before it has
	# set itself up leaves its CPU's file missing ("can not stat ….cpuN"). Under the emulator a
	# recorder's start takes longer than dd's whole run, so the command gives them time first.
	trace-cmd record -e block -o /tmp/blk.dat sh -c "sleep 0.3; exec dd if=$dev of=/dev/null \
		bs=4k count=1 skip=512 iflag=direct" > /tmp/blk-rec.txt 2>&1 && echo recorded
	trace-cmd report -N -i /tmp/blk.dat > /tmp/blk-rep.txt 2>&1 && echo reported
	grep -c 'FAILED TO PARSE' /tmp/blk-rep.txt
	grep -q 'block_rq_issue: *[0-9]*,0 R 0 () 4096 + 8 \[dd\]$' /tmp/blk-rep.txt && echo issue
	grep -q 'block_rq_complete: *[0-9]*,0 R () 4096 + 8 \[0\]$' /tmp/blk-rep.txt && echo complete
	grep -q 'block_bio_queue: *[0-9]*,0 R 4096 + 8 \[dd\]$' /tmp/blk-rep.txt && echo queue
	cat $t/events/block/enable
}
step events "11
 field:__data_loc char[] cmd; offset:52; size:4; signed:1;
 field:char comm[16]; offset:36; size:16; signed:1;
print fmt: \"%d,%d %s %llu + %u [%s]\", ((unsigned int) ((REC->dev) >> 20)), ((unsigned int) ((REC->dev) & ((1U << 20) - 1))), REC->rwbs, (unsigned long long)REC->sector, REC->nr_sector, REC->comm
recorded
reported
0
issue
complete
queue
0"

st_unload() {
	umount $D
	rmmod ramblk && echo unloaded
}
step unload "unloaded"

steps_done
