#!/bin/sh
# The distribution's cgroup-tools on the cpu,cpuacct, net_cls,net_prio and cpuset hierarchies:
# groups made, set, listed, entered, joined by a running process and removed, as the library
# finds them through /proc/mounts.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=cgtools_cpu_net
. /etc/steps.sh

top=/tmp/cgt
mkdir -p $top/cpu,cpuacct $top/net_cls,net_prio

st_create_set() {
	mount -t cgroup -o cpu,cpuacct cgroup $top/cpu,cpuacct &&
		mount -t cgroup -o net_cls,net_prio cgroup $top/net_cls,net_prio && echo mounted
	cgcreate -g cpu,cpuacct:/ct -g net_cls,net_prio:/nt && echo created
	ls -d $top/cpu,cpuacct/ct $top/net_cls,net_prio/nt | sed "s|^$top/||"
	cgset -r cpu.shares=512 ct && cgget -n -v -r cpu.shares ct
	cgset -r cpu.shares=4294967296 ct && cgget -n -v -r cpu.shares ct
	cgset -r net_cls.classid=0x100001 nt && cgget -n -v -r net_cls.classid nt
	cgset -r net_prio.ifpriomap="lo 3" nt && grep '^lo ' $top/net_cls,net_prio/nt/net_prio.ifpriomap
	lscgroup | sort
}
step create_set "mounted
created
cpu,cpuacct/ct
net_cls,net_prio/nt
512
262144
1048577
lo 3
cpu,cpuacct:/
cpu,cpuacct:/ct
net_cls,net_prio:/
net_cls,net_prio:/nt"

st_exec_classify() {
	cgexec -g cpu,cpuacct:ct -g net_cls,net_prio:nt cat /proc/self/cgroup | grep -E 'cpu|net' |
		cut -d: -f2,3 | sort
	[ "$(cat $top/cpu,cpuacct/ct/cpuacct.usage)" -gt 0 ] && echo counted
	sleep 100 &
	pid=$!
	cgclassify -g cpu,cpuacct:ct -g net_cls,net_prio:nt $pid && echo classified
	ps -o cgroup= -p $pid | grep -o '/[cn]t' | sort | tr '\n' ' '; echo
	cat $top/cpu,cpuacct/ct/tasks $top/net_cls,net_prio/nt/tasks | grep -cx $pid
	kill $pid
	wait $pid 2>/dev/null
	cgdelete -g cpu,cpuacct:ct -g net_cls,net_prio:nt && echo deleted
	lscgroup | sort
	umount $top/cpu,cpuacct $top/net_cls,net_prio && echo unmounted
}
step exec_classify "cpu,cpuacct:/ct
net_cls,net_prio:/nt
counted
classified
/ct /nt 
2
deleted
cpu,cpuacct:/
net_cls,net_prio:/
unmounted"

# A cpuset group made with the tools: its CPUs and nodes set and read back, a value outside the
# top cpuset refused, a command started in it and a running process moved into it confined to
# its CPU, the group listed and removed.
st_cpuset() {
	mkdir -p $top/cpuset
	mount -t cgroup -o cpuset cgroup $top/cpuset && echo mounted
	cgcreate -g cpuset:/cs && echo created
	cgset -r cpuset.cpus=0 -r cpuset.mems=0 cs && cgget -n -v -r cpuset.cpus -r cpuset.mems cs
	cgset -r cpuset.cpus=31 cs 2>&1 | sed 's/^.*error: //; s/ *$//'
	cgget -n -v -r cpuset.cpus cs
	lscgroup cpuset:/ | sort
	cgexec -g cpuset:cs sh -c 'cat /proc/self/cpuset; grep -i "^cpus_allowed_list" /proc/self/status' |
		tr '\t' ' '
	sleep 100 &
	pid=$!
	cgclassify -g cpuset:cs $pid && echo classified
	cat /proc/$pid/cpuset
	ps -o cgroup= -p $pid | grep -o 'cpuset:/cs'
	grep -cx $pid $top/cpuset/cs/tasks
	kill $pid
	wait $pid 2>/dev/null
	cgdelete -g cpuset:cs && echo deleted
	lscgroup cpuset:/
	umount $top/cpuset && echo unmounted
}
step cpuset "mounted
created
0
0
Invalid argument
0
cpuset:/
cpuset:/cs
/cs
Cpus_allowed_list: 0
classified
/cs
cpuset:/cs
1
deleted
cpuset:/
unmounted"

steps_done
