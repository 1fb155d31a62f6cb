#!/bin/sh
# Network namespaces with the distribution's unshare: a new namespace has its own namespace file,
# its own /proc/net tree and its own net sysctls (somaxconn starts at the default and changes
# only there), while the global net.core tunables stay with the initial namespace. A step
# prints a case marker, the way the user suites do; the script exits non-zero when a step failed.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=netns
. /etc/steps.sh

st_own_namespace() {
	a=$(readlink /proc/self/ns/net)
	b=$(unshare -n readlink /proc/self/ns/net)
	case "$b" in net:\[*\]) echo "names a net namespace" ;; esac
	[ "$a" != "$b" ] && echo "differs from the parent's"
}
step own_namespace "names a net namespace
differs from the parent's"

st_own_sysctls() {
	echo 300 > /proc/sys/net/core/somaxconn
	unshare -n cat /proc/sys/net/core/somaxconn
	unshare -n sh -c 'echo 64 > /proc/sys/net/core/somaxconn; cat /proc/sys/net/core/somaxconn'
	cat /proc/sys/net/core/somaxconn
	echo 128 > /proc/sys/net/core/somaxconn
	unshare -n ls /proc/sys/net/core
	ls /proc/sys/net/core | wc -l
}
step own_sysctls "128
64
300
somaxconn
xfrm_acq_expires
xfrm_aevent_etime
xfrm_aevent_rseqth
xfrm_larval_drop
25"

st_own_proc_net() {
	unshare -n head -1 /proc/net/protocols
	unshare -n ls -d /proc/net/stat
	[ "$(unshare -n readlink /proc/net)" = self/net ] && echo "/proc/net follows the reader"
}
step own_proc_net "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs se re sp bi br ha uh gp em
/proc/net/stat
/proc/net follows the reader"

steps_done
