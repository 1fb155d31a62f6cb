#!/bin/sh
# Queueing disciplines through the distribution's tc on loopback: a FIFO root that carries
# traffic and counts it, replaced by the blackhole that drops everything (and counts that), an
# unknown kind refused, a byte FIFO with a size table, deletion back to the built-in root (which
# dumps never show), and the four words of /proc/net/psched.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=tcq
. /etc/steps.sh

st_setup() {
	ip link set lo up && echo ready
	tc qdisc show dev lo
}
step setup "ready"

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

st_exists() {
	tc qdisc add dev lo root handle 5: pfifo 2>&1
	echo "status: $?"
}
step exists "RTNETLINK answers: File exists
status: 2"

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
	tc qdisc replace dev lo root nosuchkind 2>&1
	echo "status: $?"
	tc qdisc show dev lo
}
step unknown "RTNETLINK answers: No such file or directory
status: 2
qdisc blackhole 8002: root refcnt 2 "

st_stab() {
	tc qdisc replace dev lo root handle 7: stab overhead 24 mtu 2048 tsize 128 bfifo limit 3000 \
		&& echo replaced
	tc -d qdisc show dev lo
}
step stab "replaced
qdisc bfifo 7: root refcnt 2 limit 3000b
 overhead 24 "

st_delete() {
	tc qdisc del dev lo root && echo deleted
	tc qdisc show dev lo
	ping -c 1 -W 1 127.0.0.1 > /dev/null && echo "ping passes"
	tc qdisc del dev lo root 2>&1
}
step delete "deleted
ping passes
RTNETLINK answers: No such file or directory"

st_psched() {
	awk '{ print NF; for (i = 1; i <= NF; i++) if ($i !~ /^[0-9a-f]{8}$/) print "bad word", $i }' /proc/net/psched
	cut -d' ' -f1-3 /proc/net/psched
}
step psched "4
000003e8 00000040 000f4240"

steps_done
