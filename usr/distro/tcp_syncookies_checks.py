# SYN cookies as a program sees them: a flood of spoofed SYNs from a raw socket fills a
# listener's SYN table, and a real client still gets through; one check per argument.
import os
import socket
import struct
import sys
import time

LOCAL = '10.46.0.1'  # on the dummy device sc0: the SYN-ACKs to its subnet vanish there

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

# A SYN from a made-up peer on the dummy device's subnet, with MSS and timestamp options.
def syn(src, sport, dst, dport, seq):
    opts = struct.pack('!BBH', 2, 4, 1460) + struct.pack('!BBBBII', 1, 1, 8, 10, 1000, 0)
    tcp = struct.pack('!HHIIBBHHH', sport, dport, seq, 0, (5 + len(opts) // 4) << 4, 0x02,
                      65535, 0, 0) + opts
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack('!BBH', 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack('!H', csum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), seq & 0xffff, 0, 64, 6, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack('!H', csum(ip)) + ip[12:]
    return ip + tcp

def flood(port, count):
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for i in range(count):
        src = '10.46.0.%d' % (2 + i % 200)
        raw.sendto(syn(src, 20000 + i, LOCAL, port, 0x10000000 + i * 7919), (LOCAL, 0))
    raw.close()

def flood_messages(port):
    want = 'Possible SYN flooding on port %d. Sending cookies.  Check SNMP counters.' % port
    fd = os.open('/dev/kmsg', os.O_RDONLY | os.O_NONBLOCK)
    count = 0
    try:
        while True:
            try:
                record = os.read(fd, 8192).decode(errors='replace')
            except BlockingIOError:
                break
            except BrokenPipeError:  # records overwritten while reading: go on
                continue
            count += want in record
    finally:
        os.close(fd)
    return count

# The SYNs go through the loopback queue: wait until the listener has answered them all.
def settle(field, start, want):
    for _ in range(100):
        if netstat(field) - start >= want:
            return True
        time.sleep(0.05)
    return False

# A client connects and exchanges a line; whether its handshake went through a cookie shows in
# the counters.
def client(port):
    c = socket.create_connection((LOCAL, port), timeout=10)
    return c

def exchange(lsn, port):
    recv = netstat('SyncookiesRecv')
    c = client(port)
    a, peer = lsn.accept()
    c.sendall(b'through the flood')
    got = a.recv(64)
    a.sendall(b'and back')
    back = c.recv(64)
    print('client connected, data: %s / %s' % (got.decode(), back.decode()))
    print('SyncookiesRecv +%d' % (netstat('SyncookiesRecv') - recv))
    a.close()
    c.close()

def under_flood():
    port = 7401
    lsn = socket.socket()
    lsn.bind((LOCAL, port))
    lsn.listen(1)
    sent = netstat('SyncookiesSent')
    docookies = netstat('TCPReqQFullDoCookies')
    flood(port, 64)
    print('cookies sent during the flood: %s' %
          ('yes' if settle('SyncookiesSent', sent, 1) else 'no'))
    print('TCPReqQFullDoCookies moved: %s' %
          ('yes' if netstat('TCPReqQFullDoCookies') > docookies else 'no'))
    print('flood messages: %d' % flood_messages(port))
    exchange(lsn, port)
    # The table is still full, the message is not repeated.
    sent = netstat('SyncookiesSent')
    flood(port, 16)
    settle('SyncookiesSent', sent, 16)
    exchange(lsn, port)
    print('flood messages: %d' % flood_messages(port))
    lsn.close()

# With cookies off a full table drops the SYN: the client's connect times out.
def cookies_off():
    port = 7402
    lsn = socket.socket()
    lsn.bind((LOCAL, port))
    lsn.listen(1)
    drops = netstat('TCPReqQFullDrop')
    flood(port, 64)
    settle('TCPReqQFullDrop', drops, 1)
    try:
        c = socket.create_connection((LOCAL, port), timeout=2)
        print('connect: succeeded')
        c.close()
    except socket.timeout:
        print('connect: timed out')
    print('TCPReqQFullDrop moved: %s' % ('yes' if netstat('TCPReqQFullDrop') > drops else 'no'))
    lsn.close()

# Cookies forced: every handshake goes through one, without a flood message.
def forced():
    port = 7403
    lsn = socket.socket()
    lsn.bind((LOCAL, port))
    lsn.listen(8)
    sent = netstat('SyncookiesSent')
    exchange(lsn, port)
    print('SyncookiesSent +%d' % (netstat('SyncookiesSent') - sent))
    print('flood messages: %d' % flood_messages(port))
    lsn.close()

{'flood': under_flood, 'off': cookies_off, 'forced': forced}[sys.argv[1]]()
