#!/bin/sh
# The kernel profiler booted with "profile=2": the boot line, /proc/profile's header and size,
# ticks attributed to kernel functions while the machine works in the kernel, and a write that
# resets the counters. NCPUS is the machine's CPU count.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=profile
. /etc/steps.sh

st_boot_line() {
	dmesg | grep -o 'kernel profiling enabled (shift: 2)'
}
step boot_line "kernel profiling enabled (shift: 2)"

st_file() {
	# One counter per 4 bytes of the ordinary text, after a 4-byte header.
	stext=$(awk '$3 == "_stext" { print $1 }' /proc/kallsyms)
	etext=$(awk '$3 == "_etext" { print $1 }' /proc/kallsyms)
	want=$(( (((0x$etext - 0x$stext) >> 2) + 1) * 4 ))
	size=$(stat -c %s /proc/profile)
	[ "$size" = "$want" ] && echo "size ok"
	head -c 4 /proc/profile | od -An -tu4 | tr -d ' '
}
step file "size ok
4"

st_ticks() {
	# Kernel work: copying through a pipe one byte at a time. 40,000 bytes are several hundred
	# ticks of system calls; each byte costs host time, guest time being counted by instructions.
	dd if=/dev/zero bs=1 count=40000 2>/dev/null | cat > /dev/null
	python3 /etc/readprofile.py total
	# Every tick fell inside a named kernel function.
	top=$(python3 /etc/readprofile.py top 5)
	echo "$top" | awk '$2 == "?" { print "unattributed", $0 }'
	echo "$top" | awk 'NR == 1 && $1 > 0 && $2 != "" { print "top function found" }'
}
step ticks "step 4 total True
top function found"

st_reset() {
	before=$(python3 /etc/readprofile.py top 100000 | awk '{ s += $1 } END { print s }')
	printf 'x' > /proc/profile
	after=$(python3 /etc/readprofile.py top 100000 | awk '{ s += $1 } END { print s + 0 }')
	[ "$after" -lt "$before" ] && echo "reset"
	# A 4-byte write asks for a timer multiplier, which this machine refuses.
	printf 'abcd' > /proc/profile 2>/dev/null || echo "multiplier refused"
}
step reset "reset
multiplier refused"

# The boot's setting shows in /sys/kernel/profiling, which refuses a second start.
st_sysfs() {
	cat /sys/kernel/profiling
	python3 -c '
import errno, os
fd = os.open("/sys/kernel/profiling", os.O_WRONLY)
try:
    os.write(fd, b"2")
    print("accepted")
except OSError as e:
    print(errno.errorcode[e.errno])'
	cat /sys/kernel/profiling
}
step sysfs "1
EEXIST
1"

steps_done
