#!/bin/sh
# Block-device files of a memory disk (ramblk.ko) through the distribution's coreutils and
# util-linux: reads and writes at the device's end, a read-only disk, direct I/O with misaligned
# lengths and positions, direct and buffered I/O seeing each other's data, and a failed page read
# with the buffer I/O error line.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=bdev
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/bdev-dev
mkdir -p $D
mount -t devtmpfs none $D
dev=$D/ramblk0
size=67108864

# The error text of a failed dd, without its file name.
why() {
	grep -o 'No space left on device\|Operation not permitted\|Invalid argument\|Input/output error' |
		head -1
}

st_load() {
	insmod $dir/ramblk.ko && echo loaded
	blockdev --getsize64 $dev
}
step load "loaded
$size"

# Reads stop at the end; a write at the end has no space, one across it is cut there.
st_device_end() {
	dd if=$dev bs=512 skip=$((size / 512)) count=1 2>/dev/null | wc -c
	dd if=$dev bs=512 skip=$((size / 512 - 1)) count=16 2>/dev/null | wc -c
	dd if=/dev/zero of=$dev bs=512 seek=$((size / 512)) count=1 conv=notrunc 2>&1 | why
	head -c 8192 /dev/zero | tr '\0' y |
		dd of=$dev bs=8192 seek=$((size - 512)) oflag=seek_bytes conv=notrunc,fsync 2>&1 | why
	dd if=$dev bs=1 skip=$((size - 4)) count=4 2>/dev/null
	echo
	dd if=$dev bs=1 skip=$((size - 513)) count=1 2>/dev/null | od -An -c | tr -d ' '
}
step device_end "0
512
No space left on device
No space left on device
yyyy
\\0"

# Direct transfers must be aligned to the logical block size; they see the data of buffered
# writes not yet written back, and buffered reads see what they wrote.
st_direct() {
	dd if=$dev of=/dev/null bs=4096 count=1 iflag=direct 2>/dev/null && echo aligned
	dd if=$dev of=/dev/null bs=100 count=1 iflag=direct 2>&1 | why
	dd if=$dev of=/dev/null bs=512 skip=100 count=1 iflag=direct,skip_bytes 2>&1 | why
	printf buffered | dd of=$dev bs=1 seek=1048576 conv=notrunc 2>/dev/null
	dd if=$dev bs=512 skip=2048 count=1 iflag=direct 2>/dev/null | head -c 8
	echo
	dd if=$dev bs=1 skip=2097152 count=6 2>/dev/null | od -An -c | tr -d ' '
	printf direct | dd of=/tmp/bdev-block bs=512 conv=sync 2>/dev/null
	dd if=/tmp/bdev-block of=$dev bs=512 seek=4096 oflag=direct conv=notrunc 2>/dev/null
	dd if=$dev bs=1 skip=2097152 count=6 2>/dev/null
	echo
}
step direct "aligned
Invalid argument
Invalid argument
buffered
\\0\\0\\0\\0\\0\\0
direct"

# A read-only disk refuses writes; reads go on.
st_read_only() {
	blockdev --setro $dev && blockdev --getro $dev
	dd if=/dev/zero of=$dev bs=512 count=1 conv=notrunc 2>&1 | why
	dd if=$dev of=/dev/null bs=512 count=1 2>/dev/null && echo read
	blockdev --setrw $dev && blockdev --getro $dev
}
step read_only "1
Operation not permitted
read
0"

# A page read that fails reaches the reader and the log with the buffer I/O line (the disk's
# soft block size is 4 KiB: sector 80000 is in block 10000).
st_errors() {
	umount $D
	rmmod ramblk && insmod $dir/ramblk.ko error_sector=80000 error_sectors=1 && echo reloaded
	mount -t devtmpfs none $D
	dd if=$dev of=/dev/null bs=4096 skip=10000 count=1 2>&1 | why
	dd if=$dev of=/dev/null bs=4096 skip=10002 count=1 2>/dev/null && echo next-ok
	dmesg | grep -q "Buffer I/O error on dev ramblk0, logical block 10000, async page read" &&
		echo logged
	umount $D
	rmmod ramblk && echo unloaded
}
step errors "reloaded
Input/output error
next-ok
logged
unloaded"

steps_done
