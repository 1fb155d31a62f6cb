#!/bin/sh
# The NE2000 card under a burst from the host (scripts/run-net --host-tap: the card's back end is
# a tap device in a network namespace of the test's own, and the host side of the test sends
# from there). The guest listens on TCP port 7000 and brings eth0 up at 10.77.0.2/24; once its
# first ping is answered the host sends its burst of raw frames as fast as the tap
# takes them, pings the guest and connects to it, and both answers must come at once: a card
# whose receive path died in the burst answers neither.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=nicburst
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod

rx_packets() {
	cat /sys/class/net/eth0/statistics/rx_packets
}

st_load() {
	insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} && echo loaded
	# Only the host's traffic reaches the counters: no IPv6 start-up on the card.
	sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1
	# The listener is there before the address: the host goes once its first ping is answered.
	timeout 180 nc -l 7000 > /tmp/tcp.out 2> /tmp/nc.err &
	echo $! > /tmp/nc.pid
	n=0
	until grep -q ':1B58 00000000:0000 0A' /proc/net/tcp || [ $n -ge 100 ]; do
		sleep 0.1
		n=$((n + 1))
	done
	ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up && echo up
}
step load "loaded
up"

st_burst() {
	# The listener is not this shell's child any more; its end is waited for by polling.
	pid=$(cat /tmp/nc.pid)
	while kill -0 $pid 2> /dev/null; do
		sleep 0.2
	done
	cat /tmp/tcp.out
	# QEMU's card drops what arrives while its ring is full (and says nothing of it), so how much
	# of the burst comes in depends on how busy the host is: the count is shown, not judged. A
	# receive path that died in the burst answers neither the pings nor the connection after it,
	# which the host's side judges, and this step's text is what that connection carried.
	echo "nicburst: the card took $(rx_packets) frames" > /dev/console
}
step burst "after the burst"

steps_done
