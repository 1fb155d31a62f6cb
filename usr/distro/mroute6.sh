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
step daemon "raw 253 init: ENOTSUP
init: ok
second init: EADDRINUSE
version: 0x305
version in 2 bytes: 0503
all mc_forwarding: 1
mif 0: ok
mif 1: ok
mif 1 again: EADDRINUSE
mif 32: ENFILE
mif on no device: EADDRNOTAVAIL
mif flags 2: EINVAL
register mif: ok
second register mif: EADDRINUSE
pim6reg type: 779
md0 mc_forwarding: 1
Interface      BytesIn  PktsIn  BytesOut PktsOut Flags
 0 md0               0       0         0       0 00000
 1 md1               0       0         0       0 00000
 3 pim6reg           0       0         0       0 00001
mfc: ok
mfc to a unicast group: EINVAL
mfc parent 32: ENFILE
delete missing: ENOENT
Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs
ff0e:0000:0000:0000:0000:0000:0031:0001 2001:0db8:0031:0000:0000:0000:0000:0001 0          0        0        0  1:1    3:1  
flow counters: (0, 0, 0)
mif 1 counters: (0, 0, 0, 0)
mif 2 counters: EADDRNOTAVAIL
Interface      BytesIn  PktsIn  BytesOut PktsOut Flags
Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs
pim6reg: gone
all mc_forwarding: 0
md0 mc_forwarding: 0
init after close: ok"

# This host's multicast on md0 loops back to the table and is forwarded to md1; a group without
# an entry makes a no-cache upcall and an unresolved line.
st_forward() { check forward; }
step forward "flow counters: (1, 60, 0)
mif 0 counters: (1, 0, 60, 0)
mif 1 counters: (0, 1, 0, 60)
upcall type 1 mif 0 (2001:db8:31::1, ff0e::31:2) 40 bytes
Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs
ff0e:0000:0000:0000:0000:0000:0031:0001 2001:0db8:0031:0000:0000:0000:0000:0001 0          1       60        0  1:1  
ff0e:0000:0000:0000:0000:0000:0031:0002 2001:0db8:0031:0000:0000:0000:0000:0001 -1         0        0        0"

# Route queries through md0: an unknown flow waits for its entry, a known one is answered at
# once, an unanswered one is refused after 10 s; the dump of family 129 lists both entries.
st_query() { check query; }
step query "unknown flow: no answer yet
upcall type 1 mif 0 (2001:db8:31::5, ff0e::31:1) 40 bytes
after the entry: family 10 table 255 proto 0 type 5 (2001:db8:31::5, ff0e::31:1) iif md0 oifs md1:1 stats 0/0/0
known flow: family 10 table 255 proto 0 type 5 (2001:db8:31::5, ff0e::31:1) iif md0 oifs md1:1 stats 0/0/0
upcall type 1 mif 0 (2001:db8:31::6, ff0e::31:2) 40 bytes
dump: family 129 table 254 proto 17 type 5 (2001:db8:31::5, ff0e::31:1) iif md0 oifs md1:1 stats 0/0/0 multi
dump: family 129 table 254 proto 17 type 5 (2001:db8:31::6, ff0e::31:2) multi
expired flow: error ETIMEDOUT"

steps_done
