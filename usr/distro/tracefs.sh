#!/bin/sh
# Tracefs through the distribution's mount and shell: the top trace array's control files with
# their modes and fresh values, size, clock, tracer and on/off changes with the refusals of bad
# writes, marker text read back from "trace", the options by name and by file, an instance
# made and removed, and snapshots. Errors are read from bash's own messages.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=tracefs
. /etc/steps.sh

t=/sys/kernel/tracing

# w TEXT FILE: writes TEXT and a newline to FILE, printing only the error text of a refusal.
w() {
	(echo "$1" > "$2") 2>&1 | sed 's/^.*write error: //'
}

st_mount() {
	mount -t tracefs nodev $t && echo mounted
	grep " $t " /proc/mounts | cut -d' ' -f3
	cd $t && stat -c '%a %n' available_tracers buffer_size_kb buffer_total_size_kb current_tracer \
		free_buffer README saved_cmdlines saved_cmdlines_size trace trace_clock trace_marker trace_pipe \
		tracing_cpumask tracing_max_latency tracing_on tracing_thresh
}
step mount "mounted
tracefs
444 available_tracers
644 buffer_size_kb
444 buffer_total_size_kb
644 current_tracer
200 free_buffer
444 README
444 saved_cmdlines
644 saved_cmdlines_size
644 trace
644 trace_clock
220 trace_marker
444 trace_pipe
644 tracing_cpumask
644 tracing_max_latency
644 tracing_on
644 tracing_thresh"

st_fresh_values() {
	cd $t
	cat available_tracers current_tracer tracing_on trace_clock saved_cmdlines_size \
		tracing_thresh tracing_max_latency buffer_size_kb
	head -1 README
	wc -l < saved_cmdlines
}
step fresh_values "blk function nop
nop
1
[local] global counter uptime perf mono x86-tsc
128
0
0
7 (expanded: 1408)
tracing mini-HOWTO:
0"

st_empty_trace() {
	cat $t/trace
}
step empty_trace "# tracer: nop
#
# entries-in-buffer/entries-written: 0/0   #P:$NCPUS
#
#                              _-----=> irqs-off
#                             / _----=> need-resched
#                            | / _---=> hardirq/softirq
#                            || / _--=> preempt-depth
#                            ||| /     delay
#           TASK-PID   CPU#  ||||    TIMESTAMP  FUNCTION
#              | |       |   ||||       |         |"

# A marker line: the writer's pid, the function that wrote it, the text with a newline. No
# tracer or event here starts recording command names, so the writer shows as "<...>".
st_marker() {
	cd $t
	w nop current_tracer
	cat buffer_size_kb
	printf hello > trace_marker
	w "second line" trace_marker
	printf '' > trace_marker && echo empty write
	grep -c entries-in-buffer/entries-written: trace
	grep -v '^#' trace | sed 's/^ *\([^ ]*\)-[0-9]* *\[[0-9]*\] [^ ]* *[0-9]*\.[0-9]*: /\1 /'
	w 0 tracing_on
	cat tracing_on
	w lost trace_marker
	w 1 tracing_on
	grep -c lost trace
	: > trace
	grep -vc '^#' trace
}
step marker "1408
empty write
1
<...> tracing_mark_write: hello
<...> tracing_mark_write: second line
0
Bad file descriptor
0
0"

st_sizes_and_clock() {
	cd $t
	w 2048 buffer_size_kb
	cat buffer_size_kb
	w 0 buffer_size_kb
	w 4194304 buffer_size_kb
	cat buffer_size_kb buffer_total_size_kb
	w global trace_clock
	cat trace_clock
	w nosuch trace_clock
	w local trace_clock
	w nosuch current_tracer
	cat current_tracer
	w 32769 saved_cmdlines_size
	w 0 saved_cmdlines_size
	w 256 saved_cmdlines_size
	cat saved_cmdlines_size
	w 12 tracing_thresh
	w 4294968 tracing_thresh
	cat tracing_thresh
	w 0 tracing_thresh
	cat tracing_cpumask
}
step sizes_and_clock "2048
Invalid argument
Invalid argument
2048
$((2048 * NCPUS))
local [global] counter uptime perf mono x86-tsc
Invalid argument
Invalid argument
nop
Invalid argument
Invalid argument
256
Invalid argument
12
$(printf %x $(((1 << NCPUS) - 1)))"

