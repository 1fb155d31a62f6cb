#!/bin/sh
# ICMPv6 on one guest over loopback, with busybox ping and the distribution's Python (usr/distro/
# icmp6_checks.py): ping -6 to ::1 and the ICMPv6 counters of /proc/net/snmp6 it moves, packets
# with bad extension headers, bad lengths and unknown options of each action sent through a raw
# socket and the parameter problems (with their pointers) they draw, an echo from a raw socket,
# a bad checksum, and errors through loopback that no rate limit holds back.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=icmp6
. /etc/steps.sh
check() {
	python3 /etc/icmp6_checks.py "$1"
}

# Loopback up gives ::1.
st_setup() {
	ip link set lo up && ip -6 addr show dev lo | grep -o 'inet6 ::1/128'
}
step setup "inet6 ::1/128"

st_snmp6() { check snmp6; }
step snmp6 "Icmp6InMsgs listed
Icmp6InErrors listed
Icmp6OutMsgs listed
Icmp6OutErrors listed
Icmp6InCsumErrors listed
Icmp6InEchos listed
Icmp6OutEchoReplies listed
Icmp6InNeighborSolicits listed
Icmp6OutParmProblems listed"

# Three echoes to ourselves: three requests and three replies in each direction.
st_ping() {
	before=$(grep -E '^Icmp6(In|Out)(Echos|EchoReplies) ' /proc/net/snmp6 | awk '{ print $2 }')
	busybox ping -6 -c 3 ::1 | grep 'packets transmitted'
	after=$(grep -E '^Icmp6(In|Out)(Echos|EchoReplies) ' /proc/net/snmp6 | awk '{ print $2 }')
	echo "$before" > /tmp/b
	echo "$after" | paste /tmp/b - | awk '{ printf "%d ", $2 - $1 } END { print "" }'
}
step ping "3 packets transmitted, 3 packets received, 0% packet loss
3 3 3 3 "

st_exthdr() { check exthdr; }
step exthdr "option 00 skipped: parameter problem code 1 pointer 40, quotes it
option 01 discards: none
option 10 answers: parameter problem code 2 pointer 42, quotes it
option 11 answers: parameter problem code 2 pointer 42, quotes it
second option unknown: parameter problem code 2 pointer 44, quotes it
unknown next header: parameter problem code 1 pointer 6, quotes it
hop-by-hop not first: parameter problem code 1 pointer 40, quotes it
routing type 0: parameter problem code 0 pointer 42, quotes it
jumbo of 65535: parameter problem code 0 pointer 44, quotes it
jumbo with a length: parameter problem code 0 pointer 42, quotes it
options beyond the packet: none
option beyond its header: none
payload length too long: none
zero payload length: parameter problem code 1 pointer 6, quotes it
zero length without jumbo: none
too short for a header: send Invalid argument
version 4: none
errors 10, counted out 10 in 10
Icmp6OutType4 10"

st_echo() { check echo; }
step echo "reply code 0 id 0x4e36 seq 7 data same
Icmp6InEchos 1 Icmp6InEchoReplies 1 Icmp6OutEchos 1 Icmp6OutEchoReplies 1 Icmp6InType128 1 Icmp6OutType129 1"

st_badsum() { check badsum; }
step badsum "replies 0
Icmp6InMsgs 1 Icmp6InErrors 1 Icmp6InCsumErrors 1"

st_unlimited() { check unlimited; }
step unlimited "errors 20 of 20"

# Still alive and answering after all of that.
st_alive() {
	busybox ping -6 -c 1 ::1 | grep 'packets transmitted'
}
step alive "1 packets transmitted, 1 packets received, 0% packet loss"

steps_done
