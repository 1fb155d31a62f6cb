#!/bin/sh
# TCP between two guests on the NE2000 link, with the distribution's nc and sha256sum.
# NETTCP names this guest's part (scripts/run-net boots the guests; NETGUEST=N gives the card's MAC):
#   send: 10.0.0.1; once the peer answers pings, sends it 64 MiB of numbered lines through nc.
#     (NETMB=16: 16 MiB.)
#   recv: 10.0.0.2; listens before its address exists, then shows what arrived: its size and digest
#     (the data is deterministic, so the digest is known) and the connection's counters. Neither
#     side keeps the data: the digest is taken as it streams through.
# NETFLAP=1: once a quarter of the data is in, the receiver asks the host (a line on its serial
# console, which the runner turns into "set_link n0 off" on QEMU's monitor) to pull its cable, and
# 3 s later to put it back: the card sees nothing of it, no frame crosses meanwhile, and the
# transfer still completes intact; the sender shows that it retransmitted. The runner answers
# once the cable is out by writing "O" to the console port's scratch register (0x3ff, which no
# driver of ours uses after its probe), so the receiver times the outage from the pull itself,
# however late a loaded host acts; and the sender sends slowly after the first quarter, until it
# has had to retransmit, so the transfer is still running, and sending into the outage, when the
# pull comes (the slow part would last over 20 s).
# NETGONE=1: once 1 MiB is in, the receiver takes its link down for good; the sender, whose
# socket has a 3 s TCP_USER_TIMEOUT (socat sets it), gives up with ETIMEDOUT within seconds
# instead of retrying for many minutes.
# NETFAMILY=6: the same over IPv6, between 2001:db8::1 and 2001:db8::2 (the addresses wait out
# duplicate address detection before they answer).
# The guests run in real time: the sender's waits for the peer are waits on the clock.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=tcpnet
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
port=5001
if [ "$NETFAMILY" = 6 ]; then
	net=2001:db8:: len=64 six=-6 tcpfile=/proc/net/tcp6 socat_peer="TCP6:[2001:db8::2]"
	any=00000000000000000000000000000000
else
	net=10.0.0. len=24 six= tcpfile=/proc/net/tcp socat_peer=TCP:10.0.0.2
	any=00000000
fi

# One counter of /proc/net/snmp's group ("Tcp", ...), or of the file given third.
counter() {
	awk -v g="$1:" -v f="$2" '$1 == g { if (!n) { for (i = 2; i <= NF; i++) if ($i == f) n = i }
		else print $n }' ${3:-/proc/net/snmp}
}

# The data: NETMB (64, or 16 for the runs that repeat the transfer over IPv6) MiB of numbered
# lines, made afresh for each attempt, and their digest.
mb=${NETMB:-64}
bytes=$((mb * 1048576))
case $mb in
16) digest=b58a985a2280d31732f24d3421a50ffda79ff6c747650ecaee350ff91cbce8f2 ;;
*) mb=64 bytes=67108864 digest=d07e1bf9614185eac008cfa31cf516978d2fed62b7bf5880e35ee9a6f5f90459 ;;
esac
data() {
	seq 9000000 | head -c $bytes
}
# The flap runs' data: the first quarter at full speed, then 128 KiB blocks 0.2 s apart until
# the retransmission timer has run out (the cable is out: a frame the card's full ring dropped
# is sent again sooner, on duplicate ACKs) or the data ends, the rest at full speed. dd takes
# whole blocks off the pipe and no more.
paced_data() {
	data | {
		dd bs=131072 count=$((bytes / 4 / 131072)) iflag=fullblock status=none
		before=$(counter TcpExt TCPTimeouts /proc/net/netstat)
		i=0
		while [ $i -lt $((bytes * 3 / 4 / 131072)) ] &&
				[ "$(counter TcpExt TCPTimeouts /proc/net/netstat)" = "$before" ]; do
			dd bs=131072 count=1 iflag=fullblock status=none
			sleep 0.2
			i=$((i + 1))
		done
		cat
	}
}

