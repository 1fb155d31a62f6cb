#!/bin/sh
# Control groups through the distribution's mount and shell: a named hierarchy without
# controllers mounted beside a cpuset one and shown in /proc, groups made and removed, tasks
# moved through "tasks" and "cgroup.procs" with the refusals of bad writes, the release agent
# started for an emptied group, and the cpu, cpuacct, net_cls and net_prio controllers' files.
# Errors are read from bash's own messages, which carry the system's error text.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=cgroup
. /etc/steps.sh

mnt=/tmp/cg
cs=/tmp/cs
mkdir -p $mnt $cs

st_before_mount() {
	cat /proc/self/cgroup
	ls -A /sys/fs/cgroup
	head -1 /proc/cgroups
	grep -c . /proc/cgroups
	awk '$1 == "memory" { print $4 } $1 == "cpu" { print $2, $3, $4 }' /proc/cgroups
}
step before_mount "#subsys_name	hierarchy	num_cgroups	enabled
11
0 1 1
0"

# The first two hierarchies take ids 1 and 2 (0 is the default one), and /proc/<pid>/cgroup
# lists the newest first. The cpuset one carries every flag /proc/mounts orders after the
# controllers; without the prefix its files keep their bare names.
st_mount_named() {
	mount -t cgroup -o clone_children,noprefix,cpuset cgroup $cs &&
		mount -t cgroup -o none,name=x cgroup $mnt && echo mounted
	cat /proc/self/cgroup
	grep " $cs " /proc/mounts | cut -d' ' -f3,4
	ls $cs | grep -cx -e cpus -e mems
	cat $cs/cgroup.clone_children
	umount $cs
	grep " $mnt " /proc/mounts | cut -d' ' -f3,4
	ls $mnt
	cat $mnt/cgroup.sane_behavior $mnt/notify_on_release $mnt/cgroup.clone_children
	stat -c '%a %n' $mnt/tasks $mnt/cgroup.procs $mnt/release_agent $mnt/cgroup.sane_behavior
}
step mount_named "mounted
2:name=x:/
1:cpuset:/
cgroup rw,relatime,cpuset,noprefix,clone_children
2
1
cgroup rw,relatime,name=x
cgroup.clone_children
cgroup.procs
cgroup.sane_behavior
notify_on_release
release_agent
tasks
0
0
0
644 $mnt/tasks
644 $mnt/cgroup.procs
644 $mnt/release_agent
444 $mnt/cgroup.sane_behavior"

st_mkdir_rmdir() {
	mkdir $mnt/a && mkdir $mnt/a/b && echo made
	ls $mnt/a | tr '\n' ' '; echo
	mkdir $mnt/a 2>&1 | sed 's/^mkdir: //'
	mkdir "$mnt/bad
name" 2>&1 | sed 's/^mkdir: .*: //'
	# A group with a live child stays.
	rmdir $mnt/a 2>&1 | sed 's/^rmdir: .*: //'
	mv $mnt/a/b $mnt/b 2>&1 | sed 's/^mv: .*: //'
	mv $mnt/a/b $mnt/a/c && ls $mnt/a | grep -x c
	rmdir $mnt/a/c && rmdir $mnt/a && echo removed
	ls -d $mnt/a 2>/dev/null
}
step mkdir_rmdir "made
b cgroup.clone_children cgroup.procs notify_on_release tasks 
cannot create directory '$mnt/a': File exists
Invalid argument
Device or resource busy
Input/output error
c
removed"

st_move_tasks() {
	mkdir $mnt/g
	sleep 100 &
	pid=$!
	echo $pid > $mnt/g/tasks && echo moved
	[ "$(cat $mnt/g/tasks)" = $pid ] && echo in tasks
	[ "$(cat $mnt/g/cgroup.procs)" = $pid ] && echo in cgroup.procs
	cat /proc/$pid/cgroup
	rmdir $mnt/g 2>&1 | sed 's/^rmdir: .*: //'
	echo $pid > $mnt/tasks
	cat $mnt/g/tasks | wc -l
	kill $pid
	wait $pid 2>/dev/null
	rmdir $mnt/g && echo removed
}
step move_tasks "moved
in tasks
in cgroup.procs
2:name=x:/g
Device or resource busy
0
removed"

