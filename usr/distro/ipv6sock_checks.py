"""IPv6 datagram sockets as programs see them (usr/distro/ipv6sock.sh runs one check per step):
ICMPv6 echo sockets, raw ICMPv6 sockets with their type filter and checksum option, the IPv6
socket options and the control messages they ask for, the error queue and path-MTU notices.
Each check prints what it finds, one fact a line, for the step to compare."""
import errno
import socket
import select
import struct
import sys

IPPROTO_ICMPV6 = 58
SOL_RAW = 255
ICMP6_FILTER = 1
IPV6_CHECKSUM = 7
IPV6_UNICAST_HOPS = 16
IPV6_MULTICAST_HOPS = 18
IPV6_MULTICAST_LOOP = 19
IPV6_MTU_DISCOVER = 23
IPV6_PMTUDISC_DO = 2
IPV6_MTU = 24
IPV6_RECVERR = 25
IPV6_RECVPKTINFO = 49
IPV6_PKTINFO = 50
IPV6_RECVHOPLIMIT = 51
IPV6_HOPLIMIT = 52
IPV6_HOPOPTS = 54
IPV6_RECVPATHMTU = 60
IPV6_PATHMTU = 61
IPV6_DONTFRAG = 62
IPV6_RECVTCLASS = 66
IPV6_TCLASS = 67
IPV6_ADDR_PREFERENCES = 72
MSG_ERRQUEUE = 0x2000
ORIGIN = {1: "local", 2: "icmp", 3: "icmp6"}


def name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def wait(s, seconds=5):
    if not select.select([s], [], [], seconds)[0]:
        print("nothing arrived")
        sys.exit(1)


def echo(ident, seq, payload, kind=128):
    # The kernel fills in the checksum of an ICMPv6 message.
    return struct.pack("!BBHHH", kind, 0, 0, ident, seq) + payload


def proc_line(path, port):
    """The fields of the socket line of path whose local port is port."""
    want = ":%04X" % port
    with open(path) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(want):
                return fields
    return None


def attempt(what, fn):
    try:
        fn()
        print(what + ": done")
    except OSError as e:
        print(what + ":", name(e))


def pingsock():
    with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
        f.write("0 0")
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM, IPPROTO_ICMPV6)
    s.sendto(echo(0x1234, 7, b"norvo"), ("::1", 0))
    port = s.getsockname()[1]
    wait(s)
    data, addr = s.recvfrom(100)
    t, code, _, ident, seq = struct.unpack("!BBHHH", data[:8])
    # The reply carries the socket's own identifier (its port), not the one the caller wrote.
    print("reply type %d code %d seq %d %s from %s, identifier %s" % (
        t, code, seq, data[8:].decode(), addr[0], "= port" if ident == port else "%#x" % ident))
    f = proc_line("/proc/net/icmp6", port)
    print("icmp6 file:", " ".join(f[1:4]).replace(":%04X" % port, ":PORT") if f else "missing")
    # Only echo requests, only IPv6 destinations, link-local ones only with an interface.
    attempt("echo reply", lambda: s.sendto(echo(1, 1, b"", 129), ("::1", 0)))
    attempt("mapped destination", lambda: s.sendto(echo(1, 1, b""), ("::ffff:127.0.0.1", 0)))
    attempt("link-local without scope", lambda: s.sendto(echo(1, 1, b""), ("fe80::1", 0)))
    attempt("65536 bytes", lambda: s.sendto(echo(1, 1, bytes(65528)), ("::1", 0)))


