#!/bin/sh
# IPv6 between guests on the NE2000 link, with the distribution's iproute2 and ping and a python3
# helper (/etc/ip6net.py) for router advertisements and the end-of-run signal.
# NETIP6 names this guest's part (scripts/run-net boots the guests; NETGUEST=N gives the card's
# MAC 52:54:00:12:34:0N and so the link-local address fe80::5054:ff:fe12:340N):
#   one and two: two guests on one segment. Both come up with link-local addresses once duplicate
#     address detection is over, and one pings two on its link-local and global addresses. one
#     then claims two's global address and sees it refused as a duplicate; two advertises a prefix
#     as a router would, and one configures an address in it (and a temporary one beside it) and
#     a default route through two.
#     one pings with 4000-byte payloads at link MTUs of 1500 and 1280, fragmenting its requests
#     and reassembling two's answers, and sends two a 4000-byte UDP datagram through nc, in
#     fragments that two reassembles, and a small one to two's link-local address. one ends with an echo request carrying "done". two
#     captures the link with tcpdump throughout and finds one's listener report (MLDv2) for the
#     solicited-node group of an address one adds.
#   a, r and c: three guests on two segments (scripts/run-net --router), r routing between a's
#     segment and c's, whose MTU is 1280. A large ping from a makes r answer "packet too big";
#     a's route to c then carries that MTU and later pings fragment to fit.
# TCP between two guests over IPv6 is usr/distro/tcpnet.sh's (NETFAMILY=6).
# The guests run in real time (ping waits on the clock); the set-up waits for events (an answer,
# an address out of detection), bounded only by the run's time-out.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ip6net
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
helper="python3 /etc/ip6net.py"

# One counter of /proc/net/snmp6 (0 when the file does not list it).
counter6() {
	v=$(awk -v n="$1" '$1 == n { print $2 }' /proc/net/snmp6)
	echo "${v:-0}"
}

# Waits until no address of the device is still under duplicate address detection.
# An address that changes state while the list is read marks the dump interrupted ("Dump was
# interrupted and may be inconsistent."): such a list proves nothing, it is read again.
settled() {
	while out=$(ip -6 addr show dev "$1" 2>&1)
		echo "$out" | grep -q "Dump was interrupted" ||
			echo "$out" | grep tentative | grep -vq dadfailed; do
		sleep 0.1
	done
}

# The device's IPv6 addresses with their scope and flags, sorted. A dump that an address change
# interrupted (a router advertisement renews the lifetimes at any time) is taken again; any
# other complaint of ip's still shows.
addrs() {
	while :; do
		ip -6 addr show dev "$1" > /tmp/addrs.out 2> /tmp/addrs.err
		grep -q "Dump was interrupted" /tmp/addrs.err || break
		sleep 0.1
	done
	cat /tmp/addrs.err >&2
	awk '$1 == "inet6" { $1 = ""; sub(/^ /, ""); print }' /tmp/addrs.out | sed 's/ *$//' | sort
}

# Pings until the peer answers: it may come up after any amount of this guest's time.
reach() {
	while ! ping -6 -c1 -W 0.5 "$1" > /dev/null 2>&1; do :; done
	echo "reached $1"
}

# ping's summary line without the time it took.
summary() {
	sed -n 's/, time [0-9]*ms$//p' | grep 'packets transmitted'
}

# Large pings and what the fragment counters say of them.
frag_ping() {
	for c in Ip6FragOKs Ip6FragCreates Ip6ReasmReqds Ip6ReasmOKs; do
		eval "$c=$(counter6 $c)"
	done
	ping -6 -c2 -i 0.2 -s 4000 "$1" 2> /dev/null | summary
	echo "FragOKs +$(($(counter6 Ip6FragOKs) - Ip6FragOKs))" \
		"FragCreates +$(($(counter6 Ip6FragCreates) - Ip6FragCreates))" \
		"ReasmReqds +$(($(counter6 Ip6ReasmReqds) - Ip6ReasmReqds))" \
		"ReasmOKs +$(($(counter6 Ip6ReasmOKs) - Ip6ReasmOKs))"
}