st_bad_writes() {
	mkdir $mnt/e
	for v in -1 abc 99999 ''; do
		(echo "$v" > $mnt/e/tasks) 2>&1 | sed 's/^.*write error: //'
	done
	# A process that moves itself takes the children it forks afterwards along.
	sh -c "echo 0 > $mnt/e/cgroup.procs; sleep 5 & cat $mnt/e/cgroup.procs; kill \$!" | wc -l
	chmod 666 $mnt/e/tasks
	setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "echo 1 > $mnt/e/tasks" 2>&1 |
		sed 's/^.*: //'
	setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "echo 0 > $mnt/e/tasks && echo own"
	rmdir $mnt/e
}
step bad_writes "Invalid argument
Invalid argument
No such process
Invalid argument
3
Permission denied
own"

st_release_agent() {
	printf '#!/bin/sh\necho "$@" > /tmp/cg-released\n' > /tmp/cg-agent
	chmod 755 /tmp/cg-agent
	echo /tmp/cg-agent > $mnt/release_agent
	cat $mnt/release_agent
	mkdir $mnt/r
	echo 1 > $mnt/r/notify_on_release
	sh -c "echo \$\$ > $mnt/r/tasks; exit 0"
	for i in 1 2 3 4 5 6 7 8 9 10; do
		[ -s /tmp/cg-released ] && break
		sleep 1
	done
	cat /tmp/cg-released
	grep " $mnt " /proc/mounts | cut -d' ' -f4
	rmdir $mnt/r
}
step release_agent "/tmp/cg-agent
/r
rw,relatime,release_agent=/tmp/cg-agent,name=x"

st_unmount() {
	mkdir $mnt/keep
	umount $mnt && echo unmounted
	cat /proc/self/cgroup
	mount -t cgroup -o none,name=x cgroup $mnt && ls -d $mnt/keep
	rmdir $mnt/keep
	umount $mnt
	mount -t cgroup -o none,name=x cgroup $mnt && ls $mnt | grep -c keep
	cat /proc/self/cgroup | cut -d: -f2,3
	umount $mnt
}
step unmount "unmounted
2:name=x:/
$mnt/keep
0
name=x:/"

# The cpu and cpuacct controllers on one hierarchy: the weight's bounds and refusals, a busy
# shell's run time in its group and in the root, the accounting files' forms, and a real-time
# task kept out of a group.
st_cpu_cpuacct() {
	mount -t cgroup -o cpu,cpuacct cgroup $mnt && echo mounted
	grep " $mnt " /proc/mounts | cut -d' ' -f3,4
	ls $mnt | grep '^cpu' | tr '\n' ' '; echo
	cat $mnt/cpu.shares
	mkdir $mnt/g
	for v in 1 100 262144 262145 4294967296; do
		echo $v > $mnt/g/cpu.shares
		cat $mnt/g/cpu.shares
	done
	(echo abc > $mnt/g/cpu.shares) 2>&1 | sed 's/^.*write error: //'
	(echo 2048 > $mnt/cpu.shares) 2>&1 | sed 's/^.*write error: //'
	cat $mnt/g/cpuacct.usage
	before=$(cat $mnt/cpuacct.usage)
	sh -c "echo \$\$ > $mnt/g/tasks; i=0; while [ \$i -lt 3000 ]; do i=\$((i + 1)); done"
	used=$(cat $mnt/g/cpuacct.usage)
	after=$(cat $mnt/cpuacct.usage)
	[ "$used" -gt 0 ] && echo group counts
	[ $((after - before)) -ge "$used" ] && echo root counts
	awk -v u="$used" -v n="$(nproc --all)" '{ s = 0; for (i = 1; i <= NF; i++) s += $i
		print (NF == n), (s == u) }' $mnt/g/cpuacct.usage_percpu
	cut -d' ' -f1 $mnt/g/cpuacct.stat | tr '\n' ' '; echo
	(echo 5 > $mnt/g/cpuacct.usage) 2>&1 | sed 's/^.*write error: //'
	echo 0 > $mnt/g/cpuacct.usage && cat $mnt/g/cpuacct.usage
	sleep 100 &
	pid=$!
	chrt -f -p 10 $pid
	(echo $pid > $mnt/g/tasks) 2>&1 | sed 's/^.*write error: //'
	grep cpuacct /proc/$pid/cgroup | cut -d: -f2,3
	kill $pid
	wait $pid 2>/dev/null
	rmdir $mnt/g && umount $mnt && echo unmounted
}
step cpu_cpuacct "mounted
cgroup rw,relatime,cpu,cpuacct
cpu.shares cpuacct.stat cpuacct.usage cpuacct.usage_percpu 
1024
2
100
262144
262144
262144
Invalid argument
Invalid argument
0
group counts
root counts
1 1
user system 
Invalid argument
0
Invalid argument
cpu,cpuacct:/
unmounted"

