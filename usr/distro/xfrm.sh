#!/bin/sh
# IPsec on one guest over loopback with the distribution's iproute2 and Python (usr/distro/
# xfrm_checks.py): SAs and policies added with "ip xfrm" make ICMP to 127.0.0.1 and ::1 go
# through the ESP stand-in in transport mode; the SAs' own counters then move as the engine
# counts them: four packets per echo on the one SA of each address (request and reply, each
# sent and received), a replayed packet counted as a replay, a forged one as an integrity
# failure, and neither advancing the window.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=xfrm
. /etc/steps.sh
check() {
	python3 /etc/xfrm_checks.py "$@"
}

AUTH4=0x0102030405060708090a0b0c0d0e0f1011121314
ENC4=0x000102030405060708090a0b0c0d0e0f
AUTH6=0x1112131415161718191a1b1c1d1e1f2021222324
ENC6=0x101112131415161718191a1b1c1d1e1f

# The SA of each address serves both directions; the policies name ICMP only, so that what
# the checks send through raw ESP sockets is not wrapped again.
st_setup4() {
	ip link set lo up || return
	# The loopback device skips IPsec both ways unless told otherwise; IPv6 has no such switch.
	echo 0 > /proc/sys/net/ipv4/conf/lo/disable_xfrm &&
	echo 0 > /proc/sys/net/ipv4/conf/lo/disable_policy || return
	ip xfrm state add src 127.0.0.1 dst 127.0.0.1 proto esp spi 0x1000 reqid 1 \
		mode transport replay-window 32 auth 'hmac(sha1)' $AUTH4 enc 'cbc(aes)' $ENC4 &&
	for dir in out in; do
		ip xfrm policy add src 127.0.0.1/32 dst 127.0.0.1/32 proto 1 dir $dir \
			tmpl src 127.0.0.1 dst 127.0.0.1 proto esp reqid 1 mode transport || return
	done
	ip xfrm state | grep -c '^src 127'
	ip xfrm policy | grep -c '^src 127'
}
step setup4 "1
2"

st_setup6() {
	ip xfrm state add src ::1 dst ::1 proto esp spi 0x2000 reqid 2 mode transport \
		replay-window 32 auth 'hmac(sha1)' $AUTH6 enc 'cbc(aes)' $ENC6 &&
	for dir in out in; do
		ip -6 xfrm policy add src ::1/128 dst ::1/128 proto 58 dir $dir \
			tmpl src ::1 dst ::1 proto esp reqid 2 mode transport || return
	done
	ip xfrm state | grep -c '^src ::1'
	ip xfrm policy | grep -c '^src ::1'
}
step setup6 "1
2"

# What "ip xfrm state list" shows is what was given.
st_listing() {
	ip xfrm state get src 127.0.0.1 dst 127.0.0.1 proto esp spi 0x1000 |
		grep -E 'proto esp|auth|enc|replay-window' | sed 's/^[[:space:]]*//; s/[[:space:]]*$//'
}
step listing "proto esp spi 0x00001000 reqid 1 mode transport
replay-window 32
auth-trunc hmac(sha1) $AUTH4 96
enc cbc(aes) $ENC4"

st_refusals() {
	# The same identity twice, an unknown cipher, a policy direction the engine lacks.
	ip xfrm state add src 127.0.0.1 dst 127.0.0.1 proto esp spi 0x1000 mode transport \
		auth 'hmac(sha1)' $AUTH4 enc 'cbc(aes)' $ENC4 2>&1 | head -1
	ip xfrm state add src 127.0.0.1 dst 127.0.0.1 proto esp spi 0x1001 mode transport \
		auth 'hmac(sha1)' $AUTH4 enc 'cbc(twofish)' $ENC4 2>&1 | head -1
	ip xfrm state get src 127.0.0.1 dst 127.0.0.1 proto esp spi 0x1002 2>&1 | head -1
	ip xfrm state | grep -c '^src 127'
}
step refusals "RTNETLINK answers: File exists
RTNETLINK answers: Invalid argument
RTNETLINK answers: No such process
1"

st_ping4() {
	busybox ping -c 3 127.0.0.1 | grep -o '^[0-9]* packets transmitted, [0-9]* packets received, [0-9]*% packet loss'
	check counters 127.0.0.1 0x1000
}
step ping4 "3 packets transmitted, 3 packets received, 0% packet loss
packets 12 bytes moved replay-window 0 replay 0 failed 0"

st_ping6() {
	busybox ping -6 -c 3 ::1 | grep -o '^[0-9]* packets transmitted, [0-9]* packets received, [0-9]*% packet loss'
	check counters ::1 0x2000
}
step ping6 "3 packets transmitted, 3 packets received, 0% packet loss
packets 12 bytes moved replay-window 0 replay 0 failed 0"

# An ESP packet seen on the wire sent again is a replay; one with a fresh sequence number and a
# bad ICV is an integrity failure. Neither is received, and the window stays where it was, so an
# echo still passes afterwards.
st_forged4() {
	check forge 127.0.0.1 0x1000
	busybox ping -c 1 127.0.0.1 | grep -o '^[0-9]* packets transmitted, [0-9]* packets received, [0-9]*% packet loss'
	check counters 127.0.0.1 0x1000
}
step forged4 "replayed: replay 1 failed 0
forged: replay 1 failed 1
1 packets transmitted, 1 packets received, 0% packet loss
packets 20 bytes moved replay-window 0 replay 1 failed 1"

st_forged6() {
	check forge ::1 0x2000
	busybox ping -6 -c 1 ::1 | grep -o '^[0-9]* packets transmitted, [0-9]* packets received, [0-9]*% packet loss'
	check counters ::1 0x2000
}
step forged6 "replayed: replay 1 failed 0
forged: replay 1 failed 1
1 packets transmitted, 1 packets received, 0% packet loss
packets 20 bytes moved replay-window 0 replay 1 failed 1"

# Without the SA the policy has nothing to use: the echo is refused, not sent in the clear.
st_flush() {
	ip xfrm state flush
	ip xfrm state | grep -c '^src'
	busybox ping -c 1 127.0.0.1 > /dev/null 2>&1 && echo "sent in the clear"
	ip xfrm policy flush
	ip xfrm policy | grep -c '^src'
	busybox ping -c 1 127.0.0.1 | grep -o '^[0-9]* packets transmitted, [0-9]* packets received, [0-9]*% packet loss'
}
step flush "0
0
1 packets transmitted, 1 packets received, 0% packet loss"

steps_done
