#!/bin/sh
# The machine-check architecture on AMD's model of the emulator (ten banks, bank 0 off), at one
# CPU (several are shown as Intel's): its
# sysfs controls, /dev/mcelog, and one corrected error from the host's monitor
# (usr/distro/mce_checks.py in the distribution's Python).
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=mce
. /etc/steps.sh

st_controls() {
	python3 /etc/mce_checks.py controls
}
step controls "devices machinecheck0
files bank0 bank1 bank2 bank3 bank4 bank5 bank6 bank7 bank8 bank9 check_interval cmci_disabled dont_log_ce ignore_ce monarch_timeout tolerant trigger
bank0 '0\n' 0o644
bank1 'ffffffffffffffff\n' 0o644
bank9 'ffffffffffffffff\n' 0o644
tolerant '1\n' 0o644
check_interval '300\n' 0o644
monarch_timeout '0\n' 0o644
trigger '\n' 0o644
dont_log_ce '0\n' 0o644
ignore_ce '0\n' 0o644
cmci_disabled '0\n' 0o644"

st_device() {
	python3 /etc/mce_checks.py device
}
step device "node 10:227
record 88 log 32 flags 0
short read EINVAL
exclusive open EBUSY
as a user EPERM"

st_error() {
	python3 /etc/mce_checks.py error
}
step error "poll woke True within 2 s True
read 88
status 9c00000000000134 misc 86 addr 7000000 mcgstatus 0 bank 1 cpu 0
logged message 1
trace lines 1
MC1: 9c00000000000134 ADDR/MISC: 0000000007000000/0000000000000086
refused interval EINVAL"

steps_done
