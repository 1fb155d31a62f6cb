#!/bin/sh
# A sleep on an alarm clock that the freezer interrupts for suspend to idle still wakes the
# machine when it is due: the suspend programs the clock's alarm for it, and the sleeper finishes
# its full time afterwards (usr/distro/alarm_sleep_checks.py in the distribution's Python).
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=alarm_sleep
. /etc/steps.sh

st_freeze() {
	python3 /etc/alarm_sleep_checks.py
}
step freeze "freeze returned
woke about when the sleep was due
sleeper slept its full time
suspend counted"

steps_done
