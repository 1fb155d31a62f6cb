#!/bin/sh
# The process and system tools of a distribution over /proc and /sys: ps, top, free, uptime,
# vmstat, mount, dmesg, ls and readlink on /proc, the processor count as the C library sees it.
# Their output changes from run to run, so each step reduces it to the facts that must hold (the
# CPU count of the machine, totals that agree with /proc/meminfo, the formats parsers rely on)
# and compares those with the expected text. A step prints a case marker, the way the user suites
# do; the script exits non-zero when a step failed. NCPUS (from the kernel command line) is the
# machine's CPU count.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
ncpus=${NCPUS:-1}

suite=proctools
. /etc/steps.sh
W=/tmp/proctools
mkdir -p $W

# meminfo KEY: the value of one line of /proc/meminfo, in kB.
meminfo() {
	awk -v k="$1:" '$1 == k { print $2 }' /proc/meminfo
}

# near A B SLACK: whether A and B differ by at most SLACK.
near() {
	d=$(($1 - $2))
	[ $d -le $3 ] && [ $d -ge $((-$3)) ]
}

# ---- the processor count -----------------------------------------------------------------------
st_cpus() {
	# The C library counts the on-line CPUs (sched_getaffinity, /sys/devices/system/cpu/online)
	# and the configured ones (the cpuN directories of /sys/devices/system/cpu).
	nproc
	nproc --all
	lscpu | awk -F: '$1 == "CPU(s)" { gsub(/ /, "", $2); print "lscpu", $2 }'
	cat /sys/devices/system/cpu/online
	ls -d /sys/devices/system/cpu/cpu[0-9]* | wc -l
	grep -c '^processor' /proc/cpuinfo
	grep -c '^cpu[0-9]' /proc/stat
	# The interrupt table has one column a CPU.
	head -1 /proc/interrupts | wc -w
	dmesg | grep -c "Booted up 1 node, $ncpus CPUs"
}
if [ $ncpus = 1 ]; then online=0; else online=0-$((ncpus - 1)); fi
step cpus "$ncpus
$ncpus
lscpu $ncpus
$online
$ncpus
$ncpus
$ncpus
$ncpus
1"

# ---- ps ----------------------------------------------------------------------------------------
st_ps() {
	ps > $W/ps.txt
	head -1 $W/ps.txt
	awk '$1 == 1 { print "init:", $4 }' $W/ps.txt
	awk -v p=$$ '$1 == p { print "shell:", $4 }' $W/ps.txt
	ps -e -o pid=,ppid=,comm= > $W/pse.txt
	awk '$1 == 2 && $2 == 0 { print "kthreadd:", $3 }' $W/pse.txt
	# One soft-interrupt and one stopper thread a CPU, children of kthreadd.
	awk '$2 == 2 && $3 ~ /^ksoftirqd\// { n++ } END { print "ksoftirqd:", n }' $W/pse.txt
	awk '$2 == 2 && $3 ~ /^migration\// { n++ } END { print "migration:", n }' $W/pse.txt
	ps -ef > $W/psf.txt
	head -1 $W/psf.txt
	awk -v p=$$ '$2 == p { print "shell parent", $3, "runs", $8, $9 }' $W/psf.txt
	awk '$2 == 1 { print "init parent", $3, "runs", $8 }' $W/psf.txt
	awk '$2 == 2 { print "kernel thread", $8 }' $W/psf.txt
	# Every process directory of /proc is listed, and nothing else. Kernel threads (kthreadd and
	# its children) are left out of both counts: the kernel starts work-queue workers when a
	# CPU's pool needs one, which reading /proc can cause at several CPUs.
	for p in /proc/[0-9]*; do
		read -r a c s pp r < $p/stat 2>/dev/null && [ "$a" != 2 ] && [ "$pp" != 2 ] && echo
	done | wc -l > $W/n1.txt
	n2=$(ps -e -o pid=,ppid= | awk '$1 != 2 && $2 != 2' | wc -l)
	# Tolerate the processes of the pipelines (each a process of its own).
	near $(cat $W/n1.txt) $n2 3 && echo "ps counts what /proc lists" ||
		echo "/proc lists $(cat $W/n1.txt) processes, ps $n2"
}
step ps "  PID TTY          TIME CMD
init: init
shell: sh
kthreadd: kthreadd
ksoftirqd: $ncpus
migration: $ncpus
UID        PID  PPID  C STIME TTY          TIME CMD
shell parent 1 runs /bin/sh /etc/proctools.sh
init parent 0 runs /init
kernel thread [kthreadd]
ps counts what /proc lists"

