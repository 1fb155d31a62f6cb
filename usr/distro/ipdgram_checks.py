"""IPv4 datagram sockets as programs see them (usr/distro/ipdgram.sh runs one check per step):
ping sockets and their group range, raw copies of ICMP, refused connected UDP, the error queue,
record-route options and multicast membership. Each check prints what it finds, one fact a line,
for the step to compare."""
import errno
import os
import re
import select
import socket
import struct
import sys

IP_RECVERR = 11
IP_MTU_DISCOVER = 10
IP_PMTUDISC_DO = 2
IP_RECVOPTS = 6
SO_EE_ORIGIN = {1: "local", 2: "icmp"}
MSG_ERRQUEUE = 0x2000


def name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def echo(ident, seq, payload):
    head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    return struct.pack("!BBHHH", 8, 0, checksum(head + payload), ident, seq) + payload


def wait(s, seconds=5):
    if not select.select([s], [], [], seconds)[0]:
        print("nothing arrived")
        sys.exit(1)


def proc_line(path, port):
    """The fields of the socket line of path whose local port is port."""
    want = ":%04X" % port
    with open(path) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(want):
                return fields
    return None


def pingsock():
    # Refused while the group range holds no group of ours (its default is empty).
    try:
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
        print("created")
    except OSError as e:
        print("refused:", name(e))
    with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
        f.write("0 0")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
    s.sendto(echo(0x1234, 7, b"norvo"), ("127.0.0.1", 0))
    port = s.getsockname()[1]
    wait(s)
    data, addr = s.recvfrom(100)
    t, code, _, ident, seq = struct.unpack("!BBHHH", data[:8])
    # The reply carries the socket's own identifier (its port), not the one the caller wrote.
    print("reply type %d code %d seq %d %s from %s, identifier %s" % (
        t, code, seq, data[8:].decode(), addr[0], "= port" if ident == port else "%#x" % ident))
    f = proc_line("/proc/net/icmp", port)
    print("icmp file:", " ".join(f[1:4]).replace(":%04X" % port, ":PORT") if f else "missing")
    # Only echo requests may be sent.
    try:
        s.sendto(struct.pack("!BBHHH", 13, 0, 0, 0, 0), ("127.0.0.1", 0))
        print("timestamp request sent")
    except OSError as e:
        print("timestamp request:", name(e))


def raw():
    r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
        f.write("0 0")
    p = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
    p.sendto(echo(0, 1, b"copy"), ("127.0.0.1", 0))
    # A raw ICMP socket sees every ICMP packet delivered here, its IP header in front: the
    # request on its way in, then the reply.
    for _ in range(2):
        wait(r)
        data, addr = r.recvfrom(200)
        ihl = (data[0] & 15) * 4
        print("raw copy: protocol %d type %d payload %s" % (
            data[9], data[ihl], data[ihl + 8:].decode()))
    f = proc_line("/proc/net/raw", 1)
    print("raw file:", " ".join(f[1:4]) if f else "missing")
    # With the header included, fewer bytes than an IP header are refused.
    h = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        h.sendto(bytes([0x45]) + bytes(15), ("127.0.0.1", 0))
        print("16 bytes sent")
    except OSError as e:
        print("16-byte header:", name(e))


def udperr():
    # Nobody listens on the discard port: the port-unreachable answer fails the next receive.
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.connect(("127.0.0.1", 9))
    u.send(b"x")
    try:
        u.recv(10)
        print("received")
    except OSError as e:
        print("receive:", name(e))
    # With IP_RECVERR the error is also queued with where it came from.
    e = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    e.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
    e.connect(("127.0.0.1", 9))
    e.send(b"lost")
    wait(e)
    errqueue(e, 64)
    # A datagram larger than the route's MTU with "don't fragment" is refused locally and the
    # refusal queued with the MTU.
    l = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    l.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
    l.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)
    l.connect(("10.9.9.9", 9))
    try:
        l.send(bytes(2000))
        print("sent")
    except OSError as ex:
        print("send:", name(ex))
    errqueue(l, 4000)


def errqueue(s, size):
    data, anc, flags, _ = s.recvmsg(size, 512, MSG_ERRQUEUE)
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_RECVERR:
            ee_errno, origin, t, code, _, info, edata = struct.unpack("=IBBBBII", value[:16])
            fam, _, addr = struct.unpack("=HH4s", value[16:24])
            print("errqueue: %s origin %s type %d code %d info %d data %d offender %s, %d bytes" % (
                errno.errorcode.get(ee_errno, ee_errno), SO_EE_ORIGIN.get(origin, origin), t,
                code, info, edata, socket.inet_ntoa(addr) if fam == socket.AF_INET else "none",
                len(data)))
            return
    print("no error record", anc)


def recordroute():
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    rx.setsockopt(socket.IPPROTO_IP, IP_RECVOPTS, 1)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Record route with room for two addresses, then End of options.
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, bytes([7, 11, 4]) + bytes(9))
    print("set:", tx.getsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, 40).hex())
    tx.sendto(b"rr", rx.getsockname())
    wait(rx)
    data, anc, _, _ = rx.recvmsg(10, 256)
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_RECVOPTS:
            print("received options:", value.hex())
    # A record route whose pointer is below 4 is refused.
    try:
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, bytes([7, 7, 3]) + bytes(5))
        print("bad pointer accepted")
    except OSError as e:
        print("pointer 3:", name(e))


def mcast():
    group = "239.1.1.1"
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("0.0.0.0", 5007))
    mreq = socket.inet_aton(group) + socket.inet_aton("10.9.0.1")
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    try:
        rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    except OSError as e:
        print("joined twice:", name(e))
    with open("/proc/net/igmp") as f:
        lines = f.read().splitlines()
    dev = [i for i, l in enumerate(lines) if re.match(r"\d+\tmd0 *:", l)]
    if dev:
        print("igmp file:", re.sub(r"\s+", " ", lines[dev[0]].split("\t", 1)[1]).strip())
        groups = []
        for l in lines[dev[0] + 1:]:
            if not l.startswith("\t"):
                break
            groups.append(l.split()[0])
        print("groups:", " ".join(sorted(groups)))
    else:
        print("md0 missing from /proc/net/igmp")
    import subprocess
    shown = subprocess.run(["ip", "maddr", "show", "dev", "md0"], capture_output=True, text=True)
    print("ip maddr:", " ".join(sorted(l.split()[1] for l in shown.stdout.splitlines()
                                         if l.split()[0] == "inet")))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.9.0.1"))
    tx.sendto(b"to the group", (group, 5007))
    wait(rx)
    data, addr = rx.recvfrom(100)
    print("received %s from %s" % (data.decode(), addr[0]))
    # The per-socket limit (igmp_max_memberships, 20 by default).
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    joined = 0
    for i in range(1, 30):
        try:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton("239.2.0.%d" % i) + socket.inet_aton("10.9.0.1"))
            joined += 1
        except OSError as e:
            print("joined %d, then %s" % (joined, name(e)))
            break


if __name__ == "__main__":
    globals()[sys.argv[1]]()
