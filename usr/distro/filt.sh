#!/bin/sh
# Socket filters with the distribution's Python (usr/distro/filt_checks.py): a filter that drops
# everything stops delivery on UDP, Unix datagram and TCP sockets; one that keeps a few bytes
# cuts datagrams but never a TCP header; a locked filter stays; invalid programs are refused.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=filt
. /etc/steps.sh
check() {
	python3 /etc/filt_checks.py "$1"
}

st_setup() {
	ip link set lo up && echo ready
}
step setup "ready"

st_udp() { check udp; }
step udp "udp no filter: 100 bytes
udp drop everything: nothing
udp keep header + 4: 4 bytes
udp content A, sent A: 100 bytes
udp content A, sent B: nothing
udp detached: 10 bytes"

st_unix() { check unix; }
step unix "unix send through drop-all: 50
unix received: nothing
unix keep 4: 4 bytes"

st_errors() { check errors; }
step errors "detach without a filter: ENOENT
jump past the end: EINVAL
unknown opcode: EINVAL
no return at the end: EINVAL
length 0: EINVAL
length 4097: EINVAL
descriptor program: EOPNOTSUPP
attach: ok
lock: ok
detach while locked: EPERM
attach while locked: EPERM
unlock: EPERM
locked: 1"

st_readback() { check readback; }
step readback "no filter: 0
too short: EINVAL
count: 4 bytes match: True"

st_tcp() { check tcp; }
step tcp "tcp connect to a drop-all listener: not connected
tcp accepted socket filter: 2 instructions
tcp payload through a 1-byte filter: nothing
tcp after detaching: hello
tcp then:  world
tcp two bytes at a time: abcdefghij"

steps_done
