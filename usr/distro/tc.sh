#!/bin/sh
# Queueing disciplines through the distribution's tc on loopback: a FIFO root, replaced by the
# blackhole that drops everything (and counts it), an unknown kind refused, and the four words
# of /proc/net/psched.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=tc
. /etc/steps.sh

st_setup() {
	ip link set lo up && echo ready
	tc qdisc show dev lo
}
step setup "ready
qdisc noqueue 0: root refcnt 2"

st_pfifo() {
	tc qdisc add dev lo root pfifo limit 50 && echo added
	tc qdisc show dev lo
	ping -c 1 -W 1 127.0.0.1 > /dev/null && echo "ping passes"
	tc -s qdisc show dev lo | sed -n 2p
}
step pfifo "added
qdisc pfifo 8001: root refcnt 2 limit 50p
ping passes
 Sent 196 bytes 2 pkt (dropped 0, overlimits 0 requeues 0) "

st_blackhole() {
	tc qdisc replace dev lo root blackhole && echo replaced
	tc qdisc show dev lo
	ping -c 1 -W 1 127.0.0.1 > /dev/null || echo "ping lost"
	tc -s qdisc show dev lo | sed -n 2p
}
step blackhole "replaced
qdisc blackhole 8002: root refcnt 2
ping lost
 Sent 0 bytes 0 pkt (dropped 1, overlimits 0 requeues 0) "

st_unknown() {
	tc qdisc add dev lo root nosuchkind 2>&1 | head -1
	echo "status: $?"
}
step unknown "Error: Specified qdisc kind is unknown.
status: 0"

st_delete() {
	tc qdisc del dev lo root && echo deleted
	tc qdisc show dev lo
	ping -c 1 -W 1 127.0.0.1 > /dev/null && echo "ping passes"
}
step delete "deleted
qdisc noqueue 0: root refcnt 2
ping passes"

st_psched() {
	awk '{ print NF; for (i = 1; i <= NF; i++) if ($i !~ /^[0-9a-f]{8}$/) print "bad word", $i }' /proc/net/psched
}
step psched "4"

steps_done
