#!/bin/sh
# The crash dump end to end, first kernel: booted with crashkernel=64M@128M, this kernel loads the
# capture kernel (/boot/vmnorvo-kdump, linked to run inside that region) with the small busybox
# image, writes a pattern to memory that only this run can have made, and crashes (SysRq c). The
# capture kernel's script (/etc/kdump-capture.sh) reads this kernel's memory back through
# /proc/vmcore and prints the closing line. NCPUS is the machine's CPU count.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=kdump
. /etc/steps.sh

# A fresh mark per run: the capture kernel gets the mark on its command line and looks for the
# pattern built from it, which exists only where this script wrote it.
mark=$(od -A n -t x4 -N 8 /dev/urandom | tr -d ' \n')

# The System RAM outside the crash region in KB: what the dump's load segments must cover.
ram_kb() {
	sed -n 's/^\([0-9a-f]*\)-\([0-9a-f]*\) : System RAM$/\1 \2/p' /proc/iomem | {
		kb=0
		while read s e; do
			s=$((0x$s)) e=$((0x$e + 1))
			# Cut out 128 MB to 192 MB.
			if [ $s -lt $((0xc000000)) ] && [ $e -gt $((0x8000000)) ]; then
				[ $s -lt $((0x8000000)) ] && kb=$((kb + (0x8000000 - s) / 1024))
				[ $e -gt $((0xc000000)) ] && kb=$((kb + (e - 0xc000000) / 1024))
			else
				kb=$((kb + (e - s) / 1024))
			fi
		done
		echo $kb
	}
}

# The capture kernel runs on one CPU, in the region only (the loader adds the memory map and
# elfcorehdr=), with its own script; NCPUS stays this machine's count, for the crash notes.
cmdline2=$(sed 's/SCRIPT=[^ ]*//; s/crashkernel=[^ ]*//' /proc/cmdline)
cmdline2="$cmdline2 SCRIPT=/etc/kdump-capture.sh KDUMP_MARK=$mark RAM_KB=$(ram_kb) nr_cpus=1"

st_load() {
	kexec -p --args-linux /boot/vmnorvo-kdump --initrd=/boot/initrd2.cpio.gz \
		--append="$cmdline2" || echo "load failed"
	cat /sys/kernel/kexec_crash_loaded
}
step load "1"

st_pattern() {
	i=0
	while [ $i -lt 64 ]; do
		echo "written-before-crash:$mark"
		i=$((i + 1))
	done > /tmp/pattern
	grep -c "written-before-crash:$mark" /tmp/pattern
}
step pattern "64"

if [ $failed != 0 ]; then
	steps_done
	exit
fi
# From the last CPU: with several, the capture kernel then starts on one that is not the boot
# processor, while the boot processor sits stopped beside it.
console_drained
taskset -c $((NCPUS - 1)) sh -c 'echo c > /proc/sysrq-trigger'
echo "utest: [FAIL] $suite.crash: the crash did not hand over"
exit 1