# Bytes in so far (dd's progress line, once a second) and the card's received bytes.
bytes_in() {
	tr '\r' '\n' < /tmp/dd.err | awk '$2 == "bytes" { n = $1 } END { print n + 0 }'
}
card_rx() {
	awk -F'[: ]+' '$2 == "eth0" { print $3 }' /proc/net/dev
}
# Frames the card's driver found damaged in its receive ring and dropped.
card_rx_errors() {
	awk -F'[: ]+' '$2 == "eth0" { print $5 }' /proc/net/dev
}

reach() {
	while ! ping $six -c1 -W 0.5 "$1" > /dev/null 2>&1; do :; done
	echo "reached $1"
}

st_load() {
	insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} && echo loaded
}
step load "loaded"

case "$NETTCP" in
send)
	st_up() {
		ip link set lo up && ip addr add ${net}1/$len dev eth0 && ip link set eth0 up &&
			reach ${net}2
	}
	step up "reached ${net}2"

	st_gone() {
		# From a file: the sender's buffer stays full, so the timeout runs from the moment the
		# peer goes (a generator in front would pace the writes instead).
		data > /tmp/src
		start=$(date +%s)
		# TCP_USER_TIMEOUT is option 18 of level 6 (TCP).
		while socat -u FILE:/tmp/src $socat_peer:$port,setsockopt-int=6:18:3000 \
				2> /tmp/socat.err; status=$?
			[ $status != 0 ] && grep -q "Connection refused" /tmp/socat.err; do
			sleep 0.2
		done
		took=$(($(date +%s) - start))
		if grep -q "Connection timed out" /tmp/socat.err; then
			echo "Connection timed out"
		else
			# Any other end fails the step: show how socat ended and what the stack saw
			# (an ICMP report or a neighbour that failed would give another error).
			echo "socat ended with $status"
			cat /tmp/socat.err
			grep -E '^(Icmp|Tcp):' /proc/net/snmp
			[ -z "$six" ] || awk '$1 ~ /^Icmp6/ && $2 != 0' /proc/net/snmp6
			ip $six neigh show
		fi
		[ $took -lt 30 ] && echo "gave up within 30 s" || echo "gave up after $took s"
	}
	if [ -n "$NETGONE" ]; then
		step gone "Connection timed out
gave up within 30 s"
		steps_done
		exit
	fi

	st_send() {
		# The listener may still be coming up on the peer: try until it answers.
		tries=0
		until ${NETFLAP:+paced_}data | nc $six -N ${net}2 $port 2> /tmp/nc.err; do
			tries=$((tries + 1))
			[ $tries -lt 50 ] || { cat /tmp/nc.err; return 1; }
			sleep 0.2
		done
		echo sent
		echo "ActiveOpens $(counter Tcp ActiveOpens)"
		if [ -n "$NETFLAP" ]; then
			[ "$(counter Tcp RetransSegs)" -gt 0 ] && echo "segments retransmitted"
		fi
	}
	step send "sent
ActiveOpens 1${NETFLAP:+
segments retransmitted}"
	;;
