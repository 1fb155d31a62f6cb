#!/bin/sh
# The dummy network device (dummy.ko) with the distribution's kmod, iproute2, bridge and ethtool:
# loading with numdummies=0 makes no device but the link kind; links of kind "dummy" are made,
# configured and removed through routing netlink; a unicast forwarding entry on a device without
# a unicast filter turns promiscuous mode on and its removal turns it off; link requests with a
# bad address are refused; the carrier follows the request; ethtool names the driver.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=dummy
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod

# Kernel log lines about device d0, without their time stamps.
log_d0() {
	dmesg | sed -n 's/^\[[^]]*\] \(.*d0.*\)$/\1/p'
}

st_load() {
	insmod $dir/dummy.ko numdummies=0 && echo loaded
	ip -o link show | grep -c dummy
	ls /sys/module/dummy/parameters 2>/dev/null | grep -c numdummies
}
step load "loaded
0
0"

st_add() {
	ip link add d0 type dummy && echo added
	ip -o link show d0 | sed 's/^[0-9]*: //; s/ *\\ */ /; s/ link\/ether .*//; s/ qlen [0-9]*//'
	ethtool -i d0 | sed -n 's/^\(driver\|version\): //p'
}
step add "added
d0: <BROADCAST,NOARP> mtu 1500 qdisc noop state DOWN mode DEFAULT group default
dummy
1.0"

st_configure() {
	ip link set d0 up && ip link set d0 mtu 9000 && ip link set d0 address 02:00:00:00:00:42 && echo set
	ip -o link show d0 | sed 's/^[0-9]*: //; s/ *\\ */ /; s/ brd .*//; s/ qlen [0-9]*//'
}
step configure "set
d0: <BROADCAST,NOARP,UP,LOWER_UP> mtu 9000 qdisc noqueue state UNKNOWN mode DEFAULT group default link/ether 02:00:00:00:00:42"

st_fdb() {
	bridge fdb add 02:00:00:00:00:77 dev d0 self permanent && echo added
	bridge fdb show dev d0 | grep -c '02:00:00:00:00:77'
	bridge fdb del 02:00:00:00:00:77 dev d0 self permanent && echo removed
	log_d0 | grep promiscuous
}
step fdb "added
1
removed
device d0 entered promiscuous mode
device d0 left promiscuous mode"

st_carrier() {
	ip link set d0 carrier off && cat /sys/class/net/d0/carrier
	ip link set d0 carrier on && cat /sys/class/net/d0/carrier
}
step carrier "0
1"

st_bad_address() {
	ip link add d1 address 02:00:00:00:01 type dummy 2>&1 | sed 's/^Error: //'
	ip link add d1 address 01:00:5e:00:00:01 type dummy 2>&1
	ip -o link show | grep -c ' d1:'
}
step bad_address "RTNETLINK answers: Invalid argument
RTNETLINK answers: Cannot assign requested address
0"

# A second namespace, held by a sleeping process: it shows only its loopback device; loopback
# devices never move; a dummy device moves in (by the holder's pid) and back out (to the namespace
# of process 1).
st_netns() {
	unshare -n sleep 60 &
	holder=$!
	while [ "$(readlink /proc/$holder/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.1; done
	nsenter -t $holder -n ip -o link | sed 's/^[0-9]*: \([^:]*\):.*/\1/'
	ip link set lo netns $holder 2>&1
	ip link add d2 type dummy && ip link set d2 netns $holder && echo moved
	ip -o link show | grep -c ' d2:'
	nsenter -t $holder -n ip -o link | grep -c ' d2:'
	nsenter -t $holder -n ip link set d2 netns 1 && echo back
	ip -o link show | grep -c ' d2:'
	ip link del d2 && echo deleted
	kill $holder
	wait $holder 2>/dev/null
}
step netns "lo
RTNETLINK answers: Invalid argument
moved
0
1
back
1
deleted"

# A named namespace (ip netns add): a bind mount of its namespace file on /run/netns/t keeps it
# alive with no process in it; ip netns exec enters it (with a mount namespace and /sys of its
# own) and sees only its loopback device; d0 moves in by name and back to process 1's namespace;
# ip netns del unmounts the last hold on the namespace, and it goes (with a device left inside).
st_named_netns() {
	mkdir -p /run
	ip netns add t && echo added
	ip netns list
	grep -c ' /run/netns/t nsfs ' /proc/mounts
	[ "$(ip netns exec t readlink /proc/self/ns/net)" != "$(readlink /proc/self/ns/net)" ] &&
		echo "its own namespace"
	ip netns exec t ip -o link | sed 's/^[0-9]*: \([^:]*\):.*/\1/'
	ip netns exec t ls /sys/class/net
	ip link set d0 netns t && echo "d0 moved"
	ip -o link show | grep -c ' d0:'
	ip netns exec t ip -o link | grep -c ' d0:'
	ip netns exec t ip link set d0 netns 1 && echo "d0 back"
	ip -o link show | grep -c ' d0:'
	ip link add d3 type dummy && ip link set d3 netns t && echo "d3 moved"
	# Nothing else here makes kernel events: once the namespace goes (a work item takes it
	# apart), the removal of its devices d3 and lo is announced. Wait up to 10 s for that.
	seq=$(cat /sys/kernel/uevent_seqnum)
	ip netns del t && echo deleted
	ip netns list | grep -c .
	grep -c ' /run/netns/t ' /proc/mounts
	n=0
	while [ "$(cat /sys/kernel/uevent_seqnum)" = "$seq" ] && [ $n -lt 100 ]; do
		sleep 0.1
		n=$((n + 1))
	done
	[ "$(cat /sys/kernel/uevent_seqnum)" != "$seq" ] && echo "its devices removed"
}
step named_netns "added
t
1
its own namespace
lo
lo
d0 moved
0
1
d0 back
1
d3 moved
deleted
0
0
its devices removed"

st_del() {
	ip link del d0 && echo deleted
	ip -o link show | grep -c ' d0:'
	rmmod dummy && echo unloaded
}
step del "deleted
0
unloaded"

steps_done
