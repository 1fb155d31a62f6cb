#!/bin/sh
# The distribution's trace-cmd over tracefs: it records the scheduler's and the timers' events
# from every CPU's raw pipe while a short command runs, and decodes them again from the format
# files it saved: every record with its text, none it cannot parse.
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

steps_done
