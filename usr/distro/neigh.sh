#!/bin/sh
# Neighbour tables through routing netlink from the distribution's Python (usr/distro/
# neigh_checks.py), against the table testmod_neigh.ko registers with its devices nbr0 and nbr1:
# the table's statistics file, the table and parameter-set dump (also as ip shows it), settings
# in and out of range, adding entries with the exclusive, create and replace flags, deletion
# leaving a failed entry until the collector takes it, proxy entries, a dump over several reads,
# and the unload.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=neigh
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
check() {
	python3 /etc/neigh_checks.py "$1"
}

st_load() {
	insmod $dir/testmod_neigh.ko && echo loaded
	ls /sys/class/net | grep '^nbr'
}
step load "loaded
nbr0
nbr1"

# The header, then a line per possible CPU.
st_stat() {
	head -1 /proc/net/stat/ktest_nbr
	lines=$(($(wc -l < /proc/net/stat/ktest_nbr) - 1))
	cpus=$(awk -F- '{ print $NF + 1 }' /sys/devices/system/cpu/possible)
	[ "$lines" = "$cpus" ] && echo "a line per possible CPU"
	sed -n 2p /proc/net/stat/ktest_nbr | grep -c '^00000000  [0-9a-f]\{8\} [0-9a-f]\{8\} [0-9a-f]\{8\}  [0-9a-f]\{8\} [0-9a-f]\{8\}  [0-9a-f]\{8\}  [0-9a-f]\{8\} [0-9a-f]\{8\}  [0-9a-f]\{8\} [0-9a-f]\{8\} [0-9a-f]\{8\}$'
}
step stat "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards
a line per possible CPU
1"

st_tables() { check tables; }
step tables "tables 1 device sets 2
name b'ktest_nbr\\x00'
order [1, 8, 2, 3, 4, 5, 7, 6]
thresholds 0 512 1024 gc_interval 30000
config key_len 4 entries 0 hash_mask 7 chain_gc 0 proxy_qlen 0
stats 80
parms ['refcnt', 'queue_lenbytes', 'queue_len', 'proxy_qlen', 'app_probes', 'ucast_probes', 'mcast_probes', 'mcast_reprobes', 'reachable_time', 'base_reachable_time', 'gc_staletime', 'delay_probe_time', 'retrans_time', 'anycast_delay', 'proxy_delay', 'locktime']
queue_lenbytes 65536 queue_len 34 proxy_qlen 64 ucast_probes 3 mcast_probes 3 app_probes 0 mcast_reprobes 0
base_reachable_time 2000 gc_staletime 60000 delay_probe_time 5000 retrans_time 1000 anycast_delay 1000 proxy_delay 800 locktime 1000
reachable_time in range True
nbr0 order [1, 6] parms ['ifindex', 'refcnt'] refcnt 1
nbr1 order [1, 6] parms ['ifindex', 'refcnt'] refcnt 1"

# The distribution's ip reads the same dump (the randomised reachable time aside); the newest
# device set comes first.
st_ntable() {
	ip ntable show name ktest_nbr | sed 's/ reachable [0-9]* / reachable R /; s/ *$//'
}
step ntable "??? ktest_nbr
    thresh1 0 thresh2 512 thresh3 1024 gc_int 30000
    refcnt 1 reachable R base_reachable 2000 retrans 1000
    gc_stale 60000 delay_probe 5000 queue 34
    app_probes 0 ucast_probes 3 mcast_probes 3
    anycast_delay 1000 proxy_delay 800 proxy_queue 64 locktime 1000

??? ktest_nbr
    dev nbr1
    refcnt 1 reachable R base_reachable 2000 retrans 1000
    gc_stale 60000 delay_probe 5000 queue 34
    app_probes 0 ucast_probes 3 mcast_probes 3
    anycast_delay 1000 proxy_delay 800 proxy_queue 64 locktime 1000

??? ktest_nbr
    dev nbr0
    refcnt 1 reachable R base_reachable 2000 retrans 1000
    gc_stale 60000 delay_probe 5000 queue 34
    app_probes 0 ucast_probes 3 mcast_probes 3
    anycast_delay 1000 proxy_delay 800 proxy_queue 64 locktime 1000"

st_settbl() { check settbl; }
step settbl "set ok
queue_lenbytes 3796 queue_len 2 ucast_probes 5 proxy_delay 0 thresh3 2048
queue_len 1131446: Invalid argument
queue_lenbytes 2^31: Invalid argument
proxy_delay 2^40 ms: Invalid argument
ucast_probes 2^32-1 and mcast_probes 9: Invalid argument
thresh1 2^31: Invalid argument
gc_interval 2^40 ms: Invalid argument
unchanged queue_lenbytes 3796 proxy_delay 0 mcast_probes 3 ucast_probes 5 thresh1 0
unknown table: No such file or directory
other family: No such file or directory
device set: ok
nbr1 retrans_time 3000 nbr0 retrans_time 1000 default retrans_time 1000"

st_netns() { check netns; }
step netns "tables 1 device sets 0
default set: No such file or directory
thresh1: No such file or directory
proxy dump 0 dump 0
unchanged ucast_probes 5 thresh1 0"

st_add() { check add; }
step add "add: ok
add again exclusive: File exists
add without create: No such file or directory
add short address: Invalid argument
add unknown family: Address family not supported by protocol
10.0.0.1 dev nbr0 lladdr 02:00:00:00:00:01 state 0x80 type 1 probes True cacheinfo 16
replace: ok
['02:00:00:00:00:03']
other address without replace: ok
['02:00:00:00:00:03']
announced ['10.0.0.1 02:00:00:00:00:01', '10.0.0.1 02:00:00:00:00:03']"

st_delete() { check delete; }
step delete "delete: ok
['10.0.0.1 state 0x20']
delete unknown: No such file or directory
delete without device: Invalid argument
collected True
announced deletion True"

st_proxy() { check proxy; }
step proxy "add any: Invalid argument
add proxy any: ok
add proxy nbr1: ok
proxy 10.0.0.7 dev 0 flags 0x88 type 1 state 0 lladdr None
proxy 10.0.0.8 dev nbr1 flags 0x8 type 1 state 0 lladdr None
plain dump 0
delete on another device: No such file or directory
delete any: ok
delete any again: No such file or directory
delete nbr1: ok
proxy dump 0"

st_many() { check many; }
step many "added 300 ['ok']
dumped 300 distinct 300 several reads True
entries 300 hash grew True
deleted ['ok']"

st_unload() {
	rmmod testmod_neigh && echo unloaded
	ls /sys/class/net | grep -c '^nbr'
	test -e /proc/net/stat/ktest_nbr || echo "no statistics file"
}
step unload "unloaded
0
no statistics file"

steps_done
