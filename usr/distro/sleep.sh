#!/bin/sh
# System sleep from user space: the control files of /sys/power read and refuse as they should;
# suspend to idle at the test levels "freezer" (tasks stop for the test's wait, then run on) and
# "devices" (the device phases run and log their times); the wake-up count handshake refuses a
# stale count; util-linux's rtcwake sleeps in suspend to idle until the clock's alarm wakes the
# machine, and the clock's wake-up source counts the event; every CPU stays online.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=sleep
. /etc/steps.sh

p=/sys/power
mount -t debugfs none /sys/kernel/debug 2> /dev/null
[ -e /dev/rtc0 ] || mknod /dev/rtc0 c $(tr ':' ' ' < /sys/class/rtc/rtc0/dev)

# put WORD FILE: writes the word as echo does, showing only a refusal's reason.
put() {
	( echo "$1" > "$2" ) 2>&1 | sed 's/.*write error: //'
}

st_files() {
	cat $p/state $p/pm_test $p/pm_async $p/pm_print_times $p/pm_freeze_timeout
	stat -c '%n %a' $p/state $p/pm_test $p/pm_async $p/pm_print_times $p/pm_freeze_timeout \
		$p/wakeup_count | sed 's|.*/||'
	stat -c '%a' /sys/kernel/debug/suspend_stats /sys/kernel/debug/wakeup_sources
	head -1 /sys/kernel/debug/wakeup_sources | tr '\t' '|'
	# Nothing failed yet: empty names, zero errors, empty steps.
	sed -n '11,$p' /sys/kernel/debug/suspend_stats | tr '\t' '|'
}
step files "freeze mem disk
[none] core processors platform devices freezer
1
0
20000
state 644
pm_test 644
pm_async 644
pm_print_times 644
pm_freeze_timeout 644
wakeup_count 644
444
444
name||active_count|event_count|wakeup_count|expire_count|active_since|total_time|max_time|last_change|prevent_suspend_time
failures:
  last_failed_dev:|
|||
  last_failed_errno:|0
|||0
  last_failed_step:|
|||"

# Each refusal leaves the old value; a word is taken up to its line feed, whole.
st_refusals() {
	for f in pm_async pm_print_times; do
		put 2 $p/$f
		cat $p/$f
	done
	# "disk" is hibernation's (usr/distro/snapshot.sh); parts of it are unknown words.
	for w in me memory dis disks fre; do
		put $w $p/state
	done
	echo 0 > $p/pm_async && cat $p/pm_async
	echo 1 > $p/pm_async
	echo 1500 > $p/pm_freeze_timeout && cat $p/pm_freeze_timeout
	put -1 $p/pm_freeze_timeout
	echo 20000 > $p/pm_freeze_timeout
	put device $p/pm_test
	printf 'devices\n' > $p/pm_test && cat $p/pm_test
	put none $p/pm_test
	# Suspend to idle has no core or processor test.
	put core $p/pm_test
	put freeze $p/state
	put none $p/pm_test
}
step refusals "Invalid argument
1
Invalid argument
0
Invalid argument
Invalid argument
Invalid argument
Invalid argument
Invalid argument
0
1500
Invalid argument
Invalid argument
none core processors platform [devices] freezer
Resource temporarily unavailable"

stat_of() {
	sed -n "s/^$1: //p" /sys/kernel/debug/suspend_stats
}

# Longest gap, in milliseconds, between the lines of a ticker's file.
longest_gap() {
	gawk 'NR > 1 && $1 - prev > max { max = $1 - prev } { prev = $1 } END { print int(max / 1000000) }' "$1"
}

# A ticker writes the time every 50 ms: while tasks are frozen it stops, for the test's wait of
# five seconds; afterwards it runs on. The writer of "state" is the one task that never freezes.
st_freezer() {
	before=$(stat_of success)
	( while :; do date +%s%N >> /tmp/ticks; sleep 0.05; done ) &
	ticker=$!
	sleep 0.5
	dmesg -C
	echo freezer > $p/pm_test
	echo freeze > $p/state && echo "state written"
	sleep 0.5
	kill $ticker
	wait $ticker 2> /dev/null
	gap=$(longest_gap /tmp/ticks)
	[ "$gap" -ge 4900 ] && echo "ticker stopped"
	[ "$gap" -lt 9000 ] || echo "gap of $gap ms"
	echo "success +$(($(stat_of success) - before))"
	dmesg | grep -c "Freezing user space processes ... (elapsed .*) done."
	dmesg | grep -c "Freezing remaining freezable tasks ... (elapsed .*) done."
	dmesg | grep -c "suspend debug: Waiting for 5 second(s)."
	dmesg | grep -c "Restarting tasks ... done."
	dmesg | grep -c "PM: suspend of devices"
	echo none > $p/pm_test
}
step freezer "state written
ticker stopped
success +1
1
1
1
1
0"

# A stopped job runs no user code: it does not hold up the freeze, and it is still stopped
# afterwards until continued.
st_stopped_task() {
	sleep 100 &
	pid=$!
	kill -STOP $pid
	sleep 0.2
	echo 1000 > $p/pm_freeze_timeout
	echo freezer > $p/pm_test
	echo freeze > $p/state && echo "state written"
	echo none > $p/pm_test
	echo 20000 > $p/pm_freeze_timeout
	sed 's/.*) \([A-Za-z]\).*/\1/' /proc/$pid/stat
	kill -CONT $pid
	sleep 0.2
	sed 's/.*) \([A-Za-z]\).*/\1/' /proc/$pid/stat
	kill $pid
	wait $pid 2> /dev/null
}
step stopped_task "state written
T
S"

