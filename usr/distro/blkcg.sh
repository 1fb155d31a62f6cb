#!/bin/sh
# The cfq scheduler and the block control groups on a memory disk (ramblk.ko, rotational) with
# the distribution's coreutils, util-linux and mount: cfq is the default and its "iosched" files
# hold their defaults and clamps, an idle-class reader is served after a best-effort one, and in a
# mounted blkio hierarchy the weights, statistics and throttle limits read and write as the
# controller gives them, a heavier group is served first, and a read limit of 1 MB/s holds dd in
# its group to it.
# Errors are read from the shell's own messages, which carry the system's error text.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=blkcg
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
q=/sys/block/ramblk0/queue
D=/tmp/blkcg-dev
mkdir -p $D
mount -t devtmpfs none $D
dev=$D/ramblk0
cg=/tmp/blkio
# w VALUE FILE: writes, and prints the error text of a refused write.
w() {
	(echo "$1" > "$2") 2>&1 | sed 's/^.*write error: //'
}

st_load() {
	insmod $dir/ramblk.ko rotational=1 && echo loaded
	cat $q/scheduler $q/rotational
	for f in $(ls $q/iosched); do echo "$f $(cat $q/iosched/$f)"; done
}
step load "loaded
noop deadline [cfq] 
1
back_seek_max 16384
back_seek_penalty 2
fifo_expire_async 248
fifo_expire_sync 124
group_idle 8
low_latency 1
quantum 8
slice_async 40
slice_async_rq 2
slice_idle 8
slice_sync 100
target_latency 300"

# Below a file's minimum the minimum is stored (times in whole jiffies of 4 ms); digits are taken
# up to the first other character; "low_latency" keeps 0 or 1.
st_tunables() {
	for f in quantum fifo_expire_sync back_seek_max back_seek_penalty slice_sync \
		slice_async_rq slice_idle target_latency low_latency; do
		echo 0 > $q/iosched/$f && echo "$f $(cat $q/iosched/$f)"
	done
	echo 5 > $q/iosched/low_latency && cat $q/iosched/low_latency
	echo 12abc > $q/iosched/quantum && cat $q/iosched/quantum
	echo 10 > $q/iosched/slice_idle && cat $q/iosched/slice_idle # 3 jiffies
	rmmod ramblk && insmod $dir/ramblk.ko rotational=1 && cat $q/iosched/quantum
}
step tunables "quantum 1
fifo_expire_sync 4
back_seek_max 0
back_seek_penalty 1
slice_sync 4
slice_async_rq 1
slice_idle 0
target_latency 4
low_latency 0
1
12
12
8"

# Writes of a known pattern while the scheduler goes round all three; the data read back agrees.
st_switch_under_io() {
	seq 1 200000 > /tmp/pattern
	size=$(stat -c %s /tmp/pattern)
	(dd if=/tmp/pattern of=$dev bs=4k conv=fsync 2>/dev/null && echo written > /tmp/dd.done) &
	i=0
	while [ $i -lt 15 ]; do
		echo deadline > $q/scheduler
		echo noop > $q/scheduler
		echo cfq > $q/scheduler
		i=$((i + 1))
	done
	wait
	cat /tmp/dd.done
	cmp -n $size /tmp/pattern $dev && echo same
	cat $q/scheduler
}
step switch_under_io "written
same
noop deadline [cfq] "

# The idle-class reader starts first and reads as much as the best-effort one, from another part
# of the disk, yet ends last: it is served only while no best-effort queue is busy.
st_idle_class() {
	rm -f /tmp/order
	(ionice -c 3 dd if=$dev of=/dev/null bs=4k count=2048 skip=4096 iflag=direct 2>/dev/null &&
		echo idle >> /tmp/order) &
	sleep 0.05
	(ionice -c 2 -n 4 dd if=$dev of=/dev/null bs=4k count=2048 iflag=direct 2>/dev/null &&
		echo best-effort >> /tmp/order) &
	wait
	cat /tmp/order
}
step idle_class "best-effort
idle"

