"""Unix-domain sockets through the distribution's Python: each check prints the facts that must
hold, and usr/distro/python.sh compares them with what it expects.

    python3 unix_checks.py CHECK"""
import array
import os
import socket
import sys


def echo():
    path = "/tmp/echo.sock"
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(1)
    pid = os.fork()
    if pid == 0:
        conn, _ = srv.accept()
        while True:
            data = conn.recv(4096)
            if not data:
                break
            conn.sendall(data)
        os._exit(0)
    cli = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    cli.connect(path)
    sent = bytes(range(256)) * 64
    cli.sendall(sent)
    got = b""
    while len(got) < len(sent):
        got += cli.recv(65536)
    cli.close()
    os.waitpid(pid, 0)
    print("echoed", len(got), got == sent)
    print("socket file", os.path.exists(path) and (os.stat(path).st_mode & 0o170000) == 0o140000)
    srv.close()
    os.unlink(path)


def addrinuse():
    path = "/tmp/twice.sock"
    if os.path.exists(path):
        os.unlink(path)
    a = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    a.bind(path)
    b = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        b.bind(path)
        print("second bind succeeded")
    except OSError as e:
        print("second bind:", os.strerror(e.errno))
    os.unlink(path)


def rights():
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    r, w = os.pipe()
    os.write(w, b"through the socket")
    os.close(w)
    socket.send_fds(a, [b"fd"], [r])
    os.close(r)
    msg, fds, flags, _ = socket.recv_fds(b, 16, 4)
    print("message", msg, "descriptors", len(fds))
    print("read", os.read(fds[0], 64))
    for fd in fds:
        os.close(fd)
    # One past the limit of a message.
    try:
        socket.send_fds(a, [b"many"], [a.fileno()] * 254)
        print("254 descriptors sent")
    except OSError as e:
        print("254 descriptors:", os.strerror(e.errno))
    n = socket.send_fds(a, [b"many"], [a.fileno()] * 253)
    msg, fds, flags, _ = socket.recv_fds(b, 16, 260)
    print("253 descriptors:", n, len(fds))
    for fd in fds:
        os.close(fd)


def peercred():
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    pid = os.fork()
    if pid == 0:
        b.close()
        # The listener's side: credentials recorded at listen, copied by the connector.
        path = "/tmp/cred.sock"
        if os.path.exists(path):
            os.unlink(path)
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        srv.listen(1)
        a.send(b"r")
        conn, _ = srv.accept()
        conn.recv(1)
        os._exit(0)
    a.close()
    b.recv(1)
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect("/tmp/cred.sock")
    import struct
    cpid, uid, gid = struct.unpack("3i", c.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
    c.send(b"x")
    os.waitpid(pid, 0)
    print("peer is the child", cpid == pid, "uid", uid == os.getuid(), "gid", gid == os.getgid())
    os.unlink("/tmp/cred.sock")


def boundaries():
    for kind, name in ((socket.SOCK_DGRAM, "dgram"), (socket.SOCK_SEQPACKET, "seqpacket")):
        a, b = socket.socketpair(socket.AF_UNIX, kind)
        for m in (b"one", b"two two", b"three three three"):
            a.send(m)
        print(name, [b.recv(100) for _ in range(3)])


def abstract():
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind("\0py-abstract")
    srv.listen(1)
    cli = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    cli.connect("\0py-abstract")
    conn, _ = srv.accept()
    cli.send(b"hi")
    print("received", conn.recv(2), "name", srv.getsockname())
    with open("/proc/net/unix") as f:
        lines = f.read().splitlines()
    print(lines[0])
    # The accepted socket shares the listener's name, so it shows twice.
    print([l.split()[-1] for l in lines[1:] if l.endswith("@py-abstract")])


def unix_counts():
    """Sockets in /proc/net/unix; active objects of the family's cache and how many freed ones
    its caches may keep (they count as active until the cache hands them back): each CPU's own
    array, and with more than one CPU the shared array of sharedfactor batches."""
    with open("/proc/net/unix") as f:
        socks = len(f.read().splitlines()) - 1
    objs, cached = -1, 0
    with open("/proc/slabinfo") as f:
        for line in f:
            if line.startswith("UNIX "):
                words = line.split()
                objs = int(words[1])
                t = words.index("tunables")
                limit, batch, shared = (int(w) for w in words[t + 1:t + 4])
                cached = limit * os.cpu_count() + (shared * batch if os.cpu_count() > 1 else 0)
    return socks, objs, cached


def cycles():
    before = unix_counts()
    for _ in range(100):
        a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        c, d = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        socket.send_fds(a, [b"x"], [c.fileno(), d.fileno()])
        socket.send_fds(c, [b"y"], [a.fileno(), b.fileno()])
        for s in (a, b, c, d):
            s.close()
    # Releasing one more socket runs the collection.
    socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).close()
    after = unix_counts()
    checks = (before[0] == after[0], before[1] >= 0, 0 <= after[1] - before[1] <= after[2])
    print("sockets back", checks[0], "slab cache", checks[1], "slab objects back", checks[2])
    if not all(checks):
        print(before, after)


CHECKS = {f.__name__: f for f in (echo, addrinuse, rights, peercred, boundaries, abstract, cycles)}

if __name__ == "__main__":
    CHECKS[sys.argv[1]]()