# Starts the wait for the echo request that ends this guest's part, and returns once the socket
# that catches it is open: a peer can reach this guest only after that.
listen_done() {
	$helper wait-done > /tmp/done 2>&1 &
	echo $! > /tmp/waiter
	while ! grep -qs listening /tmp/done; do
		if ! kill -0 "$(cat /tmp/waiter)" 2> /dev/null; then
			cat /tmp/done
			return 1
		fi
		sleep 0.1
	done
}
# Waits for it (each step runs in a shell of its own: the waiter is not its child).
until_done() {
	while kill -0 "$(cat /tmp/waiter)" 2> /dev/null; do sleep 0.1; done
	grep -v listening /tmp/done
}

# Captures eth0's IPv6 frames with tcpdump (verbose: MLD group records shown) until killed.
# tcpdump gives up root for its own user once the capture is open; the image has no user
# database, so it gets one with that user.
capture() {
	echo 'root:x:0:0:root:/:/bin/sh' > /etc/passwd
	echo 'tcpdump:x:104:104::/:/bin/false' >> /etc/passwd
	printf 'root:x:0:\ntcpdump:x:104:\n' > /etc/group
	tcpdump -i eth0 -n -t -l -v ip6 > /tmp/mld.out 2> /tmp/mld.err &
	echo $! > /tmp/tcpdump
	while ! grep -qs "listening on" /tmp/mld.err; do
		if ! kill -0 "$(cat /tmp/tcpdump)" 2> /dev/null; then
			cat /tmp/mld.err
			return 1
		fi
		sleep 0.1
	done
}

# The UDP ports of the datagrams two waits for (to its global address, to its link-local one);
# their listeners start before the addresses are configured, so that once one can reach two the
# listeners are there.
port=9000
port_ll=9001
listen_udp() {
	nc -6 -u -l -W 1 $1 > /tmp/datagram.$1 2> /tmp/listener.$1.err &
	echo $! > /tmp/listener.$1
	while ! grep -q ":$(printf %04X $1) " /proc/net/udp6; do
		if ! kill -0 "$(cat /tmp/listener.$1)" 2> /dev/null; then
			echo "nc -6 -u -l ended early:"
			cat /tmp/listener.$1.err
			return 1
		fi
		sleep 0.1
	done
}
received() {
	while kill -0 "$(cat /tmp/listener.$1)" 2> /dev/null; do sleep 0.1; done
	cat /tmp/datagram.$1
}

# The echo request that ends a peer's wait (its data repeat "done").
signal_done() {
	ping -6 -c1 -W5 -p 646f6e65 "$1" > /dev/null 2>&1
}

# Duplicate address detection starts at once, not after a random delay of up to a second: the
# delay keeps hosts that come up together from probing at the same moment, which two or three
# guests that wait for each other's answers do not need.
st_load() {
	if [ "$NETIP6" = r ]; then
		insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} io2=0x320 irq2=7 &&
			ip link show eth1 > /dev/null &&
			sysctl -qw net.ipv6.conf.eth1.router_solicitation_delay=0 || return
	else
		insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} || return
	fi
	sysctl -qw net.ipv6.conf.eth0.router_solicitation_delay=0 && echo loaded
}
step load "loaded"

case "$NETIP6" in
one)
	st_up() {
		# Privacy addresses beside the ones from the card's MAC, preferred as sources.
		sysctl -qw net.ipv6.conf.eth0.use_tempaddr=2 &&
			ip link set eth0 up && ip addr add 2001:db8:1::1/64 dev eth0 &&
			while ! addrs eth0 | grep -q "scope link"; do sleep 0.1; done
		settled eth0
		# two may already advertise its prefix (its step runs on at once): slaac looks at those.
		addrs eth0 | grep -v "^2001:db8:2:"
	}
	step up "2001:db8:1::1/64 scope global
fe80::5054:ff:fe12:3401/64 scope link"

	st_ping() {
		reach fe80::5054:ff:fe12:3402%eth0 > /dev/null
		ping -6 -c3 -i 0.2 fe80::5054:ff:fe12:3402%eth0 2> /dev/null | summary
		reach 2001:db8:1::2 > /dev/null
		ping -6 -c3 -i 0.2 2001:db8:1::2 2> /dev/null | summary
	}
	step ping "3 packets transmitted, 3 received, 0% packet loss