# At "devices" the device phases run (the clock's driver has callbacks, so its call times show
# with pm_print_times) and the platform's part is skipped.
st_devices() {
	dmesg -C
	echo 1 > $p/pm_print_times
	echo devices > $p/pm_test
	echo freeze > $p/state && echo "state written"
	echo none > $p/pm_test
	echo 0 > $p/pm_print_times
	rtc=$(basename "$(readlink /sys/class/rtc/rtc0/device)")
	dmesg | grep -c "PM: suspend of devices complete after [0-9]*\.[0-9][0-9][0-9] msecs"
	dmesg | grep -c "PM: resume of devices complete after [0-9]*\.[0-9][0-9][0-9] msecs"
	dmesg | grep -c "PM: late suspend of devices"
	dmesg | grep -c "calling  $rtc+ @ [0-9]*, parent: "
	dmesg | grep -c "call $rtc+ returned 0 after [0-9]* usecs"
}
step devices "state written
1
1
0
2
2"

# The phases report themselves as trace events: every begin has its end, and the clock's
# callbacks (through the platform bus's table) name the device, its parent, the table and the
# event.
st_events() {
	t=/sys/kernel/tracing
	[ -e $t/trace ] || mount -t tracefs nodev $t
	echo > $t/trace
	echo 1 > $t/events/power/suspend_resume/enable
	echo 1 > $t/events/power/device_pm_callback_start/enable
	echo 1 > $t/events/power/device_pm_callback_end/enable
	echo devices > $p/pm_test
	echo freeze > $p/state && echo "state written"
	echo none > $p/pm_test
	echo 0 > $t/events/power/enable
	b=$(grep -c 'suspend_resume: .* begin$' $t/trace)
	e=$(grep -c 'suspend_resume: .* end$' $t/trace)
	[ "$b" -gt 0 ] && [ "$b" = "$e" ] && echo "begins and ends pair"
	for a in 'suspend_enter\[1\] begin' 'freeze_processes\[0\] end' 'dpm_prepare\[2\] begin' \
		'dpm_suspend\[2\] end' 'dpm_resume\[16\] begin' 'dpm_complete\[16\] end' \
		'thaw_processes\[0\] end'; do
		grep -c "suspend_resume: $a$" $t/trace
	done
	grep -c 'device_pm_callback_start: rtc_cmos 00:0[0-9a-f], parent: pnp0, bus \[suspend\]' $t/trace
	grep -c 'device_pm_callback_end: rtc_cmos 00:0[0-9a-f], err=0' $t/trace
}
step events "state written
begins and ends pair
1
1
1
1
1
1
1
1
2"

# The clock's wake-up files: enabled by its driver, counters while a source is attached, a
# bare line feed each without one.
st_wakeup_files() {
	d=/sys/class/rtc/rtc0/device/power
	cat $d/wakeup
	stat -c '%n %a' $d/wakeup $d/wakeup_count $d/wakeup_active $d/wakeup_total_time_ms | sed 's|.*/||'
	[ "$(cat $d/wakeup_count)" -ge 0 ] && echo counted
	cat $d/wakeup_active
	echo disabled > $d/wakeup
	cat $d/wakeup
	cat $d/wakeup_count $d/wakeup_max_time_ms | od -An -c | tr -s ' '
	put enable $d/wakeup
	echo enabled > $d/wakeup
	cat $d/wakeup
}
step wakeup_files "enabled
wakeup 644
wakeup_count 444
wakeup_active 444
wakeup_total_time_ms 444
counted
0
disabled
 \n \n
Invalid argument
enabled"

# The handshake: a count read and written back unchanged is taken; after another wake-up event
# (the clock's alarm) the old count is refused.
st_wakeup_count() {
	c=$(cat $p/wakeup_count)
	echo $c > $p/wakeup_count && echo "current taken"
	rtcwake -m no -s 1 > /dev/null
	sleep 2
	put $c $p/wakeup_count
	put x $p/wakeup_count
	c=$(cat $p/wakeup_count)
	echo $c > $p/wakeup_count && echo "current taken"
	# A count that is not the current one disarms the check again.
	put $((c + 1)) $p/wakeup_count
}
step wakeup_count "current taken
Invalid argument
Invalid argument
current taken
Invalid argument"

wakeup_events() {
	rtc=$(basename "$(readlink /sys/class/rtc/rtc0/device)")
	gawk -v n="$rtc" '$1 == n { print $3 }' /sys/kernel/debug/wakeup_sources
}

# Suspend to idle until the alarm: about three seconds, every CPU online afterwards, and the
# clock's wake-up source has counted the alarm.
st_rtcwake() {
	before=$(wakeup_events)
	online=$(cat /sys/devices/system/cpu/online)
	start=$(date +%s%N)
	rtcwake -m freeze -s 3 > /dev/null && echo "rtcwake returned"
	ms=$((($(date +%s%N) - start) / 1000000))
	[ $ms -ge 2500 ] && [ $ms -le 8000 ] && echo "slept about 3 s" || echo "slept $ms ms"
	[ "$(cat /sys/devices/system/cpu/online)" = "$online" ] && echo "CPUs online"
	[ "$(wakeup_events)" -gt "$before" ] && echo "event counted"
	dmesg | grep -c "CPU[0-9]* is now offline"
}
step rtcwake "rtcwake returned
slept about 3 s
CPUs online
event counted
0"

st_stats() {
	head -3 /sys/kernel/debug/suspend_stats
	sed -n '11,$p' /sys/kernel/debug/suspend_stats
}
step stats "success: 5
fail: 1
failed_freeze: 0
failures:
  last_failed_dev:	
			
  last_failed_errno:	-11
			0
  last_failed_step:	
			"

steps_done
