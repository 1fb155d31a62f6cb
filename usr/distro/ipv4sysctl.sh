#!/bin/sh
# The net.ipv4 knobs with the distribution's sysctl, stat and unshare: the names and defaults
# sysctl -a lists, writes refused by a knob's bounds (the old value stays), the local port
# range's ordering, the modes of the guarded knobs, and a new namespace's own copies.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ipv4sysctl
. /etc/steps.sh
d=/proc/sys/net/ipv4

st_defaults() {
	sysctl -a 2>/dev/null | grep -e '^net\.ipv4\.ip_default_ttl ' -e '^net\.ipv4\.tcp_keepalive_time ' \
		-e '^net\.ipv4\.ip_local_port_range ' -e '^net\.ipv4\.ping_group_range ' \
		-e '^net\.ipv4\.icmp_ratelimit ' -e '^net\.ipv4\.tcp_congestion_control ' \
		-e '^net\.ipv4\.tcp_ecn ' -e '^net\.ipv4\.tcp_notsent_lowat ' | tr '\t' ' '
}
step defaults "net.ipv4.icmp_ratelimit = 1000
net.ipv4.ip_default_ttl = 64
net.ipv4.ip_local_port_range = 32768 61000
net.ipv4.ping_group_range = 1 0
net.ipv4.tcp_congestion_control = cubic
net.ipv4.tcp_ecn = 2
net.ipv4.tcp_keepalive_time = 7200
net.ipv4.tcp_notsent_lowat = -1"

st_bounds() {
	sysctl -w net.ipv4.ip_default_ttl=0
	sysctl -w net.ipv4.igmp_qrv=0
	sysctl -w net.ipv4.tcp_early_retrans=5
	sysctl -n net.ipv4.ip_default_ttl net.ipv4.igmp_qrv net.ipv4.tcp_early_retrans
	sysctl -w net.ipv4.ip_default_ttl=255
	sysctl -q -w net.ipv4.ip_default_ttl=64
}
step bounds "sysctl: setting key \"net.ipv4.ip_default_ttl\": Invalid argument
sysctl: setting key \"net.ipv4.igmp_qrv\": Invalid argument
sysctl: setting key \"net.ipv4.tcp_early_retrans\": Invalid argument
64
2
3
net.ipv4.ip_default_ttl = 255"

st_port_range() {
	sysctl -w net.ipv4.ip_local_port_range="61000 32768"
	sysctl -w net.ipv4.ip_local_port_range="0 100"
	sysctl -n net.ipv4.ip_local_port_range | tr '\t' ' '
	sysctl -w net.ipv4.ip_local_port_range="1024 2048" | tr '\t' ' '
	sysctl -q -w net.ipv4.ip_local_port_range="32768 61000"
	sysctl -w net.ipv4.ping_group_range="100 50" | tr '\t' ' '
	sysctl -n net.ipv4.ping_group_range | tr '\t' ' '
}
step port_range "sysctl: setting key \"net.ipv4.ip_local_port_range\": Invalid argument
sysctl: setting key \"net.ipv4.ip_local_port_range\": Invalid argument
32768 61000
net.ipv4.ip_local_port_range = 1024 2048
net.ipv4.ping_group_range = 100 50
1 0"

st_modes() {
	stat -c '%a %n' $d/tcp_fastopen_key $d/tcp_available_congestion_control $d/ip_local_port_range
}
step modes "600 $d/tcp_fastopen_key
444 $d/tcp_available_congestion_control
644 $d/ip_local_port_range"

st_netns() {
	sysctl -q -w net.ipv4.tcp_ecn=1 net.ipv4.ip_local_port_range="2000 3000"
	unshare -n sysctl -n net.ipv4.tcp_ecn net.ipv4.ip_local_port_range | tr '\t' ' '
	sysctl -n net.ipv4.tcp_ecn
	sysctl -q -w net.ipv4.tcp_ecn=2 net.ipv4.ip_local_port_range="32768 61000"
	unshare -n sh -c 'ls /proc/sys/net/ipv4 | grep -c -e ^tcp_ecn$ -e ^tcp_sack$'
}
step netns "2
32768 61000
1
1"

steps_done
