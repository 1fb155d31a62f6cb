# TCP over IPv6 through Python's socket module, one check per argument (usr/distro/tcp6.sh).
import errno
import os
import socket
import struct
import sys
import time

TCP_MD5SIG = 14


def listener(addr, port, family=socket.AF_INET6, v6only=None):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if v6only is not None:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only else 0)
    s.bind((addr, port))
    s.listen(4)
    return s


def err_name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def mapped():
    ls = listener('::', 5062, v6only=False)
    c = socket.create_connection(('127.0.0.1', 5062))
    a, peer = ls.accept()
    print('accepted from', peer[0])
    c.sendall(b'hello over IPv4')
    c.shutdown(socket.SHUT_WR)
    got = b''
    while True:
        b = a.recv(100)
        if not b:
            break
        got += b
    print('data:', repr(got.decode()))
    for s in (a, c, ls):
        s.close()

    only = listener('::', 5063, v6only=True)
    try:
        socket.create_connection(('127.0.0.1', 5063), timeout=5).close()
        print('v6only listener: connected')
    except OSError as e:
        print('v6only listener:', err_name(e))
    only.close()

    ls = listener('::', 5064, v6only=False)
    c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    c.connect(('::ffff:127.0.0.1', 5064))
    print('connect to ::ffff:127.0.0.1: source', c.getsockname()[0])
    c.close()
    ls.close()

    c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        c.connect(('::1', 5069))
        print('closed port: connected')
    except OSError as e:
        print('closed port:', err_name(e))
    c.close()


def md5key(sock, addr, key):
    # struct tcp_md5sig: a 128-byte address area (a sockaddr_in6 at its start), two pad bytes,
    # the key length, four pad bytes, 80 key bytes.
    sin6 = struct.pack('!HHI16sI', socket.AF_INET6, 0, 0, socket.inet_pton(socket.AF_INET6, addr), 0)
    sin6 = struct.pack('<H', socket.AF_INET6) + sin6[2:]
    rec = sin6.ljust(128, b'\0') + struct.pack('<HHI', 0, len(key), 0) + key.ljust(80, b'\0')
    sock.setsockopt(socket.IPPROTO_TCP, TCP_MD5SIG, rec)


def md5():
    ls = listener('::1', 5065)
    md5key(ls, '::1', b'v6key')
    c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    md5key(c, '::1', b'v6key')
    c.connect(('::1', 5065))
    a, _ = ls.accept()
    c.sendall(b'signed')
    print('equal keys: connected,', repr(a.recv(16).decode()))
    a.close()
    c.close()

    c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    c.settimeout(2)
    try:
        c.connect(('::1', 5065))
        print('key on the listener only: connected')
    except socket.timeout:
        print('key on the listener only: timed out')
    except OSError as e:
        print('key on the listener only:', err_name(e))
    c.close()
    ls.close()


# ---- SYN flood ----

FLOOD_LOCAL = '2001:db8:46::1'  # on the dummy device sc6: SYN-ACKs to its prefix vanish there


def netstat(field):
    with open('/proc/net/netstat') as f:
        rows = [line.split() for line in f if line.startswith('TcpExt:')]
    return int(rows[1][rows[0].index(field)])


def csum(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


# A SYN from a made-up peer on the dummy device's prefix, with MSS and timestamp options.
def syn(src, sport, dst, dport, seq):
    opts = struct.pack('!BBH', 2, 4, 1440) + struct.pack('!BBBBII', 1, 1, 8, 10, 1000, 0)
    tcp = struct.pack('!HHIIBBHHH', sport, dport, seq, 0, (5 + len(opts) // 4) << 4, 0x02,
                      65535, 0, 0) + opts
    s6, d6 = socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)
    pseudo = s6 + d6 + struct.pack('!IxxxB', len(tcp), 6)
    tcp = tcp[:16] + struct.pack('!H', csum(pseudo + tcp)) + tcp[18:]
    return struct.pack('!IHBB', 6 << 28, len(tcp), 6, 64) + s6 + d6 + tcp


def flood(port, count):
    raw = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for i in range(count):
        src = '2001:db8:46::%x' % (2 + i % 200)
        raw.sendto(syn(src, 20000 + i, FLOOD_LOCAL, port, 0x10000000 + i * 7919),
                   (FLOOD_LOCAL, 0))
    raw.close()


def settle(field, start, want):
    for _ in range(100):
        if netstat(field) - start >= want:
            return True
        time.sleep(0.05)
    return False


# Spoofed SYNs fill the listener's SYN table; the listener answers with cookies and a real
# client still connects through one.
def syn_flood():
    port = 5066
    lsn = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    lsn.bind((FLOOD_LOCAL, port))
    lsn.listen(1)
    sent = netstat('SyncookiesSent')
    flood(port, 64)
    print('cookies sent during the flood: %s' %
          ('yes' if settle('SyncookiesSent', sent, 1) else 'no'))
    recv = netstat('SyncookiesRecv')
    c = socket.create_connection((FLOOD_LOCAL, port), timeout=10)
    a, peer = lsn.accept()
    c.sendall(b'through the flood')
    got = a.recv(64)
    a.sendall(b'and back')
    back = c.recv(64)
    print('client connected, data: %s / %s' % (got.decode(), back.decode()))
    print('SyncookiesRecv +%d' % (netstat('SyncookiesRecv') - recv))
    for s in (a, c, lsn):
        s.close()


{'mapped': mapped, 'md5': md5, 'flood': syn_flood}[sys.argv[1]]()
