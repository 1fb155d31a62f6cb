#!/bin/sh
# The distribution's cgroup-tools on the freezer hierarchy: a group running a busy loop frozen
# with cgset (its CPU time stops), a group made below a frozen one frozen at once, and the loop
# running again once thawed; the control files only below the root, with their modes.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=cgtools_freezer
. /etc/steps.sh

top=/tmp/cgf
mkdir -p $top/freezer

# The CPU time (user and system ticks) of a process, from /proc/PID/stat.
cputime() {
	set -- $(cat /proc/$1/stat)
	echo $((${14} + ${15}))
}

# Whether a process's CPU time advances over half a second.
advances() {
	a=$(cputime $1)
	sleep 0.5
	b=$(cputime $1)
	[ $b -gt $a ] && echo advances || echo still
}

# Reads the group's state (cgget) until it is $2, at most five seconds: freezing is observed
# when the state is read.
state_becomes() {
	i=0
	s=$(cgget -n -v -r freezer.state $1)
	while [ "$s" != "$2" ] && [ $i -lt 50 ]; do
		sleep 0.1
		s=$(cgget -n -v -r freezer.state $1)
		i=$((i + 1))
	done
	echo $s
}

st_files() {
	mount -t cgroup -o freezer cgroup $top/freezer && echo mounted
	ls $top/freezer | grep -c '^freezer\.'
	cgcreate -g freezer:/fz && echo created
	cd $top/freezer/fz && stat -c '%a %n' freezer.*
	cgget -n -v -r freezer.state -r freezer.self_freezing -r freezer.parent_freezing fz
	lscgroup freezer:/ | sort
}
step files "mounted
0
created
444 freezer.parent_freezing
444 freezer.self_freezing
644 freezer.state
THAWED
0
0
freezer:/
freezer:/fz"

# A task waiting for the kernel's module helper sleeps where the freezer cannot reach it (stopped
# tasks are counted as frozen, so they would not do): opening a character device of a number
# nobody serves starts the helper, and a stand-in helper that waits for a file keeps the opener
# there, the group FREEZING, until the file appears.
st_freeze() {
	cgexec -g freezer:fz sh -c 'while :; do :; done' > /dev/null 2>&1 &
	busy=$!
	echo $busy > $top/busy
	advances $busy
	mv /sbin/modprobe $top/modprobe.saved
	printf '#!/bin/sh\nwhile [ ! -e %s/go ]; do sleep 0.1; done\n' $top > /sbin/modprobe
	chmod 755 /sbin/modprobe
	mknod $top/nobody c 250 7
	# Their output kept off the step's: its capture would wait for them to end.
	cgexec -g freezer:fz cat $top/nobody > /dev/null 2>&1 &
	held=$!
	i=0
	while ! grep -q '^State:.*D' /proc/$held/status && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	grep -cx -e $busy -e $held $top/freezer/fz/tasks
	cgset -r freezer.state=FROZEN fz && echo set
	cgget -n -v -r freezer.state fz
	advances $busy
	cgget -n -v -r freezer.state fz
	touch $top/go
	state_becomes fz FROZEN
	rm /sbin/modprobe
	mv $top/modprobe.saved /sbin/modprobe
	cgget -n -v -r freezer.self_freezing -r freezer.parent_freezing fz
	advances $busy
	for p in $busy $held; do
		grep -o '^State:.*' /proc/$p/status | cut -f2 | cut -c1
	done
	echo $held > $top/held
}
step freeze "advances
2
set
FREEZING
still
FREEZING
FROZEN
1
0
still
D
D"

st_refused() {
	for w in FREEZING frozen ""; do
		echo "$w" > $top/freezer/fz/freezer.state 2>/dev/null && echo "$w: taken" ||
			echo "$w: refused"
	done
	cgget -n -v -r freezer.state fz
	advances $(cat $top/busy)
}
step refused "FREEZING: refused
frozen: refused
: refused
FROZEN
still"

# A child made below the frozen group is frozen at once, by its parent; its own thaw leaves it so.
st_child() {
	cgcreate -g freezer:/fz/kid && echo created
	cgget -n -v -r freezer.state -r freezer.self_freezing -r freezer.parent_freezing fz/kid
	cgset -r freezer.state=THAWED fz/kid && echo thawed
	cgget -n -v -r freezer.state fz/kid
	lscgroup freezer:/ | sort
}
step child "created
FROZEN
0
1
thawed
FROZEN
freezer:/
freezer:/fz
freezer:/fz/kid"

st_thaw() {
	busy=$(cat $top/busy)
	cgset -r freezer.state=THAWED fz && echo thawed
	cgget -n -v -r freezer.state fz
	cgget -n -v -r freezer.state fz/kid
	cgget -n -v -r freezer.parent_freezing fz/kid
	advances $busy
	kill $busy $(cat $top/held) 2>/dev/null
	cgdelete -g freezer:/fz/kid -g freezer:/fz && echo deleted
	lscgroup freezer:/
	cd / && umount $top/freezer && echo unmounted
}
step thaw "thawed
THAWED
THAWED
0
advances
deleted
freezer:/
unmounted"

steps_done
