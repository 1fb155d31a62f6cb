#!/bin/sh
# Audit from the distribution's Python (usr/distro/audit_checks.py) through a real audit netlink
# socket: the status and its refusals, a rule added, listed and deleted, and a child's openat
# recorded as SYSCALL, CWD, PATH and PROCTITLE records with one serial, and terminal input.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=audit
. /etc/steps.sh
check() {
	python3 /etc/audit_checks.py "$1"
}

st_boot() { dmesg | grep -c -e 'audit: initializing netlink subsys (disabled)' -e 'audit: type=2000 audit(.*): initialized'; }
step boot "2"

st_status() { check status; }
step status "enabled=0 failure=1 pid=0 rate_limit=0 backlog_limit=64 version=3 wait=15000
backlog_limit 8192: ok
reads back: 8192
enabled 3: EINVAL
wait 150001: EINVAL
short wait: EINVAL
backlog_limit 64: ok"

st_rules() { check rules; }
step rules "add: ok
add again: EEXIST
listed: list=4 action=2 fields=2 key=x
done multi: True
delete: ok
delete again: ENOENT"

st_records() { check records; }
step records "rule: ok
daemon: ok
enable: ok
SYSCALL: arch=40000003 syscall=295 success=yes items=1 comm=\"python3\" key=\"x\"
CWD: cwd=\"/tmp\"
PATH: item=0 name=\"audit-probe\" nametype=NORMAL
PATH inode: True
PROCTITLE: True
types: [1300, 1302, 1307, 1320, 1327]
disable: ok
delete: ok
undaemon: ok"

# Of two exit rules that match, the one put at the head decides and gives its key.
st_priority() { check priority; }
step priority "tail: ok
head: ok
decided by: key=\"h\"
delete: ok ok"

# A pipe's descriptor pair and a file's memory map get their records.
st_special() { check special; }
step special "rule: ok
pipe: True
mmap: True
delete: ok"

# The long argument over two records, the empty one left out, the one with a blank in hex.
st_execve() { check execve; }
step execve "rule: ok
EXECVE: argc=4 a0=\"/bin/true\"
EXECVE: a1_len=10000 a1[0]=<7502 quoted>
EXECVE: a1[1]=<2502 quoted>
EXECVE: a3_len=10000 a3[0]=<7500>
EXECVE: a3[1]=<2500>
hex piece: 63636363
delete: ok"

st_login() { check login; }
step login "set 1000: ok
reads 1000
session set: True
set 1001: ok
feature: ok
immutable 1002: EPERM
feature off: ok
LOGIN: old-auid=4294967295 auid=1000 res=1
LOGIN: old-auid=1000 auid=1001 res=1
LOGIN: old-auid=1001 auid=1002 res=0"

# Terminal input of a pseudo-terminal read by this process: a record a canonical line, in hex;
# the line read with echo off is left out.
st_tty() {
	mkdir -p /dev/pts && mount -t devpts devpts /dev/pts -o ptmxmode=666 &&
		{ [ -e /dev/ptmx ] || ln -s pts/ptmx /dev/ptmx; }
	check tty
	umount /dev/pts
}
step tty "tty on: ok
tty status: enabled=1 log_passwd=0
read: True
read: True
read: True
TTY: tty major=136 comm=\"python3\" data=6162630A
TTY: tty major=136 comm=\"python3\" data=78797A0A
tty off: ok"

steps_done
