#!/bin/sh
# The TCP metrics cache through the distribution's iproute2 and nc, on one guest over loopback:
# a connection that closes leaves an entry for its pair of addresses that `ip tcp_metrics show`
# lists (with a measured RTT), one entry is shown and deleted by address, `flush` empties the
# cache, and with net.ipv4.tcp_no_metrics_save set closing connections store no values.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=tcp_metrics
. /etc/steps.sh

# One line per entry: remote and local address, and whether an RTT was stored; age and values
# change from run to run. Both ends of a loopback connection store an entry, each from its own
# side: towards 127.0.0.2 the client's is "127.0.0.2 source 127.0.0.1", the server's
# "127.0.0.1 source 127.0.0.2".
entries() {
	ip tcp_metrics show "$@" | awk '{
		src = "-"; rtt = "no rtt"
		for (i = 2; i <= NF; i++) {
			if ($i == "source") src = $(i + 1)
			if ($i == "rtt" && $(i + 1) ~ /^[0-9]+us$/ && $(i + 1) != "0us") rtt = "rtt"
		}
		print $1, "source", src, rtt
	}' | sort
}

# A short exchange with a listener on addr:port; returns once both ends have closed.
exchange() {
	nc -l "$1" "$2" > /dev/null 2> /tmp/listener.err &
	pid=$!
	hexport=$(printf %04X "$2")
	while ! grep -q ":$hexport 00000000:0000 0A " /proc/net/tcp; do
		if ! kill -0 $pid 2> /dev/null; then
			echo "nc -l ended early:"
			cat /tmp/listener.err
			return 1
		fi
		sleep 0.1
	done
	echo hello | nc -N "$1" "$2" || echo "nc failed: $?"
	wait $pid
}

# The cache is written as the second end closes: wait for the entry rather than racing it.
wait_entry() {
	n=0
	while ! ip tcp_metrics show "$1" 2> /dev/null | grep -q .; do
		n=$((n + 1))
		[ $n -gt 50 ] && break
		sleep 0.1
	done
}

st_setup() {
	ip link set lo up && echo ready
	echo "entries: $(ip tcp_metrics show | wc -l)"
}
step setup "ready
entries: 0"

st_closed() {
	exchange 127.0.0.1 5101 || return
	wait_entry 127.0.0.1
	entries
}
step closed "127.0.0.1 source 127.0.0.1 rtt"

st_two() {
	exchange 127.0.0.2 5102 || return
	wait_entry 127.0.0.2
	entries
	echo "show one:"
	entries 127.0.0.2
}
step two "127.0.0.1 source 127.0.0.1 rtt
127.0.0.1 source 127.0.0.2 rtt
127.0.0.2 source 127.0.0.1 rtt
show one:
127.0.0.2 source 127.0.0.1 rtt"

st_delete() {
	ip tcp_metrics delete 127.0.0.2 && echo deleted
	entries
}
step delete "deleted
127.0.0.1 source 127.0.0.1 rtt
127.0.0.1 source 127.0.0.2 rtt"

st_flush() {
	ip tcp_metrics flush && echo flushed
	echo "entries: $(ip tcp_metrics show | wc -l)"
}
step flush "flushed
entries: 0"

# The entry a new connection starts from is still made; only the closing values are not stored.
st_nosave() {
	echo 1 > /proc/sys/net/ipv4/tcp_no_metrics_save
	exchange 127.0.0.3 5103 || return
	sleep 1
	entries
	echo 0 > /proc/sys/net/ipv4/tcp_no_metrics_save
	ip tcp_metrics flush
}
step nosave "127.0.0.1 source 127.0.0.3 no rtt
127.0.0.3 source 127.0.0.1 no rtt"

steps_done
