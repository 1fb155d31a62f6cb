#!/bin/sh
# SYN cookies on one guest, from the distribution's Python (usr/distro/tcp_syncookies_checks.py):
# spoofed SYNs from a raw socket fill a listener's SYN table (their SYN-ACKs leave through a
# dummy device and are never answered), the listener logs the flood once and answers with
# cookies, and a real client still connects and exchanges data. With cookies off the client's
# SYN is dropped; with cookies forced every handshake uses one and nothing is logged.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=tcp_syncookies
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
check() {
	python3 /etc/tcp_syncookies_checks.py "$1"
}

st_setup() {
	ip link set lo up && insmod $dir/dummy.ko numdummies=0 && ip link add sc0 type dummy &&
		ip addr add 10.46.0.1/24 dev sc0 && ip link set sc0 up &&
		sysctl -qw net.ipv4.tcp_syncookies=1 && echo ready
}
step setup "ready"

st_flood() { check flood; }
step flood "cookies sent during the flood: yes
TCPReqQFullDoCookies moved: yes
flood messages: 1
client connected, data: through the flood / and back
SyncookiesRecv +1
client connected, data: through the flood / and back
SyncookiesRecv +1
flood messages: 1"

st_off() {
	sysctl -qw net.ipv4.tcp_syncookies=0 && check off
	sysctl -qw net.ipv4.tcp_syncookies=1
}
step off "connect: timed out
TCPReqQFullDrop moved: yes"

st_forced() {
	sysctl -qw net.ipv4.tcp_syncookies=2 && check forced
	sysctl -qw net.ipv4.tcp_syncookies=1
}
step forced "client connected, data: through the flood / and back
SyncookiesRecv +1
SyncookiesSent +1
flood messages: 0"

steps_done
