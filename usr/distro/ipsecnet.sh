#!/bin/sh
# An ESP tunnel between two guests on the NE2000 link, set up with iproute2's "ip xfrm", carrying
# a TCP transfer through nc between two inner addresses; tcpdump on the receiver's card shows
# the link carrying ESP only.
# NETIPSEC names this guest's part (scripts/run-net boots the guests; NETGUEST=N gives the MAC):
#   send: link 10.0.0.1, inner 10.1.0.1 (on lo). Once the peer's link address answers and an
#     echo has crossed the tunnel, probes the tunnel's MTU with echoes and the IPv6 inner pair
#     2001:db8:1::1 and ::2 through IPv4 SAs of their own, sends NETMB (4) MiB of numbered lines to 10.1.0.2 through nc;
#     then, its out policy removed for a moment, two echo requests in the clear, which the peer's
#     in policy refuses.
#   recv: link 10.0.0.2, inner 10.1.0.2. Arms the listener and the capture before its link
#     address exists, so that the sender cannot be earlier; then shows what arrived (size and
#     digest: the data is deterministic), what the capture saw and the SAs' counters.
# Each direction has its own SA: SPI 0x100 from 10.0.0.1 to 10.0.0.2, 0x200 back. Both guests
# add both SAs, and policies out and in for the inner pair; nothing is forwarded, so no fwd
# policy. The guests run in real time: every wait polls with a deadline.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ipsecnet
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
port=5001

AUTH_LR=0x0102030405060708090a0b0c0d0e0f1011121314
ENC_LR=0x000102030405060708090a0b0c0d0e0f
AUTH_RL=0x2122232425262728292a2b2c2d2e2f3031323334
ENC_RL=0x202122232425262728292a2b2c2d2e2f

mb=${NETMB:-4}
bytes=$((mb * 1048576))
case $mb in
4) digest=c8493d9285522c58814905e0a1f4030e7f9287bca6588b451b9c0382fa8f2a89 ;;
*) echo "no digest known for NETMB=$mb"; exit 1 ;;
esac
data() {
	seq 9000000 | head -c $bytes
}

# until_deadline SECONDS COMMAND...: runs COMMAND until it succeeds or SECONDS have passed.
until_deadline() {
	end=$(($(date +%s) + $1))
	shift
	until "$@"; do
		[ "$(date +%s)" -lt $end ] || return 1
		sleep 0.1
	done
}

# The SAs and policies of the guest whose link address is $1 and inner address $2 (added to lo),
# the peer's being $3 and $4.
tunnel() {
	ip xfrm state add src 10.0.0.1 dst 10.0.0.2 proto esp spi 0x100 reqid 1 mode tunnel \
		replay-window 32 auth 'hmac(sha1)' $AUTH_LR enc 'cbc(aes)' $ENC_LR &&
	ip xfrm state add src 10.0.0.2 dst 10.0.0.1 proto esp spi 0x200 reqid 2 mode tunnel \
		replay-window 32 auth 'hmac(sha1)' $AUTH_RL enc 'cbc(aes)' $ENC_RL || return
	if [ "$1" = 10.0.0.1 ]; then out=1 in=2; else out=2 in=1; fi
	ip xfrm policy add src $2/32 dst $4/32 dir out \
		tmpl src $1 dst $3 proto esp reqid $out mode tunnel &&
	ip xfrm policy add src $4/32 dst $2/32 dir in \
		tmpl src $3 dst $1 proto esp reqid $in mode tunnel || return
	ip addr add $2/32 dev lo || return
	echo "$(ip xfrm state | grep -c '^src') SAs, $(ip xfrm policy | grep -c '^src') policies"
}

# The same for IPv6 inner addresses ($2, $4) through IPv4 SAs of their own (SPI 0x300 from
# 10.0.0.1, 0x400 back): an SA carries the other family only when told that its selector's
# family is open.
tunnel6() {
	ip xfrm state add src 10.0.0.1 dst 10.0.0.2 proto esp spi 0x300 reqid 3 mode tunnel \
		replay-window 32 auth 'hmac(sha1)' $AUTH_LR enc 'cbc(aes)' $ENC_LR flag af-unspec &&
	ip xfrm state add src 10.0.0.2 dst 10.0.0.1 proto esp spi 0x400 reqid 4 mode tunnel \
		replay-window 32 auth 'hmac(sha1)' $AUTH_RL enc 'cbc(aes)' $ENC_RL flag af-unspec ||
		return
	if [ "$1" = 10.0.0.1 ]; then out=3 in=4; else out=4 in=3; fi
	ip -6 xfrm policy add src $2/128 dst $4/128 dir out \
		tmpl src $1 dst $3 proto esp reqid $out mode tunnel &&
	ip -6 xfrm policy add src $4/128 dst $2/128 dir in \
		tmpl src $3 dst $1 proto esp reqid $in mode tunnel &&
	ip -6 addr add $2/128 dev lo nodad &&
	ip -6 route add $4/128 dev eth0 src $2
}

