#!/bin/sh
# Hibernation from user space: the files of /sys/power that steer it; "disk" written to the
# state file and the reboot call's software-suspend command at each test level, which run the
# freeze phases up to that level and return 0, and without one, which takes the image and fails
# only where it would be written (there is no swap); the snapshot device from Python
# (usr/distro/snapshot_checks.py): its refusals, an image read out to the end, and an image fed
# back in and restored, after which the program that took it goes on from the point of
# creation. Every CPU is online again after each step, and tasks run again.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=snapshot
. /etc/steps.sh

p=/sys/power
dev=/tmp/snapshot-dev
mkdir -p $dev
mount -t devtmpfs none $dev

# put WORD FILE: writes the word as echo does, showing only a refusal's reason.
put() {
	( echo "$1" > "$2" ) 2>&1 | sed 's/.*write error: //'
}

checks() {
	python3 /etc/snapshot_checks.py $dev/snapshot "$@"
}

online=$(cat /sys/devices/system/cpu/online)
cpus_back() {
	[ "$(cat /sys/devices/system/cpu/online)" = "$online" ] && echo "CPUs online"
}

# A task that must run again: it answers once tasks are thawed.
runs() {
	sleep 0.1 && echo "tasks run"
}

# sw_suspend: the reboot call's software-suspend command, its result by name.
sw_suspend() {
	python3 -c '
import ctypes, errno
libc = ctypes.CDLL(None, use_errno=True)
r = libc.syscall(88, 0xfee1dead, 672274793, 0xD000FCE2, 0)
print("reboot call:", errno.errorcode[ctypes.get_errno()] if r else 0)'
}

# PART=off, booted with "resume=8:1 nohibernate": hibernation is not there at all, and no image
# was looked for (the resume device stays unknown).
if [ "$PART" = off ]; then
	st_disabled() {
		grep -c disk $p/state
		cat $p/disk $p/resume
		put shutdown $p/disk
		put disk $p/state
		sw_suspend
		python3 -c '
import errno, os
try:
    os.open("'$dev/snapshot'", os.O_RDONLY)
except OSError as e:
    print("open:", errno.errorcode[e.errno])'
	}
	step disabled "0
[disabled]
0:0
Operation not permitted
Operation not permitted
reboot call: EPERM
open: EPERM"
	steps_done
	exit
fi

# PART=resume, booted with "resume=8:1 resumedelay=1": the boot looked for an image there, after
# the delay, and found none (no swap); a resume asked for by hand looks again.
if [ "$PART" = resume ]; then
	st_resume() {
		cat $p/resume
		dmesg | grep -c 'Waiting 1sec before reading resume device...'
		dmesg -C
		echo 8:2 > $p/resume && cat $p/resume
		dmesg | grep -c 'PM: Starting manual resume from disk'
		put 0:0 $p/resume
		cat $p/resume
	}
	step resume "8:1
1
8:2
1
Invalid argument
8:2"
	steps_done
	exit
fi

st_files() {
	grep -o 'disk' $p/state
	cat $p/disk $p/resume
	stat -c '%n %a' $p/disk $p/resume $p/image_size $p/reserved_size | sed 's|.*/||'
	cat $p/reserved_size
	[ "$(cat $p/image_size)" -gt 0 ] && echo "image size set"
	stat -c '%n %F %t:%T' $dev/snapshot | sed 's|.*/||'
}
step files "disk
[platform] shutdown reboot suspend 
0:0
disk 644
resume 644
image_size 644
reserved_size 644
1048576
image size set
snapshot character special file a:e7"

# A mode name is taken whole, up to its line feed. The firmware has S4, so the platform's mode
# is there and chosen from the start.
st_disk_modes() {
	for w in platfor shutdow shutdownx suspend_ ""; do
		put "$w" $p/disk
	done
	printf 'reboot\n' > $p/disk && cat $p/disk
	printf 'suspend' > $p/disk && cat $p/disk
	echo shutdown > $p/disk && cat $p/disk
	echo platform > $p/disk && cat $p/disk
}
step disk_modes "Invalid argument
Invalid argument
Invalid argument
Invalid argument
Invalid argument
platform shutdown [reboot] suspend 
platform shutdown reboot [suspend] 
platform [shutdown] reboot suspend 
[platform] shutdown reboot suspend "

st_sizes() {
	size=$(cat $p/image_size)
	put abc $p/image_size
	echo 0 > $p/image_size && cat $p/image_size
	echo $size > $p/image_size
	put x $p/reserved_size
	echo 2097152 > $p/reserved_size && cat $p/reserved_size
	echo 1048576 > $p/reserved_size
	# A name that names no device leaves the resume device alone.
	put nosuch $p/resume
	cat $p/resume
}
step sizes "Invalid argument
0
Invalid argument
2097152
Invalid argument
0:0"

