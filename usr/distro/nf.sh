#!/bin/sh
# What user space sees of the packet-filter core with the distribution's own tools: the
# per-namespace /proc/net/netfilter/nf_log (no logging back-end is part of the system), the
# net.netfilter.nf_log settings with their refusals, and a fresh namespace's own copies.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=nf
. /etc/steps.sh

st_proc_file() {
	stat -c %a /proc/net/netfilter/nf_log
	cat /proc/net/netfilter/nf_log
}
step proc_file "444
 0 NONE ()
 1 NONE ()
 2 NONE ()
 3 NONE ()
 4 NONE ()
 5 NONE ()
 6 NONE ()
 7 NONE ()
 8 NONE ()
 9 NONE ()
10 NONE ()
11 NONE ()
12 NONE ()"

st_settings() {
	ls /proc/sys/net/netfilter/nf_log | sort -n | tr '\n' ' '
	echo
	stat -c %a /proc/sys/net/netfilter/nf_log/2
	sysctl -n net.netfilter.nf_log.2
	sysctl -q -w net.netfilter.nf_log.2=NONE && echo unbound
	echo LOG > /proc/sys/net/netfilter/nf_log/2 2>/dev/null || echo refused
	cat /proc/sys/net/netfilter/nf_log/2
}
step settings "0 1 2 3 4 5 6 7 8 9 10 11 12 
644
NONE
unbound
refused
NONE"

st_namespace() {
	unshare -n sh -c 'cat /proc/net/netfilter/nf_log | wc -l; sysctl -n net.netfilter.nf_log.10'
}
step namespace "13
NONE"

steps_done
