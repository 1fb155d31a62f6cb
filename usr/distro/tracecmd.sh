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

steps_done
