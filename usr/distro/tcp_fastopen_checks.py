# TCP Fast Open over loopback, as a program sees it; one check per argument. The sysctl bits are
# set by the calling script; the counters are the TcpExt lines of /proc/net/netstat.
import errno
import socket
import struct
import sys

TCP_FASTOPEN = getattr(socket, 'TCP_FASTOPEN', 23)
MSG_FASTOPEN = getattr(socket, 'MSG_FASTOPEN', 0x20000000)
PAYLOAD = b'data in the SYN'
NAMES = ('TCPFastOpenActive', 'TCPFastOpenActiveFail', 'TCPFastOpenPassive',
         'TCPFastOpenPassiveFail', 'TCPFastOpenListenOverflow', 'TCPFastOpenCookieReqd')

def name(e):
    return errno.errorcode.get(e, str(e))

def counters():
    with open('/proc/net/netstat') as f:
        rows = [line.split() for line in f if line.startswith('TcpExt:')]
    return dict(zip(rows[0][1:], map(int, rows[1][1:])))

def moved(before):
    after = counters()
    return ' '.join('%s +%d' % (n, after[n] - before[n]) for n in NAMES if after[n] != before[n])

def listener(qlen):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if qlen is not None:
        s.setsockopt(socket.IPPROTO_TCP, TCP_FASTOPEN, qlen)
    s.bind(('127.0.0.1', 0))
    s.listen(8)
    s.settimeout(10)
    return s

# One connection whose first data goes with sendto(MSG_FASTOPEN): what the server reads, and
# which Fast Open counters moved.
def connect_once(lsn, label):
    before = counters()
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Blocking, with the kernel's own time limit: without a cookie the connect must finish
    # before the data can go, and a Python time-out would make the socket non-blocking.
    c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack('ll', 10, 0))
    sent = c.sendto(PAYLOAD, MSG_FASTOPEN, lsn.getsockname())
    a, _ = lsn.accept()
    a.settimeout(10)
    got = b''
    while len(got) < len(PAYLOAD):
        chunk = a.recv(100)
        if not chunk:
            break
        got += chunk
    print('%s: sent %d, read %r; %s' % (label, sent, got.decode(), moved(before) or 'no counter moved'))
    a.close()
    c.close()

def option():
    s = socket.socket()
    print('TCP_FASTOPEN default:', s.getsockopt(socket.IPPROTO_TCP, TCP_FASTOPEN))
    s.setsockopt(socket.IPPROTO_TCP, TCP_FASTOPEN, 5)
    print('TCP_FASTOPEN set:', s.getsockopt(socket.IPPROTO_TCP, TCP_FASTOPEN))
    try:
        s.setsockopt(socket.IPPROTO_TCP, TCP_FASTOPEN, -1)
        print('TCP_FASTOPEN -1: accepted')
    except OSError as e:
        print('TCP_FASTOPEN -1:', name(e.errno))
    s.close()

# Cookie-less Fast Open on both ends: the server takes the data of the SYN at once.
def nocookie():
    lsn = listener(5)
    connect_once(lsn, 'first')
    connect_once(lsn, 'second')
    lsn.close()

# The server wants a cookie: the first SYN asks for one and gets it in the SYN-ACK; its data
# goes after the handshake.
def cookie_first():
    lsn = listener(5)
    connect_once(lsn, 'first')
    lsn.close()

# The second connection to the same server presents the cookie the first one got.
def cookie_second():
    lsn = listener(5)
    connect_once(lsn, 'first')
    connect_once(lsn, 'second')
    lsn.close()

# A listener without a Fast Open queue never takes data from a SYN.
def noqueue():
    lsn = listener(None)
    connect_once(lsn, 'no queue')
    lsn.close()

globals()[sys.argv[1]]()