# One SA's counters as "ip -s xfrm state" lists them: lifetime bytes and packets, then the
# replay and integrity-failure counts.
sa_counters() {
	ip -s xfrm state get src $1 dst $2 proto esp spi $3 | awk '
		/lifetime current:/ { cur = 1; next }
		cur && /\(bytes\)/ { gsub(/[^0-9 ]/, " "); bytes = $1; packets = $2; cur = 0 }
		/replay-window [0-9]+ replay [0-9]+ failed [0-9]+/ { replay = $4; failed = $6 }
		END { print bytes + 0, packets + 0, replay + 0, failed + 0 }'
}

# What the counters of SA $3 ($1 to $2) say of a transfer of $4 bytes of TCP payload: every byte
# of it passed through the SA (the counters take whole packets, so they are at least that), in at
# least as many packets as segments of a link-sized MSS need.
sa_carried() {
	set -- $(sa_counters $1 $2 $3) $4
	[ $1 -ge $5 ] && echo "SA $spi carried the data" || echo "SA $spi counted $1 bytes"
	[ $2 -ge $(($5 / 1460)) ] && echo "in enough packets" || echo "in only $2 packets"
	echo "replay $3 failed $4"
}

st_load() {
	insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} && ip link set lo up &&
		echo loaded
}
step load "loaded"

case "$NETIPSEC" in
send)
	st_up() {
		ip link set eth0 up && ip addr add 10.0.0.1/24 dev eth0 || return
		tunnel 10.0.0.1 10.1.0.1 10.0.0.2 10.1.0.2 &&
			ip route add 10.1.0.2/32 via 10.0.0.2 src 10.1.0.1 || return
		# The link address is outside every policy: it answers in the clear once the peer is up.
		until_deadline 120 ping -c1 -W 0.5 10.0.0.2 > /dev/null 2>&1 && echo "reached 10.0.0.2"
	}
	step up "2 SAs, 2 policies
reached 10.0.0.2"

	st_echo() {
		until_deadline 30 ping -c1 -W 0.5 -I 10.1.0.1 10.1.0.2 > /dev/null 2>&1 &&
			echo "reached 10.1.0.2 through the tunnel"
	}
	step echo "reached 10.1.0.2 through the tunnel"

	st_six() {
		tunnel6 10.0.0.1 2001:db8:1::1 10.0.0.2 2001:db8:1::2 || return
		for try in 1 2 3; do
			ping -6 -c1 -W3 -I 2001:db8:1::1 2001:db8:1::2 > /dev/null 2>&1 &&
				{ echo "2001:db8:1::2 answered through the IPv4 tunnel"; return; }
		done
		echo "no answer from 2001:db8:1::2"
	}
	step six "2001:db8:1::2 answered through the IPv4 tunnel"

	# The tunnel's MTU is the link's less what ESP adds (outer header, ESP header and IV, ICV,
	# the trailer padded to the cipher's block): 1438 on a 1500-byte link. A larger packet
	# that may be fragmented goes in pieces through the SA; one with DF of 1438 bytes passes
	# whole, one byte more is refused to the sender with that MTU.
	# A frame the card drops on a loaded host costs an echo: three tries.
	answered() {
		for try in 1 2 3; do
			ping -c1 -W3 -s $1 -M $2 -I 10.1.0.1 10.1.0.2 > /dev/null 2>&1 &&
				{ echo "$(($1 + 28)) bytes with DF $2: answered"; return; }
		done
		echo "$(($1 + 28)) bytes with DF $2: no answer"
	}
	st_sizes() {
		answered 3000 dont
		answered 1410 do
		ping -c1 -i 0.2 -W3 -s 1411 -M do -I 10.1.0.1 10.1.0.2 2>&1 |
			grep -o 'message too long, mtu=[0-9]*'
	}
	step sizes "3028 bytes with DF dont: answered
1438 bytes with DF do: answered
message too long, mtu=1438"

	st_send() {
		tries=0
		until data | nc -N -s 10.1.0.1 10.1.0.2 $port 2> /tmp/nc.err; do
			tries=$((tries + 1))
			[ $tries -lt 50 ] || { cat /tmp/nc.err; return 1; }
			sleep 0.2
		done
		echo sent "$(data | sha256sum | cut -d' ' -f1)"
		spi=0x100 sa_carried 10.0.0.1 10.0.0.2 0x100 $bytes
	}
	step send "sent $digest
SA 0x100 carried the data
in enough packets
replay 0 failed 0"

	# Without its out policy this guest sends the echo bare; the peer's in policy wants it
	# through the tunnel, so no answer comes back (the peer's capture shows it arrived).
	st_bare() {
		ip xfrm policy delete src 10.1.0.1/32 dst 10.1.0.2/32 dir out || return
		ping -c 2 -i 0.2 -W 1 -I 10.1.0.1 10.1.0.2 |
			grep -o '[0-9]* packets transmitted, [0-9]* received'
		ip xfrm policy add src 10.1.0.1/32 dst 10.1.0.2/32 dir out \
			tmpl src 10.0.0.1 dst 10.0.0.2 proto esp reqid 1 mode tunnel
	}
	step bare "2 packets transmitted, 0 received"
	;;