def raw():
    r = socket.socket(socket.AF_INET6, socket.SOCK_RAW, IPPROTO_ICMPV6)
    # Block every type but echo replies (129).
    words = [0xFFFFFFFF] * 8
    words[129 >> 5] &= ~(1 << (129 & 31))
    r.setsockopt(IPPROTO_ICMPV6, ICMP6_FILTER, struct.pack("=8I", *words))
    attempt("checksum at level 41", lambda: r.setsockopt(socket.IPPROTO_IPV6, IPV6_CHECKSUM, 4))
    r.setsockopt(SOL_RAW, IPV6_CHECKSUM, 2)
    print("checksum offset", r.getsockopt(SOL_RAW, IPV6_CHECKSUM))
    with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
        f.write("0 0")
    p = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM, IPPROTO_ICMPV6)
    p.sendto(echo(0, 1, b"copy"), ("::1", 0))
    # The request is filtered; the reply arrives from its ICMPv6 header on.
    wait(r)
    data, addr = r.recvfrom(200)
    print("raw copy: type %d payload %s from %s" % (data[0], data[8:].decode(), addr[0]))
    r.setblocking(False)
    try:
        r.recv(200)
        print("a second copy")
    except BlockingIOError:
        print("no second copy")
    f = proc_line("/proc/net/raw6", IPPROTO_ICMPV6)
    print("raw6 file:", " ".join(f[1:4]) if f else "missing")
    o = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 253)
    attempt("odd checksum offset", lambda: o.setsockopt(SOL_RAW, IPV6_CHECKSUM, 3))
    # With the header included, fewer bytes than an IPv6 header are refused.
    h = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
    attempt("20-byte header", lambda: h.sendto(bytes([0x60]) + bytes(19), ("::1", 0)))


def sockopts():
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 253)
    get = lambda opt: s.getsockopt(socket.IPPROTO_IPV6, opt)
    print("hops: unicast %d multicast %d class %d loop %d" % (
        get(IPV6_UNICAST_HOPS), get(IPV6_MULTICAST_HOPS), get(IPV6_TCLASS),
        get(IPV6_MULTICAST_LOOP)))
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_UNICAST_HOPS, 5)
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_TCLASS, 0x28)
    print("set: unicast %d class %d" % (get(IPV6_UNICAST_HOPS), get(IPV6_TCLASS)))
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_UNICAST_HOPS, -1)
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_TCLASS, -1)
    print("back to defaults: unicast %d class %d" % (get(IPV6_UNICAST_HOPS), get(IPV6_TCLASS)))
    attempt("unicast hops 256", lambda: s.setsockopt(socket.IPPROTO_IPV6, IPV6_UNICAST_HOPS, 256))
    attempt("multicast loop 2", lambda: s.setsockopt(socket.IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 2))
    print("address preferences %#x" % get(IPV6_ADDR_PREFERENCES))
    attempt("mtu unconnected", lambda: get(IPV6_MTU))
    attempt("path mtu unconnected", lambda: s.getsockopt(socket.IPPROTO_IPV6, IPV6_PATHMTU, 32))
    s.connect(("::1", 0))
    info = s.getsockopt(socket.IPPROTO_IPV6, IPV6_PATHMTU, 32)
    print("connected: mtu %d, path mtu %d" % (get(IPV6_MTU), struct.unpack("=I", info[28:])[0]))

    # What a receiver asked for comes with each datagram, in a fixed order.
    rx = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 254)
    rx.bind(("::1", 0))
    for opt in (IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS):
        rx.setsockopt(socket.IPPROTO_IPV6, opt, 1)
    tx = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 254)
    tx.setsockopt(socket.IPPROTO_IPV6, IPV6_UNICAST_HOPS, 7)
    tx.setsockopt(socket.IPPROTO_IPV6, IPV6_TCLASS, 0x28)
    tx.sendto(b"sticky", ("::1", 0))
    # A control message outranks the socket's setting for one send.
    tx.sendmsg([b"per call"], [(socket.IPPROTO_IPV6, IPV6_HOPLIMIT, struct.pack("=i", 9))],
               0, ("::1", 0))
    for _ in range(2):
        wait(rx)
        data, anc, _, addr = rx.recvmsg(64, 256)
        facts = []
        for level, kind, value in anc:
            if kind == IPV6_PKTINFO:
                ifindex = struct.unpack("=i", value[16:20])[0]
                facts.append("pktinfo %s %s" % (socket.inet_ntop(socket.AF_INET6, value[:16]),
                                                socket.if_indextoname(ifindex)))
            elif kind == IPV6_HOPLIMIT:
                facts.append("hoplimit %d" % struct.unpack("=i", value)[0])
            elif kind == IPV6_TCLASS:
                facts.append("tclass %#x" % struct.unpack("=i", value)[0])
            else:
                facts.append("type %d" % kind)
        print("%s from %s: %s" % (data.decode(), addr[0], ", ".join(facts)))
    attempt("hop limit 256 in a control message", lambda: tx.sendmsg(
        [b"x"], [(socket.IPPROTO_IPV6, IPV6_HOPLIMIT, struct.pack("=i", 256))], 0, ("::1", 0)))


