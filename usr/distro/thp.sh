#!/bin/sh
# Transparent huge pages for all memory under the distribution's stress-ng with swap on a memory
# disk (ramblk.ko): virtual-memory stressors on every CPU fill about the free memory with huge
# pages and verify what they wrote; then swap and the policy go back as they were.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=thp
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/thp-dev
T=/sys/kernel/mm/transparent_hugepage
mkdir -p $D
mount -t devtmpfs none $D

vmstat_of() { awk -v k="$1" '$1 == k {print $2}' /proc/vmstat; }

st_vm_verify() {
	old=$(sed 's/.*\[\(.*\)\].*/\1/' $T/enabled)
	insmod $dir/ramblk.ko && mkswap $D/ramblk0 > /dev/null && swapon $D/ramblk0 && echo swap on
	echo always > $T/enabled && cat $T/enabled
	cpus=$(nproc)
	avail=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
	huge=$(vmstat_of thp_fault_alloc)
	# Together a little more than is free, the rest in the 64 MiB of swap.
	if stress-ng --vm "$cpus" --vm-bytes "$(( (avail + 49152) / cpus ))k" --vm-keep --verify \
		--timeout 8s > /tmp/thp.out 2>&1; then
		echo verified
	else
		tail -5 /tmp/thp.out
	fi
	[ "$(vmstat_of thp_fault_alloc)" -gt "$huge" ] && echo huge pages used
	echo "$old" > $T/enabled
	swapoff $D/ramblk0 && echo swap off
	rmmod ramblk
}
step vm_verify "swap on
[always] madvise never
verified
huge pages used
swap off"

steps_done
