# TCP's socket interface over loopback, as a program sees it; one check per argument.
import errno
import os
import select
import socket
import struct
import sys
import time

def name(e):
    return errno.errorcode.get(e, str(e))

def counter(group, field):
    with open('/proc/net/snmp') as f:
        rows = [line.split() for line in f if line.startswith(group + ':')]
    return int(rows[1][rows[0].index(field)])

def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(('127.0.0.1', 0))
    s.listen(4)
    return s

def pair():
    lsn = listener()
    c = socket.create_connection(lsn.getsockname())
    a, peer = lsn.accept()
    lsn.close()
    return c, a, peer

# A port nobody listens on: the SYN draws a reset.
def refused():
    lsn = listener()
    port = lsn.getsockname()[1]
    lsn.close()
    rsts = counter('Tcp', 'OutRsts')
    s = socket.socket()
    try:
        s.connect(('127.0.0.1', port))
        print('connect: succeeded')
    except OSError as e:
        print('connect:', name(e.errno))
    s.close()
    print('OutRsts moved' if counter('Tcp', 'OutRsts') > rsts else 'OutRsts unchanged')
    s = socket.socket()
    s.setblocking(False)
    err = s.connect_ex(('127.0.0.1', port))
    select.select([], [s], [], 10)
    print('nonblocking connect:', name(err), 'then SO_ERROR',
          name(s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)))
    s.close()

def stream():
    c, a, peer = pair()
    same = peer == c.getsockname()
    print('accepted from', peer[0] + ',', 'same port as the peer\'s name' if same else
          'peer %r, client %r' % (peer, c.getsockname()))
    c.sendall(b'hello world')
    print('peek:', a.recv(5, socket.MSG_PEEK).decode())
    print('read:', a.recv(11, socket.MSG_WAITALL).decode())
    c.shutdown(socket.SHUT_WR)
    print('after shutdown:', a.recv(10))
    c.close()
    a.close()
    # The peer closes its end; the first send reaches a closed socket and draws a reset, after
    # which sending fails.
    c, a, _ = pair()
    a.close()
    time.sleep(0.2)
    try:
        for _ in range(10):
            c.send(b'x')
            time.sleep(0.1)
        print('send after the peer closed: succeeded')
    except OSError as e:
        print('send after the peer closed:', name(e.errno))
    c.close()
    # Closing with data unread throws it away: the peer is told with a reset, not a FIN.
    c, a, _ = pair()
    c.sendall(b'never read')
    time.sleep(0.2)
    a.close()
    try:
        print('recv after the peer closed with data unread: got', c.recv(10))
    except OSError as e:
        print('recv after the peer closed with data unread:', name(e.errno))
    c.close()

def options():
    c, a, _ = pair()
    before = c.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print('TCP_NODELAY', before, '->', c.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
    lsn = listener()
    print('TCP_MAXSEG on a listener:', lsn.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG))
    for v in (87, 32768):
        try:
            lsn.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, v)
            print('TCP_MAXSEG', v, 'accepted')
        except OSError as e:
            print('TCP_MAXSEG %d: %s' % (v, name(e.errno)))
    # Loopback's MTU of 65536 allows 65483 bytes beside the headers and timestamps, but a segment
    # never exceeds half the largest window the peer has offered: its SYN-ACK offered 43690.
    print('established MSS:', c.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG))
    info = c.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 200)
    print('TCP_INFO: state %d, length %d' % (info[0], len(info)))
    short = c.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 64)
    print('TCP_INFO into 64 bytes:', len(short), 'state %d' % short[0])
    print('TCP_CONGESTION:', c.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16)
          .rstrip(b'\0').decode())
    try:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b'nosuch')
        print('unknown congestion control: accepted')
    except OSError as e:
        print('unknown congestion control:', name(e.errno))
    s = socket.socket()
    try:
        s.accept()
    except OSError as e:
        print('accept on a non-listening socket:', name(e.errno))
    lsn.setblocking(False)
    try:
        lsn.accept()
    except OSError as e:
        print('nonblocking accept:', name(e.errno))
    for x in (s, lsn, c, a):
        x.close()

# A fresh connection's round-trip estimate as TCP_INFO gives it: a handshake over loopback takes
# far less than a tick, so the connecting side's one sample is below a millisecond (and not 0,
# which only a tick-grained measure would give) and its time-out is the 200 ms floor plus that
# sample, in whole ticks of 4 ms.
def rtt():
    # An address no earlier connection used: the metrics cache has no round trip for it that
    # would stand in for the connection's own sample.
    lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.bind(('127.0.0.77', 0))
    lsn.listen(1)
    c = socket.create_connection(lsn.getsockname())
    a, _ = lsn.accept()
    lsn.close()
    info = c.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    # After the 8 bytes of state and options: tcpi_rto is the first 32-bit field, tcpi_rtt the
    # sixteenth.
    rto, = struct.unpack_from('I', info, 8)
    rtt, = struct.unpack_from('I', info, 8 + 15 * 4)
    print('rtt below 1 ms' if 0 < rtt < 1000 else 'rtt %d us' % rtt)
    print('rto 201-205 ms' if 201000 <= rto <= 205000 else 'rto %d us' % rto)
    for x in (c, a):
        x.close()

