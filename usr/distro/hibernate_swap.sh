#!/bin/sh
# Hibernation to a swap area on the memory disk over reserved memory (ramblk.ko keep=1), across a
# warm restart that boots the same command line again. The first boot makes the disk swap, starts
# a process that holds a known pattern, and hibernates in "reboot" mode; the next boot finds the
# image on the disk and resumes from it by hand (/sys/power/resume, once the module has given the
# disk back), and the first boot's processes go on: the pattern is intact and the area is plain
# swap again. With PART=corrupt the next boot spoils the image's checksum first: the image is
# refused with its reason, and the area is swap as before.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=hibernate_swap
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/hib-dev
mkdir -p $D
mount -t devtmpfs none $D
p=/sys/power
disk=$D/ramblk0

log() {
	dmesg | sed 's/^\[[ 0-9.]*\] //'
}

# The area's header page as the disk holds it, past the page cache (the kernel's own image
# code writes the disk directly).
header() {
	dd if=$disk of=$1 bs=4096 count=1 iflag=direct 2> /dev/null
}
sig() {
	header /tmp/hib-header && tail -c 10 /tmp/hib-header | tr -d '\0'
	echo
}

insmod $dir/ramblk.ko queue_mode=2 nr_disks=1 size_mb=512 mem_start_mb=128 keep=1 ||
	echo "hibernate-swap: no disk"
IFS=: read maj min < /sys/block/ramblk0/dev

if [ "$(sig)" = S1SUSPEND ]; then
	echo "hibernate-swap: the boot after the restart"
	if [ "$PART" = corrupt ]; then
		# One bit of the header's checksum, the rest of the page as it was.
		header /tmp/hib-header
		v=$(od -An -tu1 -j4060 -N1 /tmp/hib-header | tr -d ' ')
		{
			head -c 4060 /tmp/hib-header
			printf "\\$(printf %03o $((v ^ 1)))"
			tail -c +4062 /tmp/hib-header
		} > /tmp/hib-spoilt
		dd if=/tmp/hib-spoilt of=$disk bs=4096 count=1 oflag=direct conv=notrunc 2> /dev/null
	fi
	echo $maj:$min > $p/resume
	# Only a refused image comes back here.
	st_refused() {
		log | grep -x -e 'PM: Invalid image CRC32!' \
			-e 'PM: Failed to load hibernation image, recovering.'
		sig
		swapon $disk && echo "swap again"
		swapoff $disk
	}
	step refused "PM: Invalid image CRC32!
PM: Failed to load hibernation image, recovering.
SWAPSPACE2
swap again"
	steps_done
	exit
fi

echo "hibernate-swap: no image yet"
st_swap_on() {
	mkswap $disk > /dev/null && swapon $disk && echo on
	sig
}
step swap_on "on
SWAPSPACE2"

# The pattern lives only in the process's memory; it is checked when the fifo says so.
mkfifo /tmp/hib-go
gawk 'BEGIN {
	n = 200000
	for (i = 0; i < n; i++)
		a[i] = (i * 7919) % 1000003
	print "filled"
	fflush()
	getline x < "/tmp/hib-go"
	bad = 0
	for (i = 0; i < n; i++)
		if (a[i] != (i * 7919) % 1000003)
			bad++
	print bad ? "pattern damaged" : "pattern intact"
}' > /tmp/hib-pattern &
pid=$!
while ! grep -q filled /tmp/hib-pattern 2> /dev/null; do
	sleep 0.1
done

st_hibernate() {
	echo reboot > $p/disk
	echo disk > $p/state && echo "running again"
}
step hibernate "running again"

st_resumed() {
	[ -d /proc/$pid ] && echo "pattern process alive"
	echo go > /tmp/hib-go
	# Not this subshell's child: its answer is awaited in its file.
	while [ -d /proc/$pid ]; do
		sleep 0.1
	done
	tail -1 /tmp/hib-pattern
	sig
	grep -c "^$disk " /proc/swaps
	swapoff $disk && echo off
}
step resumed "pattern process alive
pattern intact
SWAPSPACE2
1
off"
steps_done