st_mount() {
	mkdir -p $cg && mount -t cgroup -o blkio blkio $cg && echo mounted
	grep " $cg " /proc/mounts | cut -d' ' -f3,4
	ls $cg | grep '^blkio\.' | tr '\n' ' '
	echo
	mkdir $cg/g && ls $cg/g | grep -c '^blkio\.'
	# No I/O yet, so no group on any disk: counters print nothing but the total line.
	cat $cg/g/blkio.io_serviced $cg/g/blkio.sectors $cg/g/blkio.weight_device
}
step mount "mounted
cgroup rw,relatime,blkio
blkio.io_merged blkio.io_merged_recursive blkio.io_queued blkio.io_queued_recursive blkio.io_service_bytes blkio.io_service_bytes_recursive blkio.io_service_time blkio.io_service_time_recursive blkio.io_serviced blkio.io_serviced_recursive blkio.io_wait_time blkio.io_wait_time_recursive blkio.leaf_weight blkio.leaf_weight_device blkio.reset_stats blkio.sectors blkio.sectors_recursive blkio.throttle.io_service_bytes blkio.throttle.io_serviced blkio.throttle.read_bps_device blkio.throttle.read_iops_device blkio.throttle.write_bps_device blkio.throttle.write_iops_device blkio.time blkio.time_recursive blkio.weight blkio.weight_device 
27
Total 0"

# Weights are 10 to 1000; the root's "weight" is its leaf weight.
st_weights() {
	cat $cg/blkio.weight $cg/g/blkio.weight $cg/g/blkio.leaf_weight
	w 5 $cg/g/blkio.weight
	w 1001 $cg/g/blkio.weight
	echo 10 > $cg/g/blkio.weight && cat $cg/g/blkio.weight
	echo 1000 > $cg/g/blkio.weight && cat $cg/g/blkio.weight
	echo 300 > $cg/blkio.weight && cat $cg/blkio.leaf_weight
	echo 1000 > $cg/blkio.weight
}
step weights "1000
500
500
Invalid argument
Invalid argument
10
1000
300"

st_weight_device() {
	d=$(cat /sys/block/ramblk0/dev)
	d1=$(cat /sys/block/ramblk1/dev)
	echo "$d 300" > $cg/g/blkio.weight_device && cat $cg/g/blkio.weight_device
	w "$d 5" $cg/g/blkio.weight_device
	w "$d1 300" $cg/g/blkio.weight_device
	w "4095:1048575 300" $cg/g/blkio.weight_device
	w "$d" $cg/g/blkio.weight_device
	echo "$d 0" > $cg/g/blkio.weight_device && cat $cg/g/blkio.weight_device
	echo "$d 200" > $cg/blkio.weight_device && cat $cg/blkio.leaf_weight_device
	echo "$d 0" > $cg/blkio.weight_device
}
step weight_device "$(cat /sys/block/ramblk0/dev) 300
Invalid argument
Invalid argument
Invalid argument
Invalid argument
$(cat /sys/block/ramblk0/dev) 200"

# The group's reads as counted by cfq: 256 requests of 4 KiB, read-only.
st_stats() {
	d=$(cat /sys/block/ramblk0/dev)
	sh -c "echo \$\$ > $cg/g/tasks && exec dd if=$dev of=/dev/null bs=4k count=256 skip=9000 iflag=direct 2>/dev/null"
	cat $cg/g/blkio.io_serviced
	cat $cg/g/blkio.sectors
	grep -e Read -e Write $cg/g/blkio.io_service_bytes
	awk '$2 == "Total" { print ($3 > 0) }' $cg/g/blkio.io_service_time
	awk -v d=$d '$1 == d { print ($2 > 0) }' $cg/g/blkio.time
	echo 1 > $cg/g/blkio.reset_stats && cat $cg/g/blkio.io_serviced | tail -1
}
step stats "$(cat /sys/block/ramblk0/dev) Read 256
$(cat /sys/block/ramblk0/dev) Write 0
$(cat /sys/block/ramblk0/dev) Sync 0
$(cat /sys/block/ramblk0/dev) Async 256
$(cat /sys/block/ramblk0/dev) Total 256
Total 256
$(cat /sys/block/ramblk0/dev) 2048
$(cat /sys/block/ramblk0/dev) Read 1048576
$(cat /sys/block/ramblk0/dev) Write 0
1
1
Total 0"