# ---- top ---------------------------------------------------------------------------------------
st_top() {
	# Wide enough that no summary line is cut at the terminal's 80 columns.
	top -b -n 1 -w 512 > $W/top.txt
	num='[0-9]+\.[0-9][0-9]'
	grep -cE "^top - [0-9]{2}:[0-9]{2}:[0-9]{2} up .*,  load average: $num, $num, $num\$" \
		$W/top.txt
	# The task states add up, and the total is about the number of processes.
	awk '/^Tasks:/ {
		if ($2 == $4 + $6 + $8 + $10) print "tasks add up";
		if ($4 >= 1) print "something runs" }' $W/top.txt
	total=$(awk '/^Tasks:/ { print $2 }' $W/top.txt)
	# Counted by the shell itself: a pipeline here would add its own processes to the count.
	set -- /proc/[0-9]*
	if near "$total" "$#" 3; then
		echo "tasks as many as processes"
	else
		echo "top counts $total tasks, /proc has $#"
	fi
	# The CPU shares: 8 of them, adding up to 100 (each rounded to a tenth).
	awk -F'[:,]' '/^%Cpu\(s\):/ {
		s = 0; for (i = 2; i <= NF; i++) { split($i, a, " "); if (a[1] != "") { s += a[1]; n++ } }
		if (n == 8 && s >= 99.5 && s <= 100.5) print "cpu shares add up"; else print }' $W/top.txt
	# Memory in MiB as /proc/meminfo has it, in kB.
	awk -v t=$(meminfo MemTotal) '/^MiB Mem :/ {
		if ($4 - t / 1024 < 0.1 && t / 1024 - $4 < 0.1) print "memory total agrees";
		total = $4; free = $6; used = $8 }
	     /^MiB Swap:/ { avail = $9 }
	     END { if (free > 0 && free <= total && (used + avail - total) ^ 2 < 0.05)
			print "used is what is not available" }' $W/top.txt
	awk '/^MiB Swap:/ { print "swap", $3 }' $W/top.txt
	grep -cE '^ *PID USER +PR +NI +VIRT +RES +SHR S +%CPU +%MEM +TIME\+ COMMAND$' $W/top.txt
	awk '$1 == 1 { print "init listed:", $NF }' $W/top.txt
}
step top "1
tasks add up
something runs
tasks as many as processes
cpu shares add up
memory total agrees
used is what is not available
swap 0.0
1
init listed: init"

# ---- free --------------------------------------------------------------------------------------
st_free() {
	free > $W/free.txt
	total=$(meminfo MemTotal)
	memfree=$(meminfo MemFree)
	head -1 $W/free.txt | tr -s ' '
	awk -v t=$total '/^Mem:/ { if ($2 == t) print "total agrees" }' $W/free.txt
	# Memory moves between the two reads: a few pages at most.
	f=$(awk '/^Mem:/ { print $4 }' $W/free.txt)
	near $f $memfree 512 && echo "free agrees"
	awk '/^Mem:/ { if ($3 + $7 == $2) print "used is what is not available";
		if ($7 <= $2) print "available fits" }' $W/free.txt
	awk -v s=$(meminfo SwapTotal) '/^Swap:/ { if ($2 == s) print "swap agrees" }' $W/free.txt
	# free -m rounds the same totals to MiB.
	free -m | awk -v t=$total '/^Mem:/ { if ($2 == int(t / 1024)) print "MiB agree" }'
}
step free " total used free shared buff/cache available
total agrees
free agrees
used is what is not available
available fits
swap agrees
MiB agree"

