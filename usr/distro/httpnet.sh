#!/bin/sh
# The distribution's everyday network programs between two guests on the NE2000 link: python3's
# HTTP server, wget against it in the same guest and across the link, ss, tcpdump and ping.
# NETHTTP names this guest's part (scripts/run-net boots the guests; NETGUEST=N gives the MAC):
#   serve: 10.0.0.2. Serves a file of numbered lines with "python3 -m http.server", fetches it
#     from itself through loopback, and captures the peer's connection request on eth0 with
#     tcpdump (armed before the address is added, so that the peer cannot be earlier); ends once
#     the peer has asked for /done after its fetch.
#   fetch: 10.0.0.1. Pings the server, holds a connection to it open while ss lists it, then
#     fetches the file with wget. Both guests compare the file's digest with the one the data
#     has everywhere (the file is made the same way on each side).
# The guests run in real time: waits for the peer are waits on the clock.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
export PYTHONDONTWRITEBYTECODE=1

suite=httpnet
. /etc/steps.sh
dir=/lib/modules/$(uname -r)/kernel/testmod
port=8000
digest=$(seq 150000 | sha256sum | cut -d' ' -f1)

st_load() {
	insmod $dir/nic8390.ko && insmod $dir/ne2k.ko irq=${NETIRQ:-3} && ip link set lo up &&
		echo loaded
}
step load "loaded"

# What wget fetched from URL, as its digest (or wget's complaint).
fetch() {
	if wget -q -O /tmp/got "$1" 2> /tmp/wget.err; then
		[ "$(sha256sum < /tmp/got | cut -d' ' -f1)" = "$digest" ] &&
			echo "fetched $(wc -c < /tmp/got) bytes, digest matches"
	else
		cat /tmp/wget.err
		return 1
	fi
}

case "$NETHTTP" in
serve)
	st_serve() {
		mkdir -p /tmp/www && seq 150000 > /tmp/www/data
		python3 -m http.server $port --bind 0.0.0.0 --directory /tmp/www > /tmp/http.log 2>&1 &
		tries=0
		until [ -n "$(ss -Hltn "sport = :$port")" ]; do
			tries=$((tries + 1))
			[ $tries -lt 300 ] || { cat /tmp/http.log; return 1; }
			sleep 0.1
		done
		ss -Hltn "sport = :$port" | awk '{ print $1, $4 }'
	}
	step serve "LISTEN 0.0.0.0:$port"

	st_local() {
		fetch http://127.0.0.1:$port/data
	}
	step local "fetched 938895 bytes, digest matches"

	st_up() {
		# A capture needs the device up; the peer has nothing to reach before the address.
		ip link set eth0 up || return
		# tcpdump gives up root for its own user once the capture is open; the image has no
		# user database, so it gets one with that user.
		echo 'root:x:0:0:root:/:/bin/sh' > /etc/passwd
		echo 'tcpdump:x:104:104::/:/bin/false' >> /etc/passwd
		printf 'root:x:0:\ntcpdump:x:104:\n' > /etc/group
		tcpdump -i eth0 -n -t -l -c 1 "tcp dst port $port and tcp[tcpflags] & tcp-syn != 0" \
			> /tmp/cap 2> /tmp/cap.err &
		echo $! > /tmp/tcpdump
		while ! grep -qs "listening on eth0" /tmp/cap.err; do
			kill -0 "$(cat /tmp/tcpdump)" 2> /dev/null || { cat /tmp/cap.err; return 1; }
			sleep 0.1
		done
		ip addr add 10.0.0.2/24 dev eth0 && echo up
	}
	step up "up"

	# The first connection request from the peer, as tcpdump decoded it (its source port and
	# the options after the flags vary).
	st_captured() {
		while kill -0 "$(cat /tmp/tcpdump)" 2> /dev/null; do sleep 0.2; done
		sed 's/^\(IP 10\.0\.0\.1\)\.[0-9]* \(> 10\.0\.0\.2\.8000: Flags \[S\]\).*/\1 \2/' /tmp/cap
	}
	step captured "IP 10.0.0.1 > 10.0.0.2.8000: Flags [S]"

	# The server's log line of the peer's fetch. The server logs a request before it sends the
	# file, so the peer says that it has it all by asking for /done.
	st_served() {
		while ! grep -q '"GET /done' /tmp/http.log; do sleep 0.2; done
		grep '^10\.0\.0\.1 .*"GET /data' /tmp/http.log | sed 's/ - - \[[^]]*\]//'
	}
	step served '10.0.0.1 "GET /data HTTP/1.1" 200 -'
	;;
fetch)
	st_up() {
		ip addr add 10.0.0.1/24 dev eth0 && ip link set eth0 up &&
			while ! ping -c1 -W 0.5 10.0.0.2 > /dev/null 2>&1; do :; done && echo "reached 10.0.0.2"
	}
	step up "reached 10.0.0.2"

	st_ping() {
		ping -c 3 -i 0.2 10.0.0.2 | grep transmitted | sed 's/, time .*//'
	}
	step ping "3 packets transmitted, 3 received, 0% packet loss"

	# A connection held open (the server waits for a request that nc never sends) while ss
	# lists it, and closed once it has: nc's input ends when the holder goes. The server may
	# not listen yet: nc tries again until it connects.
	st_ss() {
		until nc -z -w 2 10.0.0.2 $port 2> /dev/null; do sleep 0.2; done
		{ sleep 30 & echo $! > /tmp/holder; wait; } | nc -N 10.0.0.2 $port > /dev/null &
		tries=0
		until [ -n "$(ss -Htn state established "dport = :$port")" ]; do
			tries=$((tries + 1))
			[ $tries -lt 50 ] || break
			sleep 0.1
		done
		ss -Htn state established "dport = :$port" | awk '{ sub(/:[0-9]+$/, "", $3); print $3, $4 }'
		until [ -s /tmp/holder ]; do sleep 0.1; done
		kill "$(cat /tmp/holder)"
		wait
	}
	step ss "10.0.0.1 10.0.0.2:$port"

	st_fetch() {
		fetch http://10.0.0.2:$port/data
		wget -q -T 5 -t 1 -O /dev/null http://10.0.0.2:$port/done 2> /dev/null
		:
	}
	step fetch "fetched 938895 bytes, digest matches"
	;;
*)
	echo "NETHTTP is neither serve nor fetch"
	failed=1
	;;
esac

steps_done
