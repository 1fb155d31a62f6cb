#!/bin/sh
# The crash path with the distribution's kexec-tools: booted with crashkernel=64M@128M, this
# kernel loads a capture image into the reserved region with kexec -p, then crashes on purpose
# (SysRq c). The capture image is the smallest program that shows the hand-over worked: an ELF
# file made here, one segment at the region's start, that writes "capture image entered" to the
# first serial port and ends the machine through the debug-exit port. The run is judged by that
# line (tests.cmake).
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=kdump
. /etc/steps.sh

base=0x08000000

# le32 VALUE: four little-endian bytes as printf escapes.
le32() {
	v=$(($1))
	printf '\\%03o\\%03o\\%03o\\%03o' $((v & 255)) $(((v >> 8) & 255)) \
		$(((v >> 16) & 255)) $(((v >> 24) & 255))
}

make_capture_image() {
	msg_off=$((0x54 + 30))
	{
		# ELF header: 32-bit, little-endian, executable for the 386, entry at the code.
		printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000'
		printf '\002\000\003\000'"$(le32 1)$(le32 $((base + 0x54)))$(le32 52)$(le32 0)$(le32 0)"
		printf '\064\000\040\000\001\000\000\000\000\000\000\000'
		# One load segment, file offset 0 at the region's start.
		printf "$(le32 1)$(le32 0)$(le32 $base)$(le32 $base)$(le32 4096)$(le32 4096)$(le32 7)$(le32 4096)"
		# mov esi, msg; mov edx, 0x3f8; 1: lodsb; test al, al; jz 2f; out dx, al; jmp 1b
		printf '\276'"$(le32 $((base + msg_off)))"'\272\370\003\000\000\254\204\300\164\003\356\353\370'
		# 2: mov al, 0; out 0xf4, al (debug exit); cli; hlt; jmp back to hlt
		printf '\260\000\346\364\372\364\353\375'
		# nops up to the message
		printf '\220\220\220\220'
		printf 'capture image entered\n\000'
	} > /tmp/capture.elf
	# The segment's 4096 bytes.
	dd if=/dev/zero bs=1 count=$((4096 - $(stat -c %s /tmp/capture.elf))) 2>/dev/null >> /tmp/capture.elf
}

st_region() {
	grep -o '08000000-0bffffff : Crash kernel' /proc/iomem
	cat /sys/kernel/kexec_crash_loaded
	# Each CPU's note is published for the loader: its address and size.
	cat /sys/devices/system/cpu/cpu0/crash_notes_size
	[ -n "$(cat /sys/devices/system/cpu/cpu$((NCPUS - 1))/crash_notes)" ] && echo "notes published"
}
step region "08000000-0bffffff : Crash kernel
0
176
notes published"

st_load() {
	make_capture_image
	kexec -p --args-none /tmp/capture.elf || echo "load failed"
	cat /sys/kernel/kexec_crash_loaded
}
step load "1"

if [ $failed != 0 ]; then
	steps_done
	exit
fi
echo c > /proc/sysrq-trigger
echo "utest: [FAIL] $suite.crash: the crash did not hand over"
exit 1
