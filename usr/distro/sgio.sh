#!/bin/sh
# sg3-utils on a memory disk (ramblk.ko) through the SCSI pass-through ioctls of its block node
# and through its bsg node: sg_inq, sg_readcap and sg_turs answer on both; sg_raw reads and
# writes raw blocks; an opener without the raw-I/O capability may read but not write through a
# read-only node (the block node reports the refusal as a fault, bsg as a permission error),
# writes through a writable one, and is refused every command on a partition with the kernel's
# warning; 4 KiB logical blocks count in the commands' addresses; the bsg node and its queue link
# go with the module.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=sgio
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/sgio-dev
mkdir -p $D
mount -t devtmpfs none $D
# An opener with none of root's capabilities.
user() {
	setpriv --reuid 1000 --regid 1000 --clear-groups "$@"
}
# READ(10) and WRITE(10) of one block at LBA 8.
rd10="28 00 00 00 00 08 00 00 01 00"
wr10="2a 00 00 00 00 08 00 00 01 00"

st_load() {
	insmod $dir/ramblk.ko && echo loaded
	ls $D/bsg
	grep -c ' bsg$' /proc/devices
	basename "$(readlink /sys/block/ramblk0/queue/bsg)"
	cat /sys/class/bsg/ramblk0/dev | sed 's/^[0-9]*:/MAJOR:/'
}
step load "loaded
ramblk0
ramblk1
1
ramblk0
MAJOR:0"

# The module's second disk is multi-queue: pass-through requests take that path too.
st_multi_queue() {
	[ -d /sys/block/ramblk1/mq ] && echo multi-queue
	sg_turs $D/ramblk1 && echo ready
	sg_readcap $D/bsg/ramblk1 | grep 'block length'
}
step multi_queue "multi-queue
ready
   Logical block length=512 bytes"

st_inquiry() {
	for n in ramblk0 bsg/ramblk0; do
		sg_inq $D/$n | grep -E 'identification|revision|serial|device type' | sort
		echo "rc=$?"
	done
	sg_inq -p 0x80 $D/bsg/ramblk0 | grep serial
}
step inquiry "    length=36 (0x24)   Peripheral device type: disk
 Product identification: ramblk          
 Product revision level: 1.0 
 Unit serial number: RAMBLK0001
 Vendor identification: Norvo   
rc=0
    length=36 (0x24)   Peripheral device type: disk
 Product identification: ramblk          
 Product revision level: 1.0 
 Unit serial number: RAMBLK0001
 Vendor identification: Norvo   
rc=0
VPD INQUIRY: Unit serial number page
  Unit serial number: RAMBLK0001"

st_capacity() {
	sg_readcap $D/ramblk0 | grep -E 'Last LBA|block length|Device size'
	sg_readcap --16 $D/bsg/ramblk0 | grep -E 'Last LBA|block length'
}
step capacity "   Last LBA=131071 (0x1ffff), Number of logical blocks=131072
   Logical block length=512 bytes
   Device size: 67108864 bytes, 64.0 MiB, 0.07 GB
   Last LBA=131071 (0x1ffff), Number of logical blocks=131072
   Logical block length=512 bytes"

st_turs() {
	sg_turs $D/ramblk0 && echo ready
	sg_turs -n 20 $D/bsg/ramblk0 && echo ready
}
step turs "ready
Completed 20 Test Unit Ready commands with 0 errors
ready"

# Blocks written through one node read back through the other and through the block device.
st_raw_data() {
	# From a file, not a pipe: dd pads each read to a block, and a pipe can hand printf's
	# lines over in several reads, which made three blocks of one.
	printf 'pass-through %s\n' one two three > /tmp/blk.txt
	dd if=/tmp/blk.txt of=/tmp/blk bs=512 conv=sync 2>/dev/null
	sg_raw -s 512 -i /tmp/blk $D/ramblk0 $wr10 2>&1 | grep Status
	sg_raw -r 512 -o /tmp/back $D/bsg/ramblk0 $rd10 2>&1 | grep Status
	cmp /tmp/blk /tmp/back && echo same
	dd if=$D/ramblk0 bs=512 skip=8 count=1 iflag=direct 2>/dev/null | cmp - /tmp/blk && echo same
	# A block past the end: the disk's own sense, ILLEGAL REQUEST.
	sg_raw -r 512 $D/ramblk0 28 00 00 02 00 00 00 00 01 00 2>&1 | grep -iE 'status|sense'
}
step raw_data "SCSI Status: Good 
SCSI Status: Good 
same
same
SCSI Status: Check Condition 
Sense Information:
Fixed format, current; Sense key: Illegal Request
Additional sense: Logical block address out of range"