# ---- uptime ------------------------------------------------------------------------------------
st_uptime() {
	cut -d' ' -f1-3 /proc/loadavg > $W/la0.txt
	u=$(uptime)
	cut -d' ' -f1-3 /proc/loadavg > $W/la2.txt
	num='[0-9]+\.[0-9][0-9]'
	echo "$u" | grep -cE "^ [0-9]{2}:[0-9]{2}:[0-9]{2} up .*,  load average: $num, $num, $num\$"
	# The same load averages as /proc/loadavg read just before and just after (the averages
	# move every 5 seconds).
	echo "$u" | sed 's/.*load average: //; s/,//g' > $W/la1.txt
	cat $W/la0.txt $W/la1.txt $W/la2.txt | awk '{ for (i = 1; i <= 3; i++) v[NR, i] = $i }
	     END { for (i = 1; i <= 3; i++) {
			lo = v[1, i] < v[3, i] ? v[1, i] : v[3, i]; hi = v[1, i] + v[3, i] - lo;
			if (v[2, i] < lo - 0.005 || v[2, i] > hi + 0.005) bad++ }
		   if (!bad) print "loads agree"; else print v[1, 1], v[1, 2], v[1, 3], "|",
			v[2, 1], v[2, 2], v[2, 3], "|", v[3, 1], v[3, 2], v[3, 3] }'
	# /proc/loadavg: three loads, running/threads, the newest pid.
	grep -cE "^$num $num $num [0-9]+/[0-9]+ [0-9]+\$" /proc/loadavg
	grep -cE '^[0-9]+\.[0-9][0-9] [0-9]+\.[0-9][0-9]$' /proc/uptime
	# "up N min" while the machine is younger than an hour.
	s=$(cut -d. -f1 /proc/uptime)
	m=$(echo "$u" | sed -n 's/.* up *\([0-9]*\) min,.*/\1/p')
	near "$m" $((s / 60)) 1 && echo "minutes agree"
	uptime -p | grep -cE '^up( [0-9]+ minutes?)?$'
}
step uptime "1
loads agree
1
1
minutes agree
1"

# ---- vmstat ------------------------------------------------------------------------------------
st_vmstat() {
	vmstat > $W/vm.txt
	sed -n 1p $W/vm.txt
	sed -n 2p $W/vm.txt | tr -s ' '
	awk 'NR == 3 { print NF, "fields";
		s = $13 + $14 + $15 + $16 + $17; if (s >= 98 && s <= 102) print "cpu shares add up";
		if ($1 >= 1) print "something runs" }' $W/vm.txt
	f=$(awk 'NR == 3 { print $4 }' $W/vm.txt)
	near $f $(meminfo MemFree) 512 && echo "free agrees"
	# The counters that vmstat -s takes from /proc/stat and /proc/vmstat.
	vmstat -s > $W/vms.txt
	awk -v t=$(meminfo MemTotal) '/ K total memory$/ { if ($1 == t) print "total agrees" }' \
		$W/vms.txt
	awk '/ CPU context switches$/ { if ($1 > 0) print "switches counted" }
	     / forks$/ { if ($1 > 0) print "forks counted" }' $W/vms.txt
}
step vmstat "procs -----------memory---------- ---swap-- -----io---- -system-- ------cpu-----
 r b swpd free buff cache si so bi bo in cs us sy id wa st
17 fields
cpu shares add up
something runs
free agrees
total agrees
switches counted
forks counted"

# ---- mount -------------------------------------------------------------------------------------
st_mount() {
	mount > $W/mount.txt
	grep -E '^(proc|sysfs) ' $W/mount.txt
	grep -c '^tmpfs on /tmp type tmpfs (rw,relatime)$' $W/mount.txt
	# mount lists /proc/self/mountinfo, line for line.
	[ $(wc -l < $W/mount.txt) = $(wc -l < /proc/self/mountinfo) ] && echo "as many as mountinfo"
	# Each mountinfo line: ids, major:minor, root, mount point, options, " - ", type, source.
	awk '{ for (i = 7; i <= NF; i++) if ($i == "-") break;
	       if ($1 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+:[0-9]+$/ && i < NF - 1) n++ }
	     END { if (n == NR) print "mountinfo lines well formed" }' /proc/self/mountinfo
	awk '$2 == "/proc" { print $1, $3, $4 }' /proc/mounts
}
step mount "proc on /proc type proc (rw,relatime)
sysfs on /sys type sysfs (rw,relatime)
1
as many as mountinfo
mountinfo lines well formed
proc proc rw,relatime"

# ---- dmesg -------------------------------------------------------------------------------------
st_dmesg() {
	dmesg > $W/dmesg.txt
	# Only the early controllers' lines come before the banner.
	grep -v -m1 '^\[    0\.000000\] Initializing cgroup subsys ' $W/dmesg.txt |
		grep -c '^\[    0\.000000\] Norvo version '
	# Every record carries its time stamp (a record of several lines continues without one).
	awk -F'[][]' '/^\[/ { n++; if ($2 !~ /^ *[0-9]+\.[0-9]{6}$/) { bad++; print } }
	     END { if (!bad && n > 20) print "time stamps well formed" }' $W/dmesg.txt
	# The stamps are in order from the moment every CPU is up: a CPU coming up stamps its first
	# records with its own clock, before that is synchronised with the boot CPU's.
	sed -n '/x86: Booted up /,$p' $W/dmesg.txt | awk -F'[][]' '/^\[/ { n++; t = $2 + 0;
		if (t < last) { bad++; print prev; print } last = t; prev = $0 }
	     END { if (!bad && n > 1) print "time stamps in order" }'
	grep -c "Kernel command line: .*NCPUS=$ncpus" $W/dmesg.txt
	# The reader of the whole log through /dev/kmsg sees the same first record.
	dmesg -r | grep -v -m1 '^<[0-9]>\[    0\.000000\] Initializing cgroup subsys ' |
		grep -c '^<[0-9]>\[    0\.000000\] Norvo version '
}
step dmesg "1
time stamps well formed
time stamps in order
1
1"

