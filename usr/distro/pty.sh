#!/bin/sh
# Pseudo terminals under the distribution's stress-ng: an unprivileged user opens pairs until the
# kernel runs out (with high memory, of vmalloc space for the terminals' disciplines, near 3,800
# pairs, before the 4,096 of kernel.pty.max), one stressor per CPU, for PTY_SECONDS (20 by
# default: a run-out comes every 7 s or so of the stressor's time, at 1 CPU as at 4, so that is
# two of them or more; the stressors keep the CPUs busy, and each second of theirs costs host
# time even when the emulator skips idle time). The opens that ran out failed cleanly; then no
# pair is left, the memory the stressors took is back, and terminals open as before.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=pty
. /etc/steps.sh

# The image's /dev has no terminal multiplexer: the devpts instance's own, open to everyone.
if [ ! -e /dev/ptmx ]; then
	mkdir -p /dev/pts
	mount -t devpts -o ptmxmode=0666,mode=0620 devpts /dev/pts
	ln -s pts/ptmx /dev/ptmx
fi

seconds=${PTY_SECONDS:-20}
cpus=${NCPUS:-1}

meminfo() {
	awk -v k="$1:" '$1 == k { print $2 }' /proc/meminfo
}

# Bytes in slab objects in use (active objects times their size, in kB): slab pages the stressors
# left partly used are no leak, objects still allocated are.
slab_active() {
	awk 'NR > 2 { total += $2 * $4 } END { print int(total / 1024) }' /proc/slabinfo
}

# Freed objects wait in the CPUs' object stacks until the slab reaper hands them back, a part
# every 2 s per CPU (more passes for a stack that was used since): a figure taken a fixed time
# after a run still holds some of them. The caches that shrink under pressure are dropped and
# the figure read every 2 s until it has not fallen for two reads in a row (60 s at most).
settle() {
	low=
	still=0
	tries=0
	while [ $still -lt 2 ] && [ $tries -lt 30 ]; do
		sleep 2
		echo 3 > /proc/sys/vm/drop_caches
		s=$(slab_active)
		if [ -z "$low" ] || [ "$s" -lt "$low" ]; then
			low=$s
			still=0
		else
			still=$((still + 1))
		fi
		tries=$((tries + 1))
	done
}

# The measure before is taken after a short run: the first one fills the caches a run of the
# stressor leaves filled (its program's dentries, mappings, the per-CPU object stacks), which
# later runs reuse. Each measure waits for the figure to settle.
# Enough descriptors for every pair the kernel allows (two per pair), for the user too.
ulimit -Hn 10000
ulimit -Sn 10000
setpriv --reuid=1000 --regid=1000 --clear-groups \
	stress-ng --pty "$cpus" --timeout 5s > /dev/null 2>&1
settle
vmalloc_before=$(meminfo VmallocUsed)
free_before=$(( $(meminfo MemFree) + $(meminfo Slab) ))
slab_before=$(slab_active)

st_stress_unprivileged() {
	# The warm-up ran out too: only this run's reports may count.
	dmesg -C
	setpriv --reuid=1000 --regid=1000 --clear-groups \
		stress-ng --pty "$cpus" --timeout "${seconds}s" --metrics-brief > /tmp/pty.out 2>&1
	st=$?
	[ $st = 0 ] && grep -q "successful run completed" /tmp/pty.out && echo passed ||
		{ cat /tmp/pty.out; echo "status $st"; }
	# The kernel ran out before the pair limit (said once per failed creation, rate limited).
	dmesg | grep -q "tty_init_dev: ldisc open failed" && echo ran out
}
step stress_unprivileged "passed
ran out"

# The pairs went with their files; the stressors' memory came back: vmalloc space within 64 kB,
# free memory (slab pages counted as free) within 4 MB, slab objects within 512 kB (other work
# moves them a little).
st_nothing_left() {
	settle
	cat /proc/sys/kernel/pty/nr
	v=$(meminfo VmallocUsed)
	f=$(( $(meminfo MemFree) + $(meminfo Slab) ))
	s=$(slab_active)
	[ $((v - vmalloc_before)) -le 64 ] && echo vmalloc back || echo "vmalloc $vmalloc_before -> $v kB"
	[ $((free_before - f)) -le 4096 ] && echo memory back || echo "free $free_before -> $f kB"
	[ $((s - slab_before)) -le 512 ] && echo slab back || echo "slab objects $slab_before -> $s kB"
}
step nothing_left "0
vmalloc back
memory back
slab back"

# Terminals open normally afterwards: a short run that must open and close every pair it tries.
st_open_afterwards() {
	setpriv --reuid=1000 --regid=1000 --clear-groups \
		stress-ng --pty 1 --pty-ops 200 --pty-max 8 --metrics-brief > /tmp/pty2.out 2>&1
	grep -q "successful run completed" /tmp/pty2.out && echo passed || cat /tmp/pty2.out
	cat /proc/sys/kernel/pty/nr
}
step open_afterwards "passed
0"

steps_done
