# What the fio scripts share (usr/distro/fio.sh, usr/distro/fioblk.sh): the test module's
# folder, the kernel's device nodes in a mount of their own, and fio runs reduced to the lines
# the steps compare.
dir=/lib/modules/$(uname -r)/kernel/testmod
D=/tmp/fio-dev
mkdir -p $D
mountpoint -q $D || mount -t devtmpfs none $D

# Sectors read and written of a disk (/proc/diskstats fields 6 and 10).
sectors() {
	awk -v d="$1" '$3 == d { print $6, $10 }' /proc/diskstats
}

# run_fio ARGS...: one fio run of a 4 KiB job reported as a group; prints "err E, read R KiB,
# written W KiB" from fio's terse line (fields 5, 6 and 47), fio's own words when it fails, and
# whatever it said on its error stream besides (a warning is a finding too). The terse line
# stays in /tmp/fio.terse for the fields a step wants more.
run_fio() {
	out=$(fio --output-format=terse --terse-version=3 --group_reporting --bs=4k \
		--verify_fatal=1 "$@" 2> /tmp/fio.err)
	rc=$?
	line=$(echo "$out" | grep '^3;')
	echo "$line" > /tmp/fio.terse
	if [ $rc != 0 ] || [ -z "$line" ]; then
		echo "fio failed ($rc):"
		{ cat /tmp/fio.err; echo "$out" | grep -v "^3;"; } | head -5
		return 1
	fi
	cat /tmp/fio.err
	echo "$line" | awk -F';' '{ print "err " $5 ", read " $6 " KiB, written " $47 " KiB" }'
}

# on_disk DISK ARGS...: the blocks a run with ARGS wrote, checked again direct from the disk
# with the page cache of the device dropped (fio replays the run's offsets and only reads).
on_disk() {
	d=$1
	shift
	blockdev --flushbufs $D/$d
	run_fio --name=v --filename=$D/$d --direct=1 --ioengine=psync --verify_only "$@" |
		sed 's/, written.*//'
}

# verified DISK MODE CHECKSUM [ARGS...]: 4 MiB written at random and read back verified; direct
# runs go through libaio with 16 in flight and move the disk's statistics by exactly what fio did.
verified() {
	d=$1 mode=$2 sum=$3
	shift 3
	if [ $mode = direct ]; then
		how="--direct=1 --ioengine=libaio --iodepth=16"
	else
		how="--direct=0 --ioengine=psync"
	fi
	before=$(sectors $d)
	run_fio --name=v --filename=$D/$d --rw=randwrite --size=4m --verify=$sum $how "$@" || return
	[ $mode = direct ] || return 0
	set -- $before $(sectors $d)
	[ $(($3 - $1)) = 8192 ] && [ $(($4 - $2)) = 8192 ] && echo "diskstats agree" ||
		echo "diskstats moved $(($3 - $1)) $(($4 - $2))"
}