def errqueue():
    # lo's MTU is 1280 for this check: a header-including send above it is refused and the
    # refusal queued with the MTU.
    h = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
    h.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVERR, 1)
    packet = struct.pack("!IHBB16s16s", 0x60000000, 1360, 253, 64,
                         socket.inet_pton(socket.AF_INET6, "::1"),
                         socket.inet_pton(socket.AF_INET6, "::1")) + bytes(1360)
    attempt("1400-byte packet", lambda: h.sendto(packet, ("::1", 0)))
    read_error(h, 2000)

    # With path-MTU discovery on, a datagram above the path MTU is refused before it is built
    # and the refusal queued with that MTU. Don't-fragment with path-MTU notices asked for
    # leaves a notice for UDP senders only: a raw socket of another protocol gets none.
    d = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 253)
    d.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVERR, 1)
    d.setsockopt(socket.IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO)
    d.setsockopt(socket.IPPROTO_IPV6, IPV6_DONTFRAG, 1)
    d.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVPATHMTU, 1)
    attempt("2000 bytes, path mtu discovery", lambda: d.sendto(bytes(2000), ("::1", 0)))
    d.setblocking(False)
    try:
        data, anc, _, addr = d.recvmsg(16, 256)
        for level, kind, value in anc:
            if kind == IPV6_PATHMTU:
                print("path mtu notice: %d for %s, %d bytes" % (
                    struct.unpack("=I", value[28:32])[0],
                    socket.inet_ntop(socket.AF_INET6, value[8:24]), len(data)))
    except BlockingIOError:
        print("no path mtu notice")
    read_error(d, 16)

    # An unknown hop-by-hop option whose action asks for a parameter problem: the error comes
    # back to the sender's raw ICMPv6 socket, pointing at the option.
    r = socket.socket(socket.AF_INET6, socket.SOCK_RAW, IPPROTO_ICMPV6)
    r.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVERR, 1)
    r.setsockopt(socket.IPPROTO_IPV6, IPV6_HOPOPTS, bytes([0, 0, 0x9e, 4, 0, 0, 0, 0]))
    r.sendto(echo(0x55, 1, b"opt"), ("::1", 0))
    wait(r)
    read_error(r, 64)


def read_error(s, size):
    s.setblocking(False)
    try:
        data, anc, flags, addr = s.recvmsg(size, 512, MSG_ERRQUEUE)
    except BlockingIOError:
        print("no error record")
        return
    for level, kind, value in anc:
        if level == socket.IPPROTO_IPV6 and kind == IPV6_RECVERR:
            ee_errno, origin, t, code, _, info, edata = struct.unpack("=IBBBBII", value[:16])
            fam = struct.unpack("=H", value[16:18])[0]
            offender = socket.inet_ntop(socket.AF_INET6, value[24:40]) \
                if fam == socket.AF_INET6 else "none"
            print("errqueue: %s origin %s type %d code %d info %d offender %s, about %s, %d bytes"
                  % (errno.errorcode.get(ee_errno, ee_errno), ORIGIN.get(origin, origin), t,
                     code, info, offender, addr[0], len(data)))
            return
    print("no error record", anc)


if __name__ == "__main__":
    globals()[sys.argv[1]]()