# The network controllers on one hierarchy: the index and class identifier files, a device's
# priority per group, children inheriting both, and the map file's refusals.
st_net_cls_prio() {
	mount -t cgroup -o net_cls,net_prio cgroup $mnt && echo mounted
	grep " $mnt " /proc/mounts | cut -d' ' -f4
	ls $mnt | grep '^net_' | tr '\n' ' '; echo
	cat $mnt/net_prio.prioidx $mnt/net_cls.classid
	mkdir $mnt/n
	cat $mnt/n/net_prio.prioidx
	echo 0x100001 > $mnt/n/net_cls.classid && cat $mnt/n/net_cls.classid
	echo "lo 5" > $mnt/n/net_prio.ifpriomap
	grep '^lo ' $mnt/n/net_prio.ifpriomap $mnt/net_prio.ifpriomap | sed "s|^$mnt/||"
	mkdir $mnt/n/kid
	grep '^lo ' $mnt/n/kid/net_prio.ifpriomap
	cat $mnt/n/kid/net_cls.classid
	for v in "nosuch 1" "lo" "abcdefghijklmnop 1"; do
		(echo "$v" > $mnt/n/net_prio.ifpriomap) 2>&1 | sed 's/^.*write error: //'
	done
	rmdir $mnt/n/kid $mnt/n && umount $mnt && echo unmounted
}
step net_cls_prio "mounted
rw,relatime,net_cls,net_prio
net_cls.classid net_prio.ifpriomap net_prio.prioidx 
1
0
2
1048577
n/net_prio.ifpriomap:lo 5
net_prio.ifpriomap:lo 0
lo 5
1048577
No such device
Invalid argument
Invalid argument
unmounted"

# The default hierarchy (last: once mounted it stays in /proc/<pid>/cgroup), with every
# controller not mounted elsewhere. None has files of its own there, so none can be enabled; a group's populated file
# follows its tasks.
st_default_hierarchy() {
	# The step before unmounted net_cls and net_prio: their hierarchy ends asynchronously, and
	# they come back to the default hierarchy (0 in /proc/cgroups' second column) only then.
	i=0
	while [ $i -lt 200 ] && awk '($1 == "net_cls" || $1 == "net_prio") && $2 != 0 { busy = 1 }
		END { exit !busy }' /proc/cgroups; do
		sleep 0.05
		i=$((i + 1))
	done
	mkdir -p /tmp/cgd
	mount -t cgroup -o __DEVEL__sane_behavior cgroup /tmp/cgd && echo mounted
	ls /tmp/cgd | tr '\n' ' '; echo
	wc -c < /tmp/cgd/cgroup.controllers
	grep '^0:' /proc/self/cgroup
	(echo +cpu > /tmp/cgd/cgroup.subtree_control) 2>&1 | sed 's/^.*write error: //'
	(echo cpu > /tmp/cgd/cgroup.subtree_control) 2>&1 | sed 's/^.*write error: //'
	mkdir /tmp/cgd/d
	ls /tmp/cgd/d | tr '\n' ' '; echo
	cat /tmp/cgd/d/cgroup.populated
	sh -c "echo 0 > /tmp/cgd/d/cgroup.procs; cat /tmp/cgd/d/cgroup.populated; grep '^0:' /proc/self/cgroup"
	cat /tmp/cgd/d/cgroup.populated
	mv /tmp/cgd/d /tmp/cgd/e 2>&1 | sed 's/^mv: .*: //'
	mount -o remount,__DEVEL__sane_behavior /tmp/cgd 2>/dev/null || echo no remount
	rmdir /tmp/cgd/d && umount /tmp/cgd && echo done
}
step default_hierarchy "mounted
cgroup.controllers cgroup.procs cgroup.subtree_control 
0
0:cpuset,cpu,cpuacct,blkio,devices,freezer,net_cls,perf_event,net_prio:/
Invalid argument
Invalid argument
cgroup.controllers cgroup.populated cgroup.procs cgroup.subtree_control 
0
1
0:cpuset,cpu,cpuacct,blkio,devices,freezer,net_cls,perf_event,net_prio:/d
0
Operation not permitted
no remount
done"