# ---- the files of /proc ------------------------------------------------------------------------
st_files() {
	# A process's own files, read by a program that runs as the shell's pid.
	sh -c 'echo $$; exec cat /proc/self/stat' > $W/stat.txt
	awk 'NR == 1 { p = $1; next } { print NF, "stat fields"; if ($1 == p) print "stat pid";
		print "name", $2, "state", $3 }' $W/stat.txt
	sh -c 'echo $$; exec cat /proc/self/status' > $W/status.txt
	awk 'NR == 1 { p = $1; next } /^Pid:\t/ { if ($2 == p) print "status pid" }
	     /^Name:\t/ { print "status name", $2 } /^Threads:\t/ { print "threads", $2 }' \
		$W/status.txt
	awk -F'\t' 'NR > 1 && $1 !~ /:$/ { bad++ } END { if (!bad) print "status lines keyed" }' \
		$W/status.txt
	sh -c 'exec cat /proc/self/statm' | awk '{ print NF, "statm fields"; if ($2 <= $1) print "resident fits" }'
	grep -c '^Norvo version [^ ]* (.*) (gcc version .* (.*) ) #' /proc/version
	for f in cpuinfo meminfo stat uptime loadavg version cmdline interrupts devices mounts \
		 vmstat zoneinfo buddyinfo softirqs slabinfo iomem ioports timer_list consoles sched_debug; do
		[ "$(head -c 1 /proc/$f | wc -c)" = 1 ] || echo "empty or missing: $f"
	done
	# The command line is one line; MemTotal less than what free counts nowhere.
	wc -l < /proc/cmdline
	grep -c '^MemTotal: *[0-9]* kB$' /proc/meminfo
}
step files "52 stat fields
stat pid
name (cat) state R
status name cat
status pid
threads 1
status lines keyed
7 statm fields
resident fits
1
1
1"

# ---- ls and readlink on /proc ------------------------------------------------------------------
st_links() {
	# The descriptors of ls itself: 0 from /dev/null, 1 the pipe of this capture, 2 the error
	# output, 3 ls's own directory stream.
	ls -l /proc/self/fd < /dev/null > $W/fd.txt
	awk '$9 == 0 { print $1, $9, $10, $11 }' $W/fd.txt
	awk '$9 == 3 { print $1, $9, $10, ($11 ~ /^\/proc\/[0-9]+\/fd$/) ? "its own fd directory" : $11 }' \
		$W/fd.txt
	# The whole per-process directory lists without an error (stat and the extended attributes
	# that ls asks for each name).
	ls -l /proc/self/ > $W/self.txt
	awk '$9 == "exe" { print $1, $9, $10, $11 } $9 == "cwd" { print $9, $10, $11 }
	     $9 == "status" { print $1, $9 } $9 == "task" { print substr($1, 1, 1), $9 }' $W/self.txt
	ls -l /proc/1/ > /dev/null && echo "process 1 lists"
	ls -lL /proc/self/fd/0 < /dev/null | awk '{ print "fd 0 is", substr($1, 1, 1) }'
	readlink /proc/self/exe
	(cd /tmp && readlink /proc/self/cwd)
	sh -c 'echo $$; exec readlink /proc/self' | awk 'NR == 1 { p = $1 } NR == 2 { if ($1 == p) print "self names the reader" }'
	sh -c 'echo $$; exec readlink /proc/thread-self' |
		awk 'NR == 1 { p = $1 } NR == 2 { if ($1 == p "/task/" p) print "thread-self names the reader" }'
	stat -L -c '%F' /proc/self/exe
	ls /proc/self/task | wc -l
}
step links "lr-x------ 0 -> /dev/null
lr-x------ 3 -> its own fd directory
cwd -> /
lrwxrwxrwx exe -> /bin/ls
-r--r--r-- status
d task
process 1 lists
fd 0 is c
/bin/readlink
/tmp
self names the reader
thread-self names the reader
regular file
1"

steps_done
