#!/bin/sh
# Working-set detection seen from user space: a hot region of a memory disk (ramblk.ko) read twice
# fills the active list, then a second region read twice does not fit beside it. Its pages that
# reclaim took during the first pass come back on the second: /proc/vmstat's workingset_refault
# counts them, and workingset_activate those that came back soon enough to join the active list.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=wset
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/wset-dev
mkdir -p $D
mount -t devtmpfs none $D
dev=$D/ramblk0

vmstat() {
	awk -v k="$1" '$1 == k {print $2}' /proc/vmstat
}

# MiB of the device read twice, from MiB `skip` on.
read_twice() {
	dd if=$dev of=/dev/null bs=1M skip=$2 count=$1 2>/dev/null
	dd if=$dev of=/dev/null bs=1M skip=$2 count=$1 2>/dev/null
}

# Sizes from what is free now: the hot half stays active, the second region (four fifths) fits
# in memory alone but not beside it. The disk is never written, so it holds no memory itself.
st_refault() {
	free_mb=$(awk '/^MemFree:/ {print int($2 / 1024)}' /proc/meminfo)
	hot=$((free_mb / 2))
	second=$((free_mb * 4 / 5))
	insmod $dir/ramblk.ko size_mb=$((hot + second + 8)) && echo loaded
	# The device's cache goes at its last close: held open, it stays between the reads.
	exec 3<$dev
	read_twice $hot 0
	refault=$(vmstat workingset_refault)
	activate=$(vmstat workingset_activate)
	read_twice $second $((hot + 4))
	refaulted=$(($(vmstat workingset_refault) - refault))
	activated=$(($(vmstat workingset_activate) - activate))
	[ $refaulted -gt 0 ] && echo refaults
	[ $activated -gt 0 ] && echo activations
	[ $activated -le $refaulted ] && echo "activations within refaults"
	echo "free ${free_mb} MiB: $refaulted refaults, $activated activations" >/tmp/wset-counts
	exec 3<&-
	umount $D
	rmmod ramblk && echo unloaded
}
step refault "loaded
refaults
activations
activations within refaults
unloaded"
cat /tmp/wset-counts

steps_done
