#!/bin/sh
# The distribution's fio on what sits on the block core, with memory disks (ramblk.ko): verified
# writes while the scheduler goes round cfq, deadline and noop lose nothing; on a disk with T10
# type-1 protection information fio's verification passes with the tuples generated and checked,
# and a corrupted guard tag fails fio's read with the verifier's error; in a mounted blkio
# hierarchy a read limit of 1 MB/s holds fio's jobs in their group (fio's own cgroup option) to
# it, and fio outside the group is not held.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=fioblk
. /etc/steps.sh
. /etc/fiolib.sh
q=/sys/block/ramblk0/queue
cg=/tmp/fio-blkio

# switching ARGS...: a verified fio run with ARGS on ramblk0 while the scheduler is switched
# round all three until it ends; prints fio's result and whether switches fell inside the run.
switching() {
	run_fio --name=s --filename=$D/ramblk0 "$@" > /tmp/fio-switch.out &
	pid=$!
	rounds=0
	while kill -0 $pid 2> /dev/null; do
		echo deadline > $q/scheduler
		echo noop > $q/scheduler
		echo cfq > $q/scheduler
		rounds=$((rounds + 1))
	done
	wait $pid
	cat /tmp/fio-switch.out
	[ $rounds -ge 3 ] && echo "switched under fio" || echo "only $rounds rounds"
}

st_load() {
	insmod $dir/ramblk.ko rotational=1 && echo loaded
	cat $q/scheduler
}
step load "loaded
noop deadline [cfq] "

# Two jobs of random writes each, direct with 8 in flight and then buffered, verified after
# their writes and again from the disk once the switching is over.
SW="--numjobs=2 --offset_increment=4m --size=4m --rw=randwrite --verify=crc32c"
st_switch() {
	switching $SW --direct=1 --ioengine=libaio --iodepth=8
	on_disk ramblk0 $SW
	switching $SW --direct=0 --ioengine=psync --end_fsync=1
	on_disk ramblk0 $SW
	cat $q/scheduler
	dmesg | grep -c 'I/O error'
}
step switch "err 0, read 8192 KiB, written 8192 KiB
switched under fio
err 0, read 8192 KiB
err 0, read 8192 KiB, written 8192 KiB
switched under fio
err 0, read 8192 KiB
noop deadline [cfq] 
0"

# Protection information generated on every write and checked on every read, under fio's own
# checksums, direct and through the page cache.
st_integrity() {
	rmmod ramblk && insmod $dir/ramblk.ko queue_mode=1 nr_disks=1 size_mb=32 integrity=1 &&
		echo reloaded
	i=/sys/block/ramblk0/integrity
	echo "$(cat $i/format) generate $(cat $i/write_generate) verify $(cat $i/read_verify)"
	verified ramblk0 direct crc32c
	verified ramblk0 buffered md5
	on_disk ramblk0 --rw=randwrite --size=4m --verify=md5
	dmesg | grep -c 'tag error'
}
step integrity "reloaded
T10-DIF-TYPE1-CRC generate 1 verify 1
err 0, read 4096 KiB, written 4096 KiB
diskstats agree
err 0, read 4096 KiB, written 4096 KiB
err 0, read 4096 KiB
0"

# A guard tag gone bad under a block fio wrote (sector 100 is in the 4 KiB block at 49152):
# fio's read of it fails with the verifier's error (EILSEQ: an I/O error, not a checksum of
# fio's gone wrong) and the verifier's line; with checking switched
# off the data underneath are fio's own and verify.
st_integrity_corrupt() {
	echo 0:100 > /sys/module/ramblk/parameters/corrupt_guard
	on_disk ramblk0 --rw=randwrite --size=4m --verify=md5 |
		grep -o 'io_u error on file [^:]*: Invalid or incomplete multibyte or wide character: read offset=[0-9]*'
	dmesg | grep -c 'ramblk0: guard tag error at sector 100 '
	echo 0 > /sys/block/ramblk0/integrity/read_verify
	on_disk ramblk0 --rw=randwrite --size=4m --verify=md5
	echo 1 > /sys/block/ramblk0/integrity/read_verify
}
step integrity_corrupt "io_u error on file $D/ramblk0: Invalid or incomplete multibyte or wide character: read offset=49152
1
err 0, read 4096 KiB"

# 2 MiB read by two jobs at 1 MiB/s: fio's bandwidth is the limit's (less the first slice's
# allowance), and the group served exactly fio's reads; the same read from the root group is
# not held.
st_throttle() {
	rmmod ramblk && insmod $dir/ramblk.ko rotational=1 && echo reloaded
	mkdir -p $cg && mount -t cgroup -o blkio blkio $cg && mkdir $cg/fio && echo mounted
	d=$(cat /sys/block/ramblk0/dev)
	echo "$d 1048576" > $cg/fio/blkio.throttle.read_bps_device
	R="--name=t --filename=$D/ramblk0 --rw=read --numjobs=2 --offset_increment=1m --size=1m
		--direct=1 --ioengine=psync"
	# Field 7: the group's read bandwidth in KiB/s.
	run_fio $R --cgroup=fio --cgroup_nodelete=1 | sed 's/, written.*//'
	bw=$(awk -F';' '{ print $7 }' /tmp/fio.terse)
	[ "${bw:-0}" -ge 900 ] && [ "${bw:-0}" -le 1200 ] && echo held || echo "bandwidth ${bw:-?} KiB/s"
	grep -e Read -e '^Total' $cg/fio/blkio.throttle.io_serviced | sed "s/^$d /disk /"
	run_fio $R | sed 's/, written.*//'
	bw=$(awk -F';' '{ print $7 }' /tmp/fio.terse)
	[ "${bw:-0}" -ge 3072 ] && echo "root unlimited" || echo "root bandwidth ${bw:-?} KiB/s"
	rmdir $cg/fio && umount $cg && echo unmounted
}
step throttle "reloaded
mounted
err 0, read 2048 KiB
held
disk Read 512
Total 512
err 0, read 2048 KiB
root unlimited
unmounted"

st_unload() {
	umount $D
	rmmod ramblk && echo unloaded
}
step unload "unloaded"

steps_done
