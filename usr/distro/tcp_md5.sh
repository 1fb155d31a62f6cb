#!/bin/sh
# TCP MD5 signatures on one guest over loopback, with the distribution's Python
# (usr/distro/tcp_md5_checks.py): equal keys connect and carry data; a key on one side only, or
# different keys, never connect, and /proc/net/netstat counts why; the socket option's refusals.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=tcp_md5
. /etc/steps.sh
check() {
	python3 /etc/tcp_md5_checks.py "$1"
}

st_setup() {
	ip link set lo up && echo ready
}
step setup "ready"

st_equal() { check equal; }
step equal "equal keys: connected
data both ways: ok
TCPMD5NotFound +0 TCPMD5Unexpected +0"

st_mismatch() { check mismatch; }
step mismatch "listener key only: not connected, TCPMD5NotFound moved, TCPMD5Unexpected +0
client key only: not connected, TCPMD5NotFound +0, TCPMD5Unexpected moved
different keys: not connected, TCPMD5NotFound +0, TCPMD5Unexpected +0"

st_option() { check option; }
step option "80-byte key: ok
81-byte key: EINVAL
215-byte record: EINVAL
AF_INET6 address: EINVAL
delete a key never set: ENOENT
delete the key: ok
getsockopt: ENOPROTOOPT"

steps_done
