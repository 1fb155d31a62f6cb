#!/bin/sh
# TCP over IPv6 on one guest, with the distribution's nc, sha256sum, ss and Python
# (usr/distro/tcp6_checks.py): 16 MiB through nc over ::1 arrive whole, the listener shows in
# /proc/net/tcp6 and in ss, IPv4 peers of a dual-stack listener appear as ::ffff:a.b.c.d (an
# IPv6-only listener refuses them), a closed port refuses, signed connections need equal keys,
# and a listener under a flood of spoofed SYNs answers with cookies.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=tcp6
. /etc/steps.sh
check() {
	python3 /etc/tcp6_checks.py "$1"
}

port=5061
hexport=$(printf %04X $port)

st_setup() {
	ip link set lo up && ip -6 addr show dev lo | grep -q 'inet6 ::1/128' && echo ready
}
step setup "ready"

# The listener shows in /proc/net/tcp6 (state 0A) before any client comes, and in ss; then
# 16 MiB of numbered lines go through and arrive whole (the data, hence its digest, is fixed).
st_nc() {
	seq 2500000 | head -c 16777216 > /tmp/src
	nc -6 -l ::1 $port > /tmp/dst 2> /tmp/listener.err &
	pid=$!
	while ! grep -q "^ *[0-9]*: 00000000000000000000000001000000:$hexport 0\{32\}:0000 0A " /proc/net/tcp6; do
		if ! kill -0 $pid 2> /dev/null; then
			echo "nc -l ended early:"
			cat /tmp/listener.err
			return 1
		fi
		sleep 0.1
	done
	head -1 /proc/net/tcp6
	grep "^ *[0-9]*: 00000000000000000000000001000000:$hexport " /proc/net/tcp6 |
		awk '{ print $2, $3, $4, $5, $6, $7 }'
	ss -6 -t -l -n | awk -v p=":$port" '$4 ~ p { print $1, $4, $5 }'
	nc -6 -N ::1 $port < /tmp/src || echo "nc failed: $?"
	wait $pid
	echo "received $(wc -c < /tmp/dst) bytes"
	sha256sum < /tmp/dst | cut -d' ' -f1
	cmp -s /tmp/src /tmp/dst && echo "same as sent"
	grep -q "^TCP6: inuse 0$" /proc/net/sockstat6 && echo "no TCP6 sockets left"
	rm -f /tmp/src /tmp/dst
}
step nc "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
00000000000000000000000001000000:13C5 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000
LISTEN [::1]:5061 *:*
received 16777216 bytes
b58a985a2280d31732f24d3421a50ffda79ff6c747650ecaee350ff91cbce8f2
same as sent
no TCP6 sockets left"

st_mapped() { check mapped; }
step mapped "accepted from ::ffff:127.0.0.1
data: 'hello over IPv4'
v6only listener: ECONNREFUSED
connect to ::ffff:127.0.0.1: source ::ffff:127.0.0.1
closed port: ECONNREFUSED"

st_md5() { check md5; }
step md5 "equal keys: connected, 'signed'
key on the listener only: timed out"

# Spoofed SYNs from a raw socket fill a listener's SYN table (their SYN-ACKs leave through a
# dummy device and are never answered); a real client still connects through a cookie.
st_flood() {
	insmod /lib/modules/$(uname -r)/kernel/testmod/dummy.ko numdummies=0 &&
		ip link add sc6 type dummy && ip link set sc6 up &&
		ip -6 addr add 2001:db8:46::1/64 dev sc6 nodad &&
		sysctl -qw net.ipv4.tcp_syncookies=1 && check flood
}
step flood "cookies sent during the flood: yes
client connected, data: through the flood / and back
SyncookiesRecv +1"

steps_done
