#!/bin/sh
# IPv4 datagrams on one guest with the distribution's ping and Python (usr/distro/ipdgram_checks.py):
# ping over loopback and the ICMP counters of /proc/net/snmp it moves, ping sockets behind
# ping_group_range, a raw ICMP socket's copies, UDP refused by a closed port (on the next receive
# and in the error queue), a datagram refused locally over a small MTU, record-route options, and
# multicast membership on a dummy device.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=ipdgram
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
check() {
	python3 /etc/ipdgram_checks.py "$1"
}

# Loopback, and a dummy device md0 with 10.9.0.1/24 and a route of MTU 1000 behind it.
st_setup() {
	ip link set lo up && insmod $dir/dummy.ko numdummies=0 && ip link add md0 type dummy &&
		ip addr add 10.9.0.1/24 dev md0 && ip link set md0 up &&
		ip route add 10.9.9.0/24 dev md0 mtu 1000 && echo ready
}
step setup "ready"

# Three echoes to ourselves: three requests and three replies in each direction; this is the
# boot's first ICMP traffic.
st_ping() {
	ping -c3 127.0.0.1 | sed -n 's/, time [0-9]*ms$//p' | grep 'packets transmitted'
	grep '^Icmp' /proc/net/snmp
}
step ping "3 packets transmitted, 3 received, 0% packet loss
Icmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects InEchos InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps
Icmp: 6 0 0 0 0 0 0 0 3 3 0 0 0 0 6 0 0 0 0 0 0 3 3 0 0 0 0
IcmpMsg: InType0 InType8 OutType0 OutType8
IcmpMsg: 3 3 3 3"

st_pingsock() { check pingsock; }
step pingsock "refused: EACCES
reply type 0 code 0 seq 7 norvo from 127.0.0.1, identifier = port
icmp file: 00000000:PORT 00000000:0000 07
timestamp request: EINVAL"

st_raw() { check raw; }
step raw "raw copy: protocol 1 type 8 payload copy
raw copy: protocol 1 type 0 payload copy
raw file: 00000000:0001 00000000:0000 07
16-byte header: EINVAL"

st_udperr() { check udperr; }
step udperr "receive: ECONNREFUSED
errqueue: ECONNREFUSED origin icmp type 3 code 3 info 0 data 0 offender 127.0.0.1, 4 bytes
send: EMSGSIZE
errqueue: EMSGSIZE origin local type 0 code 0 info 1000 data 0 offender none, 0 bytes"

# The sender's options come back as set (pointer at the first slot); the receiver sees the
# source address the sender recorded and the address this host recorded on arrival.
st_recordroute() { check recordroute; }
step recordroute "set: 070b04000000000000000000
received options: 070b0c7f0000017f00000100
pointer 3: EINVAL"

# md0 is in all-hosts (224.0.0.1) by being up, and in 239.1.1.1 while the socket holds it.
st_mcast() { check mcast; }
step mcast "joined twice: EADDRINUSE
igmp file: md0 : 2 V3
groups: 010000E0 010101EF
ip maddr: 224.0.0.1 239.1.1.1
received to the group from 10.9.0.1
joined 20, then ENOBUFS"

steps_done
