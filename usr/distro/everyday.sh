#!/bin/sh
# Everyday work with a distribution's own programs: the shell and its tools as a user would run
# them. Each step runs a few commands and compares what they print with what they print on a
# mature kernel (exactly for the steps whose output is fixed; for listings, the lines that must be
# there). A step prints a case marker, the way the user suites do; the script exits non-zero when
# a step failed. It runs with bash and the distribution's tools, or with busybox alone: where the
# two print differently by design, the step says which form it expects.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
if [ -x /bin/bash ]; then impl=distro; else impl=busybox; fi

suite=everyday
. /etc/steps.sh
W=/tmp/work
mkdir -p $W

# ---- pipelines ---------------------------------------------------------------------------------
st_pipeline() {
	printf 'pear\napple\nfig\napple\npear\napple\n' | sort | uniq -c | sort -rn | head -2 |
		tr -s ' ' | cut -d' ' -f2-
	seq 1 1000 | grep 7 | wc -l
	# A long pipeline whose middle fills the pipe: the reader must not lose a byte.
	seq 1 20000 | cat | cat | tail -1
	echo abc | { read x; echo "read $x"; }
	false | true && echo "last status wins"
}
step pipeline "3 apple
2 pear
271
20000
read abc
last status wins"

# ---- redirections ------------------------------------------------------------------------------
st_redirections() {
	cd $W || return
	echo one > r.txt
	echo two >> r.txt
	cat < r.txt
	ls /nonexistent 2>/dev/null || echo "missing, error hidden"
	{ echo out; echo err >&2; } 2>&1 >/dev/null
	exec 3> fd3.txt
	echo "through 3" >&3
	exec 3>&-
	cat fd3.txt
	cat <<-EOF
	here $((6 * 7))
	EOF
	wc -c < r.txt
}
step redirections "one
two
missing, error hidden
err
through 3
here 42
8"

# ---- subshells ---------------------------------------------------------------------------------
st_subshells() {
	x=outer
	(x=inner; echo "$x")
	echo "$x"
	(cd /proc && pwd)
	pwd
	echo "nested $(echo "a$(echo b$(echo c))")"
	(exit 5)
	echo "status $?"
	(trap 'echo "leaving"' EXIT; echo "inside")
}
step subshells "inner
outer
/proc
/
nested abc
status 5
inside
leaving"

# ---- background jobs and wait ------------------------------------------------------------------
st_jobs() {
	cd $W || return
	for i in 1 2 3 4; do
		(sleep 0.$i; echo "job $i" > job$i.txt) &
	done
	wait
	cat job1.txt job2.txt job3.txt job4.txt
	(echo "bg runs"; exit 3) &
	p=$!
	wait $p
	echo "bg status $?"
	sleep 0.2 &
	q=$!
	kill -0 $q && echo "still running"
	wait $q
	echo "sleep status $?"
}
step jobs "job 1
job 2
job 3
job 4
bg runs
bg status 3
still running
sleep status 0"

# ---- signals and trap --------------------------------------------------------------------------
st_signals() {
	# Each step runs in a subshell, whose $$ is the script's: signals to itself go through sh -c.
	sh -c 'trap "echo got USR1" USR1; kill -USR1 $$; echo "after USR1"'
	sh -c 'trap "echo term; exit 7" TERM; kill -TERM $$; sleep 5'
	echo "handler status $?"
	# Whether busybox's shell names the signal of a job it reaps depends on when it reaps it:
	# its report (on the error output) stays out.
	{
		sleep 10 &
		p=$!
		kill $p
		wait $p
		echo "killed status $?"
	} 2>/dev/null
	sh -c 'trap "" INT; kill -INT $$; echo "INT ignored"'
	# A trap runs when the wait it interrupts ends: wait returns at once, above 128.
	sh -c 'trap "echo hup" HUP; (sleep 0.2; kill -HUP $$) & sleep 3 & wait $!; echo "wait $?"'
}
step signals "got USR1
after USR1
term
handler status 7
killed status 143
INT ignored
hup
wait 129"

# ---- files on tmpfs ----------------------------------------------------------------------------
st_files() {
	mkdir -p /mnt/t
	mount -t tmpfs -o size=4m tmpfs /mnt/t || return
	cd /mnt/t || return
	seq 1 5000 > a
	cp a b
	cmp a b && echo "copies equal"
	dd if=/dev/zero of=z bs=1024 count=64 2>/dev/null
	wc -c < z
	cat a z > az
	wc -c < az
	echo changed >> b
	cmp -s a b || echo "copies differ"
	diff a b
	mv b c
	ln -s c link
	readlink link
	tail -1 link
	mkdir -p d/e/f
	touch d/e/f/g
	ls
	chmod 600 a
	stat -c '%a %s' a
	rm -r d c link
	ls
	cd / && umount /mnt/t && echo unmounted
}
# Busybox's diff knows only the unified form.
if [ $impl = distro ]; then
	files_diff="5000a5001
> changed"
else
	files_diff="--- a
+++ b
@@ -4998,3 +4998,4 @@
 4998
 4999
 5000
+changed"
fi
step files "copies equal
65536
89429
copies differ
$files_diff
c
changed
a
az
c
d
link
z
600 23893
a
az
z
unmounted"

