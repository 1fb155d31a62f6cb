#!/bin/sh
# IPv6 address configuration with the distribution's sysctl, cat, ip and unshare: the net.ipv6
# defaults and modes, devices copying "default" and following "all" for forwarding and
# disable_ipv6, ::1 on loopback, the EUI-64 link-local address of a dummy device brought up,
# DAD taking an address from tentative to usable, and a new namespace starting from the
# built-in defaults.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ipv6addr
. /etc/steps.sh
c=/proc/sys/net/ipv6/conf
dir=/lib/modules/$(uname -r)/kernel/testmod

# The IPv6 addresses of a device as "address/length scope [flags]".
addrs() {
	ip -6 -o addr show dev $1 | sed -n 's/.* inet6 \([^ ]*\) scope \([a-z]*\) *\([a-z ]*\)\\.*/\1 \2 \3/p' |
		sed 's/ *$//'
}

st_defaults() {
	sysctl -n net.ipv6.bindv6only net.ipv6.flowlabel_consistency net.ipv6.idgen_retries \
		net.ipv6.idgen_delay net.ipv6.mld_max_msf net.ipv6.mld_qrv
	sysctl -n net.ipv6.conf.all.hop_limit net.ipv6.conf.default.mtu \
		net.ipv6.conf.default.router_solicitation_interval \
		net.ipv6.conf.all.mldv1_unsolicited_report_interval net.ipv6.conf.default.accept_dad
	ls $c/all | wc -l
	ls $c/default | wc -l
	stat -c '%a %n' $c/all/mc_forwarding $c/default/stable_secret $c/default/forwarding
	cat $c/default/stable_secret 2>/dev/null || echo "no secret"
	cat $c/lo/accept_dad $c/lo/use_tempaddr
}
step defaults "0
1
3
1
64
2
64
1280
4
10000
1
37
37
444 $c/all/mc_forwarding
600 $c/default/stable_secret
644 $c/default/forwarding
no secret
-1
-1"

st_loopback() {
	ip link set lo up
	addrs lo
}
step loopback "::1/128 host"

st_dummy_up() {
	insmod $dir/dummy.ko numdummies=0 && echo loaded
	ip link add d0 type dummy && ip link set d0 address 02:00:00:00:00:42 && ip link set d0 up
	addrs d0
	cat $c/d0/accept_dad $c/d0/mtu
}
step dummy_up "loaded
fe80::ff:fe00:42/64 link
-1
1500"

# A device copies "default" when it is made; "default" written later does not reach it.
st_follow_default() {
	sysctl -w net.ipv6.conf.default.hop_limit=33
	ip link add d1 type dummy
	cat $c/d1/hop_limit $c/d0/hop_limit
	sysctl -q -w net.ipv6.conf.default.hop_limit=64
	ip link del d1
}
step follow_default "net.ipv6.conf.default.hop_limit = 33
33
64"

# forwarding and disable_ipv6 under "all" reach "default" and every device.
st_all_reaches_devices() {
	sysctl -w net.ipv6.conf.all.forwarding=1
	cat $c/default/forwarding $c/d0/forwarding $c/lo/forwarding
	sysctl -q -w net.ipv6.conf.all.forwarding=0
	cat $c/default/forwarding $c/d0/forwarding
	sysctl -q -w net.ipv6.conf.all.hop_limit=9
	cat $c/default/hop_limit $c/d0/hop_limit
	sysctl -q -w net.ipv6.conf.all.hop_limit=64
}
step all_reaches_devices "net.ipv6.conf.all.forwarding = 1
1
1
1
0
0
64
64"

# Switching IPv6 off removes the device's addresses; on again gives the link-local back.
st_disable() {
	sysctl -q -w net.ipv6.conf.d0.disable_ipv6=1
	addrs d0 | wc -l
	sysctl -q -w net.ipv6.conf.d0.disable_ipv6=0
	addrs d0
}
step disable "0
fe80::ff:fe00:42/64 link"

# A device that resolves addresses probes before using its address: tentative first, then
# usable once no answer came within the retransmission time.
st_dad() {
	ip link add d2 type dummy && ip link set d2 address 02:00:00:00:00:43 arp on
	sysctl -q -w net.ipv6.conf.d2.accept_dad=1 net.ipv6.conf.d2.router_solicitation_delay=0
	ip link set d2 up
	addrs d2
	sleep 2
	addrs d2
	ip link del d2
}
step dad "fe80::ff:fe00:43/64 link tentative
fe80::ff:fe00:43/64 link"

# With use_tempaddr 2, an address that manages temporary ones gets a companion under its prefix,
# listed as "temporary" and, being preferred, the source towards that prefix; giving up the flag
# ends the companions, taking it again makes one, and deleting the address with the flag ends
# them too.
st_temporary() {
	sysctl -q -w net.ipv6.conf.d0.use_tempaddr=2
	ip -6 addr add 2001:db8:7::42/64 dev d0 mngtmpaddr valid_lft 3600 preferred_lft 1800
	sleep 1
	ip -6 -o addr show dev d0 | grep -c "inet6 2001:db8:7:[0-9a-f:]*/64 scope global temporary dynamic"
	ip -6 -o addr show dev d0 | grep -c "inet6 2001:db8:7::42/64 .*mngtmpaddr"
	ip -6 -o addr show dev d0 temporary | grep -vc "2001:db8:7::42/"
	tmp=$(ip -6 -o addr show dev d0 temporary | sed -n 's/.* inet6 \([^/]*\)\/.*/\1/p')
	src=$(ip -6 route get 2001:db8:7::99 | sed -n 's/.* src \([^ ]*\).*/\1/p')
	[ -n "$tmp" ] && [ "$src" = "$tmp" ] && echo "source temporary"
	ip -6 addr change 2001:db8:7::42/64 dev d0 valid_lft 3600 preferred_lft 1800
	ip -6 -o addr show dev d0 temporary | grep -c "2001:db8:7:"
	ip -6 addr change 2001:db8:7::42/64 dev d0 mngtmpaddr valid_lft 3600 preferred_lft 1800
	sleep 1
	ip -6 -o addr show dev d0 temporary | grep -c "2001:db8:7:"
	ip -6 addr del 2001:db8:7::42/64 dev d0 mngtmpaddr
	ip -6 -o addr show dev d0 | grep -c "2001:db8:7:"
	sysctl -q -w net.ipv6.conf.d0.use_tempaddr=0
}
step temporary "1
1
1
source temporary
0
1
0"

# A new namespace starts from the built-in defaults, not from the current values.
st_new_namespace() {
	sysctl -q -w net.ipv6.conf.default.hop_limit=50 net.ipv6.idgen_retries=5
	unshare -n sysctl -n net.ipv6.conf.default.hop_limit net.ipv6.conf.all.hop_limit \
		net.ipv6.idgen_retries
	unshare -n sh -c 'ip link set lo up; ip -6 -o addr show dev lo | grep -c "::1/128"'
	sysctl -q -w net.ipv6.conf.default.hop_limit=64 net.ipv6.idgen_retries=3
	ip link del d0
}
step new_namespace "64
64
3
1"

steps_done
