#!/bin/sh
# IPv4 addresses, routes, rules and the ARP table with the distribution's iproute2, net-tools
# and busybox: the loopback address and its kernel routes at boot; an address on a dummy device
# bringing its connected, local and broadcast routes and taking them away again; routes added
# through routing netlink and through the route ioctls, with /proc/net/route and route queries;
# the default rules and a rule of its own steering a query; ip_forward; static ARP entries.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ipv4
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod

# iproute2 ends its route lines with a space.
tidy() {
	sed 's/ *$//'
}

# The loopback device comes up as a distribution's boot scripts bring it up.
st_boot() {
	ip link set lo up
	ip -4 addr show lo | sed 's/ qlen [0-9]*//' | tidy
	ip route show table local | tidy
	ip route show
}
step boot "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default
    inet 127.0.0.1/8 scope host lo
       valid_lft forever preferred_lft forever
broadcast 127.0.0.0 dev lo proto kernel scope link src 127.0.0.1
local 127.0.0.0/8 dev lo proto kernel scope host src 127.0.0.1
local 127.0.0.1 dev lo proto kernel scope host src 127.0.0.1
broadcast 127.255.255.255 dev lo proto kernel scope link src 127.0.0.1"

st_address() {
	insmod $dir/dummy.ko numdummies=0 2>/dev/null
	ip link add d0 type dummy && ip addr add 10.1.2.3/24 dev d0 && echo added
	ip -4 route show table all dev d0 | tidy
	ip link set d0 up && echo up
	ip -4 route show table all dev d0 | tidy
}
step address "added
local 10.1.2.3 table local proto kernel scope host src 10.1.2.3
up
10.1.2.0/24 proto kernel scope link src 10.1.2.3
broadcast 10.1.2.0 table local proto kernel scope link src 10.1.2.3
local 10.1.2.3 table local proto kernel scope host src 10.1.2.3
broadcast 10.1.2.255 table local proto kernel scope link src 10.1.2.3"

st_slash31() {
	ip addr add 10.9.0.1/31 dev d0 && echo added
	ip -4 route show table all dev d0 | grep 10.9. | tidy
	ip addr del 10.9.0.1/31 dev d0 && echo removed
	ip -4 route show table all dev d0 | grep -c 10.9.
}
step slash31 "added
10.9.0.0/31 proto kernel scope link src 10.9.0.1
local 10.9.0.1 table local proto kernel scope host src 10.9.0.1
removed
0"

st_routes() {
	ip route add default via 10.1.2.1 && echo default
	ip route add 10.5.0.0/16 via 10.1.2.1 metric 7 && echo net
	ip route add 10.5.0.0/16 via 10.1.2.1 metric 7
	ip route del 10.6.0.0/16
	ip route add 10.5.0.1/16 dev d0
	ip route show | tidy
	tidy < /proc/net/route
	awk '{ print length($0) }' /proc/net/route | sort -u
}
step routes "default
net
RTNETLINK answers: File exists
RTNETLINK answers: No such process
RTNETLINK answers: Invalid argument
default via 10.1.2.1 dev d0
10.1.2.0/24 dev d0 proto kernel scope link src 10.1.2.3
10.5.0.0/16 via 10.1.2.1 dev d0 metric 7
Iface	Destination	Gateway 	Flags	RefCnt	Use	Metric	Mask		MTU	Window	IRTT
d0	00000000	0102010A	0003	0	0	0	00000000	0	0	0
d0	0002010A	00000000	0001	0	0	0	00FFFFFF	0	0	0
d0	0000050A	0102010A	0003	0	0	7	0000FFFF	0	0	0
127"

st_get() {
	{
		ip route get 10.5.3.4
		ip route get 192.0.2.9
		ip route get 10.1.2.3
		ip route get 127.0.0.1
		ip route del default
		ip route get 192.0.2.9
	} 2>&1 | tidy
}
step get "10.5.3.4 via 10.1.2.1 dev d0 src 10.1.2.3
    cache
192.0.2.9 via 10.1.2.1 dev d0 src 10.1.2.3
    cache
local 10.1.2.3 dev lo src 10.1.2.3
    cache <local>
local 127.0.0.1 dev lo src 127.0.0.1
    cache <local>
RTNETLINK answers: Network is unreachable"

st_rules() {
	ip rule
	ip rule add from 10.1.2.3 table 100 pref 100 && echo rule
	ip route add 10.7.0.0/16 dev d0 table 100 && echo route
	ip route get 10.7.0.1 from 10.1.2.3 | tidy
	ip route get 10.7.0.1
	ip rule del pref 100 && echo gone
	ip rule
}
step rules "0:	from all lookup local
32766:	from all lookup main
32767:	from all lookup default
rule
route
10.7.0.1 from 10.1.2.3 dev d0
    cache
RTNETLINK answers: Network is unreachable
gone
0:	from all lookup local
32766:	from all lookup main
32767:	from all lookup default"

st_forward() {
	sysctl -w net.ipv4.ip_forward=1
	sysctl -n net.ipv4.conf.all.forwarding net.ipv4.conf.default.forwarding \
		net.ipv4.conf.d0.forwarding net.ipv4.conf.lo.forwarding
	sysctl -q -w net.ipv4.ip_forward=0
	sysctl -n net.ipv4.conf.d0.forwarding
}
step forward "net.ipv4.ip_forward = 1
1
1
1
1
0"

st_ioctl() {
	ip link add d1 type dummy && echo made
	busybox ifconfig d1 10.3.0.1 netmask 255.255.0.0 up && echo addressed
	busybox route add -net 10.4.0.0 netmask 255.255.0.0 gw 10.3.0.2 && echo routed
	route -n | grep '^10\.4\.'
	ifconfig d1 | sed -n 's/^ *\(inet .*\)$/\1/p'
	ip -4 -o addr show d1 | sed 's/^[0-9]*: //; s/\\ .*//'
	ip route show dev d1 | tidy
	busybox route del -net 10.4.0.0 netmask 255.255.0.0 && echo unrouted
	ip route show dev d1 | grep -c 10.4.
}
step ioctl "made
addressed
routed
10.4.0.0        10.3.0.2        255.255.0.0     UG    0      0        0 d1
inet 10.3.0.1  netmask 255.255.0.0  broadcast 10.3.255.255
d1    inet 10.3.0.1/16 brd 10.3.255.255 scope global d1
10.3.0.0/16 proto kernel scope link src 10.3.0.1
10.4.0.0/16 via 10.3.0.2
unrouted
0"

st_arp() {
	arp -s 10.1.2.50 02:11:22:33:44:55 && echo set
	cat /proc/net/arp
	ip neigh show dev d0 | tidy
	arp -d 10.1.2.50 && echo deleted
	grep 10.1.2.50 /proc/net/arp
}
step arp "set
IP address       HW type     Flags       HW address            Mask     Device
10.1.2.50        0x1         0x6         02:11:22:33:44:55     *        d0
10.1.2.50 lladdr 02:11:22:33:44:55 PERMANENT
deleted
10.1.2.50        0x1         0x0         02:11:22:33:44:55     *        d0"

st_remove() {
	ip addr del 10.1.2.3/24 dev d0 && echo removed
	ip -4 route show table all dev d0
	ip link del d0 && ip link del d1 && echo gone
}
step remove "removed
gone"

steps_done
