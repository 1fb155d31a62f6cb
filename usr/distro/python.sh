#!/bin/sh
# Unix-domain sockets as the distribution's Python uses them: the family's registration in the
# boot log, a stream echo through a path, a name taken twice, descriptors and their limit, the
# peer's credentials, message boundaries, abstract names in /proc/net/unix, the collector after
# 100 rounds of sockets sent over each other, and the Unix-domain and socket-pair classes of
# Python's own socket tests.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C
# The image brings the standard library compiled (usr/distro/pycache.py); what else a run
# compiles is not worth writing into the RAM file system.
export PYTHONDONTWRITEBYTECODE=1

suite=python
. /etc/steps.sh
check() {
	python3 /etc/unix_checks.py "$1"
}

# PART= (from the kernel command line) names, with commas between them, the groups of Python's
# own tests to run one after the other in this boot (testsuite, servers, asyncio), in place of
# the checks above them.
if [ "${PART:-checks}" = checks ]; then

st_registered() {
	dmesg | grep -o 'NET: Registered protocol family 1$'
}
step registered "NET: Registered protocol family 1"

st_echo() { check echo; }
step echo "echoed 16384 True
socket file True"

st_addrinuse() { check addrinuse; }
step addrinuse "second bind: Address already in use"

st_rights() { check rights; }
step rights "message b'fd' descriptors 1
read b'through the socket'
254 descriptors: Invalid argument
253 descriptors: 4 253"

st_peercred() { check peercred; }
step peercred "peer is the child True uid True gid True"

st_boundaries() { check boundaries; }
step boundaries "dgram [b'one', b'two two', b'three three three']
seqpacket [b'one', b'two two', b'three three three']"

st_abstract() { check abstract; }
step abstract "received b'hi' name b'\\x00py-abstract'
Num       RefCount Protocol Flags    Type St Inode Path
['@py-abstract', '@py-abstract']"

st_cycles() { check cycles; }
step cycles "sockets back True slab cache True slab objects back True"

else

# Python's own tests: only the verdict line is compared, the log is shown on failure. Its
# multiprocessing module asks getrandom() for a key on import, which waits for the nonblocking
# pool; this quiet, diskless guest would never fill it alone, so the processor's random-number
# instruction is credited first (rngfeed).
pytest() {
	log=$1
	shift
	rngfeed || return
	# The tests bind to "localhost" over loopback.
	ip link set lo up
	printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n' > /etc/hosts
	# The log also goes to the console as it grows: a run that stops shows where.
	python3 -m test "$@" 2>&1 | tee /tmp/$log.log > /dev/console
	status=${PIPESTATUS[0]}
	verdict=$(grep '^Tests result: ' /tmp/$log.log)
	echo "$verdict"
	[ $status = 0 ] && [ -n "$verdict" ] || tail -60 /tmp/$log.log
}

for part in $(echo "$PART" | tr , ' '); do
case "$part" in
testsuite)
	# The Unix-domain and socket-pair classes of the socket tests.
	st_test_socket() {
		pytest test_socket test_socket -m TestUnixDomain -m TestLinuxAbstractNamespace \
			-m BasicSocketPairTest -m SendmsgUnixStreamTest -m RecvmsgUnixStreamTest \
			-m RecvmsgIntoUnixStreamTest -m RecvmsgSCMRightsStreamTest \
			-m RecvmsgIntoSCMRightsStreamTest
	}
	step test_socket "Tests result: SUCCESS"
	;;
servers)
	# The socket servers (TCP, UDP and Unix-domain, threading and forking) and the selectors.
	# The server tests ask for the "network" resource (they bind and connect, on loopback
	# only): without it they are skipped and the verdict still reads success.
	st_test_servers() {
		pytest servers -u network test_socketserver test_selectors
	}
	step test_servers "Tests result: SUCCESS"
	;;
asyncio)
	# asyncio's networking: its sockets, streams, servers and sendfile over the event loops.
	st_test_asyncio() {
		pytest asyncio -v test_asyncio.test_sock_lowlevel test_asyncio.test_streams \
			test_asyncio.test_server test_asyncio.test_sendfile
	}
	step test_asyncio "Tests result: SUCCESS"
	;;
*)
	echo "utest: [FAIL] $suite.$part: no such group of tests"
	failed=$((failed + 1))
	;;
esac
done

fi

steps_done