# One socket in each of LISTEN, ESTABLISHED and TIME-WAIT, as /proc/net/tcp and ss show them:
# the state's code, the queues, the timer kind and, for TIME-WAIT, no owner and no inode.
def states():
    lsn = listener()
    port = lsn.getsockname()[1]
    c = socket.create_connection(lsn.getsockname())
    a, _ = lsn.accept()
    # The side that closes first keeps the pair in TIME-WAIT.
    t = socket.create_connection(lsn.getsockname())
    b, _ = lsn.accept()
    tport = t.getsockname()[1]
    cport = c.getsockname()[1]
    t.close()
    b.recv(1)
    b.close()
    time.sleep(0.2)
    # Rows are matched by both ends: an earlier check's TIME-WAIT pair may hold one of these
    # port numbers at its other end (a listener's port is free again once it closes).
    pairs = {(port, 0), (port, cport), (cport, port), (port, tport), (tport, port)}
    mine = {('%04X' % l, '%04X' % r) for l, r in pairs}
    rows = []
    with open('/proc/net/tcp') as f:
        for line in f.readlines()[1:]:
            v = line.split()
            lport, rport = v[1].split(':')[1], v[2].split(':')[1]
            if (lport, rport) in mine:
                kind = {'0A': 'LISTEN', '01': 'ESTABLISHED', '06': 'TIME-WAIT'}.get(v[3], v[3])
                local = ('listener' if rport == '0000' else 'server end' if lport == '%04X' % port
                         else 'client')
                rows.append('%s %s %s timer %s uid %s inode %s' % (
                    kind, local, v[4], v[5].split(':')[0], v[7], 'none' if v[9] == '0' else 'set'))
    for r in sorted(rows):
        print('proc:', r)
    import subprocess
    out = subprocess.run(['ss', '-tan'], capture_output=True, text=True).stdout.splitlines()
    seen = []
    for line in out[1:]:
        v = line.split()
        ends = [v[3].rsplit(':', 1)[1], v[4].rsplit(':', 1)[1]]
        if (int(ends[0]), 0 if ends[1] == '*' else int(ends[1])) in pairs:
            seen.append('%s %s' % (v[0], 'listener' if ends[1] == '*' else
                                   'server end' if ends[0] == str(port) else 'client'))
    for r in sorted(seen):
        print('ss:', r)
    for x in (c, a, lsn):
        x.close()

# Reading TCP_USER_TIMEOUT and the SYN retries against a peer that never answers: the address
# lives on a dummy device, and taking the address away makes an established peer vanish.
def timeouts():
    def elapsed(start):
        return round(time.monotonic() - start)
    with open('/proc/sys/net/ipv4/tcp_syn_retries', 'w') as f:
        f.write('1')
    s = socket.socket()
    start = time.monotonic()
    try:
        s.connect(('10.9.0.2', 80))
        print('connect to a silent address: succeeded')
    except OSError as e:
        # The first SYN waits 1 s, the retry twice as long.
        print('connect to a silent address: %s after %d s' % (name(e.errno), elapsed(start)))
    s.close()
    with open('/proc/sys/net/ipv4/tcp_syn_retries', 'w') as f:
        f.write('6')
    lsn = socket.socket()
    lsn.bind(('10.9.0.1', 0))
    lsn.listen(1)
    c = socket.create_connection(lsn.getsockname())
    a, _ = lsn.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT, 3000)
    print('TCP_USER_TIMEOUT', c.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT))
    try:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT, -1)
        print('TCP_USER_TIMEOUT -1: accepted')
    except OSError as e:
        print('TCP_USER_TIMEOUT -1:', name(e.errno))
    # Without its address the connection has no route: what it sends never leaves.
    os.system('ip addr del 10.9.0.1/24 dev d0')
    start = time.monotonic()
    c.send(b'x' * 100)
    try:
        c.settimeout(60)
        c.recv(1)
        print('recv after the peer went away: returned')
    except OSError as e:
        # The probe timer notices at its first expiry past the time-out: its back-off doubles
        # from the RTO, so that is less than the time-out again later (not the minutes that
        # 15 probes would take).
        took = time.monotonic() - start
        print('recv after the peer went away:', name(e.errno),
              'after the time-out, within one back-off' if 3 <= took < 10 else
              'after %.1f s' % took)
    for x in (c, a, lsn):
        x.close()

globals()[sys.argv[1]]()
