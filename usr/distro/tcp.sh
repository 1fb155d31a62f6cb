#!/bin/sh
# TCP on one guest over loopback, with the distribution's nc, sha256sum and Python
# (usr/distro/tcp_checks.py): 16 MiB through nc arrive whole, the listener and the counters show
# in /proc/net/tcp and /proc/net/snmp, and the socket interface answers as it should (with a
# fresh connection's round trip and time-out).
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=tcp
. /etc/steps.sh
check() {
	python3 /etc/tcp_checks.py "$1"
}

# Named counters of one group of /proc/net/snmp, as NAME=VALUE; and one counter's value.
snmp() {
	awk -v g="$1:" '$1 == g { if (!n) { for (i = 2; i <= NF; i++) name[i] = $i; n = NF }
		else for (i = 2; i <= n; i++) print name[i] "=" $i }' /proc/net/snmp
}
counter() {
	snmp "$1" | sed -n "s/^$2=//p"
}

port=5001
hexport=$(printf %04X $port)

st_setup() {
	ip link set lo up && echo ready
}
step setup "ready"

# The listener shows in /proc/net/tcp (state 0A) before any client comes; then 16 MiB of
# numbered lines go through and arrive whole. The data is deterministic, so its digest is known.
st_nc() {
	seq 2500000 | head -c 16777216 > /tmp/src
	active=$(counter Tcp ActiveOpens) passive=$(counter Tcp PassiveOpens)
	nc -l 127.0.0.1 $port > /tmp/dst 2> /tmp/listener.err &
	pid=$!
	while ! grep -q "^ *[0-9]*: 0100007F:$hexport 00000000:0000 0A " /proc/net/tcp; do
		if ! kill -0 $pid 2> /dev/null; then
			echo "nc -l ended early:"
			cat /tmp/listener.err
			return 1
		fi
		sleep 0.1
	done
	grep "^ *[0-9]*: 0100007F:$hexport " /proc/net/tcp | awk '{ print $2, $3, $4, $5, $6, $7 }'
	nc -N 127.0.0.1 $port < /tmp/src || echo "nc failed: $?"
	wait $pid
	echo "received $(wc -c < /tmp/dst) bytes"
	sha256sum < /tmp/dst | cut -d' ' -f1
	cmp -s /tmp/src /tmp/dst && echo "same as sent"
	echo "ActiveOpens +$(($(counter Tcp ActiveOpens) - active))" \
		"PassiveOpens +$(($(counter Tcp PassiveOpens) - passive))"
	rm -f /tmp/src /tmp/dst
}
step nc "0100007F:1389 00000000:0000 0A 00000000:00000000 00:00000000 00000000
received 16777216 bytes
b58a985a2280d31732f24d3421a50ffda79ff6c747650ecaee350ff91cbce8f2
same as sent
ActiveOpens +1 PassiveOpens +1"

st_refused() { check refused; }
step refused "connect: ECONNREFUSED
OutRsts moved
nonblocking connect: EINPROGRESS then SO_ERROR ECONNREFUSED"

st_stream() { check stream; }
step stream "accepted from 127.0.0.1, same port as the peer's name
peek: hello
read: hello world
after shutdown: b''
send after the peer closed: EPIPE
recv after the peer closed with data unread: ECONNRESET"

st_options() { check options; }
step options "TCP_NODELAY 0 -> 1
TCP_MAXSEG on a listener: 536
TCP_MAXSEG 87: EINVAL
TCP_MAXSEG 32768: EINVAL
established MSS: 21845
TCP_INFO: state 1, length 136
TCP_INFO into 64 bytes: 64 state 1
TCP_CONGESTION: cubic
unknown congestion control: ENOENT
accept on a non-listening socket: EINVAL
nonblocking accept: EAGAIN"

st_rtt() { check rtt; }
step rtt "rtt below 1 ms
rto 201-205 ms"

st_states() { check states; }
step states "proc: ESTABLISHED client 00000000:00000000 timer 00 uid 0 inode set
proc: ESTABLISHED server end 00000000:00000000 timer 00 uid 0 inode set
proc: LISTEN listener 00000000:00000000 timer 00 uid 0 inode set
proc: TIME-WAIT client 00000000:00000000 timer 03 uid 0 inode none
ss: ESTAB client
ss: ESTAB server end
ss: LISTEN listener
ss: TIME-WAIT client"

st_timeouts() {
	insmod /lib/modules/$(uname -r)/kernel/testmod/dummy.ko numdummies=0 &&
		ip link add d0 type dummy && ip addr add 10.9.0.1/24 dev d0 && ip link set d0 up &&
		check timeouts
	ip link del d0
}
step timeouts "connect to a silent address: ETIMEDOUT after 3 s
TCP_USER_TIMEOUT 3000
TCP_USER_TIMEOUT -1: EINVAL
recv after the peer went away: ETIMEDOUT after the time-out, within one back-off"

steps_done
