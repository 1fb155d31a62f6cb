#!/bin/sh
# The memory controller through mount, the shell and cgroup-tools: the root and child files with
# their modes and defaults, the write rules and refusals, a 16 MB limit confining a 64 MB fill
# (killed inside the group with the group's report while the shell lives), oom_kill_disable
# holding the filler asleep until the limit is raised, usage thresholds, OOM and pressure
# listeners on event descriptors, and a task's charge moving with it.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=memcg
. /etc/steps.sh

top=/tmp/mcg
m=$top/memory
mkdir -p $m

# fill MB [hold]: touches MB megabytes of anonymous memory one page at a time; with "hold" it
# then says "filled" and waits for its standard input to close.
fill() {
	python3 -c '
import os, sys
b = bytearray(int(sys.argv[1]) << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
if len(sys.argv) > 2:
    print("filled", flush=True)
    os.read(0, 1)
' "$@"
}

# listen GROUP FILE ARGS OUT: registers an event descriptor for FILE of GROUP through
# cgroup.event_control and writes "registered", then "signalled N" at each signal, into OUT.
listen() {
	python3 -c '
import os, sys
d, f, arg, out = sys.argv[1:5]
o = open(out, "w")
efd = os.eventfd(0)
cfd = os.open(d + "/" + f, os.O_RDONLY)
ec = os.open(d + "/cgroup.event_control", os.O_WRONLY)
try:
    os.write(ec, ("%d %d %s" % (efd, cfd, arg)).strip().encode())
except OSError as e:
    print("refused:", e.strerror, file=o, flush=True)
    sys.exit(0)
print("registered", file=o, flush=True)
while True:
    print("signalled", os.eventfd_read(efd), file=o, flush=True)
' "$@" 3>&- 4>&- &
	echo $! > "$4.pid"
	i=0
	while ! grep -q -e registered -e refused "$4" 2>/dev/null && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
}

# until_match FILE PATTERN: waits (up to ten seconds) for a line matching PATTERN in FILE.
until_match() {
	i=0
	while ! grep -q "$2" "$1" 2>/dev/null && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	grep -c "$2" "$1"
}

# until_signalled FILE N: waits (up to ten seconds) for N signals recorded in FILE.
until_signalled() {
	i=0
	while [ $(grep -c signalled "$1") -lt $2 ] && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
}

# write FILE VALUE: the value written, or the refusal's text.
write() {
	if out=$(sh -c "echo '$2' > $1" 2>&1); then cat $1; else echo "${out##*: }"; fi
}

# The programs' libraries are read into the cache here, in the root group: the groups below then
# hold only what their programs bring in, and go when they are removed.
python3 -c pass

# First, while the controller is on no legacy hierarchy: the default hierarchy's files: memory.current everywhere, low, high, max and events below the
# root; "max" for no limit, sizes in bytes, and the events of a group that hit its maximum.
st_default() {
	d=$top/dfl
	mkdir -p $d
	mount -t cgroup -o __DEVEL__sane_behavior none $d && echo mounted
	cd $d
	# The legacy hierarchy unmounted before goes once its groups are released, and the groups go
	# once no page is charged to them: the page cache the programs read is dropped.
	sync
	echo 3 > /proc/sys/vm/drop_caches
	i=0
	while ! sh -c "echo +memory > cgroup.subtree_control" 2> /dev/null && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	grep -qw memory cgroup.subtree_control && echo enabled
	ls | grep '^memory\.'
	mkdir dg && cd dg
	ls | grep '^memory\.'
	cat memory.low memory.high memory.max memory.events
	for v in 16M max 12abc ""; do write memory.max "$v"; done
	write memory.high " 32M "
	write memory.low 1M
	write memory.max 16M
	sh -c 'echo $$ > cgroup.procs; exec python3 -c "
b = bytearray(64 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1"' > /dev/null 2>&1
	echo "status $?"
	grep -E '^(low|oom) ' memory.events
	[ $(grep '^max ' memory.events | cut -d' ' -f2) -gt 0 ] && echo "max counted"
	# The controller goes back for the legacy mounts once its group here is gone (the group
	# goes with its last charged page: the program's libraries were read in the root group).
	cd $d && rmdir dg && echo -memory > cgroup.subtree_control && cd / && umount $d &&
		echo unmounted
}
step default "mounted
enabled
memory.current
memory.current
memory.events
memory.high
memory.low
memory.max
0
max
max
low 0
high 0
max 0
oom 0
16777216
max
Invalid argument
Invalid argument
33554432
1048576
16777216
status 137
low 0
oom 1
max counted
unmounted"


st_root() {
	mount -t cgroup -o memory memory $m && echo mounted
	cd $m && stat -c '%a %n' memory.* cgroup.event_control
	cat memory.limit_in_bytes memory.soft_limit_in_bytes memory.use_hierarchy memory.swappiness
	cat memory.move_charge_at_immigrate memory.oom_control
	cut -d' ' -f1 memory.stat | tr '\n' ' '
	echo
}
step root "mounted
644 memory.failcnt
200 memory.force_empty
644 memory.limit_in_bytes
644 memory.max_usage_in_bytes
644 memory.move_charge_at_immigrate
644 memory.oom_control
0 memory.pressure_level
644 memory.soft_limit_in_bytes
444 memory.stat
644 memory.swappiness
444 memory.usage_in_bytes
644 memory.use_hierarchy
222 cgroup.event_control
8796093018112
8796093018112
0
60
0
oom_kill_disable 0
under_oom 0
cache rss rss_huge mapped_file writeback pgpgin pgpgout pgfault pgmajfault inactive_anon active_anon inactive_file active_file unevictable hierarchical_memory_limit total_cache total_rss total_rss_huge total_mapped_file total_writeback total_pgpgin total_pgpgout total_pgfault total_pgmajfault total_inactive_anon total_active_anon total_inactive_file total_active_file total_unevictable "

st_child() {
	cgcreate -g memory:/g && echo created
	cd $m/g && ls
	cgget -n -v -r memory.limit_in_bytes -r memory.usage_in_bytes -r memory.max_usage_in_bytes \
		-r memory.failcnt -r memory.soft_limit_in_bytes -r memory.swappiness g
	cat memory.oom_control
	grep -c . memory.stat
}
step child "created
cgroup.clone_children
cgroup.event_control
cgroup.procs
memory.failcnt
memory.force_empty
memory.limit_in_bytes
memory.max_usage_in_bytes
memory.move_charge_at_immigrate
memory.oom_control
memory.pressure_level
memory.soft_limit_in_bytes
memory.stat
memory.swappiness
memory.usage_in_bytes
memory.use_hierarchy
notify_on_release
tasks
8796093018112
0
0
0
8796093018112
60
oom_kill_disable 0
under_oom 0
29"

# A file written on tmpfs from inside the group is charged to it as cache, and uncharged when the
# file goes.
st_tmpfs() {
	cgexec -g memory:g sh -c "head -c 4194304 /dev/zero > $top/tmpfile"
	c=$(grep '^cache ' $m/g/memory.stat | cut -d' ' -f2)
	[ $c -ge 4194304 ] && echo "charged as cache"
	[ $(cat $m/g/memory.usage_in_bytes) -ge 4194304 ] && echo "in the usage"
	rm $top/tmpfile
	c2=$(grep '^cache ' $m/g/memory.stat | cut -d' ' -f2)
	[ $c2 -le $((c - 4194304)) ] && echo "uncharged with the file"
}
step tmpfs "charged as cache
in the usage
uncharged with the file"


st_writes() {
	cd $m/g
	for v in 8192k 8388609 12abc "" -1 16M; do write memory.limit_in_bytes "$v"; done
	write $m/memory.limit_in_bytes 16M
	write memory.soft_limit_in_bytes 8M
	write $m/memory.soft_limit_in_bytes 8M
	for v in 101 30; do write memory.swappiness $v; done
	# The root group's is the global one, which a new group starts with.
	write $m/memory.swappiness 50
	mkdir $m/s && cat $m/s/memory.swappiness && rmdir $m/s
	write $m/memory.swappiness 60 > /dev/null
	write memory.oom_control 2 | head -1
	write $m/memory.oom_control 1 | head -1
	for v in 4 3 0; do write memory.move_charge_at_immigrate $v; done
	echo 1 > memory.force_empty && echo emptied
	sh -c "echo 1 > $m/memory.force_empty" 2>&1 | sed 's/.*: //'
	cgcreate -g memory:/g/kid && echo kid
	write memory.use_hierarchy 1
	rmdir kid
	# The removed child's state goes after a grace period: until then it is still a child.
	i=0
	while ! sh -c "echo 1 > memory.use_hierarchy" 2> /dev/null && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	cat memory.use_hierarchy
	mkdir kid
	write kid/memory.use_hierarchy 0
	cat kid/memory.use_hierarchy
	rmdir kid
	i=0
	while ! sh -c "echo 0 > memory.use_hierarchy" 2> /dev/null && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	cat memory.use_hierarchy
	write $m/memory.soft_limit_in_bytes -1
}
step writes "8388608
8388608
Invalid argument
Invalid argument
8796093018112
16777216
Invalid argument
8388608
8388608
Invalid argument
30
50
50
Invalid argument
Invalid argument
Invalid argument
3
0
emptied
Invalid argument
kid
Device or resource busy
1
Invalid argument
1
0
8796093018112"

# A 64 MB fill in a group limited to 16 MB: the group's own OOM kills it with the group's
# report; the shell outside goes on, and the group's charges are gone with the filler.
st_confine() {
	dmesg -C
	# Page-cache pages the program read stay charged after it: only its anonymous memory goes.
	cgexec -g memory:g sh -c 'echo $$ > /tmp/mcg/filler; exec python3 -c "
b = bytearray(64 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
print(\"survived\")"'
	echo "status $?"
	pid=$(cat $top/filler)
	dmesg -t | grep -c "^Task in /g killed as a result of limit of /g$"
	# The usage may have dropped by pages other CPUs' charge caches held, drained meanwhile.
	dmesg -t | grep -c "^memory: usage 16[0-9][0-9][0-9]kB, limit 16384kB, failcnt [1-9]"
	dmesg -t | grep -c "^memory+swap: usage"
	dmesg -t | grep -c "^Memory cgroup stats for /g: cache:[0-9]*KB rss:[0-9]*KB"
	dmesg -t | grep -c "^Memory cgroup out of memory: Kill process $pid (python3) score [0-9]* or sacrifice child$"
	dmesg -t | grep -c "^Killed process $pid (python3) total-vm:[0-9]*kB, anon-rss:"
	grep '^rss ' $m/g/memory.stat
	cgget -n -v -r memory.max_usage_in_bytes g
	[ $(cgget -n -v -r memory.failcnt g) -gt 0 ] && echo failed charges
	[ $(grep '^pgfault ' $m/g/memory.stat | cut -d' ' -f2) -ge 4096 ] && echo "faults counted"
	echo alive
}
step confine "status 137
1
1
1
1
1
1
rss 0
16777216
failed charges
faults counted
alive"

# With OOM killing off, the filler sleeps in the group's OOM (killable, under_oom 1) until the
# limit is raised; then it finishes. An OOM listener hears of it.
st_oom_disable() {
	cd $m/g
	echo 1 > memory.oom_control
	listen $m/g memory.oom_control "" $top/oomev
	cat $top/oomev
	(cgexec -g memory:g sh -c 'python3 -c "
b = bytearray(24 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
print(\"filled\")"' > $top/out24 2>&1; echo "status $?" >> $top/out24) &
	i=0
	while ! grep -q 'under_oom 1' memory.oom_control && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	cat memory.oom_control
	pid=$(cat tasks | head -1)
	grep -o '^State:.*' /proc/$pid/status | cut -f2 | cut -c1
	until_match $top/oomev "signalled"
	cgset -r memory.limit_in_bytes=64M g && echo raised
	until_match $top/out24 status
	cat $top/out24
	cat memory.oom_control
	echo 0 > memory.oom_control
	kill $(cat $top/oomev.pid)
	# Reaped first: the listener's end signals this shell, and a limit change that finds a
	# signal pending gives up with EINTR ("write error: Interrupted system call").
	wait
	echo 16M > memory.limit_in_bytes
	# A page the filler faulted in on another CPU can still sit in that CPU's vector of pages
	# on their way to the LRU, which holds it, charged, past the exit: drain every CPU's first.
	echo 1 > /proc/sys/vm/compact_memory
	grep '^rss ' memory.stat
}
step oom_disable "registered
oom_kill_disable 1
under_oom 1
D
1
raised
1
filled
status 0
oom_kill_disable 1
under_oom 0
rss 0"

# Usage thresholds: one below the usage at registration stays quiet until a crossing; two
# crossed by one fill are both signalled; the way down signals again. Closing the descriptor
# ends the registration with one last signal.
st_thresholds() {
	cd $m/g
	echo 64M > memory.limit_in_bytes
	mkfifo $top/in
	(cgexec -g memory:g sh -c 'exec python3 -c "
import os
b = bytearray(4 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
print(\"filled\", flush=True)
os.read(0, 1)
b = bytearray(12 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
print(\"filled\", flush=True)
os.read(0, 1)"' < $top/in > $top/thrfill) &
	thr=$!
	exec 3> $top/in
	until_match $top/thrfill filled > /dev/null
	listen $m/g memory.usage_in_bytes 1M $top/low
	listen $m/g memory.usage_in_bytes 8M $top/t8
	listen $m/g memory.usage_in_bytes 10M $top/t10
	cat $top/low $top/t8 $top/t10
	echo >&3
	until_signalled $top/t10 1
	grep -c signalled $top/low $top/t8 $top/t10
	# Down again when the filler ends: each threshold passed is signalled once more.
	exec 3>&-
	wait $thr
	until_signalled $top/t10 2
	grep -c signalled $top/t8 $top/t10
	kill $(cat $top/low.pid) $(cat $top/t8.pid) $(cat $top/t10.pid)
	listen $m/g memory.stat "" $top/bad
	cat $top/bad
	listen $m/g memory.usage_in_bytes 12abc $top/bad2
	cat $top/bad2
	sh -c "echo 7 > cgroup.event_control" 2>&1 | sed 's/.*: //'
	echo 16M > memory.limit_in_bytes
}
step thresholds "registered
registered
registered
$top/low:0
$top/t8:1
$top/t10:1
$top/t8:2
$top/t10:2
refused: Invalid argument
refused: Invalid argument
Invalid argument"

# Pressure: reclaim in the group that frees nothing is critical, and a "low" listener, which
# hears every level, is told; a level name off the table is refused.
st_pressure() {
	cd $m/g
	listen $m/g memory.pressure_level low $top/pl
	cat $top/pl
	listen $m/g memory.pressure_level Low $top/pl2
	cat $top/pl2
	fill 32 > /dev/null 2>&1
	cgexec -g memory:g sh -c 'python3 -c "
b = bytearray(32 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1"' > /dev/null 2>&1
	echo "status $?"
	until_signalled $top/pl 1
	grep -q signalled $top/pl && echo signalled
	kill $(cat $top/pl.pid)
}
step pressure "registered
refused: Invalid argument
status 137
signalled"

# A hierarchical parent's limit binds its children: the child's fill counts in the parent, and the
# parent's OOM kills in the child, named as such in the report.
st_hierarchy() {
	cgcreate -g memory:/h && echo 1 > $m/h/memory.use_hierarchy && echo hierarchical
	cgcreate -g memory:/h/k && cat $m/h/k/memory.use_hierarchy
	cgset -r memory.limit_in_bytes=16M h
	mkfifo $top/in3
	(cgexec -g memory:h/k sh -c 'exec python3 -c "
import os
b = bytearray(8 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
print(\"filled\", flush=True)
os.read(0, 1)
b = bytearray(64 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
print(\"survived\", flush=True)"' < $top/in3 > $top/hfill 2>&1; echo "status $?" >> $top/hfill) &
	exec 5> $top/in3
	until_match $top/hfill filled > /dev/null
	h=$(cat $m/h/memory.usage_in_bytes)
	k=$(cat $m/h/k/memory.usage_in_bytes)
	[ $k -ge 8388608 ] && [ $h -ge $k ] && echo "the parent counts the child"
	grep -q "^total_rss $(grep '^rss ' $m/h/k/memory.stat | cut -d' ' -f2)$" $m/h/memory.stat &&
		echo "the parent's totals hold the child's"
	dmesg -C
	exec 5>&-
	until_match $top/hfill status > /dev/null
	tail -1 $top/hfill
	dmesg -t | grep -c "^Task in /h/k killed as a result of limit of /h$"
	dmesg -t | grep -c "^Memory cgroup stats for /h/k:"
	grep '^rss ' $m/h/k/memory.stat
	cgdelete -g memory:/h/k -g memory:/h && echo deleted
}
step hierarchy "hierarchical
1
the parent counts the child
the parent's totals hold the child's
status 137
1
1
rss 0
deleted"

# move_charge_at_immigrate 1: a task's anonymous pages move their charge with it to the new
# group; with 0 the charge stays behind.
st_move() {
	cgcreate -g memory:/a -g memory:/b && echo created
	cgset -r memory.move_charge_at_immigrate=1 b
	mkfifo $top/in2
	(cgexec -g memory:a sh -c 'exec python3 -c "
import os
b = bytearray(8 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
print(\"filled\", flush=True)
os.read(0, 1)"' < $top/in2 > $top/mvfill) &
	exec 4> $top/in2
	until_match $top/mvfill filled > /dev/null
	pid=$(cat $m/a/tasks)
	a0=$(cat $m/a/memory.usage_in_bytes)
	[ $a0 -ge 8388608 ] && echo "a holds the fill"
	cgclassify -g memory:b $pid && echo moved
	[ "$(cat $m/b/tasks)" = "$pid" ] && echo "b has the task"
	a1=$(cat $m/a/memory.usage_in_bytes)
	b1=$(cat $m/b/memory.usage_in_bytes)
	[ $b1 -ge 8388608 ] && echo "b holds the fill"
	[ $a1 -lt 1048576 ] && echo "a is left with little"
	cgclassify -g memory:a $pid && echo back
	b2=$(cat $m/b/memory.usage_in_bytes)
	[ $b2 -ge 8388608 ] && echo "the charge stayed in b"
	exec 4>&-
	wait
	grep '^rss ' $m/a/memory.stat $m/b/memory.stat
	cgdelete -g memory:/a -g memory:/b -g memory:/g && echo deleted
	cd / && umount $m && echo unmounted
}
step move "created
a holds the fill
moved
b has the task
b holds the fill
a is left with little
back
the charge stayed in b
$m/a/memory.stat:rss 0
$m/b/memory.stat:rss 0
deleted
unmounted"

steps_done
