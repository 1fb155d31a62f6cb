#!/bin/sh
# IPv4 between guests on the NE2000 link, with the distribution's ping, nc and tracepath.
# NETIP names this guest's part (scripts/run-net boots the guests; NETGUEST=N gives the card's MAC):
#   ping and pong: two guests on 10.0.0.0/24. ping pings pong, also bound to eth0 by name, then
#     with 4000-byte payloads that both sides fragment and reassemble, has a 2000-byte ping with
#     "don't fragment" refused locally, and ends with a 4000-byte UDP datagram through nc that
#     pong waits for; pong then shows what its counters say of the exchange.
#   a, r and c: three guests on one segment, a in 10.0.1.0/24 and c in 10.0.2.0/24, r the router
#     with an address in each. a gets "time exceeded" from r for a TTL of 1 and traces its path to
#     c; r shows the forwarded packets and its ICMP message, c the UDP datagram a ends with.
# The guests run in real time (ping's and tracepath's waits for an answer are waits on the clock,
# which under instruction counting would jump ahead while the peer has not run); the set-up
# waits for events (an answer, a datagram), bounded only by the run's time-out.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=ipnet
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod

# Named counters of one group of /proc/net/snmp ("Ip", "Icmp", "IcmpMsg", "Udp"), as NAME=VALUE.
snmp() {
	awk -v g="$1:" '$1 == g { if (!n) { for (i = 2; i <= NF; i++) name[i] = $i; n = NF }
		else for (i = 2; i <= n; i++) print name[i] "=" $i }' /proc/net/snmp
}
# One counter's value.
counter() {
	snmp "$1" | sed -n "s/^$2=//p"
}

# The UDP port the last guest's datagram arrives on; its listener starts before the address is
# configured, so that once a peer can reach this guest the listener is there.
port=9000
listen() {
	nc -u -l -W 1 $port > /tmp/datagram 2> /tmp/listener.err &
	echo $! > /tmp/listener
	while ! grep -q ":$(printf %04X $port) " /proc/net/udp; do
		if ! kill -0 "$(cat /tmp/listener)" 2> /dev/null; then
			echo "nc -u -l ended early:"
			cat /tmp/listener.err
			return 1
		fi
		sleep 0.1
	done
}
# Waits for the datagram and shows it (each step runs in a shell of its own: the listener is
# not its child).
received() {
	while kill -0 "$(cat /tmp/listener)" 2> /dev/null; do sleep 0.1; done
	cat /tmp/datagram
}

# Pings until the peer answers: it may come up after any amount of this guest's time.
reach() {
	while ! ping -c1 -W 0.5 "$1" > /dev/null 2>&1; do :; done
	echo "reached $1"
}

st_load() {
	insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} && echo loaded
}
step load "loaded"

# ping warns that it cannot attach its socket filter (socket filters come with a later part of
# the network stack); the checks leave that line out.
nofilter="failed to install socket filter"

# ping's summary line without the time it took.
summary() {
	sed -n 's/, time [0-9]*ms$//p' | grep 'packets transmitted'
}

case "$NETIP" in
ping)
	st_up() {
		ip addr add 10.0.0.1/24 dev eth0 && ip link set eth0 up && reach 10.0.0.2
	}
	step up "reached 10.0.0.2"

	st_ping() {
		ping -c3 -i 0.2 10.0.0.2 2> /dev/null | summary
	}
	step ping "3 packets transmitted, 3 received, 0% packet loss"

	# ping -I binds its sockets to the device by name (SO_BINDTODEVICE); the echoes go out
	# through it and their replies, which arrive on it, are delivered.
	st_bound() {
		ping -c2 -i 0.2 -I eth0 10.0.0.2 2> /dev/null | summary
	}
	step bound "2 packets transmitted, 2 received, 0% packet loss"

	# Each 4028-byte echo goes out as three fragments (1480 + 1480 + 1068 bytes of payload) and
	# its reply comes back as three that are reassembled here.
	st_fragments() {
		for c in FragOKs FragCreates ReasmReqds ReasmOKs ReasmFails; do
			eval "$c=$(counter Ip $c)"
		done
		ping -c2 -i 0.2 -s 4000 10.0.0.2 2> /dev/null | summary
		echo "FragOKs +$(($(counter Ip FragOKs) - FragOKs))" \
			"FragCreates +$(($(counter Ip FragCreates) - FragCreates))" \
			"ReasmReqds +$(($(counter Ip ReasmReqds) - ReasmReqds))" \
			"ReasmOKs +$(($(counter Ip ReasmOKs) - ReasmOKs))" \
			"ReasmFails +$(($(counter Ip ReasmFails) - ReasmFails))"
	}
	step fragments "2 packets transmitted, 2 received, 0% packet loss
FragOKs +2 FragCreates +6 ReasmReqds +6 ReasmOKs +2 ReasmFails +0"

	# Don't fragment: the kernel refuses the datagram locally and ping reads why from its
	# socket's error queue; nothing is sent. (ping waits an interval after such an error before
	# it sees that its count is done: a short one.)
	st_dontfrag() {
		out=$(counter Ip OutRequests)
		ping -c1 -i 0.2 -M do -s 2000 10.0.0.2 2>&1 | grep -v "^PING\|^---\|^$\|$nofilter" |
			sed 's/, time [0-9]*ms$//'
		echo "sent $(($(counter Ip OutRequests) - out))"
	}
	step dontfrag "ping: local error: message too long, mtu=1500