# ---- cpuset ----
# A cpuset with CPU 1 (CPU 0 when it is the only one) and node 0 confines a task: taskset,
# /proc/<pid>/status and /proc/<pid>/cpuset show it, and an affinity outside the cpuset is
# refused. CPUs outside the top cpuset, emptying a cpuset that has a task, exclusive siblings
# that overlap, shrinking under a child, joining a cpuset without nodes and writing the pressure
# meter are refused with their errors.
if [ "${NCPUS:-1}" -ge 2 ]; then cs_cpu=1; else cs_cpu=0; fi
cs_err() {
	("$@") 2>&1 | sed 's/^.*write error: //'
}
st_cpuset_confines() {
	mkdir -p $cs
	mount -t cgroup -o cpuset cgroup $cs && echo mounted
	mkdir $cs/one
	echo $cs_cpu > $cs/one/cpuset.cpus
	echo 0 > $cs/one/cpuset.mems
	cat $cs/one/cpuset.cpus $cs/one/cpuset.mems
	sleep 1000 &
	pid=$!
	echo $pid > $cs/one/tasks
	taskset -p $pid | sed 's/.*: //'
	grep -E '^(Cpus_allowed_list|Mems_allowed|Mems_allowed_list):' /proc/$pid/status | tr '\t' ' '
	cat /proc/$pid/cpuset
	taskset -p -c $((1 - cs_cpu)) $pid > /dev/null 2>&1 || echo affinity refused
	taskset -p $pid | sed 's/.*: //'
	cs_err sh -c "echo 31 > $cs/one/cpuset.cpus"
	cs_err sh -c "echo > $cs/one/cpuset.cpus"
	mkdir $cs/two $cs/one/kid
	echo $cs_cpu > $cs/two/cpuset.cpus
	cs_err sh -c "echo 1 > $cs/one/cpuset.cpu_exclusive"
	echo $cs_cpu > $cs/one/kid/cpuset.cpus
	cs_err sh -c "echo > $cs/one/cpuset.cpus"
	cs_err sh -c "echo $pid > $cs/two/tasks"
	cs_err sh -c "echo 1 > $cs/one/cpuset.memory_pressure"
	kill $pid
	wait $pid 2> /dev/null
	rmdir $cs/one/kid $cs/one $cs/two && umount $cs && echo done
}
step cpuset_confines "mounted
$cs_cpu
0
$((1 << cs_cpu))
Cpus_allowed_list: $cs_cpu
Mems_allowed: 1
Mems_allowed_list: 0
/one
affinity refused
$((1 << cs_cpu))
Invalid argument
No space left on device
Invalid argument
Device or resource busy
No space left on device
Permission denied
done"

# Taking a cpuset's only CPU offline moves its tasks up to the nearest ancestor that still has
# CPUs, and the cpuset is left without any (the move runs from a work item: waited for, bounded).
st_cpuset_offline() {
	off=$((NCPUS - 1))
	mkdir -p $cs
	mount -t cgroup -o cpuset cgroup $cs && echo mounted
	mkdir $cs/off
	echo $off > $cs/off/cpuset.cpus
	echo 0 > $cs/off/cpuset.mems
	sleep 1000 &
	pid=$!
	echo $pid > $cs/off/tasks
	cat /proc/$pid/cpuset
	echo 0 > /sys/devices/system/cpu/cpu$off/online && echo offline
	n=0
	while [ "$(cat /proc/$pid/cpuset)" != / ] && [ $n -lt 100 ]; do
		sleep 0.1
		n=$((n + 1))
	done
	cat /proc/$pid/cpuset
	echo "cpus: $(cat $cs/off/cpuset.cpus)"
	cat $cs/off/tasks | wc -l
	taskset -p $pid | sed 's/.*: //'
	echo 1 > /sys/devices/system/cpu/cpu$off/online && echo online
	cat /sys/devices/system/cpu/online
	kill $pid
	wait $pid 2> /dev/null
	rmdir $cs/off && umount $cs && echo done
}
if [ "${NCPUS:-1}" -ge 2 ]; then
	step cpuset_offline "mounted
/off
offline
/
cpus: 
0
$(printf %x $(((1 << (NCPUS - 1)) - 1)))
online
0-$((NCPUS - 1))
done"
fi

steps_done
