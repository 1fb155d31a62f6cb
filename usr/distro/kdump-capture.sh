#!/bin/sh
# The crash dump end to end, capture kernel: run from the small busybox image by the kernel that
# /etc/kdump-vmcore.sh loaded with kexec -p and started by crashing. It reads the crashed
# kernel's memory through /proc/vmcore: the ELF core header, the notes (every CPU's registers and
# the VMCOREINFO), the load segments, the pattern written before the crash, and the whole file.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin

suite=kdump
. /etc/steps.sh

bb=busybox
mark=$($bb sed -n 's/.*KDUMP_MARK=\([0-9a-f]*\).*/\1/p' /proc/cmdline)
ram_kb=$($bb sed -n 's/.*RAM_KB=\([0-9]*\).*/\1/p' /proc/cmdline)

# uN OFFSET: the little-endian N-byte number at OFFSET of the dump.
u4() { $bb od -A n -t u4 -j $1 -N 4 /proc/vmcore | $bb tr -d ' '; }
u2() { $bb od -A n -t u2 -j $1 -N 2 /proc/vmcore | $bb tr -d ' '; }
u1() { $bb od -A n -t u1 -j $1 -N 1 /proc/vmcore | $bb tr -d ' '; }
# str OFFSET LEN: LEN bytes at OFFSET as text, without the terminating zero.
str() { $bb dd if=/proc/vmcore bs=1 skip=$1 count=$2 2>/dev/null | $bb tr -d '\000'; }

st_capture_kernel() {
	# This is a fresh kernel with its own log, told where the old kernel's header is.
	$bb dmesg | $bb grep -c 'Norvo version'
	$bb grep -o 'elfcorehdr=' /proc/cmdline
	[ -n "$mark" ] && echo "mark given"
	# Its RAM is the crash region and the low 640 KB, nothing of the crashed kernel's.
	$bb sed -n 's/^\([0-9a-f]*\)-\([0-9a-f]*\) : System RAM$/\1 \2/p' /proc/iomem | {
		own=0 other=0
		while read s e; do
			s=$((0x$s)) e=$((0x$e))
			if [ $e -lt $((0xa0000)) ] || { [ $s -ge $((0x8000000)) ] && [ $e -lt $((0xc000000)) ]; }; then
				own=$((own + 1))
			else
				other=$((other + 1))
			fi
		done
		[ $own -gt 0 ] && echo "RAM outside the region: $other ranges"
	}
}
step capture_kernel "1
elfcorehdr=
mark given
RAM outside the region: 0 ranges"

# The header's layout depends on its class; the loader may write either.
class=$(u1 4)
if [ "$class" = 2 ]; then
	phoff=$(u4 32) phentsize=$(u2 54) phnum=$(u2 56)
	o_off=8 o_paddr=24 o_filesz=32 o_memsz=40
else
	phoff=$(u4 28) phentsize=$(u2 42) phnum=$(u2 44)
	o_off=4 o_paddr=12 o_filesz=16 o_memsz=20
fi

st_header() {
	str 1 3
	echo
	# A core file of the 386.
	echo "type $(u2 16) machine $(u2 18)"
}
step header "ELF
type 4 machine 3"

# The one note segment: every CPU's "CORE" registers (type 1) and the "VMCOREINFO".
st_notes() {
	i=0
	while [ $i -lt $phnum ]; do
		ph=$((phoff + i * phentsize))
		[ "$(u4 $ph)" = 4 ] && { off=$(u4 $((ph + o_off))); size=$(u4 $((ph + o_filesz))); }
		i=$((i + 1))
	done
	end=$((off + size))
	core=0
	info=0
	while [ $off -lt $end ]; do
		namesz=$(u4 $off) descsz=$(u4 $((off + 4))) type=$(u4 $((off + 8)))
		name=$(str $((off + 12)) $namesz)
		desc=$((off + 12 + (namesz + 3) / 4 * 4))
		[ "$name/$type" = CORE/1 ] && core=$((core + 1))
		if [ "$name" = VMCOREINFO ]; then
			str $desc $descsz | $bb grep -q "^OSRELEASE=$($bb uname -r)$" && info=$((info + 1))
		fi
		off=$((desc + (descsz + 3) / 4 * 4))
	done
	echo "CORE notes: $core"
	echo "VMCOREINFO notes: $info"
}
step notes "CORE notes: $NCPUS
VMCOREINFO notes: 1"

# The load segments cover the old kernel's RAM outside the crash region, its image at 16 MB
# among it, and nothing of the region itself.
st_loads() {
	i=0
	kb=0
	image=no
	region=no
	while [ $i -lt $phnum ]; do
		ph=$((phoff + i * phentsize))
		if [ "$(u4 $ph)" = 1 ]; then
			paddr=$(u4 $((ph + o_paddr))) memsz=$(u4 $((ph + o_memsz)))
			[ $paddr -le $((0x1000000)) ] && [ $((paddr + memsz)) -gt $((0x1000000)) ] && image=yes
			[ $paddr -lt $((0xc000000)) ] && [ $((paddr + memsz)) -gt $((0x8000000)) ] && region=yes
			kb=$((kb + memsz / 1024))
		fi
		i=$((i + 1))
	done
	echo "image $image region $region"
	[ "$kb" = "$ram_kb" ] && echo "all RAM" || echo "$kb KB of $ram_kb KB"
}
step loads "image yes region no
all RAM"

# The busybox tools that look at every byte themselves (strings, wc) take minutes over a dump of
# this size; grep -F and dd do not. grep keeps a whole line, and free memory can be a hundred
# megabytes without a newline, so it is given the dump a few megabytes at a time. The pattern's
# lines lie in one page of the file, so within one piece.
size=$($bb stat -c %s /proc/vmcore)
piece=4194304

st_pattern() {
	i=0
	while [ $((i * piece)) -lt $size ]; do
		$bb dd if=/proc/vmcore bs=$piece skip=$i count=1 2>/dev/null |
			$bb grep -q -F "written-before-crash:$mark" && { echo found; break; }
		i=$((i + 1))
	done
}
step pattern "found"

st_whole() {
	# The file reads to its end, whose size is that of the header's last segment. Every part of
	# the file is whole pages, so dd's count of full pages read, with no short one, is its size.
	recs=$($bb dd if=/proc/vmcore of=/dev/null bs=4096 2>&1 | $bb sed -n 's/ records in$//p')
	n=$((${recs%+*} * 4096))
	[ "${recs#*+}" = 0 ] && [ "$n" = "$size" ] && [ "$n" -gt $((ram_kb * 1024)) ] && echo "read whole"
}
step whole "read whole"

steps_done