# One directory per CPU; a CPU's own size, and the array's "X" once the CPUs differ.
st_per_cpu() {
	cd $t
	ls per_cpu | wc -l
	ls per_cpu/cpu0
	stat -c '%a %n' per_cpu/cpu0/trace per_cpu/cpu0/buffer_size_kb per_cpu/cpu0/trace_pipe \
		per_cpu/cpu0/trace_pipe_raw per_cpu/cpu0/stats
	cat per_cpu/cpu0/buffer_size_kb
	w 1024 per_cpu/cpu$((NCPUS - 1))/buffer_size_kb
	cat per_cpu/cpu$((NCPUS - 1))/buffer_size_kb buffer_size_kb
	w 2048 buffer_size_kb
	printf 'cpu file' > trace_marker
	cat per_cpu/cpu*/trace | grep -c 'tracing_mark_write: cpu file'
}
if [ $NCPUS = 1 ]; then mixed=1024; else mixed=X; fi
step per_cpu "$NCPUS
buffer_size_kb
snapshot
snapshot_raw
stats
trace
trace_pipe
trace_pipe_raw
644 per_cpu/cpu0/trace
444 per_cpu/cpu0/buffer_size_kb
444 per_cpu/cpu0/trace_pipe
444 per_cpu/cpu0/trace_pipe_raw
444 per_cpu/cpu0/stats
2048
1024
$mixed
1"

# Consuming reads: trace_pipe takes the lines out of the buffer (trace is empty after), a
# non-blocking read of the drained pipe fails rather than waiting, and so does one of the raw
# pages; the per-CPU stats count what is held and what was read.
st_pipe() {
	cd $t
	: > trace
	printf 'pipe one' > trace_marker
	printf 'pipe two' > trace_marker
	cat per_cpu/cpu*/stats | awk '/^entries:/ { n += $2 } END { print n }'
	dd if=trace_pipe iflag=nonblock bs=4096 count=1 2>/dev/null | sed 's/^.*: //'
	grep -vc '^#' trace
	dd if=trace_pipe iflag=nonblock bs=4096 count=1 2>&1 >/dev/null | grep -c 'temporarily unavailable'
	dd if=per_cpu/cpu0/trace_pipe_raw iflag=nonblock bs=4096 count=1 2>&1 >/dev/null |
		grep -c 'temporarily unavailable'
	cat per_cpu/cpu*/stats | awk '/^read events:/ { n += $3 } END { print n }'
	sed 's/: .*//' per_cpu/cpu0/stats
}
step pipe "2
pipe one
pipe two
0
1
1
2
entries
overrun
commit overrun
bytes
oldest event ts
now ts
dropped events
read events"

# The debug file system's "tracing" directory: a plain look at it mounts nothing, entering it
# mounts tracefs there, with the same files and buffer as /sys/kernel/tracing.
st_debugfs_automount() {
	cd /
	mount -t debugfs nodev /sys/kernel/debug && echo mounted
	stat -c '%a %F' /sys/kernel/debug/tracing
	grep -c " /sys/kernel/debug/tracing " /proc/mounts
	cat /sys/kernel/debug/tracing/buffer_size_kb
	grep " /sys/kernel/debug/tracing " /proc/mounts | cut -d' ' -f1,3
	printf 'through debugfs' > /sys/kernel/debug/tracing/trace_marker
	grep -c 'tracing_mark_write: through debugfs' $t/trace
	umount /sys/kernel/debug/tracing && umount /sys/kernel/debug && echo unmounted
}
step debugfs_automount "mounted
755 directory
0
2048
tracefs tracefs
1
unmounted"