1 packets transmitted, 0 received, +1 errors, 100% packet loss
sent 0"

	# A datagram of 4000 bytes, read from a file at once so that nc sends it whole: three
	# fragments (1480 + 1480 + 1048 bytes of payload behind the UDP header).
	st_udp() {
		{ echo "datagram from 10.0.0.1"; head -c 3977 /dev/zero | tr '\0' x; } > /tmp/payload
		out=$(counter Ip FragCreates)
		nc -u -q0 10.0.0.2 $port < /tmp/payload && echo sent
		echo "FragCreates +$(($(counter Ip FragCreates) - out))"
	}
	step udp "sent
FragCreates +3"
	;;
pong)
	st_up() {
		listen
		# The listener's socket in /proc/net/udp: bound to the wildcard address and the port,
		# unconnected (state 07), nothing queued.
		grep ":$(printf %04X $port) " /proc/net/udp | awk '{ print $2, $3, $4, $5, $6, $7,
			"uid " $8, "timeout " $9, "ref " $11, "drops " $13 }'
		ip addr add 10.0.0.2/24 dev eth0 && ip link set eth0 up && echo up
	}
	step up "00000000:2328 00000000:0000 07 00000000:00000000 00:00000000 00000000 uid 0 timeout 0 ref 2 drops 0
up"

	# The last datagram arrives whole (reassembled from three fragments). By then the peer's pings
	# are all answered: those that found this guest up, three, then two of 4000 bytes
	# (reassembled here from three fragments each and answered in three), and none of the
	# refused one.
	st_udp() {
		received | head -1
		echo "$(wc -c < /tmp/datagram) bytes"
		echo "FragOKs $(counter Ip FragOKs) FragCreates $(counter Ip FragCreates)" \
			"ReasmReqds $(counter Ip ReasmReqds) ReasmOKs $(counter Ip ReasmOKs)"
		in=$(counter IcmpMsg InType8) out=$(counter IcmpMsg OutType0)
		[ "$in" -ge 6 ] && [ "$in" = "$out" ] && echo "every echo request answered" ||
			echo "requests $in, replies $out"
		echo "Udp InDatagrams $(counter Udp InDatagrams)"
	}
	step udp "datagram from 10.0.0.1
4000 bytes
FragOKs 2 FragCreates 6 ReasmReqds 9 ReasmOKs 3
every echo request answered
Udp InDatagrams 1"
	;;
a)
	st_up() {
		ip addr add 10.0.1.1/24 dev eth0 && ip link set eth0 up &&
			ip route add default via 10.0.1.254 && reach 10.0.2.3
	}
	step up "reached 10.0.2.3"

	st_ttl() {
		ping -c1 -t1 10.0.2.3 2> /dev/null | grep '^From'
	}
	step ttl "From 10.0.1.254 icmp_seq=1 Time to live exceeded"

	# The router, then the target, and the path's MTU (times left out). tracepath stamps each
	# probe with the monotonic clock and takes an answer whose stamp has 0 seconds for a router
	# that corrupted it; a guest that booted after the others gets here within its first second.
	st_trace() {
		until read -r up _ < /proc/uptime && [ "${up%%.*}" -ge 1 ]; do sleep 0.1; done
		tracepath -n 10.0.2.3 | sed 's/ *[0-9.]*ms//; s/ *$//' | uniq
	}
	step trace " 1?: [LOCALHOST]                      pmtu 1500
 1:  10.0.1.254
 2:  10.0.2.3 reached
     Resume: pmtu 1500 hops 2 back 2"

	# c's datagram goes first, a second ahead: the router stops once its own has arrived, and a
	# datagram it has not forwarded by then would be lost with it.
	st_done() {
		echo done | nc -u -w1 10.0.2.3 $port && echo done | nc -u -q0 10.0.1.254 $port &&
			echo sent
	}
	step done "sent"
	;;
r)
	st_up() {
		listen
		ip addr add 10.0.1.254/24 dev eth0 && ip addr add 10.0.2.254/24 dev eth0 &&
			sysctl -qw net.ipv4.ip_forward=1 &&
			sysctl -qw net.ipv4.conf.all.send_redirects=0 &&
			sysctl -qw net.ipv4.conf.eth0.send_redirects=0 && ip link set eth0 up && echo up
	}
	step up "up"

	# Both sides are on this one segment: the router forwards a's packets to c and c's back,
	# and answers the TTL of 1 (and tracepath's first probe) with "time exceeded".
	st_forwarded() {
		received
		[ "$(counter Ip ForwDatagrams)" -gt 0 ] && echo forwarded
		[ "$(counter IcmpMsg OutType11)" -ge 2 ] && echo "time exceeded sent"
	}
	step forwarded "done
forwarded
time exceeded sent"
	;;
c)
	st_up() {
		listen
		ip addr add 10.0.2.3/24 dev eth0 && ip link set eth0 up &&
			ip route add default via 10.0.2.254 && echo up
	}
	step up "up"

	st_done() {
		received
	}
	step done "done"
	;;
esac

steps_done
