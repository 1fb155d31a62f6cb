#!/bin/sh
# The distribution's trace-cmd over tracefs: it records the scheduler's and the timers' events
# from every CPU's raw pipe while a short command runs, and decodes them again from the format
# files it saved: every record with its text, none it cannot parse; a reader of the raw pages of
# our own agrees with it.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=tracecmd
. /etc/steps.sh

t=/sys/kernel/tracing

st_record_and_report() {
	mount -t tracefs nodev $t 2> /dev/null
	cd /tmp
	trace-cmd record -e sched -e timer -o /tmp/t.dat sh -c 'sleep 0.1; ls / > /dev/null' \
		> /tmp/record.txt 2>&1 && echo recorded
	trace-cmd report -i /tmp/t.dat > /tmp/report.txt 2>&1 && echo reported
	grep -c 'FAILED TO PARSE' /tmp/report.txt
	# trace-cmd prints the scheduler's two events in its own short forms.
	grep -q 'sched_switch: *[^ ]*:[0-9]* \[[0-9]*\] [A-Za-z+|]* ==> [^ ]*:[0-9]* \[[0-9]*\]$' \
		/tmp/report.txt && echo "switches decoded"
	grep -q 'sched_wakeup: *[^ ]*:[0-9]* \[[0-9]*\] success=1 CPU:[0-9]*$' /tmp/report.txt &&
		echo "wake-ups decoded"
	grep -q 'hrtimer_start: *hrtimer=0x[0-9a-f]* function=[a-z_]*/0x0 expires=[0-9]* softexpires=[0-9]*$' \
		/tmp/report.txt && echo "timers decoded"
	# The command's own programs are among them.
	grep -q 'sched_process_exec: *filename=/bin/ls pid=[0-9]* old_pid=[0-9]*$' /tmp/report.txt &&
		echo "the command seen"
	# Nothing is left switched on.
	cat $t/events/sched/enable $t/events/timer/enable
}
step record_and_report "recorded
reported
0
switches decoded
wake-ups decoded
timers decoded
the command seen
0
0"

# The scheduler's, interrupts', timers' and system calls' records of a run, decoded twice: by
# trace-cmd report (its own plugins off, so that every text is the format's) and by a reader of
# the raw pages trace-cmd kept, built from the header and format files alone (usr/distro/
# trace_raw.py): the same records, times, pids and events, and the texts the reader can make.
st_raw_reader() {
	cd /tmp
	trace-cmd record --file-version 6 -e sched -e irq -e timer -e sys_enter -o /tmp/raw.dat \
		sh -c 'sleep 0.1; ls / > /dev/null' > /tmp/raw-record.txt 2>&1 && echo recorded
	trace-cmd report -N -i /tmp/raw.dat > /tmp/raw-report.txt 2>&1 && echo reported
	grep -c 'FAILED TO PARSE' /tmp/raw-report.txt
	grep -q ' sys_enter: *NR [0-9]* ([0-9a-f]*, [0-9a-f]*, [0-9a-f]*, [0-9a-f]*, [0-9a-f]*, [0-9a-f]*)$' \
		/tmp/raw-report.txt && echo "system calls decoded"
	python3 -I -S /etc/trace_raw.py --dat /tmp/raw.dat --compare /tmp/raw-report.txt |
		awk '$1 == "agree" && $2 > 100 && $4 > 100 { print "agree"; next } { print }'
	cat $t/events/raw_syscalls/enable $t/events/irq/enable
}
step raw_reader "recorded
reported
0
system calls decoded
agree
0
0"

# The function tracer through trace-cmd: only the functions the glob selects, less the one the
# notrace option names, each with its caller; enabled_functions names them while it records and
# nothing afterwards.
st_function_filter() {
	cd /tmp
	cat /proc/sys/kernel/ftrace_enabled
	trace-cmd record -p function -l 'vfs_*' -n vfs_fsync -o /tmp/f.dat sh -c \
		"cat $t/enabled_functions > /tmp/during.txt; dd if=/dev/zero of=/tmp/f.bin bs=512 count=4 conv=fsync 2> /dev/null; cat /tmp/f.bin > /dev/null" \
		> /tmp/frecord.txt 2>&1 && echo recorded
	trace-cmd report -O parent=1 -i /tmp/f.dat > /tmp/freport.txt 2>&1 && echo reported
	awk '/ function: / { n++; f = $0; sub(/.* function: */, "", f); split(f, w, " ")
		if (w[1] !~ /^vfs_/ || w[1] == "vfs_fsync") { bad++; print f }
		if (f !~ /<-- *[a-zA-Z_]/) { nocaller++; if (nocaller < 4) print f } }
		END { print (n > 0 ? "functions seen" : "no functions"), bad + 0, nocaller + 0 }' \
		/tmp/freport.txt
	grep -q '^vfs_write ' /tmp/during.txt && echo "vfs_write enabled during"
	grep -v -c '^vfs_' /tmp/during.txt
	grep -c '^vfs_fsync ' /tmp/during.txt
	wc -c < $t/enabled_functions
	cat $t/current_tracer
}
step function_filter "1
recorded
reported
functions seen 0 0
vfs_write enabled during
0
0
0
nop"

