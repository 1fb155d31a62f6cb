#!/bin/sh
# Multicast routing from the distribution's Python (usr/distro/mroute_checks.py) and ip: a raw
# IGMP socket claims the table, adds interfaces on two dummy devices and a forwarding entry, reads
# the counters by ioctl and the two /proc files, and its close takes everything with it.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=mroute
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
check() {
	python3 /etc/mroute_checks.py "$1"
}

st_setup() {
	insmod $dir/dummy.ko numdummies=0 && ip link add md0 type dummy &&
		ip link add md1 type dummy && ip addr add 10.31.0.1/24 dev md0 &&
		ip addr add 10.31.1.1/24 dev md1 && ip link set md0 up && ip link set md1 up &&
		echo ready
}
step setup "ready"

st_daemon() { check daemon; }
step daemon "udp init: ENOTSUP
init: ok
second init: EADDRINUSE
version: 0x305
all mc_forwarding: 1
vif 0 by address: ok
vif 1 by index: ok
vif 1 again: EADDRINUSE
vif 32: ENFILE
vif on no address: EADDRNOTAVAIL
md0 mc_forwarding: 1
Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote
 0 md0               0       0         0       0 00000 01001F0A 00000000
 1 md1               0       0         0       0 00008 MD1INDEX 00000000
mfc: ok
mfc to a unicast group: EINVAL
Group    Origin   Iif     Pkts    Bytes    Wrong Oifs
030201EF 02001F0A 0          0        0        0  1:3  
flow counters: 0 0 0
vif 1 counters: (0, 0, 0, 0)
vif 5 counters: EINVAL
Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote
Group    Origin   Iif     Pkts    Bytes    Wrong Oifs
all mc_forwarding: 0
md0 mc_forwarding: 0
init after close: ok"

# Route queries for flows through md0: one unknown to the daemon waits for its entry, a known
# one is answered at once, an unanswered one is refused after 10 s; the routing-netlink dump
# lists the resolved and the unresolved entry of table 253.
st_query() { check query; }
step query "unknown flow: no answer yet
upcall type 1 vif 0 (10.31.0.5, 239.1.2.4)
after the entry: family 2 table 254 proto 0 type 5 (10.31.0.5, 239.1.2.4) iif md0 oifs md1:2 stats 0/0/0
known flow: family 2 table 254 proto 0 type 5 (10.31.0.5, 239.1.2.4) iif md0 oifs md1:2 stats 0/0/0
upcall type 1 vif 0 (10.31.0.6, 239.1.2.5)
dump: family 128 table 253 proto 17 type 5 (10.31.0.5, 239.1.2.4) iif md0 oifs md1:2 stats 0/0/0 multi
dump: family 128 table 253 proto 17 type 5 (10.31.0.6, 239.1.2.5) multi
expired flow: error ETIMEDOUT"

steps_done
