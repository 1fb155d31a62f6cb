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

globals()[sys.argv[1]]()