recv)
	st_up() {
		# tcpdump gives up root for its own user once the capture is open; the image has no
		# user database, so it gets one with that user.
		echo 'root:x:0:0:root:/:/bin/sh' > /etc/passwd
		echo 'tcpdump:x:104:104::/:/bin/false' >> /etc/passwd
		printf 'root:x:0:\ntcpdump:x:104:\n' > /etc/group
		ip link set eth0 up || return
		tunnel 10.0.0.2 10.1.0.2 10.0.0.1 10.1.0.1 &&
			tunnel6 10.0.0.2 2001:db8:1::2 10.0.0.1 2001:db8:1::1 || return
		# Every ESP packet, and anything between the inner addresses that crossed the link
		# bare; headers only, so that the capture keeps pace.
		tcpdump -i eth0 -n -t -l -s 96 "esp or net 10.1.0.0/24 or net 2001:db8:1::/64" \
			> /tmp/cap 2> /tmp/cap.err &
		echo $! > /tmp/tcpdump
		until_deadline 30 grep -qs "listening on eth0" /tmp/cap.err ||
			{ cat /tmp/cap.err; return 1; }
		# Nothing of it may hold the step's output open: the step would then end only with
		# the transfer, and a transfer that hangs would be blamed on this step.
		(
			exec > /dev/null 2>&1
			{ nc -l 10.1.0.2 $port 2> /tmp/listener.err; echo $? > /tmp/nc.status; } |
				dd bs=65536 2> /tmp/dd.err | sha256sum > /tmp/sum
		) &
		echo $! > /tmp/listener
		until_deadline 30 grep -q ":$(printf %04X $port) 00000000:0000 0A " /proc/net/tcp ||
			{ echo "no listener"; return 1; }
		# The sender's echo through the tunnel waits for the route back.
		ip addr add 10.0.0.2/24 dev eth0 &&
			ip route add 10.1.0.1/32 via 10.0.0.1 src 10.1.0.2 && echo up
	}
	step up "2 SAs, 2 policies
up"

	st_recv() {
		# The sender's waits are bounded; this one ends with the connection (or the run's
		# time-out, which names this step).
		while kill -0 "$(cat /tmp/listener)" 2> /dev/null; do sleep 0.2; done
		cat /tmp/listener.err
		echo "nc ended with $(cat /tmp/nc.status)"
		echo "received $(awk '$2 == "bytes" { print $1 }' /tmp/dd.err) bytes"
		cut -d' ' -f1 /tmp/sum
	}
	step recv "nc ended with 0
received $bytes bytes
$digest"

	# What crossed the link: the data in ESP of SA 0x100, the acknowledgements in ESP of SA
	# 0x200, and of the inner addresses in the clear only the two echo requests the peer sent
	# without its policy (the peer shows them unanswered).
	st_wire() {
		until_deadline 60 eval '[ $(grep -c "^$bare_echo" /tmp/cap) -ge 2 ]' ||
			echo "the bare echo requests did not arrive"
		kill -INT "$(cat /tmp/tcpdump)"
		until_deadline 30 eval '! kill -0 "$(cat /tmp/tcpdump)" 2> /dev/null' ||
			{ echo "tcpdump did not stop"; return 1; }
		lr=$(grep -c '^IP 10\.0\.0\.1 > 10\.0\.0\.2: ESP(spi=0x00000100,' /tmp/cap)
		rl=$(grep -c '^IP 10\.0\.0\.2 > 10\.0\.0\.1: ESP(spi=0x00000200,' /tmp/cap)
		bare=$(grep -e '10\.1\.0\.' -e '2001:db8:1::' /tmp/cap | grep -vc "^$bare_echo")
		# A loaded host may make the capture lose some; it says how many, and those count
		# against the segments the data needs, never for the clear.
		lost=$(awk '/packets dropped by kernel/ { print $1 }' /tmp/cap.err)
		[ $((lr + ${lost:-0})) -ge $((bytes / 1460)) ] && echo "data in ESP of SA 0x100" ||
			echo "$lr packets in ESP of SA 0x100 ($lost lost by the capture)"
		[ $rl -gt 0 ] && echo "acknowledgements in ESP of SA 0x200" ||
			echo "nothing in ESP of SA 0x200"
		echo "$bare other packets of the inner addresses in the clear"
		grep -e '10\.1\.0\.' -e '2001:db8:1::' /tmp/cap | grep -v "^$bare_echo" | head -3
	}
	bare_echo='IP 10\.1\.0\.1 > 10\.1\.0\.2: ICMP echo request'
	step wire "data in ESP of SA 0x100
acknowledgements in ESP of SA 0x200
0 other packets of the inner addresses in the clear"

	st_counters() {
		spi=0x100 sa_carried 10.0.0.1 10.0.0.2 0x100 $bytes
		set -- $(sa_counters 10.0.0.2 10.0.0.1 0x200)
		[ $2 -gt 0 ] && echo "SA 0x200 carried the acknowledgements" || echo "SA 0x200 unused"
	}
	step counters "SA 0x100 carried the data
in enough packets
replay 0 failed 0
SA 0x200 carried the acknowledgements"
	;;
*)
	echo "NETIPSEC is neither send nor recv"
	failed=1
	;;
esac

steps_done
