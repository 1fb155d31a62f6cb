#!/bin/sh
# Power management from user space: the quality-of-service class devices, whose requests last
# as long as the open file and show in debugfs meanwhile, and a platform device's power
# directory, read and written with the distribution's tools.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=pmqos
. /etc/steps.sh

dev=/tmp/pmqos-dev
dbg=/tmp/pmqos-debug
mkdir -p $dev $dbg

st_mount() {
	mount -t devtmpfs none $dev && echo devtmpfs
	mount -t debugfs none $dbg && echo debugfs
	ls $dev | grep -E '^(cpu_dma_latency|network_latency|network_throughput|memory_bandwidth)$'
	ls $dbg/pm_qos
}
step mount "devtmpfs
debugfs
cpu_dma_latency
memory_bandwidth
network_latency
network_throughput
cpu_dma_latency
memory_bandwidth
network_latency
network_throughput"

# With nothing held the target is the default; the reader's own request goes with its file.
st_idle() {
	od -An -tu4 -N4 $dev/cpu_dma_latency | tr -d ' '
	cat $dbg/pm_qos/cpu_dma_latency
}
step idle "2000000000
Empty!"

# A binary request of 100 through one descriptor; the value reads back through it; another
# descriptor adds a request of its own at the default; closing ends each.
st_binary_request() {
	exec 3<> $dev/cpu_dma_latency
	printf '\144\0\0\0' | dd bs=4 count=1 status=none >&3
	od -An -tu4 -N4 <&3 | tr -d ' '
	cat $dbg/pm_qos/cpu_dma_latency
	exec 4< $dev/cpu_dma_latency
	cat $dbg/pm_qos/cpu_dma_latency
	exec 4<&-
	exec 3>&-
	cat $dbg/pm_qos/cpu_dma_latency
}
step binary_request "100
1: 100: Active
Type=Minimum, Value=100, Requests: active=1 / total=1
1: 100: Active
2: 2000000000: Default
Type=Minimum, Value=100, Requests: active=1 / total=2
Empty!"

# Any other length is hexadecimal text; what does not parse is refused.
st_text_request() {
	exec 3<> $dev/network_throughput
	printf 'a\n' >&3
	od -An -td4 -N4 <&3 | tr -d ' '
	printf '1f' >&3
	cat $dbg/pm_qos/network_throughput
	printf 'zz\n' >&3 2> /dev/null || echo refused
	exec 3>&-
	cat $dbg/pm_qos/network_throughput
}
step text_request "10
1: 31: Active
Type=Maximum, Value=31, Requests: active=1 / total=1
refused
Empty!"

p=/sys/devices/platform/i8042/power

st_power_dir() {
	ls $p
	cat $p/runtime_status $p/runtime_enabled $p/control $p/async $p/runtime_active_kids
	stat -c '%n %a' $p/control $p/runtime_status | sed 's|.*/||'
}
step power_dir "async
autosuspend_delay_ms
control
runtime_active_kids
runtime_active_time
runtime_enabled
runtime_status
runtime_suspended_time
runtime_usage
unsupported
disabled
auto
disabled
0
control 644
runtime_status 444"

# "on" holds a usage reference until "auto" gives it back; other words and the delay of a
# device without autosuspend are refused.
st_power_control() {
	echo on > $p/control
	cat $p/control $p/runtime_enabled $p/runtime_usage
	echo onn 2> /dev/null > $p/control || echo refused
	echo auto > $p/control
	cat $p/control $p/runtime_usage
	cat $p/autosuspend_delay_ms 2>&1 | sed 's/.*: //'
	(echo 100 > $p/autosuspend_delay_ms) 2>&1 | sed 's/.*: //'
	echo enabled > $p/async
	cat $p/async
	echo disabled > $p/async
}
step power_control "on
disabled & forbidden
1
refused
auto
0
Input/output error
Input/output error
enabled"

steps_done
