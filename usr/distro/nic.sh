#!/bin/sh
# The NE2000 card through the NS8390 core (nic8390.ko and the board driver ne2k.ko) with the
# distribution's kmod and iproute2: loading brings up eth0 with QEMU's MAC address for this guest
# (NETGUEST=N: 52:54:00:12:34:0N, as scripts/run-net gives them) on line NETIRQ (3 by default,
# where scripts/run-net wires the card); with NETROLE=send or echo, raw
# frames go between this guest's packet handler and its peer's (the netpair test module) and
# both sides see all of them answered (NETPEER=N names the peer guest), and ip -s link shows
# eth0's packet, byte and multicast counters moved by exactly the frames the exchange implies. With NETSTALL=1 the
# card's interrupt line is masked (ne2k's test-only "stall" parameter) while frames go out: the
# transmit watchdog must find the queue stuck and the core reset the card, and frames are sent
# again once the line is back.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=nic
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
mac=52:54:00:12:34:0${NETGUEST:-1}

# Kernel log lines of one prefix, without their time stamps.
log() {
	dmesg | sed -n "s/^\[[^]]*\] $1//p"
}

# Waits up to $2 tenths of a second for a kernel log line matching $1.
wait_log() {
	n=0
	while [ $n -lt "$2" ]; do
		dmesg | grep -q "$1" && return 0
		sleep 0.1
		n=$((n + 1))
	done
	return 1
}

# QEMU's card has 32 KB of buffer memory; the driver must find all of it for its receive ring
# (16 KB hold eight full frames, and what arrives while the ring is full is lost).
st_load() {
	insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} && echo loaded
	log "" | grep -c "no NE2000"
	log "" | grep "eth0: NE2000"
	# On the 8259 the line would reach no CPU: the IO-APIC must deliver it.
	grep ' ne2k$' /proc/interrupts | grep -c ' IO-APIC-'
}
step load "loaded
0
ne2k ne2k.0 eth0: NE2000 (16-bit, 32 KB) at 0x300, irq ${NETIRQ:-3}, $mac
1"

# The card is a device of the ISA bus, bound to ne2k, and eth0 hangs below it.
st_bus() {
	basename "$(readlink /sys/class/net/eth0/device)"
	readlink /sys/devices/isa/ne2k.0/driver | sed 's,.*/bus/,,'
	[ -e /sys/devices/isa/ne2k.1 ] && echo "second card" || echo "one card"
}
step bus "ne2k.0
isa/drivers/ne2k
one card"

# eth0's counters as ip -s link shows them.
counters() {
	set -- $(ip -s link show eth0 | sed -n '4p;6p')
	rx_bytes=$1 rx_packets=$2 rx_mcast=$6 tx_bytes=$7 tx_packets=$8
}

if [ -n "$NETROLE" ]; then
	# Every frame of the exchange is 78 bytes long (a 64-byte message behind its Ethernet
	# header). The sender repeats its broadcast pings until each is answered, so it sends and
	# receives at least 8 and never receives more than it sent; the echo side answers every
	# ping its handler gets, each one broadcast, with one unicast frame, but pings that reach
	# its card before the handler is loaded count as received and go unanswered.
	st_pair() {
		# The counters must move by the exchange's frames alone: IPv6 stays off the card, or
		# its start-up (a duplicate address probe, router solicitations) would count too.
		sysctl -w net.ipv6.conf.eth0.disable_ipv6=1
		counters
		echo "before: rx $rx_packets $rx_bytes, tx $tx_packets $tx_bytes"
		insmod $dir/testmod_netpair.ko role=$NETROLE count=8 && echo started
		wait_log "netpair: done" 600 || echo "no end"
		log "netpair: " | grep '^done'
		# The peer stops within a round (100 ms) of its own end.
		sleep 1
		counters
		[ "$rx_bytes" -eq $((rx_packets * 78)) ] && [ "$tx_bytes" -eq $((tx_packets * 78)) ] &&
			echo "78 bytes a frame" || echo "rx $rx_packets $rx_bytes, tx $tx_packets $tx_bytes"
		if [ "$NETROLE" = send ]; then
			[ "$tx_packets" -ge 8 ] && [ "$rx_packets" -ge 8 ] &&
			[ "$rx_packets" -le "$tx_packets" ] && [ "$rx_mcast" -eq 0 ] &&
				echo "sent and received 8 or more, no more received than sent" ||
				echo "rx $rx_packets (multicast $rx_mcast), tx $tx_packets"
		else
			[ "$tx_packets" -ge 8 ] && [ "$rx_packets" -ge "$tx_packets" ] &&
			[ "$rx_mcast" -eq "$rx_packets" ] &&
				echo "received only broadcasts, answered 8 or more, no more than received" ||
				echo "rx $rx_packets (multicast $rx_mcast), tx $tx_packets"
		fi
	}
	peer=52:54:00:12:34:0${NETPEER:-2}
	if [ "$NETROLE" = send ]; then
		step pair "net.ipv6.conf.eth0.disable_ipv6 = 1
before: rx 0 0, tx 0 0
started
done, 8 pings answered by $peer
78 bytes a frame
sent and received 8 or more, no more received than sent"
	else
		step pair "net.ipv6.conf.eth0.disable_ipv6 = 1
before: rx 0 0, tx 0 0
started
done, echoed 8 pings from $peer
78 bytes a frame
received only broadcasts, answered 8 or more, no more than received"
	fi
fi

