#!/bin/sh
# The distribution's fio on memory disks (ramblk.ko): random writes verified by their checksums
# (crc32c and md5), direct through the asynchronous I/O calls and buffered through the page
# cache, on a single-queue and a multi-queue disk, with and without a write cache; the disk's
# statistics move by exactly the sectors fio did; several jobs of random reads and writes at once
# lose nothing, read back after the run from the disk itself.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=fio
. /etc/steps.sh
. /etc/fiolib.sh

st_load() {
	insmod $dir/ramblk.ko && echo loaded
	cat /sys/block/ramblk0/queue/scheduler /sys/block/ramblk1/queue/scheduler
}
step load "loaded
noop deadline [cfq] 
none"

st_direct() {
	verified ramblk0 direct crc32c
	verified ramblk1 direct md5
}
step direct "err 0, read 4096 KiB, written 4096 KiB
diskstats agree
err 0, read 4096 KiB, written 4096 KiB
diskstats agree"

# Buffered writes verified from the page cache, then again from the disk.
st_buffered() {
	verified ramblk0 buffered md5
	on_disk ramblk0 --rw=randwrite --size=4m --verify=md5
	verified ramblk1 buffered crc32c
	on_disk ramblk1 --rw=randwrite --size=4m --verify=crc32c
}
step buffered "err 0, read 4096 KiB, written 4096 KiB
err 0, read 4096 KiB
err 0, read 4096 KiB, written 4096 KiB
err 0, read 4096 KiB"

# A volatile cache flushed by fsync and end_fsync (write_cache=1), then flushes with FUA writes
# (write_cache=2), on two hardware queues.
st_write_cache() {
	for wc in 1 2; do
		rmmod ramblk && insmod $dir/ramblk.ko queue_mode=2 nr_hw_queues=2 write_cache=$wc &&
			echo "write cache $wc"
		verified ramblk0 direct crc32c --fsync=8
		verified ramblk0 buffered md5 --end_fsync=1
		on_disk ramblk0 --rw=randwrite --size=4m --verify=md5
	done
}
step write_cache "write cache 1
err 0, read 4096 KiB, written 4096 KiB
diskstats agree
err 0, read 4096 KiB, written 4096 KiB
err 0, read 4096 KiB
write cache 2
err 0, read 4096 KiB, written 4096 KiB
diskstats agree
err 0, read 4096 KiB, written 4096 KiB
err 0, read 4096 KiB"

# Four jobs of mixed random reads and writes, each in its own 2 MiB of the disk, direct with 8
# in flight and buffered; every block written is verified after the run and again from the disk.
JOBS="--numjobs=4 --offset_increment=2m --size=2m --rw=randrw --rwmixread=40 --verify=crc32c"
st_jobs() {
	rmmod ramblk && insmod $dir/ramblk.ko queue_mode=2 nr_hw_queues=2 && echo reloaded
	run_fio --name=j $JOBS --filename=$D/ramblk0 --direct=1 --ioengine=libaio --iodepth=8 |
		sed 's/,.*//'
	on_disk ramblk0 $JOBS | sed 's/,.*//'
	rmmod ramblk && insmod $dir/ramblk.ko queue_mode=1 && echo reloaded
	run_fio --name=j $JOBS --filename=$D/ramblk0 --direct=0 --ioengine=psync | sed 's/,.*//'
	on_disk ramblk0 $JOBS | sed 's/,.*//'
	dmesg | grep -c 'I/O error'
}
step jobs "reloaded
err 0
err 0
reloaded
err 0
err 0
0"

# The checks are fio's, not a formality: a block zeroed behind its back after a verified run
# fails the next verification at that block's offset.
st_tampered() {
	verified ramblk0 direct crc32c
	dd if=/dev/zero of=$D/ramblk0 bs=4k seek=5 count=1 oflag=direct 2> /dev/null && echo zeroed
	on_disk ramblk0 --rw=randwrite --size=4m --verify=crc32c | head -2
}
step tampered "err 0, read 4096 KiB, written 4096 KiB
diskstats agree
zeroed
fio failed (1):
verify: bad magic header 0, wanted acca at file $D/ramblk0 offset 20480, length 4096 (requested block: offset=20480, length=4096)"

st_unload() {
	umount $D
	rmmod ramblk && echo unloaded
}
step unload "unloaded"

steps_done
