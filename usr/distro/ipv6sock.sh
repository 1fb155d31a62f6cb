#!/bin/sh
# IPv6 datagram sockets on one guest with busybox ping and Python (usr/distro/ipv6sock_checks.py):
# ping -6 over loopback, ICMPv6 echo sockets, a raw ICMPv6 socket's filter and checksum option,
# the IPv6 socket options and the control messages they ask for, the error queue and path-MTU
# notices.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=ipv6sock
. /etc/steps.sh
check() {
	python3 /etc/ipv6sock_checks.py "$1"
}

st_setup() {
	ip link set lo up && ip -6 addr show dev lo | grep -q 'inet6 ::1/128' && echo ready
}
step setup "ready"

# Three echoes to ourselves through busybox's raw ICMPv6 socket; the hop limit of each reply
# comes from the control message the socket asked for.
st_ping() {
	busybox ping -6 -c 3 ::1 | sed -n 's/ time=.*//p; /packets transmitted/p'
}
step ping "64 bytes from ::1: seq=0 ttl=64
64 bytes from ::1: seq=1 ttl=64
64 bytes from ::1: seq=2 ttl=64
3 packets transmitted, 3 packets received, 0% packet loss"

st_pingsock() { check pingsock; }
step pingsock "reply type 129 code 0 seq 7 norvo from ::1, identifier = port
icmp6 file: 00000000000000000000000000000000:PORT 00000000000000000000000000000000:0000 07
echo reply: EINVAL
mapped destination: EINVAL
link-local without scope: EINVAL
65536 bytes: EMSGSIZE"

st_raw() { check raw; }
step raw "checksum at level 41: EINVAL
checksum offset 2
raw copy: type 129 payload copy from ::1
no second copy
raw6 file: 00000000000000000000000000000000:003A 00000000000000000000000000000000:0000 07
odd checksum offset: EINVAL
20-byte header: EINVAL"

st_sockopts() { check sockopts; }
step sockopts "hops: unicast 64 multicast 1 class 0 loop 1
set: unicast 5 class 40
back to defaults: unicast 64 class 0
unicast hops 256: EINVAL
multicast loop 2: EINVAL
address preferences 0x500
mtu unconnected: ENOTCONN
path mtu unconnected: ENOTCONN
connected: mtu 65536, path mtu 65536
sticky from ::1: pktinfo ::1 lo, hoplimit 7, tclass 0x28
per call from ::1: pktinfo ::1 lo, hoplimit 9, tclass 0x28
hop limit 256 in a control message: EINVAL"

st_errqueue() {
	ip link set lo mtu 1280 && check errqueue
	ip link set lo mtu 65536
}
step errqueue "1400-byte packet: EMSGSIZE
errqueue: EMSGSIZE origin local type 0 code 0 info 1280 offender none, about ::1, 0 bytes
2000 bytes, path mtu discovery: EMSGSIZE
no path mtu notice
errqueue: EMSGSIZE origin local type 0 code 0 info 1280 offender none, about ::1, 0 bytes
errqueue: EPROTO origin icmp6 type 4 code 2 info 42 offender ::1, about ::1, 11 bytes"

steps_done
