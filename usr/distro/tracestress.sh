#!/bin/sh
# Tracing under load: while the distribution's stress-ng keeps every CPU switching, forking and
# taking timers, every event is switched on and off again and again, the buffers are resized, a
# snapshot is taken, an instance is made and removed, a CPU goes offline and comes back, and a
# reader drains every CPU's raw pipe. Nothing may oops or warn (the runner judges the log), the
# reader must have got pages, and afterwards the tracing files read as before.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=tracestress
. /etc/steps.sh

t=/sys/kernel/tracing
rounds=${TRACESTRESS_ROUNDS:-8}
cpus=${NCPUS:-1}

st_mounted() {
	mount -t tracefs nodev $t 2> /dev/null
	cat $t/tracing_on
}
step mounted "1"

# One raw reader per CPU, each counting into its own file, until the step stops them.
readers_start() {
	for p in $t/per_cpu/cpu*/trace_pipe_raw; do
		c=${p%/trace_pipe_raw}
		cat $p 2> /dev/null | wc -c >> /tmp/raw.${c##*/} &
		readers="$readers $!"
	done
}

# The readers block on empty pipes: a signal ends them, and their counts are added up in their files
# (every cat of this script runs to its end at once but theirs).
readers_stop() {
	pkill -x cat
	wait $readers 2> /dev/null
	readers=
}

st_events_under_load() {
	stress-ng --switch 1 --fork 1 --timer 1 --timeout 60s > /tmp/stress.txt 2>&1 &
	load=$!
	readers_start
	i=0
	while [ $i -lt "$rounds" ]; do
		echo 1 > $t/events/enable
		case $((i % 4)) in
		0) echo $((512 + 256 * (i % 3))) > $t/buffer_size_kb ;;
		1) echo 1 > $t/snapshot && echo 0 > $t/snapshot ;;
		2) # A pipe reader of any array holds the tracer the instance shares (nop), and so
		   # its removal: the readers pause around it.
		   readers_stop
		   mkdir $t/instances/stress && echo 1 > $t/instances/stress/events/sched/enable &&
		   sleep 0.05 && rmdir $t/instances/stress
		   readers_start ;;
		3) [ "$cpus" -gt 1 ] && echo 0 > /sys/devices/system/cpu/cpu1/online &&
		   sleep 0.05 && echo 1 > /sys/devices/system/cpu/cpu1/online ;;
		esac
		sleep 0.05
		echo 0 > $t/events/enable
		i=$((i + 1))
	done
	kill $load 2> /dev/null
	wait $load 2> /dev/null
	readers_stop
	echo "$i rounds"
	# The readers got whole pages of records.
	bytes=$(cat /tmp/raw.cpu* | awk '{ n += $1 } END { print n + 0 }')
	[ "$bytes" -ge 4096 ] && [ $((bytes % 4096)) = 0 ] && echo "raw pages read"
	cat /sys/devices/system/cpu/online
}
if [ "$cpus" -gt 1 ]; then
	step events_under_load "$rounds rounds
raw pages read
0-$((cpus - 1))"
else
	step events_under_load "$rounds rounds
raw pages read
0"
fi

# Nothing is left switched on, the instance is gone, and a fresh record still arrives.
st_afterwards() {
	cat $t/events/enable
	ls $t/instances | wc -l
	echo > $t/trace
	echo 1408 > $t/buffer_size_kb
	cat $t/buffer_size_kb
	echo stress-done > $t/trace_marker
	grep -c 'tracing_mark_write: stress-done$' $t/trace
}
step afterwards "0
0
1408
1"

steps_done