st_unprivileged() {
	chmod 0666 $D/ramblk0 $D/bsg/ramblk0
	user sg_inq $D/ramblk0 | grep Vendor
	user sg_raw -R -r 512 $D/ramblk0 $rd10 2>&1 | grep Status
	user sg_raw -R -s 512 -i /tmp/blk $D/ramblk0 $wr10; echo "rc=$?"
	user sg_raw -R -s 512 -i /tmp/blk $D/bsg/ramblk0 $wr10; echo "rc=$?"
	user sg_raw -s 512 -i /tmp/blk $D/ramblk0 $wr10 2>&1 | grep Status
	user sg_raw -s 512 -i /tmp/blk $D/bsg/ramblk0 $wr10 2>&1 | grep Status
	# Never for an unprivileged opener: an operation code outside both lists.
	user sg_raw $D/ramblk0 c0 00 00 00 00 00; echo "rc=$?"
	sg_raw $D/ramblk0 c0 00 00 00 00 00 2>&1 | grep -iE 'status|sense'
}
step unprivileged " Vendor identification: Norvo   
SCSI Status: Good 
do_scsi_pt: Bad address
rc=64
do_scsi_pt: Operation not permitted
rc=51
SCSI Status: Good 
SCSI Status: Good 
do_scsi_pt: Bad address
rc=64
SCSI Status: Check Condition 
Sense Information:
Fixed format, current; Sense key: Illegal Request
Additional sense: Invalid command operation code"

st_partition() {
	echo 'start=2048, size=8192, type=83' | sfdisk -q $D/ramblk0 && echo partitioned
	chmod 0666 $D/ramblk0p1
	sg_inq $D/ramblk0p1 | grep Vendor
	user sg_inq $D/ramblk0p1; echo "rc=$?"
	dmesg | grep -c 'sg_inq: sending ioctl 2285 to a partition!'
	user sg_inq $D/ramblk0 | grep Vendor
}
step partition "partitioned
 Vendor identification: Norvo   
sg_inq failed: Inappropriate ioctl for device
rc=75
1
 Vendor identification: Norvo   "

# Logical blocks of 4 KiB: capacity and block addresses of the 16-byte commands count in them.
st_block_size() {
	rmmod ramblk && insmod $dir/ramblk.ko bs=4096 && echo reloaded
	sg_readcap --16 $D/bsg/ramblk0 | grep -E 'Last LBA|block length'
	head -c 4096 /dev/urandom > /tmp/b4k
	dd if=/tmp/b4k of=$D/ramblk0 bs=4096 seek=3 oflag=direct 2>/dev/null && echo written
	sg_raw -r 4096 -o /tmp/b4k.back $D/ramblk0 88 00 00 00 00 00 00 00 00 03 00 00 00 01 00 00 \
		2>&1 | grep Status
	cmp /tmp/b4k /tmp/b4k.back && echo same
	sg_raw -s 4096 -i /tmp/b4k $D/bsg/ramblk0 8a 00 00 00 00 00 00 00 00 05 00 00 00 01 00 00 \
		2>&1 | grep Status
	dd if=$D/ramblk0 bs=4096 skip=5 count=1 iflag=direct 2>/dev/null | cmp - /tmp/b4k && echo same
}
step block_size "reloaded
   Last LBA=16383 (0x3fff), Number of logical blocks=16384
   Logical block length=4096 bytes
written
SCSI Status: Good 
same
SCSI Status: Good 
same"

st_unload() {
	rmmod ramblk && echo unloaded
	ls $D/bsg 2>/dev/null | wc -l
	ls /sys/class/bsg | wc -l
}
step unload "unloaded
0
0"

umount $D
steps_done
