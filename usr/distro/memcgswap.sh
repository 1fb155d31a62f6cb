#!/bin/sh
# The memory controller with swap accounting ("swapaccount=1") and a swap area on a memory disk:
# the memsw files with their modes and defaults, and a 16 MB group with 64 MB of memory plus
# swap whose 32 MB fill swaps out and survives, memory staying within the limit while memory
# plus swap holds the fill, until the charges come back as it exits; two fillers at once; and a
# fill past memory plus swap killed in the group.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=memcgswap
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
top=/tmp/mcgs
m=$top/memory
D=$top/dev
mkdir -p $m $D
mount -t devtmpfs none $D

st_setup() {
	insmod $dir/ramblk.ko && echo loaded
	mkswap $D/ramblk0 > /dev/null && swapon $D/ramblk0 && echo swap on
	mount -t cgroup -o memory none $m && echo mounted
	mkdir $m/g && echo made
	cd $m/g
	for f in memory.memsw.*; do
		echo "$(stat -c %a $f) $f $(cat $f 2> /dev/null)"
	done
	grep -c '^swap 0$' memory.stat
	grep -c '^hierarchical_memsw_limit 8796093018112$' memory.stat
}
step setup "loaded
swap on
mounted
made
644 memory.memsw.failcnt 0
644 memory.memsw.limit_in_bytes 8796093018112
644 memory.memsw.max_usage_in_bytes 0
444 memory.memsw.usage_in_bytes 0
1
1"

st_limits() {
	cd $m/g
	# Memory plus swap is never below memory, whichever of the two limits is written.
	echo 8M 2> /dev/null > memory.memsw.limit_in_bytes || echo "memsw below memory refused"
	echo 16M > memory.limit_in_bytes && echo memory 16M
	echo 8M 2> /dev/null > memory.memsw.limit_in_bytes || echo "memsw below memory refused"
	echo 64M > memory.memsw.limit_in_bytes && echo memsw 64M
	echo 128M 2> /dev/null > memory.limit_in_bytes || echo "memory above memsw refused"
	cat memory.limit_in_bytes memory.memsw.limit_in_bytes
}
step limits "memsw below memory refused
memory 16M
memsw below memory refused
memsw 64M
memory above memsw refused
16777216
67108864"

# The group's swap once its fillers are gone: their slots went with them. Files in tmpfs that
# the group wrote (the steps' captured output among them) stay charged to it and may lie on swap,
# a few pages where a filler's slots were megabytes.
swap_left() {
	local s=$(awk '$1 == "swap" { print $2 }' memory.stat)
	[ "$s" -lt 1048576 ] && echo "slots freed" || echo "swap $s"
}

# Memory plus swap less memory is the group's swap. The three are read one after the other, and
# background reclaim may still be dropping the group's clean cache (the programs' own pages) in
# between: the comparison counts only where memory and memory plus swap read the same before and
# after the swap figure.
memsw_is_memory_plus_swap() {
	local i memsw mem swap
	for i in $(seq 20); do
		memsw=$(cat memory.memsw.usage_in_bytes) mem=$(cat memory.usage_in_bytes)
		swap=$(awk '$1 == "swap" { print $2 }' memory.stat)
		[ "$memsw $mem" = "$(cat memory.memsw.usage_in_bytes) $(cat memory.usage_in_bytes)" ] ||
			continue
		[ $((memsw - mem)) = "$swap" ]
		return
	done
	echo "memory and memsw never held still"
	return 1
}

st_swap_fill() {
	cgexec -g memory:g python3 -c '
import sys
g = sys.argv[1]
def val(f):
    return int(open(g + "/" + f).read())
b = bytearray(32 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
mem, memsw = val("memory.usage_in_bytes"), val("memory.memsw.usage_in_bytes")
stat = dict(l.split() for l in open(g + "/memory.stat"))
print("memory within the limit" if mem <= 16 << 20 else "memory %d" % mem)
print("memory plus swap holds the fill" if memsw >= 32 << 20 else "memsw %d" % memsw)
print("swap in stat" if int(stat["swap"]) >= 16 << 20 else "swap %s" % stat["swap"])
print("data back" if all(b[i] == 1 for i in range(0, len(b), 4096)) else "data lost")
' $m/g
	echo "status $?"
	cd $m/g
	# The program's page cache stays charged.
	swap_left
	memsw_is_memory_plus_swap && echo "memsw is memory plus swap"
	[ $(cat memory.memsw.max_usage_in_bytes) -ge 33554432 ] && echo "memsw peak above 32M"
	[ $(cat memory.failcnt) -gt 0 ] && echo "memory limit hit"
	cat memory.memsw.failcnt
}
step swap_fill "memory within the limit
memory plus swap holds the fill
swap in stat
data back
status 0
slots freed
memsw is memory plus swap
memsw peak above 32M
memory limit hit
0"

# Two fillers at once in the group, on as many CPUs as the boot has: both swap and survive, and
# their slots go with them.
st_two_fillers() {
	for n in 1 2; do
		cgexec -g memory:g python3 -c '
b = bytearray(20 << 20)
for r in range(2):
    for i in range(0, len(b), 4096):
        b[i] = (i >> 12) & 0xff
print("intact" if all(b[i] == (i >> 12) & 0xff for i in range(0, len(b), 4096)) else "lost")
' > $top/filler$n &
	done
	wait
	cat $top/filler1 $top/filler2
	cd $m/g
	swap_left
	[ $(cat memory.usage_in_bytes) -le 16777216 ] && echo "memory within the limit"
}
step two_fillers "intact
intact
slots freed
memory within the limit"

# Past memory plus swap the group's OOM handling kills the filler: swapping cannot make room.
st_memsw_limit() {
	dmesg -C
	cd $m/g
	echo 32M > memory.memsw.limit_in_bytes && echo memsw 32M
	cgexec -g memory:g python3 -c '
b = bytearray(48 << 20)
for i in range(0, len(b), 4096):
    b[i] = 1
print("survived")'
	echo "status $?"
	dmesg -t | grep -c "^Task in /g killed as a result of limit of /g$"
	dmesg -t | grep -c "^memory+swap: usage 32[0-9][0-9][0-9]kB, limit 32768kB, failcnt [1-9]"
	[ $(cat memory.memsw.failcnt) -gt 0 ] && echo "memsw limit hit"
	swap_left
}
step memsw_limit "memsw 32M
status 137
1
1
memsw limit hit
slots freed"

st_teardown() {
	cd /
	echo 1 > $m/g/memory.force_empty
	rmdir $m/g && echo removed
	swapoff $D/ramblk0 && echo swap off
}
step teardown "removed
swap off"

steps_done
