#!/bin/sh
# IPv6 routes with the distribution's iproute2 and net-tools: the loopback's routes at boot and
# the null route, listed once over all tables; a dummy device's prefix routes; routes added,
# queried and deleted through routing netlink with their error answers; a reject route; the
# route ioctls; /proc/net/ipv6_route and rt6_stats; the routing knobs; and the default policy
# rules.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ipv6route
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod

# iproute2 ends its route lines with a space.
tidy() {
	sed 's/ *$//'
}

st_boot() {
	ip link set lo up
	ip -6 route show | tidy
	ip -6 route show table local | grep -v '^multicast' | tidy
}
# The loopback address gets its local route only (no prefix route in the main table), made by
# address configuration with no installer code: iproute2 names that "unspec".
step boot "local ::1 dev lo proto unspec metric 0 pref medium"

# The null route is every table's empty root, yet one route: listed once over all tables.
st_null() {
	ip -6 route show table all | grep unreachable | tidy
}
step null "unreachable default dev lo proto kernel metric 4294967295 error 4294967195 pref medium"

st_device() {
	insmod $dir/dummy.ko numdummies=0 2>/dev/null
	ip link add d0 type dummy && ip link set d0 up && echo up
	ip -6 addr add 2001:db8:1::1/64 dev d0 nodad && echo addressed
	ip -6 route show dev d0 | tidy
}
step device "up
addressed
2001:db8:1::/64 proto kernel metric 256 pref medium
fe80::/64 proto kernel metric 256 pref medium"

st_add() {
	ip -6 route add 2001:db8:2::/64 via 2001:db8:1::2 && echo added
	ip -6 route add 2001:db8:2::/64 via 2001:db8:1::2
	ip -6 route add 2001:db8:3::/64 via 2001:db8:9::1
	ip -6 route add 2001:db8:3::/64 via 2001:db8:2::1
	ip -6 route add 2001:db8:3::/64 via ff02::1 dev d0
	ip -6 route add 2001:db8:3::/64 dev d0 src 2001:db8:1::99
	ip -6 route add 2001:db8:4::/64 via fe80::1 dev d0 metric 7 && echo link-local
	ip -6 route add prohibit 2001:db8:5::/64 && echo prohibit
	ip -6 route add default via fe80::1 dev d0 && echo default
	ip -6 route show | tidy
}
step add "added
RTNETLINK answers: File exists
RTNETLINK answers: No route to host
RTNETLINK answers: No route to host
RTNETLINK answers: Invalid argument
RTNETLINK answers: Invalid argument
link-local
prohibit
default
2001:db8:1::/64 dev d0 proto kernel metric 256 pref medium
2001:db8:2::/64 via 2001:db8:1::2 dev d0 metric 1024 pref medium
2001:db8:4::/64 via fe80::1 dev d0 metric 7 pref medium
prohibit 2001:db8:5::/64 dev lo metric 1024 error 4294967283 pref medium
fe80::/64 dev d0 proto kernel metric 256 pref medium
default via fe80::1 dev d0 metric 1024 pref medium"

st_get() {
	{
		ip -6 route get 2001:db8:2::5
		ip -6 route get 2001:db8:1::7
		ip -6 route get 2001:db8:5::1
		ip -6 route del default
		ip -6 route get 2001:db8:77::1
	} 2>&1 | tidy
}
# A query answers with the route the lookup took: a per-destination clone (metric 0, source chosen
# for the destination) or, with no route left, the null route itself (metric 0xffffffff, error
# -ENETUNREACH); iproute2 prints the route's error as the unsigned field it is, and names no clone.
step get "2001:db8:2::5 from :: via 2001:db8:1::2 dev d0 src 2001:db8:1::1 metric 0 pref medium
2001:db8:1::7 from :: dev d0 src 2001:db8:1::1 metric 0 pref medium
prohibit 2001:db8:5::1 from :: dev lo src 2001:db8:1::1 metric 0 error 4294967283 pref medium
unreachable 2001:db8:77::1 from :: dev lo proto kernel src 2001:db8:1::1 metric 4294967295 error 4294967195 pref medium"

st_del() {
	ip -6 route del 2001:db8:6::/64
	ip -6 route del 2001:db8:4::/64 metric 8
	ip -6 route del 2001:db8:4::/64 && echo deleted
	ip -6 route del prohibit 2001:db8:5::/64 && echo unprohibited
	ip -6 route show dev d0 | tidy
}
step del "RTNETLINK answers: No such process
RTNETLINK answers: No such process
deleted
unprohibited
2001:db8:1::/64 proto kernel metric 256 pref medium
2001:db8:2::/64 via 2001:db8:1::2 metric 1024 pref medium
fe80::/64 proto kernel metric 256 pref medium"

# The route ioctls of net-tools, and the route file they read back.
# route reaches the route ioctls through socket(AF_INET6, SOCK_DGRAM, 0), a UDP socket.
st_ioctl() {
	route -A inet6 add 2001:db8:8::/48 gw 2001:db8:1::3 dev d0 && echo routed
	grep '^20010db8000800000000000000000000' /proc/net/ipv6_route
	route -A inet6 del 2001:db8:8::/48 gw 2001:db8:1::3 dev d0 && echo unrouted
	grep -c '^20010db8000800000000000000000000' /proc/net/ipv6_route
}
step ioctl "routed
20010db8000800000000000000000000 30 00000000000000000000000000000000 00 20010db8000100000000000000000003 00000001 00000000 00000000 00000003       d0
unrouted
0"

st_files() {
	awk '{ print NF, length($1), length($2) }' /proc/net/rt6_stats
	stat -c %a /proc/net/rt6_stats
	sysctl net.ipv6.route.gc_thresh net.ipv6.route.max_size net.ipv6.route.gc_min_interval_ms
	cat /proc/sys/net/ipv6/route/flush
}
step files "7 4 4
444
net.ipv6.route.gc_thresh = 1024
net.ipv6.route.max_size = 4096
net.ipv6.route.gc_min_interval_ms = 500
cat: /proc/sys/net/ipv6/route/flush: Permission denied"

st_rules() {
	ip -6 rule
}
step rules "0:	from all lookup local
32766:	from all lookup main"

st_remove() {
	ip link del d0 && echo gone
	ip -6 route show | tidy
}
step remove "gone"

steps_done
