#!/bin/sh
# Network devices as the distribution's tools see them: ip link over routing netlink, the
# /sys/class/net attributes with their refusals, renaming, ip monitor's view of changes, the
# /proc/net files of the device layer, and ethtool's requests on the loopback device. A step
# prints a case marker, the way the user suites do; the script exits non-zero when a step failed.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=iplink
. /etc/steps.sh

st_lo_down() {
	ip link show lo
}
step lo_down "1: lo: <LOOPBACK> mtu 65536 qdisc noop state DOWN mode DEFAULT group default 
    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00"

st_lo_up() {
	ip link set lo up
	echo "rc=$?"
	ip link show lo
}
step lo_up "rc=0
1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default 
    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00"

# The values loopback has, then the attributes it refuses: no settings for speed and duplex, no
# carrier switch, no port identifiers, and no name origin to report.
st_sysfs_values() {
	cd /sys/class/net/lo || return
	for a in ifindex iflink type mtu flags operstate address broadcast addr_len carrier dormant \
		tx_queue_len netdev_group link_mode addr_assign_type dev_id dev_port; do
		echo "$a=$(cat $a)"
	done
}
step sysfs_values "ifindex=1
iflink=1
type=772
mtu=65536
flags=0x9
operstate=unknown
address=00:00:00:00:00:00
broadcast=00:00:00:00:00:00
addr_len=6
carrier=1
dormant=0
tx_queue_len=0
netdev_group=0
link_mode=0
addr_assign_type=0
dev_id=0x0
dev_port=0"

st_sysfs_refusals() {
	cd /sys/class/net/lo || return
	for a in speed duplex phys_port_id phys_port_name phys_switch_id name_assign_type; do
		cat $a >/dev/null 2>/tmp/err
		echo "$a: $(sed 's/.*: //' /tmp/err)"
	done
	echo 0 > carrier 2>/tmp/err
	echo "carrier write: $(sed 's/.*: //' /tmp/err)"
}
step sysfs_refusals "speed: Invalid argument
duplex: Invalid argument
phys_port_id: Operation not supported
phys_port_name: Operation not supported
phys_switch_id: Operation not supported
name_assign_type: Invalid argument
carrier write: Operation not supported"

# Writable attributes take any base, and statistics and queue objects exist.
st_sysfs_writes() {
	cd /sys/class/net/lo || return
	echo 0x1000 > mtu && cat mtu
	echo 65536 > mtu && cat mtu
	echo "an alias" > ifalias && cat ifalias
	ip -o link show lo | grep -o 'alias an alias'
	ls statistics | wc -l
	ls queues
	cat queues/rx-0/rps_flow_cnt
	echo 1000 > queues/rx-0/rps_flow_cnt && cat queues/rx-0/rps_flow_cnt
	echo 0 > queues/rx-0/rps_flow_cnt && cat queues/rx-0/rps_flow_cnt
	echo max > queues/tx-0/byte_queue_limits/limit_max && cat queues/tx-0/byte_queue_limits/limit_max
	echo 1879048193 > queues/tx-0/byte_queue_limits/limit_max 2>/dev/null || echo "above max refused"
	cat queues/tx-0/tx_timeout; echo "|"
}
step sysfs_writes "4096
65536
an alias
alias an alias
23
rx-0
tx-0
0
1024
0
1879048192
above max refused
0|"

# A device that is up keeps its name; down, it takes the new one and says so in the log.
st_rename() {
	ip link set lo name lo1
	echo "up rc=$?"
	ip link set lo down
	ip link set lo name lo1
	echo "down rc=$?"
	ls -d /sys/class/net/lo1
	dmesg | grep -c "lo1: renamed from lo"
	ip link set lo1 name lo
	ip link set lo up
	ip -o link show | awk '{ print $2 }'
}
step rename "RTNETLINK answers: Device or resource busy
up rc=2
down rc=0
/sys/class/net/lo1
1
lo:"

# Every change reaches a link monitor.
st_monitor() {
	ip monitor link > /tmp/mon 2>&1 &
	pid=$!
	sleep 1
	ip link set lo down
	ip link set lo mtu 1500
	ip link set lo mtu 65536
	ip link set lo up
	sleep 1
	kill $pid
	wait $pid 2>/dev/null
	grep '^1: lo: ' /tmp/mon | awk '{ print $3, $5 }' | uniq
}
step monitor "<LOOPBACK> 65536
<LOOPBACK> 1500
<LOOPBACK> 65536
<LOOPBACK,UP,LOWER_UP> 65536"

st_proc_dev() {
	head -2 /proc/net/dev
	awk 'NR > 2 { print $1, NF }' /proc/net/dev
}
step proc_dev "Inter-|   Receive                                                |  Transmit
 face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed
lo: 17"

# One line per CPU, eleven eight-digit hexadecimal columns, columns four to eight zero.
st_softnet() {
	wc -l < /proc/net/softnet_stat
	awk '{ for (i = 1; i <= NF; i++) if ($i !~ /^[0-9a-f]{8}$/) bad++ } END { print NF, bad + 0 }' /proc/net/softnet_stat
	awk '{ print $4 $5 $6 $7 $8 }' /proc/net/softnet_stat | sort -u
}
step softnet "$NCPUS
11 0
0000000000000000000000000000000000000000"

st_ptype() {
	head -1 /proc/net/ptype
	head -1 /proc/net/dev_mcast | wc -l
}
step ptype "Type Device      Function
0"

st_ethtool() {
	ethtool lo
	echo "rc=$?"
}
step ethtool "Settings for lo:
	Link detected: yes
rc=0"

st_ethtool_k() {
	ethtool -k lo | grep -E '^(Features for lo|tx-checksumming|scatter-gather|tcp-segmentation-offload|generic-receive-offload|loopback|netns-local):'
}
step ethtool_k "Features for lo:
tx-checksumming: on
scatter-gather: on
tcp-segmentation-offload: on
generic-receive-offload: on
netns-local: on [fixed]
loopback: on [fixed]"

st_ethtool_refused() {
	ethtool -i lo
	echo "rc=$?"
	ethtool -g lo
	echo "rc=$?"
}
step ethtool_refused "Cannot get driver information: Operation not supported
rc=71
Cannot get device ring settings: Operation not supported
Ring parameters for lo:
rc=76"

steps_done
