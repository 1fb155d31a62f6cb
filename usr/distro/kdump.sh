#!/bin/sh
# The crash path with the distribution's kexec-tools: booted with crashkernel=64M@128M, this
# kernel loads a capture image into the reserved region with kexec -p, then crashes on purpose
# (SysRq c). The capture image is the smallest program that shows the hand-over worked: an ELF
# file made here, one segment at the region's start, that writes "capture image entered" to the
# first serial port, then one line per CPU telling whether that CPU's crash note holds its
# "CORE" register note, and ends the machine through the debug-exit port. The run is judged by
# those lines (tests.cmake).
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
	code=$((base + 0x54))
	table=$((code + 64))
	entered=$((code + 100))
	good=$((code + 123))
	bad=$((code + 140))
	{
		# ELF header: 32-bit, little-endian, executable for the 386, entry at the code.
		printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000'
		printf '\002\000\003\000'"$(le32 1)$(le32 $code)$(le32 52)$(le32 0)$(le32 0)"
		printf '\064\000\040\000\001\000\000\000\000\000\000\000'
		# One load segment, file offset 0 at the region's start.
		printf "$(le32 1)$(le32 0)$(le32 $base)$(le32 $base)$(le32 4096)$(le32 4096)$(le32 7)$(le32 4096)"
		# Runs with paging off. Prints "entered", then for each note address in the table
		# whether a "CORE" note is there, then ends the machine through the debug-exit port.
		#  0: mov edi, table; mov esi, entered; jmp print
		printf '\277'"$(le32 $table)"'\276'"$(le32 $entered)"'\353\034'
		# 12: next: mov ebx, [edi]; test ebx, ebx; jz done; add edi, 4; mov esi, bad
		printf '\213\037\205\333\164\043\203\307\004\276'"$(le32 $bad)"
		# 26: cmp dword [ebx + 12], "CORE"; jne print; mov esi, good
		printf '\201\173\014CORE\165\005\276'"$(le32 $good)"
		# 40: print: mov edx, 0x3f8; 45: lodsb; test al, al; jz next; out dx, al; jmp 45
		printf '\272\370\003\000\000\254\204\300\164\332\356\353\370'
		# 53: done: mov al, 0; out 0xf4, al; cli; hlt; jmp back to hlt; nops to the table
		printf '\260\000\346\364\372\364\353\375\220\220\220'
		# 64: the notes' physical addresses, 0-terminated (room for 8)
		n=0
		for f in /sys/devices/system/cpu/cpu[0-9]*/crash_notes; do
			printf "$(le32 0x$(cat $f))"
			n=$((n + 1))
		done
		while [ $n -lt 9 ]; do
			printf "$(le32 0)"
			n=$((n + 1))
		done
		# 100, 123, 140: the messages
		printf 'capture image entered\n\000CORE note saved\n\000CORE note missing\n\000'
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
console_drained
echo c > /proc/sysrq-trigger
echo "utest: [FAIL] $suite.crash: the crash did not hand over"
exit 1
