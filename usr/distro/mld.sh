#!/bin/sh
# IPv6 multicast source filters with Python (usr/distro/mld_checks.py) and iproute2 on a dummy
# device: include and exclude filters set per source, merged over two sockets, read back, and
# shown by /proc/net/mcfilter6, /proc/net/igmp6 and ip -6 maddr.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=mld
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
check() {
	python3 /etc/mld_checks.py "$1"
}

st_up() {
	insmod $dir/dummy.ko numdummies=0 2>/dev/null
	ip link add d0 type dummy && ip link set d0 up && echo up
	ip -6 maddr show dev d0 | awk '$1 == "inet6" && $2 == "ff02::1"' | wc -l
}
step up "up
1"

st_include() { check include; }
step include "join S1: ok
join S2: ok
join S1 again: EADDRNOTAVAIL
block on include: EINVAL
head Idx Device Multicast Address Source Address INC EXC
source 2001:db8:5c::1 inc 1 exc 0
source 2001:db8:5c::2 inc 1 exc 0
read: include 2 sources, length 268, 10:2001:db8:5c::1
users 1
leave S1: ok
leave S2: ok
users none"

st_exclude() { check exclude; }
step exclude "a joins: ok
b joins: ok
a blocks S1: ok
b blocks S1: ok
b unblocks S2: EADDRNOTAVAIL
head Idx Device Multicast Address Source Address INC EXC
source 2001:db8:5c::1 inc 0 exc 2
read: exclude 1 sources, length 268, 10:2001:db8:5c::1
users 2
head Idx Device Multicast Address Source Address INC EXC
source 2001:db8:5c::1 inc 0 exc 1
users none"

# ip lists the group while a socket holds it.
st_maddr() {
	python3 -c '
import socket, struct, subprocess
idx = socket.if_nametoindex("d0")
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 58)
g = socket.inet_pton(socket.AF_INET6, "ff05::4d:2")
s.setsockopt(41, 20, g + struct.pack("=i", idx))
out = subprocess.run(["ip", "maddr", "show", "dev", "d0"], capture_output=True, text=True).stdout
print("\n".join(l.split()[0] + " " + l.split()[1] for l in out.splitlines() if "ff05::4d:2" in l or "33:33:00:4d:00:02" in l))
'
	ip -6 maddr show dev d0 | grep -c 'ff05::4d:2'
}
step maddr "link 33:33:00:4d:00:02
inet6 ff05::4d:2
0"

st_down() {
	ip link del d0 && echo deleted
}
step down "deleted"

steps_done
