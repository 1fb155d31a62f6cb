#!/bin/sh
# UDP over IPv6 on one guest with Python (usr/distro/udp6_checks.py): datagrams over ::1 and the
# address forms of the socket calls, IPv4 peers of a dual-stack socket, IPV6_V6ONLY,
# IPV6_RECVPKTINFO, port unreachable on a connected socket, /proc/net/udp6 and sockstat6.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=udp6
. /etc/steps.sh
check() {
	python3 /etc/udp6_checks.py "$1"
}

st_setup() {
	ip link set lo up && ip -6 addr show dev lo | grep -q 'inet6 ::1/128' && echo ready
}
step setup "ready"

# Protocol 0 is UDP. An unconnected sender is bound to :: on its first send; connect picks the
# source; :: as a destination is this host; a connected socket hears only its peer.
st_loopback() { check loopback; }
step loopback "protocol 17
rx name ('::1', 'RX', 0, 0)
tx name after sending ('::', 'TX', 0, 0)
rx: hello from ('::1', 'TX', 0, 0)
rx: to any from ('::1', 'TX', 0, 0)
tx peer unconnected: ENOTCONN
tx name connected ('::1', 'TX', 0, 0) peer ('::1', 'RX', 0, 0)
rx: connected from ('::1', 'TX', 0, 0)
tx: reply from ('::1', 'RX', 0, 0)
tx again: nothing
short read: 0123456789, truncated True
send without destination: EDESTADDRREQ
port 0: EINVAL"

# IPv4 peers of a dual-stack socket appear as ::ffff:127.0.0.1 with scope 0, both ways, by name
# and connected; a mapped local address binds the IPv4 side.
st_mapped() { check mapped; }
step mapped "v6only 0
dual: from four from ('::ffff:127.0.0.1', 'V4', 0, 0)
v4: from six from ('127.0.0.1', 'DUAL')
dual name connected ('::ffff:127.0.0.1', 'DUAL', 0, 0) peer ('::ffff:127.0.0.1', 'V4', 0, 0)
v4: connected from ('127.0.0.1', 'DUAL')
dual: answer from ('::ffff:127.0.0.1', 'V4', 0, 0)
mapped bind ('::ffff:127.0.0.1', 'MAPPED', 0, 0)
mapped: to mapped from ('::ffff:127.0.0.1', 'V4', 0, 0)"

# An IPv6-only socket shares its port with an IPv4 wildcard socket, refuses mapped addresses and
# hears only IPv6 datagrams.
st_v6only() { check v6only; }
step v6only "v6only 1
IPv6-only beside IPv4 on the port ('::', 'PORT', 0, 0)
dual-stack on the same port: EADDRINUSE
option after bind: EINVAL
mapped destination: ENETUNREACH
mapped connect: ENETUNREACH
mapped bind: EINVAL
v4: four from ('127.0.0.1', 'S4')
only: six from ('::1', 'S6', 0, 0)
v4 again: nothing
only again: nothing"

# IPV6_RECVPKTINFO: the destination and arrival interface of each datagram, IPv4 ones as mapped
# addresses; a sender's source must be one of this host's.
st_pktinfo() { check pktinfo; }
step pktinfo "plain from ('::1', 'TX', 0, 0): pktinfo ::1 lo
with pktinfo from ('::1', 'TX', 0, 0): pktinfo ::1 lo
four from ('::ffff:127.0.0.1', 'V4', 0, 0): pktinfo ::ffff:127.0.0.1 lo
source not of this host: EINVAL"

# Port unreachable reaches a connected socket once, an unconnected one not at all.
st_refused() { check refused; }
step refused "connected read: ECONNREFUSED
read again: EAGAIN
unconnected: nothing"

# A connected socket's line in /proc/net/udp6 (addresses as four words, ports in hex, state 01,
# the queued datagram counted), and sockstat6's count of sockets in use.
st_proc() { check proc; }
step proc "header True
local 00000000000000000000000001000000:A
remote 00000000000000000000000001000000:B
state 01
queues: tx 0, rx above zero True
inuse +2
after closing +0"

steps_done
