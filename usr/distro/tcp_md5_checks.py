# TCP MD5 signatures over loopback, as a program sees them; one check per argument.
import errno
import select
import socket
import struct
import sys

TCP_MD5SIG = 14
LO = '127.0.0.1'

def name(e):
    return errno.errorcode.get(e, str(e))

def netstat(field):
    with open('/proc/net/netstat') as f:
        rows = [line.split() for line in f if line.startswith('TcpExt:')]
    return int(rows[1][rows[0].index(field)])

# struct tcp_md5sig: a 128-byte socket address, two pads around the key length, 80 key bytes.
def md5sig(key, addr=LO, family=socket.AF_INET, size=216):
    sa = struct.pack('=H', family) + b'\0\0' + socket.inet_aton(addr)
    rec = sa.ljust(128, b'\0') + struct.pack('=HHI', 0, len(key), 0) + key.ljust(80, b'\0')
    return rec[:size] if size <= len(rec) else rec.ljust(size, b'\0')

def setkey(s, key, **kw):
    s.setsockopt(socket.IPPROTO_TCP, TCP_MD5SIG, md5sig(key, **kw))

def listener(key):
    s = socket.socket()
    if key:
        setkey(s, key)
    s.bind((LO, 0))
    s.listen(4)
    return s

# Starts a connect and waits up to `wait` seconds; True when it completed.
def try_connect(lsn, key, wait):
    c = socket.socket()
    if key:
        setkey(c, key)
    c.setblocking(False)
    c.connect_ex(lsn.getsockname())
    _, w, _ = select.select([], [c], [], wait)
    ok = bool(w) and c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
    return c, ok

def moved(before, field):
    d = netstat(field) - before
    return 'moved' if d > 0 else '+0' if d == 0 else str(d)

def equal():
    nf, un = netstat('TCPMD5NotFound'), netstat('TCPMD5Unexpected')
    lsn = listener(b'shared secret')
    c, ok = try_connect(lsn, b'shared secret', 5)
    print('equal keys:', 'connected' if ok else 'not connected')
    c.setblocking(True)
    a, _ = lsn.accept()
    data = bytes(range(256)) * 400
    c.sendall(data)
    got = b''
    while len(got) < len(data):
        chunk = a.recv(65536)
        if not chunk:
            break
        got += chunk
    a.sendall(b'back')
    back = c.recv(4, socket.MSG_WAITALL)
    print('data both ways:', 'ok' if got == data and back == b'back' else
          'bad (%d bytes, %r)' % (len(got), back))
    c.close()
    a.close()
    lsn.close()
    print('TCPMD5NotFound', moved(nf, 'TCPMD5NotFound'),
          'TCPMD5Unexpected', moved(un, 'TCPMD5Unexpected'))

def mismatch():
    for what, lkey, ckey in (('listener key only', b'k1', None),
                             ('client key only', None, b'k1'),
                             ('different keys', b'k1', b'k2')):
        nf, un = netstat('TCPMD5NotFound'), netstat('TCPMD5Unexpected')
        lsn = listener(lkey)
        # Shorter than the first retransmission: one SYN, counted once.
        c, ok = try_connect(lsn, ckey, 0.6)
        print(what + ':', 'connected' if ok else 'not connected' + ',',
              'TCPMD5NotFound', moved(nf, 'TCPMD5NotFound') + ',',
              'TCPMD5Unexpected', moved(un, 'TCPMD5Unexpected'))
        c.close()
        lsn.close()

def option():
    s = socket.socket()
    for what, kw in (('80-byte key', dict(key=b'x' * 80)),
                     ('81-byte key', dict(key=b'x' * 81)),
                     ('215-byte record', dict(key=b'x', size=215)),
                     ('AF_INET6 address', dict(key=b'x', family=socket.AF_INET6)),
                     ('delete a key never set', dict(key=b'', addr='127.0.0.2')),
                     ('delete the key', dict(key=b''))):
        try:
            setkey(s, **kw)
            print(what + ': ok')
        except OSError as e:
            print(what + ':', name(e.errno))
    try:
        s.getsockopt(socket.IPPROTO_TCP, TCP_MD5SIG, 216)
        print('getsockopt: ok')
    except OSError as e:
        print('getsockopt:', name(e.errno))
    s.close()

globals()[sys.argv[1]]()