# ---- grep, sed, awk, find ----------------------------------------------------------------------
st_text() {
	cd $W || return
	printf 'alpha 3\nbeta 5\ngamma 7\ndelta 11\n' > t.txt
	grep -c a t.txt
	grep -v e t.txt
	grep -n '^[bd]' t.txt
	grep -E 'ta [0-9]+$' t.txt | sed 's/ta/TA/'
	sed -n '2,3p' t.txt
	sed -e 's/[0-9]*$/[&]/' -e '/gamma/d' t.txt
	awk '{ s += $2 } END { print "sum", s, "n", NR }' t.txt
	awk 'BEGIN { printf "%05.1f|%-4s|%x\n", 3.14159, "ab", 255 }'
	mkdir -p f/g/h
	touch f/one.txt f/g/two.txt f/g/h/three.log
	find f -name '*.txt' | sort
	find f -type d | sort
	find f -name '*.log' -exec basename {} \;
}
step text "4
alpha 3
gamma 7
2:beta 5
4:delta 11
beTA 5
delTA 11
beta 5
gamma 7
alpha [3]
beta [5]
delta [11]
sum 26 n 4
003.1|ab  |ff
f/g/two.txt
f/one.txt
f
f/g
f/g/h
three.log"

# ---- processes ---------------------------------------------------------------------------------
st_ps() {
	sleep 30 &
	p=$!
	# Listed under its name once its exec is done (before, it is a copy of the shell).
	n=0
	while [ "$(cat /proc/$p/comm)" != sleep ] && [ $n -lt 100 ]; do
		sleep 0.05
		n=$((n + 1))
	done
	if [ $impl = distro ]; then
		ps -e -o pid=,comm= > $W/ps.txt
	else
		ps -o pid,comm | tail -n +2 > $W/ps.txt
	fi
	awk -v p=$p '$1 == p { print "sleep listed:", $2 }' $W/ps.txt
	awk -v p=$$ '$1 == p { print "shell listed" }' $W/ps.txt
	awk '$1 == 1 { print "init listed:", $2 }' $W/ps.txt
	kill $p
	wait $p 2>/dev/null
	true
}
step ps "sleep listed: sleep
shell listed
init listed: init"

st_top() {
	top -b -n 1 > $W/top.txt
	echo "top status $?"
	if [ $impl = distro ]; then
		grep -c '^Tasks: ' $W/top.txt
		grep -E -c '^ *PID +USER +PR +NI' $W/top.txt
	else
		grep -c '^Load average: ' $W/top.txt
		grep -E -c '^ *PID +PPID +USER +STAT' $W/top.txt
	fi
	awk '$NF == "top" || / top -b -n 1$/ { n++ } END { print "top lists itself", n }' $W/top.txt
	awk '$NF == "init" || $NF == "/init" { print "init listed" }' $W/top.txt
}
step top "top status 0
1
1
top lists itself 1
init listed"

st_free() {
	free > $W/free.txt
	awk '/^Mem:/ { print "total", $2 }' $W/free.txt
	awk '/^MemTotal:/ { print "total", $2 }' /proc/meminfo
	awk '/^Mem:/ { print NF, "fields"; if ($4 <= $2 && $3 <= $2) print "used, free <= total" }' $W/free.txt
	grep -c '^Swap:' $W/free.txt
}
mem_total=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo)
step free "total $mem_total
total $mem_total
7 fields
used, free <= total
1"

# ---- mounts and the kernel log -----------------------------------------------------------------
st_mount() {
	mkdir -p /mnt/m
	mount -t tmpfs -o size=1m,mode=0700 scratch /mnt/m || return
	mount | grep ' /mnt/m ' | sed 's/ (.*//'
	awk '$2 == "/mnt/m" { print $1, $3 }' /proc/mounts
	stat -c %a /mnt/m
	umount /mnt/m
	mount | grep -c ' /mnt/m '
	mount | grep '^proc on /proc ' | sed 's/ (.*//'
}
step mount "scratch on /mnt/m type tmpfs
scratch tmpfs
700
0
proc on /proc type proc"

st_dmesg() {
	echo "everyday: a line for the log" > /dev/kmsg
	dmesg | grep -c 'everyday: a line for the log'
	dmesg | grep -c 'Norvo version '
}
step dmesg "1
1"

# ---- the machine as the programs see it --------------------------------------------------------
st_machine() {
	nproc
	uname -m
	t0=$(date +%s)
	sleep 1.1
	t1=$(date +%s)
	[ $((t1 - t0)) -ge 1 ] && [ $((t1 - t0)) -le 3 ] && echo "the clock moved"
	# A tenth of a second as the C library reads the clock (through the vDSO), in milliseconds
	# (busybox's date has no nanoseconds).
	if [ $impl = distro ]; then
		n0=$(date +%s%N)
		sleep 0.1
		n1=$(date +%s%N)
		ms=$(( (n1 - n0) / 1000000 ))
		[ $ms -ge 100 ] && [ $ms -le 2000 ] && echo "a tenth of a second passed"
		[ $ms -ge 100 ] && [ $ms -le 2000 ] || echo "measured $ms ms"
	fi
	grep -c '^Norvo version [^ ]* (.*) (gcc version .* (.*) ) #' /proc/version
}
if [ $impl = distro ]; then tenth="
a tenth of a second passed"; else tenth=""; fi
step machine "${NCPUS:-1}
i686
the clock moved$tenth
1"

steps_done