3 packets transmitted, 3 received, 0% packet loss"

	# A new address joins its solicited-node group, which one reports to the link.
	st_join() {
		ip addr add 2001:db8:1::99/64 dev eth0 && settled eth0 &&
			ip -6 maddr show dev eth0 | grep -o "ff02::1:ff00:99"
	}
	step join "ff02::1:ff00:99"

	# two holds this address already: it answers the probe, and the address never comes into use.
	st_dad() {
		ip addr add 2001:db8:1::2/64 dev eth0 || return
		settled eth0
		dmesg | grep -o "IPv6: eth0: IPv6 duplicate address 2001:db8:1::2 detected!"
		addrs eth0 | grep "^2001:db8:1::2/" | grep -o dadfailed
		ip addr del 2001:db8:1::2/64 dev eth0 && echo removed
	}
	step dad "IPv6: eth0: IPv6 duplicate address 2001:db8:1::2 detected!
dadfailed
removed"

	# two advertises 2001:db8:2::/64: the address comes from this card's MAC, a temporary one
	# beside it from a random identifier (and is the source this guest picks in the prefix), the
	# default route goes through the advertisement's sender.
	st_slaac() {
		while ! addrs eth0 | grep -q "^2001:db8:2:.*temporary"; do
			sleep 0.1
		done
		settled eth0
		while ! ip -6 route show default | grep -q fe80::5054:ff:fe12:3402; do sleep 0.1; done
		addrs eth0 | grep "^2001:db8:2:0:5054:ff:fe12:3401/" | awk '{ print $1, $2, $3, $4, $5 }'
		temp=$(addrs eth0 | grep "^2001:db8:2:.* temporary" | awk '{ print $1 }')
		addrs eth0 | grep "^2001:db8:2:.* temporary" | awk '{ print $2, $3, $4, $5 }'
		ip -6 route get 2001:db8:2::2 | grep -q "src ${temp%/64} " &&
			echo "temporary address is the source"
		ip -6 route show default | grep -o "^default via [^ ]* dev eth0"
		ping -6 -c1 2001:db8:2::2 2> /dev/null | summary
	}
	step slaac "2001:db8:2:0:5054:ff:fe12:3401/64 scope global dynamic mngtmpaddr
scope global temporary dynamic
temporary address is the source
default via fe80::5054:ff:fe12:3402 dev eth0
1 packets transmitted, 1 received, 0% packet loss"

	# 4008 bytes of ICMPv6 in fragments of 1448 bytes at MTU 1500 (three), of 1232 at 1280
	# (four); two answers at 1500 either way, in three fragments reassembled here.
	st_frag1500() {
		frag_ping 2001:db8:1::2
	}
	step frag1500 "2 packets transmitted, 2 received, 0% packet loss
FragOKs +2 FragCreates +6 ReasmReqds +6 ReasmOKs +2"

	st_frag1280() {
		ip link set eth0 mtu 1280 || return
		frag_ping 2001:db8:1::2
		ip link set eth0 mtu 1500
	}
	step frag1280 "2 packets transmitted, 2 received, 0% packet loss
FragOKs +2 FragCreates +8 ReasmReqds +6 ReasmOKs +2"

	# A datagram of 4000 bytes, read from a file at once so that nc sends it whole: three
	# fragments (1448 + 1448 + 1112 bytes behind the fragment header).
	st_udp() {
		{ echo "datagram from 2001:db8:1::1"; head -c 3972 /dev/zero | tr '\0' x; } > /tmp/payload
		out=$(counter6 Ip6FragCreates)
		nc -6 -u -q0 2001:db8:1::2 $port < /tmp/payload && echo sent
		echo "FragCreates +$(($(counter6 Ip6FragCreates) - out))"
	}
	step udp "sent
FragCreates +3"

	# To two's link-local address, through this card (the scope names it).
	st_udp_ll() {
		echo "datagram to fe80::5054:ff:fe12:3402" |
			nc -6 -u -q0 fe80::5054:ff:fe12:3402%eth0 $port_ll && echo sent
	}
	step udp_ll "sent"

	st_done() {
		signal_done 2001:db8:1::2 && echo sent
	}
	step done "sent"
	;;
two)
	st_up() {
		listen_udp $port && listen_udp $port_ll && ip link set eth0 up && capture &&
			ip addr add 2001:db8:1::2/64 dev eth0 &&
			ip addr add 2001:db8:2::2/64 dev eth0 &&
			while ! addrs eth0 | grep -q "scope link"; do sleep 0.1; done
		settled eth0
		addrs eth0
	}
	step up "2001:db8:1::2/64 scope global
