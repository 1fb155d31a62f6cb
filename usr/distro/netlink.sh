#!/bin/sh
# Netlink through the distribution's iproute2: the family's start-up line, /proc/net/netlink,
# generic netlink's controller as genl lists it, and the routing and diagnostics requests of ip
# and ss. What must hold is that the tools get well-formed answers (they exit 0 and complain
# about nothing); what the link records hold is usr/distro/iplink.sh's concern.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=netlink
. /etc/steps.sh

st_registered() {
	dmesg | grep -c "NET: Registered protocol family 16"
}
step registered "1"

# The header, then the kernel sockets of the routing, diagnostics, IPsec, audit, FIB lookup,
# connector, kernel-object uevent and generic units (unit, port id 0, no groups).
st_proc() {
	head -1 /proc/net/netlink
	awk 'NR > 1 && $3 == 0 { print $2, $3, $4 }' /proc/net/netlink | sort -n | uniq
}
step proc "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode
0 0 00000000
4 0 00000000
6 0 00000000
9 0 00000000
10 0 00000000
11 0 00000000
15 0 00000000
16 0 00000000"

st_genl() {
	genl ctrl list | sed -n 's/^Name: //p; s/^[[:space:]]*ID: \(0x[0-9a-f]*\) .*/id \1/p' | head -2
	genl ctrl get name nlctrl | grep -o 'name: notify'
	echo "rc=$?"
}
step genl "nlctrl
id 0x10
name: notify
rc=0"

st_ip() {
	ip link show > /dev/null
	echo "link rc=$?"
	ip addr show > /dev/null
	echo "addr rc=$?"
	ip -4 route show
	echo "route rc=$?"
}
step ip "link rc=0
addr rc=0
route rc=0"

st_ss() {
	ss -x -a | head -1 | awk '{ print $1, $2 }'
	echo "rc=$?"
}
step ss "Netid State
rc=0"

steps_done
