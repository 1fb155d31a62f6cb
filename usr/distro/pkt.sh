#!/bin/sh
# Packet sockets from the distribution's Python (usr/distro/pkt_checks.py) on loopback: creation
# needs CAP_NET_RAW, a raw frame from one socket reaches another bound to its protocol with the
# sender's link-layer address, the statistics count and reset, frames beyond the receive buffer
# are counted as drops, /proc/net/packet and /proc/net/ptype list the socket and its hook, and a
# load-balancing fan-out group hands frames round in turn.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=pkt
. /etc/steps.sh
check() {
	python3 /etc/pkt_checks.py "$1"
}

st_setup() {
	ip link set lo up && echo ready
}
step setup "ready"

st_privilege() { check privilege; }
step privilege "unprivileged: EPERM
root: created type 3
stream: ESOCKTNOSUPPORT"

# Loopback's own address is all zeros: a frame to it arrives as to this host (type 0), from
# loopback (hardware type 772), with the sender's address as written in the frame.
st_loopback() { check loopback; }
step loopback "sent 60
received 60 bytes, same frame
from lo protocol 0x88b5 type 0 hatype 772 address 020000000002
statistics: packets 1 drops 0
again: packets 0 drops 0
header only: EINVAL"

st_drops() { check drops; }
step drops "kept some: True, dropped some: True
packets counts both: True"

st_procfiles() { check procfiles; }
step procfiles "sk       RefCnt Type Proto  Iface R Rmem   User   Inode
type 3 proto 88b5 iface lo running 1 user 0
hook: 88b5 lo packet_rcv
after close: 0"

# Load balancing: the counter is incremented before use, so the second member is first.
st_fanout() { check fanout; }
step fanout "option reads 0x1004d
member 0: 2 5
member 1: 0 3
member 2: 1 4
second join: EALREADY
mode 6: EINVAL
rollover flagged rollover: EINVAL
other mode: EINVAL
unbound: EINVAL
join 257: ENOSPC"

steps_done
