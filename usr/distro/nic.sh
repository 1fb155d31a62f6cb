#!/bin/sh
# The NE2000 card through the NS8390 core (nic8390.ko and the board driver ne2k.ko) with the
# distribution's kmod and iproute2: loading brings up eth0 with QEMU's MAC address for this guest
# (NETGUEST=N: 52:54:00:12:34:0N, as scripts/run-net gives them) on line NETIRQ (3 by default,
# where scripts/run-net wires the card); with NETROLE=send or echo, raw
# frames go between this guest's packet handler and its peer's (the netpair test module) and
# both sides see all of them answered (NETPEER=N names the peer guest). With NETSTALL=1 the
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

st_load() {
	insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} && echo loaded
	log "" | grep -c "no NE2000"
	log "" | grep "^eth0: NE2000"
	# On the 8259 the line would reach no CPU: the IO-APIC must deliver it.
	grep ' ne2k$' /proc/interrupts | grep -c ' IO-APIC-'
}
step load "loaded
0
eth0: NE2000 (16-bit) at 0x300, irq ${NETIRQ:-3}, $mac
1"

if [ -n "$NETROLE" ]; then
	st_pair() {
		insmod $dir/testmod_netpair.ko role=$NETROLE count=8 && echo started
		wait_log "netpair: done" 600 || echo "no end"
		log "netpair: " | grep '^done'
	}
	peer=52:54:00:12:34:0${NETPEER:-2}
	if [ "$NETROLE" = send ]; then
		step pair "started
done, 8 pings answered by $peer"
	else
		step pair "started
done, echoed 8 pings from $peer"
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

steps_done
