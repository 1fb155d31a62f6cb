#!/bin/sh
# TCP bandwidth over loopback as iperf3 measures it, for make bench (scripts/bench): a one-off
# server and a client sending for IPERF_TIME seconds (default 3). Prints "iperf: tcp_bw MBITS"
# (the receiver's figure, megabits per second of guest time) or "iperf: failed ...".
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

ip link set lo up
iperf3 -s -1 -B 127.0.0.1 > /tmp/server.out 2>&1 &
# The server listens on 5201 (1451 in /proc/net/tcp's hexadecimal).
tries=0
while ! grep -q "^ *[0-9]*: 0100007F:1451 00000000:0000 0A " /proc/net/tcp; do
	tries=$((tries + 1))
	if [ $tries -gt 100 ]; then
		echo "iperf: failed: the server did not come up"
		cat /tmp/server.out
		exit 1
	fi
	sleep 0.1
done
if ! iperf3 -c 127.0.0.1 -t "${IPERF_TIME:-3}" -f m > /tmp/client.out 2>&1; then
	echo "iperf: failed: the client ended in error"
	cat /tmp/client.out
	exit 1
fi
# "[  5]   0.00-3.00   sec  1.23 GBytes  3520 Mbits/sec                  receiver"
bw=$(awk '/receiver$/ && $(NF - 1) == "Mbits/sec" { print $(NF - 2) }' /tmp/client.out)
if [ -z "$bw" ]; then
	echo "iperf: failed: no receiver figure"
	cat /tmp/client.out
	exit 1
fi
echo "iperf: tcp_bw $bw"