# The scheduler's events switched on through their system's enable file: the switches of a
# short command are recorded and printed as decoded lines.
st_sched_events() {
	cd $t
	echo > trace
	cat events/sched/sched_switch/enable
	echo 1 > events/sched/enable && cat events/sched/enable events/sched/sched_switch/enable
	grep -c '^sched:sched_switch$' set_event
	/bin/true
	echo 0 > events/sched/enable && cat events/sched/enable
	grep -m1 'sched_switch: ' trace | sed 's/.*sched_switch: /sched_switch: /; s/\([a-z]\)=[^ ]*/\1=X/g'
	sed -n '1p;3p' events/sched/sched_switch/format
	echo > trace
}
step sched_events "0
1
1
1
0
sched_switch: prev_comm=X prev_pid=X prev_prio=X prev_state=X ==> next_comm=X next_pid=X next_prio=X
name: sched_switch
format:"

# Options by name and by file, one word for every array; a name or value that is not an
# option is refused.
st_options() {
	cd $t
	head -3 trace_options
	stat -c '%a %n' trace_options options options/overwrite options/test_nop_accept
	w nosuch trace_options
	w 2 options/overwrite
	w verbose trace_options
	cat options/verbose
	w 0 options/verbose
	grep -x -e verbose -e noverbose trace_options
	grep -c . trace_options
}
step options "print-parent
nosym-offset
nosym-addr
644 trace_options
755 options
644 options/overwrite
644 options/test_nop_accept
Invalid argument
Invalid argument
1
noverbose
28"

# An instance: its own files and clock, refused twice and while a file of it is open.
st_instances() {
	cd $t/instances
	mkdir foo && echo made
	mkdir foo 2>&1 | sed 's/^.*: //'
	cat foo/current_tracer foo/tracing_on
	w global foo/trace_clock
	cat foo/trace_clock ../trace_clock
	exec 3< foo/trace_pipe
	rmdir foo 2>&1 | sed 's/^.*: //'
	exec 3<&-
	rmdir foo && echo removed
	ls | wc -l
}
step instances "made
File exists
nop
1
local [global] counter uptime perf mono x86-tsc
[local] global counter uptime perf mono x86-tsc
Device or resource busy
removed
0"

# The snapshot: empty and freed it shows its commands; a swap keeps what was written before
# while the live buffer goes on; a CPU's file refuses 0; an instance has its own, and is busy
# while it is open.
st_snapshot() {
	cd $t
	: > trace
	stat -c '%a %n' snapshot per_cpu/cpu0/snapshot per_cpu/cpu0/snapshot_raw
	grep -e 'Snapshot is' -e 'echo 0' snapshot
	printf 'before snap' > trace_marker
	w 1 snapshot
	grep -c 'tracing_mark_write: before snap' snapshot trace
	printf 'after snap' > trace_marker
	grep -c 'tracing_mark_write: after snap' snapshot trace
	w 0 per_cpu/cpu0/snapshot
	w 2 snapshot
	grep 'Snapshot is' snapshot
	w 0 snapshot
	grep 'Snapshot is' snapshot
	mkdir instances/snap
	w 1 instances/snap/snapshot
	grep 'Snapshot is' instances/snap/snapshot snapshot
	exec 3< instances/snap/snapshot
	rmdir instances/snap 2>&1 | sed 's/^.*: //'
	exec 3<&-
	rmdir instances/snap && echo removed
}
step snapshot "644 snapshot
644 per_cpu/cpu0/snapshot
444 per_cpu/cpu0/snapshot_raw
# * Snapshot is freed *
# echo 0 > snapshot : Clears and frees snapshot buffer
snapshot:1
trace:0
snapshot:0
trace:1
Invalid argument
# * Snapshot is allocated *
# * Snapshot is freed *
instances/snap/snapshot:# * Snapshot is allocated *
snapshot:# * Snapshot is freed *
Device or resource busy
removed"

cd /
umount $t
steps_done
