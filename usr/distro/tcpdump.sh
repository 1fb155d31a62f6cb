#!/bin/sh
# The distribution's tcpdump on loopback: libpcap opens a packet socket with a receive ring and
# a socket filter compiled from the expression; the frames it prints are the ones sent on lo
# (each once: libpcap drops loopback's outgoing copies by their packet type), and its closing
# counts come from the socket's statistics, which count both copies of each datagram that pass
# the filter: two datagrams, four.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=tcpdump
. /etc/steps.sh

# Waits until a packet socket bound to all protocols shows in /proc/net/packet.
wait_capture() {
	n=0
	while [ "$(awk 'NR > 1 && $4 == "0003"' /proc/net/packet 2> /dev/null | wc -l)" = 0 ]; do
		n=$((n + 1))
		if [ $n -gt 100 ]; then
			echo "no capture socket:"
			cat /tmp/td.err
			return 1
		fi
		sleep 0.1
	done
}

# tcpdump gives up root for its own user once the capture is open; the image has no user
# database, so it gets one with that user.
st_setup() {
	echo 'root:x:0:0:root:/:/bin/sh' > /etc/passwd
	echo 'tcpdump:x:104:104::/:/bin/false' >> /etc/passwd
	printf 'root:x:0:\ntcpdump:x:104:\n' > /etc/group
	ip link set lo up && echo ready
}
step setup "ready"

# Two datagrams from a fixed port; tcpdump stops after two matching frames.
st_udp() {
	tcpdump -i lo -e -n -t -l -c 2 udp port 5000 > /tmp/td.out 2> /tmp/td.err &
	pid=$!
	wait_capture || return
	echo "packet sockets (type, protocol, interface, running):"
	awk 'NR > 1 && $4 == "0003" { print $3, $4, $5, $6 }' /proc/net/packet
	# Bound to lo, the socket's hook is lo's own, and with its ring it is the ring's receive.
	echo "capture hook:"
	awk '$1 == "ALL" { print $1, $2, $3 }' /proc/net/ptype
	echo one | nc -u -w 0 -p 4000 127.0.0.1 5000
	echo two | nc -u -w 0 -p 4000 127.0.0.1 5000
	wait $pid
	echo "exit $?"
	cat /tmp/td.out
	grep -E 'packets (captured|received)' /tmp/td.err
}
step udp "packet sockets (type, protocol, interface, running):
3 0003 1 1
capture hook:
ALL lo tpacket_rcv
exit 0
00:00:00:00:00:00 > 00:00:00:00:00:00, ethertype IPv4 (0x0800), length 46: 127.0.0.1.4000 > 127.0.0.1.5000: UDP, length 4
00:00:00:00:00:00 > 00:00:00:00:00:00, ethertype IPv4 (0x0800), length 46: 127.0.0.1.4000 > 127.0.0.1.5000: UDP, length 4
2 packets captured
4 packets received by filter"

# Once tcpdump has gone its socket and hook go with it.
st_gone() {
	echo "capture sockets: $(awk 'NR > 1' /proc/net/packet | wc -l)"
	echo "capture hooks: $(awk '$1 == "ALL"' /proc/net/ptype | wc -l)"
}
step gone "capture sockets: 0
capture hooks: 0"

steps_done