2001:db8:2::2/64 scope global
fe80::5054:ff:fe12:3402/64 scope link"

	# Until one is done; meanwhile its probe for this guest's address is answered, and its
	# echo requests, whole or in fragments.
	st_advertise() {
		$helper advertise eth0 2001:db8:2::/64
		addrs eth0 | grep "^2001:db8:1::2/" | grep -c dadfailed
		in=$(counter6 Icmp6InEchos) out=$(counter6 Icmp6OutEchoReplies)
		[ "$in" -ge 10 ] && [ "$in" = "$out" ] && echo "every echo request answered" ||
			echo "requests $in, replies $out"
	}
	step advertise "advertised
0
every echo request answered"

	# The datagrams came before the end signal, the large one whole.
	st_udp() {
		received $port | head -1
		echo "$(wc -c < /tmp/datagram.$port) bytes"
		received $port_ll
	}
	step udp "datagram from 2001:db8:1::1
4000 bytes
datagram to fe80::5054:ff:fe12:3402"

	# What tcpdump saw of one's listener reports.
	st_mld() {
		kill "$(cat /tmp/tcpdump)"
		while kill -0 "$(cat /tmp/tcpdump)" 2> /dev/null; do sleep 0.1; done
		grep "multicast listener report v2" /tmp/mld.out | grep -q "ff02::1:ff00:99" &&
			echo "report for ff02::1:ff00:99 seen" || cat /tmp/mld.err
	}
	step mld "report for ff02::1:ff00:99 seen"
	;;
a)
	st_up() {
		ip link set eth0 up && ip addr add 2001:db8:a::1/64 dev eth0 &&
			ip -6 route add default via 2001:db8:a::fe && settled eth0 &&
			reach 2001:db8:c::3
	}
	step up "reached 2001:db8:c::3"

	# The probe is too big for the router's second link: it answers "packet too big" with that
	# link's MTU, which the route to c then carries.
	st_pmtu() {
		ip -6 route get 2001:db8:c::3 | grep -o "mtu [0-9]*" || echo "no mtu"
		ping -6 -c1 -W2 -s 1400 2001:db8:c::3 > /dev/null 2>&1
		ip -6 route get 2001:db8:c::3 | grep -o "mtu [0-9]*"
		echo "PktTooBigs in $(counter6 Icmp6InType2)"
	}
	step pmtu "no mtu
mtu 1280
PktTooBigs in 1"

	# 1408 bytes of ICMPv6 now leave in two fragments each.
	st_fit() {
		out=$(counter6 Ip6FragCreates)
		ping -6 -c2 -i 0.2 -s 1400 2001:db8:c::3 2> /dev/null | summary
		echo "FragCreates +$(($(counter6 Ip6FragCreates) - out))"
	}
	step fit "2 packets transmitted, 2 received, 0% packet loss
FragCreates +4"

	# c's signal goes first: the router stops once its own has come.
	st_done() {
		signal_done 2001:db8:c::3 && signal_done 2001:db8:a::fe && echo sent
	}
	step done "sent"
	;;
r)
	st_up() {
		listen_done && sysctl -qw net.ipv6.conf.all.forwarding=1 && ip link set eth1 mtu 1280 &&
			ip link set eth0 up && ip link set eth1 up &&
			ip addr add 2001:db8:a::fe/64 dev eth0 && ip addr add 2001:db8:c::fe/64 dev eth1 &&
			settled eth0 && settled eth1 && echo up
	}
	step up "up"

	st_forwarded() {
		until_done
		[ "$(counter6 Ip6OutForwDatagrams)" -gt 0 ] && echo forwarded
		[ "$(counter6 Icmp6OutType2)" -ge 1 ] && echo "packet too big sent"
	}
	step forwarded "done
forwarded
packet too big sent"
	;;
c)
	st_up() {
		listen_done && ip link set eth0 mtu 1280 && ip link set eth0 up &&
			ip addr add 2001:db8:c::3/64 dev eth0 &&
			ip -6 route add default via 2001:db8:c::fe && settled eth0 && echo up
	}
	step up "up"

	st_done() {
		until_done
	}
	step done "done"
	;;
esac

steps_done
