#!/bin/sh
# TCP Fast Open on one guest over loopback, with the distribution's Python
# (usr/distro/tcp_fastopen_checks.py): the key sysctl, the socket option, data in the SYN taken
# by the server without a cookie, and the cookie a first connection gets and a second one uses.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=tcp_fastopen
. /etc/steps.sh
check() {
	python3 /etc/tcp_fastopen_checks.py "$1"
}
knob=/proc/sys/net/ipv4/tcp_fastopen

st_setup() {
	ip link set lo up && echo ready
}
step setup "ready"

# The key: mode 0600, four words; a written key reads back; a malformed one is refused.
st_key() {
	ls -l /proc/sys/net/ipv4/tcp_fastopen_key | cut -c1-10
	echo "default $(cat $knob)"
	echo 00112233-44556677-8899aabb-ccddeeff > /proc/sys/net/ipv4/tcp_fastopen_key
	cat /proc/sys/net/ipv4/tcp_fastopen_key
	echo 1-2-3 > /proc/sys/net/ipv4/tcp_fastopen_key 2> /dev/null || echo "1-2-3 refused"
	cat /proc/sys/net/ipv4/tcp_fastopen_key
}
step key "-rw-------
default 1
00112233-44556677-8899aabb-ccddeeff
1-2-3 refused
00112233-44556677-8899aabb-ccddeeff"

st_option() { check option; }
step option "TCP_FASTOPEN default: 0
TCP_FASTOPEN set: 5
TCP_FASTOPEN -1: EINVAL"

# 519 (0x207): client and server on, the client sends data without a cookie (4), the server accepts
# data without one (0x200).
st_nocookie() {
	echo 519 > $knob
	check nocookie
}
step nocookie "first: sent 15, read 'data in the SYN'; TCPFastOpenActive +1 TCPFastOpenPassive +1
second: sent 15, read 'data in the SYN'; TCPFastOpenActive +1 TCPFastOpenPassive +1"

# 3: client and server on, cookies required.
st_cookie_first() {
	echo 3 > $knob
	check cookie_first
}
step cookie_first "first: sent 15, read 'data in the SYN'; TCPFastOpenCookieReqd +1"

# The client keeps the cookie the previous step got: from now on its SYNs carry it with data.
st_cookie_second() {
	echo 3 > $knob
	check cookie_second
}
step cookie_second "first: sent 15, read 'data in the SYN'; TCPFastOpenActive +1 TCPFastOpenPassive +1
second: sent 15, read 'data in the SYN'; TCPFastOpenActive +1 TCPFastOpenPassive +1"

st_noqueue() {
	echo 519 > $knob
	check noqueue
}
step noqueue "no queue: sent 15, read 'data in the SYN'; TCPFastOpenActiveFail +1"

echo 1 > $knob
steps_done