recv)
	st_up() {
		ip link set lo up
		if [ -n "$NETGONE" ]; then
			# The reader itself takes the link down once 1 MiB is in, and reads nothing
			# until it is down: nc then waits on the full pipe, the sender can get no more
			# in than our receive buffer holds, and most of the data is still to come
			# however late a loaded host runs this guest (a poll of the file's size from
			# the step could find the whole transfer done first).
			(
				exec > /dev/null 2>&1
				nc $six -l $port 2> /tmp/listener.err | {
					head -c 1048576 > /tmp/dst
					if [ "$(wc -c < /tmp/dst)" = 1048576 ]; then
						ip link set eth0 down && echo "link down for good"
					else
						echo "transfer ended early"
					fi > /tmp/down
					# Then the flag: the step reads the line only once it is written.
					mkdir /tmp/down.done
					cat
				}
			) &
		else
			# Nothing of it may hold the step's output open: the step would then end with
			# the transfer, and the cable would be pulled after the data were all in.
			(
				exec > /dev/null 2>&1
				{ nc $six -l $port 2> /tmp/listener.err; echo $? > /tmp/nc.status; } |
					dd bs=65536 status=progress 2> /tmp/dd.err | sha256sum > /tmp/sum
			) &
		fi
		echo $! > /tmp/listener
		while ! grep -q "^ *[0-9]*: $any:$(printf %04X $port) $any:0000 0A " $tcpfile; do
			sleep 0.1
		done
		card_rx > /tmp/rx0
		ip addr add ${net}2/$len dev eth0 && ip link set eth0 up && echo up
	}
	step up "up"

	# The cable comes out under a live connection and goes back about 3 s later. The card's
	# counter shows that it really was out: nothing arrived from 0.2 s after the host said it
	# had pulled it until 2.7 s after. The quarter is the card's count since the address came
	# up, not dd's: dd reports once a second.
	st_flap() {
		from=$(cat /tmp/rx0)
		printf - | dd of=/dev/port bs=1 seek=1023 count=1 conv=notrunc status=none
		while [ $(($(card_rx) - from)) -lt $((bytes / 4)) ]; do
			kill -0 "$(cat /tmp/listener)" 2> /dev/null || { echo "transfer ended early"; return 1; }
			sleep 0.1
		done
		echo "tcpnet: pull the cable" > /dev/console
		waited=0
		until [ "$(dd if=/dev/port bs=1 skip=1023 count=1 status=none)" = O ]; do
			waited=$((waited + 1))
			[ $waited -lt 200 ] || { echo "the host did not say it pulled the cable"; return 1; }
			sleep 0.1
		done
		# Frames the card took in before the pull may still be in its ring.
		sleep 0.2
		before=$(card_rx)
		sleep 2.5
		after=$(card_rx)
		echo "tcpnet: put the cable back" > /dev/console
		[ "$before" = "$after" ] && echo "nothing arrived while the cable was out" ||
			echo "$((after - before)) bytes arrived while the cable was out"
		# The card's count holds the frames' headers too: below the data's size, the data
		# cannot all have been in before the cable came out.
		[ $((before - from)) -lt $bytes ] ||
			echo "all the data had arrived before the cable came out"
	}
	[ -z "$NETFLAP" ] || step flap "nothing arrived while the cable was out"

	# The link goes down for good once 1 MiB is in (the reader of st_up takes it down).
	st_leave() {
		while [ ! -d /tmp/down.done ]; do
			kill -0 "$(cat /tmp/listener)" 2> /dev/null || { echo "the reader ended"; return 1; }
			sleep 0.1
		done
		cat /tmp/down
		# The card's count holds the frames' headers too: below the data's size, the data
		# cannot all have been in before the link went.
		[ $(($(card_rx) - $(cat /tmp/rx0))) -lt $bytes ] ||
			echo "all the data had arrived before the link went down"
	}
	if [ -n "$NETGONE" ]; then
		step leave "link down for good"
		steps_done
		exit
	fi

	st_recv() {
		while kill -0 "$(cat /tmp/listener)" 2> /dev/null; do sleep 0.2; done
		cat /tmp/listener.err
		echo "nc ended with $(cat /tmp/nc.status)"
		echo "received $(bytes_in) bytes"
		cut -d' ' -f1 /tmp/sum
		echo "PassiveOpens $(counter Tcp PassiveOpens) InErrs $(counter Tcp InErrs)"
		echo "eth0 receive errors $(card_rx_errors)"
	}
	step recv "nc ended with 0
received $bytes bytes
$digest
PassiveOpens 1 InErrs 0
eth0 receive errors 0"
	;;
*)
	echo "NETTCP is neither send nor recv"
	failed=1
	;;
esac

steps_done
