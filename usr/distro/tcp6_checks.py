# TCP over IPv6 through Python's socket module, one check per argument (usr/distro/tcp6.sh).
import errno
import socket
import struct
import sys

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


{'mapped': mapped, 'md5': md5}[sys.argv[1]]()