# Each test level runs the phases up to it, waits, and unwinds; the deeper levels take the
# other CPUs offline and bring them back. From the platform level on, the firmware is told of
# S4 (_PTS) before the wait and of the wake (_WAK) after it.
st_test_levels() {
	for level in freezer devices platform processors core; do
		dmesg -C
		echo $level > $p/pm_test
		echo disk > $p/state && echo "$level: returned"
		echo none > $p/pm_test
		echo "waits $(dmesg | grep -c 'hibernation debug: Waiting for 5 seconds.')" \
			"restarted $(dmesg | grep -c 'Restarting tasks ... done.')" \
			"offline $(dmesg | grep -c 'Disabling non-boot CPUs')" \
			"image $(dmesg | grep -c 'PM: Creating hibernation image:')" \
			"S4 $(dmesg | grep -c 'ACPI: Preparing to enter system sleep state S4')" \
			"woke $(dmesg | grep -c 'ACPI: Waking up from system sleep state S4')"
	done
	cpus_back
	runs
}
step test_levels "freezer: returned
waits 1 restarted 1 offline 0 image 0 S4 0 woke 0
devices: returned
waits 1 restarted 1 offline 0 image 0 S4 0 woke 0
platform: returned
waits 1 restarted 1 offline 0 image 0 S4 1 woke 1
processors: returned
waits 1 restarted 1 offline 1 image 0 S4 1 woke 1
core: returned
waits 1 restarted 1 offline 1 image 0 S4 1 woke 1
CPUs online
tasks run"

# The reboot call hibernates as the state file does.
st_reboot_call() {
	echo devices > $p/pm_test
	sw_suspend
	echo none > $p/pm_test
	dmesg -C
	sw_suspend
	dmesg | grep -c 'PM: Hibernation image created'
	cpus_back
	runs
}
step reboot_call "reboot call: 0
reboot call: ENODEV
1
CPUs online
tasks run"

# Without a test level the image is taken; writing it needs swap, which this machine has not.
# In the platform's mode the firmware was prepared for S4 and told of the wake, and the hardware
# signature, compared right after the copy, did not change.
st_no_swap() {
	dmesg -C
	put disk $p/state
	dmesg | grep -c 'PM: Syncing filesystems ... done.'
	dmesg | grep -c 'PM: Hibernation image created'
	dmesg | grep -c 'Restarting tasks ... done.'
	dmesg | grep -c -e 'ACPI: Preparing to enter system sleep state S4' \
		-e 'ACPI: Waking up from system sleep state S4'
	dmesg | grep -c 'Hardware changed while hibernated'
	cpus_back
	runs
}
step no_swap "No such device
1
1
1
2
0
CPUs online
tasks run"

# While the device is open the kernel's own hibernation is refused.
st_busy() {
	python3 -c '
import ctypes, errno, os, subprocess
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open("'$dev/snapshot'", os.O_RDONLY)
subprocess.run(["sh", "-c", "echo disk > /sys/power/state"])
r = libc.syscall(88, 0xfee1dead, 672274793, 0xD000FCE2, 0)
print("reboot call:", errno.errorcode[ctypes.get_errno()] if r else 0)
os.close(fd)' 2>&1 | sed 's/.*write error: //'
}
step busy "Device or resource busy
reboot call: EBUSY"

st_refusals() {
	checks refusals
}
step refusals "open read-write: ENOSYS
second open: EBUSY
read before an image: ENODATA
image size before an image: ENODATA
create without freezing: EPERM
restore when opened for reading: EPERM
suspend to RAM without freezing: EPERM
number past the last: ENOTTY
other type: ENOTTY
swap area of the wrong size: ENOTTY
swap area of device 0: EINVAL
slot without a swap area: ENODEV
free slots without a swap area: ENODEV
swap area on 8:1: ENODEV
available swap: 0 0
bad address: EFAULT
power off without the platform: 0
freeze: 0
freeze again: 0
restore when not loaded: EPERM
create to a bad address: EFAULT
unfreeze: 0
restore with nothing loaded: EPERM
create when opened for writing: EPERM
header of garbage: 4096
page after it: EPERM
open again after close: ok"

st_image() {
	dmesg -C
	checks image
	dmesg | grep -c 'Disabling non-boot CPUs'
	# Each of the two copies ran with the other CPUs offline.
	ups=$(dmesg | grep -c 'CPU[0-9]* is up')
	[ "$ups" = $(((${NCPUS:-1} - 1) * 2)) ] && echo "other CPUs back after each copy"
	cpus_back
	runs
}
step image "freeze: 0
create: 0 1
create twice: EPERM
size: 0 True
header pieces: 100 1000 2996
read to the end: yes
read past the end: 0
version: 0x4010c
pages match the size: True
header counts consistent: True
unfreeze with an image: 0
free: 0
image size after free: ENODATA
read after free: ENODATA
preferred size 0: 0
create again: 0 1
free: 0
unfreeze: 0
2
other CPUs back after each copy
CPUs online
tasks run"

# What the program printed between the creation and the restore is gone with everything else
# of that time (its buffers, the kernel's log), as is the marker it wrote; the log keeps the
# creation's first line, written before the copy.
st_restore() {
	dmesg -C
	checks restore /tmp/snapshot-marker
	dmesg | grep -c 'PM: Creating hibernation image:'
	cpus_back
	runs
}
step restore "freeze: 0
returned to the point of creation: yes
marker written after the creation: False
image size in the restored kernel: ENODATA
unfreeze: 0
1
CPUs online
tasks run"

steps_done
