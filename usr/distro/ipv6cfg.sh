#!/bin/sh
# IPv6 address configuration with the distribution's iproute2 and busybox: the loopback address
# in /proc/net/if_inet6 and `ip -6 addr`; addresses added, shown and deleted on a dummy device
# through routing netlink and the address ioctls, with the refusals the kernel gives (an address
# twice, a prefix length too long, a device that is not there, an address that is not there);
# the address label table with `ip addrlabel`; the IPv6 link settings and `ip -6 netconf`.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ipv6cfg
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod

# iproute2 ends some lines with a space; the link line's queue length is the device's own.
tidy() {
	sed 's/ *$//; s/ qlen [0-9]*//'
}

# The loopback device comes up with ::1 as a distribution's boot scripts bring it up.
st_boot() {
	ip link set lo up
	grep ' lo$' /proc/net/if_inet6
	ip -6 addr show dev lo | tidy
}
step boot "00000000000000000000000000000001 01 80 10 80       lo
1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default
    inet6 ::1/128 scope host
       valid_lft forever preferred_lft forever"

# A dummy device without generated link-local addresses, so that only what is added shows (and
# `ip -6 addr` shows no device without IPv6 addresses).
st_dummy() {
	insmod $dir/dummy.ko numdummies=0 2>/dev/null
	ip link add d0 type dummy && echo made
	ip link set d0 addrgenmode none && echo none
	ip link set d0 up && echo up
	ip -6 addr show dev d0 | tidy
}
step dummy "made
none
up"

st_add() {
	ip -6 addr add 2001:db8::1/64 dev d0 && echo added
	ip -6 addr add fec0::7/48 dev d0 && echo site
	ip -6 addr add 2001:db8:1::5/128 dev d0 nodad home && echo flagged
	ip -6 addr show dev d0 | tidy
	grep ' d0$' /proc/net/if_inet6 | sed 's/ 0[0-9a-f] / ii /' | sort
}
step add "added
site
flagged
2: d0: <BROADCAST,NOARP,UP,LOWER_UP> mtu 1500 qdisc noqueue state UNKNOWN group default
    inet6 2001:db8:1::5/128 scope global nodad home
       valid_lft forever preferred_lft forever
    inet6 2001:db8::1/64 scope global
       valid_lft forever preferred_lft forever
    inet6 fec0::7/48 scope site
       valid_lft forever preferred_lft forever
20010db8000000000000000000000001 ii 40 00 80       d0
20010db8000100000000000000000005 ii 80 00 92       d0
fec00000000000000000000000000007 ii 30 40 80       d0"

# The refusals: the same address twice on one device (another device may have it), a multicast
# address, a prefix length too long and an unknown device (both refused by the tools before
# the kernel sees them), an address that is not there, one under another prefix length.
# busybox ifconfig reaches the address ioctls through socket(AF_INET6, SOCK_DGRAM, 0), a UDP
# socket.

st_errors() {
	ip -6 addr add 2001:db8::1/64 dev d0
	ip -6 addr add 2001:db8::1/64 dev lo && echo "on lo too"
	ip -6 addr add ff02::5/64 dev d0
	ip -6 addr add 2001:db8::9/129 dev d0
	ip -6 addr add 2001:db8::9/64 dev nosuch
	ip -6 addr del 2001:db8::9/64 dev d0
	ip -6 addr del 2001:db8::1/48 dev d0
	ip -6 addr del 2001:db8::1/64 dev lo && echo "off lo"
	busybox ifconfig d0 add 2001:db8::9/129
	busybox ifconfig d0 del 2001:db8::1/48
	ip -6 addr show dev lo | grep -c inet6
}
step errors "RTNETLINK answers: File exists
on lo too
RTNETLINK answers: Cannot assign requested address
Error: inet6 prefix is expected rather than \"2001:db8::9/129\".
Cannot find device \"nosuch\"
RTNETLINK answers: Cannot assign requested address
RTNETLINK answers: Cannot assign requested address
off lo
ifconfig: number 129 is not in 0..128 range
ifconfig: SIOCDIFADDR: Cannot assign requested address
1"

# The same address on lo is another address; the ioctls add and delete too.
st_ioctl() {
	busybox ifconfig d0 add 2001:db8:2::2/64 && echo added
	grep -c '^20010db8000200000000000000000002 .. 40 00 80       d0$' /proc/net/if_inet6
	busybox ifconfig d0 del 2001:db8:2::2/64 && echo deleted
	grep -c '^20010db80002' /proc/net/if_inet6
}
step ioctl "added
1
deleted
0"

st_del() {
	ip -6 addr del 2001:db8::1/64 dev d0 && echo removed
	ip -6 addr flush dev d0 && echo flushed
	ip -6 addr show dev d0 | tidy
	grep -c ' d0$' /proc/net/if_inet6
}
step del "removed
flushed
0"

st_labels() {
	ip addrlabel list | tidy
	ip addrlabel add prefix 2001:db8::/32 label 99 && echo label
	ip addrlabel add prefix 2001:db8::/32 label 98
	ip addrlabel add prefix 2001:db8::/32 dev d0 label 97 && echo dev
	ip addrlabel list | grep 2001:db8 | tidy
	ip addrlabel del prefix 2001:db8::/32 label 99 && echo gone
	ip addrlabel del prefix 2001:db8::/32 label 99
	ip addrlabel del prefix 2001:db8::/32 dev d0 label 97 && echo gone
	ip addrlabel list | grep -c .
}
step labels "prefix ::1/128 label 0
prefix ::/96 label 3
prefix ::ffff:0.0.0.0/96 label 4
prefix 2001::/32 label 6
prefix 2001:10::/28 label 7
prefix 3ffe::/16 label 12
prefix 2002::/16 label 2
prefix fec0::/10 label 11
prefix fc00::/7 label 5
prefix ::/0 label 1
label
RTNETLINK answers: File exists
dev
prefix 2001:db8::/32 dev d0 label 97
prefix 2001:db8::/32 label 99
gone
RTNETLINK answers: No such process
gone
10"

st_netconf() {
	ip -6 netconf show dev d0 | tidy
	sysctl -q -w net.ipv6.conf.d0.forwarding=1
	sysctl -q -w net.ipv6.conf.d0.proxy_ndp=1
	ip -6 netconf show dev d0 | tidy
	ip -6 netconf show | tidy
	sysctl -q -w net.ipv6.conf.d0.forwarding=0
}
step netconf "inet6 d0 forwarding off mc_forwarding off proxy_neigh off
inet6 d0 forwarding on mc_forwarding off proxy_neigh on
inet6 lo forwarding off mc_forwarding off proxy_neigh off
inet6 d0 forwarding on mc_forwarding off proxy_neigh on
inet6 all forwarding off mc_forwarding off proxy_neigh off
inet6 default forwarding off mc_forwarding off proxy_neigh off"

# The address-generation mode (stable privacy needs a secret) and the token, which a device
# without address resolution (the dummy as made, the loopback) refuses.
st_link() {
	ip link set d0 addrgenmode eui64 && echo eui64
	ip link set d0 addrgenmode stable_secret
	ip link set d0 addrgenmode none && echo none
	ip token set ::1:2:3:4/64 dev d0
	ip token set ::5/64 dev lo
	ip link set d0 arp on && echo arp
	ip token set fe80::1:2:3:4/64 dev d0 && echo token
	ip token get dev d0
	ip link del d0 && echo deleted
}
step link "eui64
RTNETLINK answers: Invalid argument
none
RTNETLINK answers: Invalid argument
RTNETLINK answers: Invalid argument
arp
token
token ::1:2:3:4 dev d0
deleted"

steps_done