# Once the exchange is over, the sender turns IPv6 on for its card: its start-up must be one
# duplicate address probe (78 bytes), router_solicitations (3) router solicitations (70 bytes)
# and four listener reports (90 bytes) for the solicited-node group: the join's change report
# twice (the robustness count) and, once the address is no longer tentative, its current-state
# report twice. After that the card stays quiet; a timer that kept retransmitting would go on
# counting.
if [ "$NETROLE" = send ]; then
	st_ipv6() {
		sysctl -w net.ipv6.conf.eth0.router_solicitation_interval=1
		counters
		packets=$tx_packets bytes=$tx_bytes
		sysctl -w net.ipv6.conf.eth0.disable_ipv6=0
		# The probe waits up to the solicitation delay (1 s) and ends a second later; then
		# three solicitations a second apart, the last followed by the delay: 5 s at most.
		sleep 6
		counters
		echo "sent $((tx_packets - packets)) frames, $((tx_bytes - bytes)) bytes"
		packets=$tx_packets
		sleep 4
		counters
		[ "$tx_packets" -eq "$packets" ] && echo "then quiet" ||
			echo "then $((tx_packets - packets)) more"
	}
	step ipv6 "net.ipv6.conf.eth0.router_solicitation_interval = 1
net.ipv6.conf.eth0.disable_ipv6 = 0
sent 8 frames, 648 bytes
then quiet"
fi

# With NETARP=ask or answer the two guests resolve each other's addresses with ARP: the asking
# side adds a probing entry for its peer (the peer's card may come up later, so it adds it again
# until an answer comes), which the peer's reply makes reachable and which turns stale after the
# reachable time; the answering side learns the asker from its request and answers it.
if [ -n "$NETARP" ]; then
	me=10.0.0.${NETGUEST:-1}
	them=10.0.0.${NETPEER:-2}
	peer=52:54:00:12:34:0${NETPEER:-2}
	# The neighbour state of the peer's address on eth0, "none" without an entry.
	state() {
		set -- none $(ip neigh show $them dev eth0)
		while [ $# -gt 1 ]; do shift; done
		echo $1
	}
	# Waits up to $2 tenths of a second for the peer's entry to reach state $1.
	wait_state() {
		n=0
		while [ $n -lt "$2" ]; do
			[ "$(state)" = "$1" ] && return 0
			sleep 0.1
			n=$((n + 1))
		done
		return 1
	}
	st_address() {
		ip addr add $me/24 dev eth0 && ip link set eth0 up && echo up
		# A reachable entry is confirmed for half to one and a half times the base time; then,
		# unused for longer than the first-probe delay, it turns stale without probing again (the
		# guests' clocks run apart, so the peer may be gone by then).
		sysctl -w net.ipv4.neigh.eth0.base_reachable_time_ms=2000
		sysctl -w net.ipv4.neigh.eth0.delay_first_probe_time=1
	}
	step address "up
net.ipv4.neigh.eth0.base_reachable_time_ms = 2000
net.ipv4.neigh.eth0.delay_first_probe_time = 1"

	if [ "$NETARP" = ask ]; then
		st_resolve() {
			# The guests' clocks are their own: the peer may come up after any amount of this
			# guest's time, so only the run's time-out ends the wait.
			n=0
			while [ $n -lt 100000 ]; do
				# A fresh entry each time: a failed one keeps its spent probe count and stays
				# (deleted or not) until collected, which a table this small never is; taking
				# the device down drops its entries.
				ip link set eth0 down && ip link set eth0 up
				ip neigh add $them lladdr $peer dev eth0 nud probe
				wait_state REACHABLE 30 && break
				n=$((n + 1))
			done
			ip neigh show $them dev eth0 | sed 's/ *$//'
			wait_state STALE 100 || echo "still $(state)"
			ip neigh show $them dev eth0 | sed 's/ *$//'
			grep "^$them " /proc/net/arp
		}
		step resolve "$them lladdr $peer REACHABLE
$them lladdr $peer STALE
$(printf '%-16s 0x%-10x0x%-10x%s     *        %s' $them 1 2 $peer eth0)"
	else
		st_answer() {
			wait_state STALE 1000000 || echo "still $(state)"
			ip neigh show $them dev eth0 | sed 's/ *$//'
		}
		step answer "$them lladdr $peer STALE"
	fi
fi

if [ "$NETSTALL" = 1 ]; then
	timeouts() {
		dmesg | grep -c "Tx timed out, lost interrupt?"
	}
	st_stall() {
		echo 1 > /sys/module/ne2k/parameters/stall
		insmod $dir/testmod_netpair.ko role=send count=8 && echo sending
		wait_log "Tx timed out" 300 || echo "no time-out"
		dmesg | grep -c "Tx timed out, lost interrupt?" | sed 's/^[1-9][0-9]*$/timed out/'
		echo 0 > /sys/module/ne2k/parameters/stall
		# Frames still go out every 100 ms: a stuck queue would time out again within 200 ms.
		sleep 1
		a=$(timeouts)
		sleep 2
		[ "$(timeouts)" = "$a" ] && echo "sending again"
		rmmod testmod_netpair && echo stopped
	}
	step stall "sending
timed out
sending again
stopped"
fi

if [ -z "$NETROLE" ] && [ "$NETSTALL" != 1 ]; then
	# Unloading takes the card's device off the bus; a load that finds no card where it is
	# told to look fails, and leaves no device behind.
	st_unload() {
		rmmod ne2k && echo unloaded
		[ -e /sys/class/net/eth0 ] && echo "eth0 left" || echo "no eth0"
		ls /sys/devices/isa | grep -c '^ne2k'
		insmod $dir/ne2k.ko io=0x340 irq=5 2>&1 | grep -o "No such device$"
		ls /sys/devices/isa | grep -c '^ne2k'
		insmod $dir/ne2k.ko irq=${NETIRQ:-3} && ip link show eth0 | sed -n 's/.*link\/ether \([^ ]*\).*/\1/p'
	}
	step unload "unloaded
no eth0
0
No such device
0
$mac"
fi

steps_done