# I/O two levels below g makes the groups of both levels on the disk, the upper one first and
# empty; once both are removed their counts stay in g's recursive files, not in its plain ones.
st_recursive() {
	d=$(cat /sys/block/ramblk0/dev)
	mkdir -p $cg/g/c/e
	sh -c "echo \$\$ > $cg/g/c/e/tasks && exec dd if=$dev of=/dev/null bs=4k count=16 skip=9500 iflag=direct 2>/dev/null"
	head -1 $cg/g/c/blkio.io_serviced
	tail -1 $cg/g/c/blkio.io_serviced_recursive
	rmdir $cg/g/c/e $cg/g/c && echo removed
	tail -1 $cg/g/blkio.io_serviced
	tail -1 $cg/g/blkio.io_serviced_recursive
	cat $cg/g/blkio.sectors_recursive
}
step recursive "$(cat /sys/block/ramblk0/dev) Read 0
Total 16
removed
Total 0
Total 16
$(cat /sys/block/ramblk0/dev) 128"

# Two groups read as much each, the light one (weight 100) starting first; the heavy one
# (weight 1000) is charged a tenth as much virtual time per slice and ends first.
st_weights_share() {
	mkdir $cg/light $cg/heavy
	echo 100 > $cg/light/blkio.weight
	echo 1000 > $cg/heavy/blkio.weight
	rm -f /tmp/order
	sh -c "echo \$\$ > $cg/light/tasks && dd if=$dev of=/dev/null bs=4k count=3072 skip=2048 iflag=direct 2>/dev/null && echo light >> /tmp/order" &
	sleep 0.05
	sh -c "echo \$\$ > $cg/heavy/tasks && dd if=$dev of=/dev/null bs=4k count=3072 skip=6144 iflag=direct 2>/dev/null && echo heavy >> /tmp/order" &
	wait
	cat /tmp/order
	rmdir $cg/light $cg/heavy
}
step weights_share "heavy
light"

# 2 MiB at 1 MiB/s, by two readers at once: about two seconds, less the first slice's allowance.
st_throttle() {
	d=$(cat /sys/block/ramblk0/dev)
	echo "$d 1048576" > $cg/g/blkio.throttle.read_bps_device && cat $cg/g/blkio.throttle.read_bps_device
	t0=$(date +%s%N)
	sh -c "echo \$\$ > $cg/g/tasks &&
		{ dd if=$dev of=/dev/null bs=4k count=256 skip=12000 iflag=direct 2>/dev/null & } &&
		dd if=$dev of=/dev/null bs=4k count=256 skip=12300 iflag=direct 2>/dev/null; wait"
	t1=$(date +%s%N)
	ms=$(( (t1 - t0) / 1000000 ))
	[ $ms -ge 1700 ] && [ $ms -le 2300 ] && echo held || echo "took $ms ms"
	grep -e "Read" -e "^Total" $cg/g/blkio.throttle.io_serviced
	t0=$(date +%s%N)
	dd if=$dev of=/dev/null bs=4k count=512 skip=13000 iflag=direct 2>/dev/null
	t1=$(date +%s%N)
	[ $(( (t1 - t0) / 1000000 )) -lt 500 ] && echo "root unlimited"
	echo "$d 0" > $cg/g/blkio.throttle.read_bps_device && cat $cg/g/blkio.throttle.read_bps_device
	# 20 reads at 20 a second: two in the first slice, then one every 50 ms.
	echo "$d 20" > $cg/g/blkio.throttle.read_iops_device
	t0=$(date +%s%N)
	sh -c "echo \$\$ > $cg/g/tasks && exec dd if=$dev of=/dev/null bs=4k count=20 skip=14000 iflag=direct 2>/dev/null"
	t1=$(date +%s%N)
	ms=$(( (t1 - t0) / 1000000 ))
	[ $ms -ge 800 ] && [ $ms -le 1200 ] && echo "iops held" || echo "took $ms ms"
	echo "$d 0" > $cg/g/blkio.throttle.read_iops_device && cat $cg/g/blkio.throttle.read_iops_device
	echo "$d 10" > $cg/g/blkio.throttle.write_iops_device && cat $cg/g/blkio.throttle.write_iops_device
	w bad $cg/g/blkio.throttle.write_iops_device
}
step throttle "$(cat /sys/block/ramblk0/dev) 1048576
held
$(cat /sys/block/ramblk0/dev) Read 512
Total 512
root unlimited
iops held
$(cat /sys/block/ramblk0/dev) 10
Invalid argument"

st_cleanup() {
	rmdir $cg/g && umount $cg && echo unmounted
	rmmod ramblk && echo unloaded
}
step cleanup "unmounted
unloaded"

umount $D
steps_done
