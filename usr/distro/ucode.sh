#!/bin/sh
# The distribution's iucode_tool hands a microcode file to the kernel through /dev/cpu/microcode
# on an Intel model-26 processor (signature 0x106a3, platform flags 1, revision 1). The image is
# made up: a 48-byte header for revision 2 and 16 bytes of counting data, with the checksum the
# format asks for. The emulator ignores the update register, so the kernel reports the update as
# not taken, while the write itself succeeds.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ucode
. /etc/steps.sh

# The device nodes as the kernel names them (this image's /dev is a plain directory).
dev=/tmp/dev
mkdir -p $dev
mount -t devtmpfs none $dev

# One little-endian 32-bit word.
le32() {
	printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) \
		$(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"
}

# An image of 1024 bytes (the tool takes only whole kilobytes): header version 1, the revision,
# the date 2026-12-25, signature, checksum, loader version 1, platform flags, 976 data bytes (all
# zero), the total size; the checksum makes the words of header and data add up to 0.
make_image() {
	rev=$1
	sum=$(( (1 + rev + 0x12252026 + 0x106a3 + 1 + 1 + 976 + 1024) & 0xffffffff ))
	cksum=$(( (0x100000000 - sum) & 0xffffffff ))
	for w in 1 $rev 0x12252026 0x106a3 $cksum 1 1 976 1024 0 0 0; do
		le32 $w
	done
	head -c 976 /dev/zero
}
image=/tmp/06-1a-03.bin
make_image 2 > $image

st_device() {
	stat -c '%F %t:%T %a' $dev/cpu/microcode
	d=/sys/devices/system/cpu/cpu0/microcode
	stat -c '%n %a' $d/version $d/processor_flags /sys/devices/system/cpu/microcode/reload
	cat $d/version $d/processor_flags
}
step device "character special file a:b8 600
/sys/devices/system/cpu/cpu0/microcode/version 400
/sys/devices/system/cpu/cpu0/microcode/processor_flags 400
/sys/devices/system/cpu/microcode/reload 200
0x1
0x1"

# iucode_tool reads the file as the kernel would, then uploads what it selected.
st_list() {
	iucode_tool -l $image 2>&1
}
step list "microcode bundle 1: /tmp/06-1a-03.bin
selected microcodes:
  001/001: sig 0x000106a3, pf_mask 0x01, 2026-12-25, rev 0x0002, size 1024"

failed_lines() {
	dmesg | grep -c "microcode: CPU0 update to revision 0x2 failed"
}

st_upload() {
	before=$(failed_lines)
	iucode_tool -vv -k$dev/cpu/microcode $image > /tmp/tool.out 2>&1
	echo "status $?"
	grep "entries uploaded" /tmp/tool.out
	echo "new lines $(($(failed_lines) - before))"
	cat /sys/devices/system/cpu/cpu0/microcode/version
}
step upload "status 0
iucode_tool: /tmp/dev/cpu/microcode: 1 microcode entries uploaded, 1024 bytes
new lines 1
0x1"

# A flipped data bit: the kernel refuses the whole write.
st_bad_checksum() {
	dd if=$image bs=1 count=50 2>/dev/null > /tmp/bad.bin
	printf '\021' >> /tmp/bad.bin
	dd if=$image bs=1 skip=51 2>/dev/null >> /tmp/bad.bin
	cat /tmp/bad.bin > $dev/cpu/microcode
	echo "status $?"
	dmesg | grep -c "microcode: aborting, bad checksum"
}
step bad_checksum "cat: write error: Invalid argument
status 1
1"

steps_done
