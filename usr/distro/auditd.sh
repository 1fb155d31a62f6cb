#!/bin/sh
# The distribution's audit daemon and its tools: auditctl's view of the status, an openat rule
# added and listed back, the daemon writing a child's openat to its log and ausearch finding the
# event by its key, refused rules, a watch on a file not there yet recording the file's creation
# and later opens until its directory goes with the rule, a long argument's split EXECVE records,
# immutable login identities and the locked configuration.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=auditd
. /etc/steps.sh

st_status() { auditctl -s; }
step status "enabled 0
failure 1
pid 0
rate_limit 0
backlog_limit 64
lost 0
backlog 0
backlog_wait_time 15000
loginuid_immutable 0 unlocked"

st_daemon() {
	# The image has no group database and a small root: the log belongs to group 0, every
	# record is written at once, and free space does not stop the logging.
	mkdir -p /var/log/audit /run /var/run /tmp/audit &&
		sed -e 's/^log_group = .*/log_group = 0/' -e 's/^log_format = .*/log_format = RAW/' \
			-e 's/^flush = .*/flush = SYNC/' -e 's/^verify_email = .*/verify_email = no/' \
			-e 's/_action = SUSPEND/_action = IGNORE/' -e 's/^use_libwrap = .*/use_libwrap = no/' \
			/etc/audit/auditd.conf > /tmp/audit/auditd.conf &&
		chmod 0640 /tmp/audit/auditd.conf && auditd -c /tmp/audit > /tmp/auditd.out 2>&1
	echo "started: $?"
	# The daemon registers itself once it has set up: wait for that, not for a time.
	for i in $(seq 50); do
		auditctl -s | grep -q "^pid [1-9]" && break
		sleep 0.1
	done
	auditctl -s | grep -c "^pid [1-9]"
}
step daemon "started: 0
1"

# Before the openat rule, whose key would be the one the watched calls are recorded with.
st_watch() {
	auditctl -e 1 >/dev/null && mkdir -p /tmp/aw && auditctl -w /tmp/aw/f -p rwa -k w &&
		auditctl -l | grep -- "-w /tmp/aw/f"
	echo one > /tmp/aw/f; cat /tmp/aw/f > /dev/null; echo two >> /tmp/aw/f
	# Another file of the directory is not watched.
	echo other > /tmp/aw/g
	auditctl -W /tmp/aw/f -p rwa -k w
}
step watch "-w /tmp/aw/f -p rwa -k w"

# A watched directory is a tree: what is made below it is recorded, nothing outside.
st_tree() {
	mkdir -p /tmp/at/sub && auditctl -w /tmp/at -p wa -k t && auditctl -l | grep -c /tmp/at
	echo in > /tmp/at/sub/f; echo out > /tmp/out
	auditctl -W /tmp/at -p wa -k t && auditctl -l | grep -c /tmp/at
}
step tree "1
0"

st_watch_dir() {
	mkdir -p /tmp/awd && auditctl -w /tmp/awd/f -p wa -k wd && auditctl -l | grep -c -- "-w /tmp/awd/f"
	rm -r /tmp/awd
	auditctl -l | grep -c -- "-w /tmp/awd/f"
}
step watch_dir "1
0"

st_rule() {
	auditctl -e 1 >/dev/null && auditctl -a always,exit -F arch=b32 -S openat -k x && auditctl -l
}
step rule "-a always,exit -F arch=b32 -S openat -F key=x"

st_refused() {
	auditctl -a always,exit -F arch=b32 -S openat -k x 2>&1 | grep -c "exists"
	auditctl -d always,exit -F arch=b32 -S openat -k y 2>&1 | grep -c "No such file"
}
step refused "1
1"


# An argument longer than one record holds is split over several EXECVE records: run here while
# the daemon logs, found by ausearch once it has stopped.
st_execve() {
	auditctl -a always,exit -F arch=b32 -S execve -k big &&
		/bin/true "$(head -c 10000 /dev/zero | tr '\0' A)" && echo ran
	auditctl -d always,exit -F arch=b32 -S execve -k big
}
step execve "ran"

# A program that gains capabilities (set-user-ID root, run by another user) is recorded with the
# sets before and after; root starting a program with all of them is not.
st_caps() {
	auditctl -a always,exit -F arch=b32 -S execve -k caps >/dev/null
	cp /bin/true /tmp/suid-true && chmod 4755 /tmp/suid-true
	setpriv --reuid 1000 --regid 1000 --clear-groups /tmp/suid-true && echo ran
}
step caps "ran"

