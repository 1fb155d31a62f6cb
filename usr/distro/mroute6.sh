#!/bin/sh
# IPv6 multicast routing from the distribution's Python (usr/distro/mroute6_checks.py) and ip: a
# raw ICMPv6 socket claims the table, adds interfaces on two dummy devices, the register
# interface and a forwarding entry, reads the counters by ioctl and the two /proc files, sees
# this host's own multicast forwarded and hears of a group without an entry, answers route
# queries and dumps; its close takes everything with it.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=mroute6
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
check() {
	python3 /etc/mroute6_checks.py "$1"
}

st_setup() {
	insmod $dir/dummy.ko numdummies=0 && ip link add md0 type dummy &&
		ip link add md1 type dummy && ip link set md0 up && ip link set md1 up &&
		ip -6 addr add 2001:db8:31::1/64 dev md0 nodad &&
		ip -6 addr add 2001:db8:32::1/64 dev md1 nodad && echo ready
}
step setup "ready"

st_daemon() { check daemon; }
step daemon "EXPECTED_DAEMON"

st_forward() { check forward; }
step forward "EXPECTED_FORWARD"

st_query() { check query; }
step query "EXPECTED_QUERY"

steps_done