# The "mod" command selects a loaded module's functions only; they are traced while the module
# is there, and its records leave with it.
st_module_functions() {
	modprobe testmod_lib && echo loaded
	# Its greeting and its exit function, nothing else.
	echo '*:mod:testmod_lib' > $t/set_ftrace_filter && grep -c . $t/set_ftrace_filter
	grep -c '^testmod_lib_greet' $t/set_ftrace_filter
	# A pattern of its own picks among the module's functions only.
	echo '*greet:mod:testmod_lib' > $t/set_ftrace_filter && cat $t/set_ftrace_filter
	echo '*:mod:nosuch_module' > $t/set_ftrace_filter 2> /dev/null || echo refused
	echo '*:mod:testmod_lib' > $t/set_ftrace_filter
	echo > $t/trace
	echo 1 > $t/tracing_on
	echo function > $t/current_tracer
	modprobe testmod_user && echo "user loaded"
	grep -c ' testmod_lib_greet <-' $t/trace
	echo nop > $t/current_tracer
	echo '!*:mod:testmod_lib' >> $t/set_ftrace_filter && cat $t/set_ftrace_filter
	rmmod testmod_user testmod_lib && echo removed
	grep -c '^testmod_lib_greet' $t/available_filter_functions
	echo > $t/trace
}
step module_functions "loaded
2
1
testmod_lib_greet [testmod_lib]
refused
user loaded
1
#### all functions enabled ####
removed
0"

# A module's functions leave what named them when it goes: the filter then names nothing (and
# selects nothing, not every function), its probes go, and the event they switched leaves soft
# mode. Loaded again, the module is not traced until somebody names it again.
st_module_departure() {
	modprobe testmod_lib
	echo testmod_lib_greet > $t/set_ftrace_filter
	echo 'testmod_lib_greet:traceoff' >> $t/set_ftrace_filter
	echo 'testmod_lib_greet:enable_event:sched:sched_switch' >> $t/set_ftrace_filter
	grep -c . $t/set_ftrace_filter
	cat $t/events/sched/sched_switch/enable
	rmmod testmod_lib && echo removed
	grep -c . $t/set_ftrace_filter
	cat $t/events/sched/sched_switch/enable
	modprobe testmod_lib && echo "loaded again"
	grep -c . $t/set_ftrace_filter
	echo > $t/trace
	echo 1 > $t/tracing_on
	echo function > $t/current_tracer
	modprobe testmod_user
	echo nop > $t/current_tracer
	grep -v -c '^#' $t/trace
	cat $t/tracing_on
	rmmod testmod_user testmod_lib
	echo > $t/set_ftrace_filter && cat $t/set_ftrace_filter
	echo > $t/trace
}
step module_departure "3
0*
removed
0
0
loaded again
0
0
1
#### all functions enabled ####"

# Every function traced, switched on and off while stress-ng switches, forks and takes timers,
# modules come and go and a CPU leaves and returns: nothing breaks, a module loaded meanwhile
# has its functions traced at once, and no record of a departed module stays. Repeated on four
# CPUs, where the switches race with the most; once elsewhere.
st_all_functions_stress() {
	rounds=1
	[ $(grep -c ^processor /proc/cpuinfo) -ge 4 ] && rounds="1 2 3"
	# Ended by the kill below. Its own time-out bounds a script that dies first, and one that the
	# load starves: the timer worker takes a signal every microsecond it runs, each already due
	# on return, and under counting with every function traced a round that does not get through
	# would otherwise hold the boot for as long as the time-out (once an hour of guest time). It
	# is several times what four CPUs' three rounds take; a load gone before the kill fails the
	# step, as the rounds after it ran unloaded. A group of its own (setsid execs it in place: the
	# job is no group leader), so that one signal holds or resumes it with all its workers.
	setsid stress-ng --switch 1 --fork 1 --timer 1 --timeout 240 > /dev/null 2>&1 &
	load=$!
	cpu=/sys/devices/system/cpu/cpu1/online
	untraced=0
	for i in $rounds; do
		echo function > $t/current_tracer
		modprobe testmod_user
		# The check lists every record, each call that makes a line traced: the load holds
		# still for it, as it would otherwise take most of the CPUs' time the listing needs.
		kill -STOP -$load
		grep -q '^testmod_lib_greet ' $t/enabled_functions || untraced=$((untraced + 1))
		kill -CONT -$load
		[ -w $cpu ] && echo 0 > $cpu
		cat $t/trace_pipe > /dev/null & reader=$!
		sleep 0.1
		kill $reader
		rmmod testmod_user testmod_lib
		echo nop > $t/current_tracer
		[ -w $cpu ] && echo 1 > $cpu
	done
	kill $load 2> /dev/null || echo "the load ended before the rounds did"
	wait $load
	echo > $t/trace
	echo $untraced
	dmesg | grep -c -E 'ftrace_bug|ftrace failed|ftrace faulted|Oops|BUG:|WARNING:'
	grep -c testmod $t/available_filter_functions
	wc -c < $t/enabled_functions
}
step all_functions_stress "0
0
0
0"

steps_done