st_event() {
	cat /etc/hostname >/dev/null 2>&1; cat /proc/self/stat >/dev/null
	auditctl -D >/dev/null && auditctl -e 0 >/dev/null
	kill "$(cat /var/run/auditd.pid)"
	while [ -e /var/run/auditd.pid ]; do sleep 0.1; done
	# ausearch complains of the group the image does not know: only its findings count.
	ausearch -k x > /tmp/x.log 2>/dev/null
	ausearch -k w > /tmp/w.log 2>/dev/null
	ausearch -k t > /tmp/t.log 2>/dev/null
	ausearch -k caps > /tmp/c.log 2>/dev/null
	grep -o '^type=[A-Z]*' /tmp/x.log | sort -u
	grep '^type=SYSCALL' /tmp/x.log | grep -q 'syscall=295 .*comm="cat" .*key="x"' && echo syscall
	grep '^type=PATH' /tmp/x.log | grep -q 'name="/proc/self/stat" .*nametype=NORMAL' && echo path
	# The records of each system-call event share its stamp and serial: the call, its directory,
	# a path record for each of its items (two for an open that may create) and its title.
	awk '/^type=/ { match($0, /msg=audit\([0-9.:]*\)/); s = substr($0, RSTART, RLENGTH); n[s]++ }
		/^type=SYSCALL/ { match($0, / items=[0-9]+/); want[s] = 3 + substr($0, RSTART + 7, RLENGTH - 7)
			calls++ }
		END { for (s in want) if (n[s] != want[s]) print "not", want[s] ":", s, n[s]
			print (calls > 3) }' /tmp/x.log
	# The watch: the creating open, the read and the append, each naming the file.
	grep -c '^type=SYSCALL.*key="w"' /tmp/w.log
	grep '^type=PATH' /tmp/w.log | grep -c 'name="/tmp/aw/f" .*nametype=CREATE'
	grep '^type=PATH' /tmp/w.log | grep -c 'name="/tmp/aw/f" .*nametype=NORMAL'
	grep -c 'name="/tmp/aw/g"' /tmp/w.log
	# The tree: the creation below it alone.
	grep -c '^type=SYSCALL.*key="t"' /tmp/t.log
	grep -c 'name="/tmp/out"' /tmp/t.log
	grep -c 'op="remove_rule" path="/tmp/awd/f" key="wd"' /tmp/audit/audit.log /var/log/audit/audit.log 2>/dev/null | awk -F: '{ n += $NF } END { print n }'
	grep -c '^type=BPRM_FCAPS .*fver=0 fp=0000000000000000 fi=0000000000000000 fe=0 old_pp=[0-9a-f]* old_pi=[0-9a-f]* old_pe=[0-9a-f]* new_pp=0000003fffffffff new_pi=[0-9a-f]* new_pe=0000003fffffffff$' /tmp/c.log
}
step event "type=CONFIG
type=CWD
type=PATH
type=PROCTITLE
type=SYSCALL
syscall
path
1
3
1
2
0
1
0
1
1"

# The daemon has written the whole log: the long argument's pieces, each value shown by its
# length (quoted text, two hex digits a byte otherwise), sorted (ausearch's order is its own).
st_execve_records() {
	ausearch -k big 2>/dev/null | grep '^type=EXECVE' |
		grep -e ' a0="/bin/true"' -e ' a1_len=10000 ' -e ' a1\[' |
		sed 's/^.*): //' | awk '{ for (i = 1; i <= NF; i++) { split($i, f, "=")
			v = substr($i, length(f[1]) + 2)
			printf "%s%s=%s", (i > 1 ? " " : ""), f[1], (length(v) < 12 ? v : "<" length(v) ">") }
			print "" }' | sort
}
step execve_records "a1[1]=<2502>
a1_len=10000 a1[0]=<7502>
argc=2 a0=\"/bin/true\""

# Once immutable, a login identity that is set stays: only an unset one may still be given.
st_loginuid_immutable() {
	auditctl --loginuid-immutable > /dev/null && auditctl -s | grep '^loginuid_immutable'
	sh -c 'echo 1000 > /proc/self/loginuid && echo "set $(cat /proc/self/loginuid)"
		echo 1001 > /proc/self/loginuid' 2>&1 | sed 's/^.*write error: //'
}
step loginuid_immutable "loginuid_immutable 1 locked
set 1000
Operation not permitted"

# Locked (last: until reboot): neither the rules nor the status change any more. auditctl
# itself declines rule changes once it sees the lock; the settings it sends, the kernel refuses.
st_locked() {
	auditctl -e 2 | grep '^enabled'
	auditctl -a always,exit -F arch=b32 -S openat -k z 2>&1 | grep -c 'immutable mode'
	for o in "-e 0" "-b 100" "-r 5" "-f 0"; do
		auditctl $o 2>&1 | grep -c 'Operation not permitted'
	done
	auditctl -s | grep -e '^enabled' -e '^failure' -e '^rate_limit' -e '^backlog_limit'
	auditctl -l
}
step locked "enabled 2
1
1
1
1
1
enabled 2
failure 1
rate_limit 0
backlog_limit 64
No rules"

steps_done
