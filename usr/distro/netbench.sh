#!/bin/sh
# TCP and UDP between two guests on the NE2000 link, for make bench (scripts/bench, through
# scripts/run-net): NETBENCH=serve on 10.0.0.2, NETBENCH=measure on 10.0.0.1, which prints the
# figures of usr/distro/netbench.py (NETBENCH_TIME seconds per measurement, default 3). With
# NETADDR and NETPEER the measuring guest takes that address and measures against that peer
# (the host's side of a tap device, which serves).
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1
dir=/lib/modules/$(uname -r)/kernel/testmod
insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} || { echo "netbench: failed: no card"; exit 1; }
ip link set lo up
case "$NETBENCH" in
serve)
	ip addr add 10.0.0.2/24 dev eth0 && ip link set eth0 up
	python3 /etc/netbench.py serve
	;;
*)
	peer=${NETPEER:-10.0.0.2}
	ip addr add ${NETADDR:-10.0.0.1}/24 dev eth0 && ip link set eth0 up
	while ! ping -c1 -W1 $peer > /dev/null 2>&1; do :; done
	python3 /etc/netbench.py measure "${NETBENCH_TIME:-3}" $peer
	;;
esac
echo "netbench: done"
