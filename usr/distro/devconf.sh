#!/bin/sh
# IPv4 per-device configuration with the distribution's sysctl, cat and ip: the shared blocks'
# defaults and modes, device blocks following "default" only for values they never set,
# ip_forward switching every block, a new namespace starting from the current blocks, and the
# netconf view ip shows.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=devconf
. /etc/steps.sh
c=/proc/sys/net/ipv4/conf

st_defaults() {
	sysctl -n net.ipv4.conf.all.accept_source_route net.ipv4.conf.default.accept_source_route
	sysctl -n net.ipv4.conf.all.igmpv2_unsolicited_report_interval
	sysctl -n net.ipv4.conf.default.igmpv3_unsolicited_report_interval
	cat $c/all/accept_redirects $c/default/send_redirects $c/all/rp_filter
	ls $c/all | wc -l
	ls $c/default | wc -l
	ls $c | grep -c -e '^all$' -e '^default$' -e '^lo$'
	stat -c '%a %n' $c/all/mc_forwarding $c/default/forwarding /proc/sys/net/ipv4/ip_forward
}
step defaults "0
1
10000
1000
1
1
0
28
28
3
444 $c/all/mc_forwarding
644 $c/default/forwarding
644 /proc/sys/net/ipv4/ip_forward"

# lo set its own log_martians, never its rp_filter.
st_follow_default() {
	sysctl -q -w net.ipv4.conf.lo.log_martians=0
	sysctl -w net.ipv4.conf.default.rp_filter=1 net.ipv4.conf.default.log_martians=1
	cat $c/lo/rp_filter $c/lo/log_martians $c/all/rp_filter
	sysctl -q -w net.ipv4.conf.default.rp_filter=0 net.ipv4.conf.default.log_martians=0
	cat $c/lo/rp_filter
}
step follow_default "net.ipv4.conf.default.rp_filter = 1
net.ipv4.conf.default.log_martians = 1
1
0
0
0"

st_ip_forward() {
	sysctl -w net.ipv4.ip_forward=1
	cat $c/all/forwarding $c/default/forwarding $c/lo/forwarding $c/all/accept_redirects
	echo 0 > /proc/sys/net/ipv4/ip_forward
	cat $c/all/forwarding $c/default/forwarding $c/lo/forwarding $c/all/accept_redirects
}
step ip_forward "net.ipv4.ip_forward = 1
1
1
1
0
0
0
0
1"

st_new_namespace() {
	sysctl -q -w net.ipv4.conf.all.log_martians=1 net.ipv4.conf.default.tag=7
	unshare -n sysctl -n net.ipv4.conf.all.log_martians net.ipv4.conf.default.tag \
		net.ipv4.conf.lo.tag
	unshare -n sh -c 'sysctl -q -w net.ipv4.conf.all.log_martians=0; cat /proc/sys/net/ipv4/conf/all/log_martians'
	cat $c/all/log_martians
	sysctl -q -w net.ipv4.conf.all.log_martians=0 net.ipv4.conf.default.tag=0
}
step new_namespace "1
7
7
0
1"

st_netconf() {
	sysctl -q -w net.ipv4.conf.lo.rp_filter=2
	ip -4 netconf show dev lo | grep -o 'rp_filter [a-z]*'
	ip -4 netconf show | sed 's/ *$//'
	sysctl -q -w net.ipv4.conf.lo.rp_filter=0
}
step netconf "rp_filter loose
inet lo forwarding off rp_filter loose mc_forwarding off proxy_neigh off
inet all forwarding off rp_filter off mc_forwarding off proxy_neigh off
inet default forwarding off rp_filter off mc_forwarding off proxy_neigh off"

steps_done
