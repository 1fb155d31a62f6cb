#!/bin/sh
# Classifiers and actions through the distribution's tc on loopback, with no action or
# classifier kind in the image: listing a kind's actions answers empty, creating, getting and
# flushing actions of a kind that cannot be loaded are refused, and filters on a qdisc without
# classes or on a qdisc that is not there are refused while the filter list stays empty.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=cls
. /etc/steps.sh

st_setup() {
	ip link set lo up && tc qdisc add dev lo root handle 1: pfifo && echo ready
	tc filter show dev lo
}
step setup "ready"

st_list() {
	tc actions ls action gact
	echo "status: $?"
}
step list "status: 0"

st_add() {
	tc actions add action gact drop index 5 2>&1 | head -1
	tc actions ls action gact
}
step add "RTNETLINK answers: No such file or directory"

st_get() {
	tc actions get action gact index 5 2>&1 | head -1
}
step get "RTNETLINK answers: Invalid argument"

st_flush() {
	tc actions flush action gact 2>&1 | head -1
}
step flush "RTNETLINK answers: Invalid argument"

st_filters() {
	tc filter add dev lo parent 1: protocol ip prio 1 basic 2>&1 | head -1
	tc filter add dev lo parent 7: protocol ip prio 1 basic 2>&1 | head -1
	tc filter show dev lo
	tc filter show dev lo parent 1:
	echo "status: $?"
}
step filters "RTNETLINK answers: Invalid argument
RTNETLINK answers: Invalid argument
status: 0"

st_cleanup() {
	tc qdisc del dev lo root && echo deleted
	ping -c 1 -W 1 127.0.0.1 > /dev/null && echo "ping passes"
}
step cleanup "deleted
ping passes"

steps_done
