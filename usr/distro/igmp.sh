#!/bin/sh
# IPv4 multicast membership with the distribution's iproute2: a device coming up joins the
# all-hosts group (its link-layer filter and /proc/net/igmp show it), an address with the
# automatic-join flag joins its group and leaves it with the address, and a device going down
# leaves every group.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=igmp
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod

# The device's block of /proc/net/igmp, blanks squeezed and its index replaced by "N".
igmp_d0() {
	idx=$(cat /sys/class/net/d0/ifindex)
	awk -v idx="$idx" '$1 == idx { on = 1; print; next } /^[0-9]/ { on = 0 } on' /proc/net/igmp |
		tr -s ' \t' ' ' | sed "s/^$idx /N /"
}

# The IPv4 multicast addresses ip lists for the device (the groups and their link-layer
# addresses, not IPv6's), one per line, without their decoration.
maddr_d0() {
	ip maddr show dev d0 |
		sed -n 's/^[[:space:]]*\(link\|inet\)[[:space:]]\+\([^[:space:]]*\).*/\1 \2/p' |
		grep -v '^link 33:33:'
}

st_up() {
	insmod $dir/dummy.ko numdummies=0 2>/dev/null
	ip link add d0 type dummy && ip addr add 10.5.0.1/24 dev d0 && ip link set d0 up && echo up
	maddr_d0
	igmp_d0
	head -1 /proc/net/igmp
	head -1 /proc/net/mcfilter
}
step up "up
link 01:00:5e:00:00:01
inet 224.0.0.1
N d0 : 1 V3
 010000E0 1 0:00000000 0
Idx	Device    : Count Querier	Group    Users Timer	Reporter
Idx Device        MCA        SRC    INC    EXC"

st_autojoin() {
	ip addr add 239.1.1.1/32 dev d0 autojoin && echo added
	maddr_d0
	igmp_d0
	ip addr del 239.1.1.1/32 dev d0 && echo removed
	maddr_d0
}
step autojoin "added
link 01:00:5e:00:00:01
link 01:00:5e:01:01:01
inet 239.1.1.1
inet 224.0.0.1
N d0 : 2 V3
 010101EF 1 0:00000000 0
 010000E0 1 0:00000000 0
removed
link 01:00:5e:00:00:01
inet 224.0.0.1"

st_version() {
	sysctl -q -w net.ipv4.conf.d0.force_igmp_version=2
	igmp_d0 | head -1
	sysctl -q -w net.ipv4.conf.d0.force_igmp_version=0
	igmp_d0 | head -1
}
step version "N d0 : 1 V2
N d0 : 1 V3"

st_down() {
	ip link set d0 down && echo down
	maddr_d0 | wc -l
	igmp_d0 | wc -l
	ip link del d0 && echo deleted
}
step down "down
0
0
deleted"

steps_done
