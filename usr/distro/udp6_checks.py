"""UDP over IPv6 as programs see it (usr/distro/udp6.sh runs one check per step): datagrams over
::1, the address forms of the socket calls, IPv4 peers of a dual-stack socket as ::ffff:a.b.c.d,
IPV6_V6ONLY, IPV6_RECVPKTINFO, errors from closed ports and the socket files of /proc.
Each check prints what it finds, one fact a line, with ports replaced by names, for the step to
compare."""
import errno
import select
import socket
import struct
import sys

IPV6_V6ONLY = 26
IPV6_RECVPKTINFO = 49
IPV6_PKTINFO = 50
SO_PROTOCOL = 38

names = {}


def show(addr):
    """An address tuple with its ports replaced by their names."""
    return repr(tuple(names.get(x, x) if i == 1 else x for i, x in enumerate(addr)))


def named(sock, name):
    names[sock.getsockname()[1]] = name
    return sock


def err(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def attempt(what, fn):
    try:
        fn()
        print(what + ": done")
    except OSError as e:
        print(what + ":", err(e))


def udp6():
    return socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)


def udp4():
    return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)


def receive(s, size=100, seconds=5):
    if not select.select([s], [], [], seconds)[0]:
        return None
    return s.recvfrom(size)


def report(s, who):
    got = receive(s)
    if got is None:
        print(who + ": nothing")
    else:
        print("%s: %s from %s" % (who, got[0].decode(), show(got[1])))


def quiet(s, who):
    """Whether anything is waiting for s (after the sender's datagram had time to arrive)."""
    if select.select([s], [], [], 0.5)[0]:
        print(who + ": got", s.recv(100))
    else:
        print(who + ": nothing")


def loopback():
    rx = udp6()
    print("protocol", rx.getsockopt(socket.SOL_SOCKET, SO_PROTOCOL))
    rx.bind(("::1", 0))
    named(rx, "RX")
    print("rx name", show(rx.getsockname()))
    tx = udp6()
    tx.sendto(b"hello", ("::1", rx.getsockname()[1]))
    named(tx, "TX")
    print("tx name after sending", show(tx.getsockname()))
    report(rx, "rx")
    # :: as a destination is this host.
    tx.sendto(b"to any", ("::", rx.getsockname()[1]))
    report(rx, "rx")
    attempt("tx peer unconnected", tx.getpeername)

    tx.connect(("::1", rx.getsockname()[1]))
    print("tx name connected", show(tx.getsockname()), "peer", show(tx.getpeername()))
    tx.send(b"connected")
    report(rx, "rx")
    # A connected socket hears only its peer.
    other = named(udp6(), "OTHER")
    other.bind(("::1", 0))
    other.sendto(b"stranger", ("::1", tx.getsockname()[1]))
    rx.sendto(b"reply", ("::1", tx.getsockname()[1]))
    report(tx, "tx")
    quiet(tx, "tx again")

    # A short buffer truncates and says so.
    tx.send(bytes(range(48, 58)) * 10)
    select.select([rx], [], [], 5)
    data, _, flags, addr = rx.recvmsg(10)
    print("short read: %s, truncated %s" % (data.decode(), bool(flags & socket.MSG_TRUNC)))
    attempt("send without destination", lambda: other.send(b"x"))
    attempt("port 0", lambda: other.sendto(b"x", ("::1", 0)))


def mapped():
    v4 = udp4()
    v4.bind(("127.0.0.1", 0))
    named(v4, "V4")
    dual = udp6()
    print("v6only", dual.getsockopt(socket.IPPROTO_IPV6, IPV6_V6ONLY))
    dual.bind(("::", 0))
    named(dual, "DUAL")
    v4.sendto(b"from four", ("127.0.0.1", dual.getsockname()[1]))
    report(dual, "dual")
    dual.sendto(b"from six", ("::ffff:127.0.0.1", v4.getsockname()[1]))
    report(v4, "v4")
    dual.connect(("::ffff:127.0.0.1", v4.getsockname()[1]))
    print("dual name connected", show(dual.getsockname()), "peer", show(dual.getpeername()))
    dual.send(b"connected")
    report(v4, "v4")
    v4.sendto(b"answer", ("127.0.0.1", dual.getsockname()[1]))
    report(dual, "dual")
    # A mapped local address binds the IPv4 side.
    m = udp6()
    m.bind(("::ffff:127.0.0.1", 0))
    named(m, "MAPPED")
    print("mapped bind", show(m.getsockname()))
    v4.sendto(b"to mapped", ("127.0.0.1", m.getsockname()[1]))
    report(m, "mapped")


def v6only():
    v4 = udp4()
    v4.bind(("0.0.0.0", 0))
    port = v4.getsockname()[1]
    only = udp6()
    only.setsockopt(socket.IPPROTO_IPV6, IPV6_V6ONLY, 1)
    print("v6only", only.getsockopt(socket.IPPROTO_IPV6, IPV6_V6ONLY))
    # The IPv4 wildcard and an IPv6-only wildcard share a port; a dual-stack one would not.
    only.bind(("::", port))
    names[port] = "PORT"
    print("IPv6-only beside IPv4 on the port", show(only.getsockname()))
    attempt("dual-stack on the same port", lambda: udp6().bind(("::", port)))
    attempt("option after bind", lambda: only.setsockopt(socket.IPPROTO_IPV6, IPV6_V6ONLY, 0))
    attempt("mapped destination", lambda: only.sendto(b"x", ("::ffff:127.0.0.1", port)))
    attempt("mapped connect", lambda: only.connect(("::ffff:127.0.0.1", port)))
    m = udp6()
    m.setsockopt(socket.IPPROTO_IPV6, IPV6_V6ONLY, 1)
    attempt("mapped bind", lambda: m.bind(("::ffff:127.0.0.1", 0)))
    # IPv4 datagrams to the port go to the IPv4 socket only; IPv6 ones to the IPv6 socket.
    s4 = udp4()
    s4.sendto(b"four", ("127.0.0.1", port))
    named(s4, "S4")
    s6 = udp6()
    s6.sendto(b"six", ("::1", port))
    named(s6, "S6")
    report(v4, "v4")
    report(only, "only")
    quiet(v4, "v4 again")
    quiet(only, "only again")


def pktinfo():
    rx = named(udp6(), "RX")
    rx.bind(("::", 0))
    rx.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
    tx = udp6()
    tx.sendto(b"plain", ("::1", rx.getsockname()[1]))
    # The source chosen by the sender's own packet-information message.
    src = socket.inet_pton(socket.AF_INET6, "::1") + struct.pack("=i", 0)
    tx.sendmsg([b"with pktinfo"], [(socket.IPPROTO_IPV6, IPV6_PKTINFO, src)], 0,
               ("::1", rx.getsockname()[1]))
    named(tx, "TX")
    # An IPv4 datagram's packet information names its destination as a mapped address.
    v4 = udp4()
    v4.sendto(b"four", ("127.0.0.1", rx.getsockname()[1]))
    named(v4, "V4")
    for _ in range(3):
        select.select([rx], [], [], 5)
        data, anc, _, addr = rx.recvmsg(64, 256)
        facts = []
        for level, kind, value in anc:
            if level == socket.IPPROTO_IPV6 and kind == IPV6_PKTINFO:
                ifindex = struct.unpack("=i", value[16:20])[0]
                facts.append("pktinfo %s %s" % (socket.inet_ntop(socket.AF_INET6, value[:16]),
                                                socket.if_indextoname(ifindex)))
            else:
                facts.append("level %d type %d" % (level, kind))
        print("%s from %s: %s" % (data.decode(), show(addr), ", ".join(facts) or "none"))
    bad = socket.inet_pton(socket.AF_INET6, "2001:db8::99") + struct.pack("=i", 0)
    attempt("source not of this host", lambda: tx.sendmsg(
        [b"x"], [(socket.IPPROTO_IPV6, IPV6_PKTINFO, bad)], 0, ("::1", rx.getsockname()[1])))


def refused():
    closed = udp6()
    closed.bind(("::1", 0))
    port = closed.getsockname()[1]
    closed.close()
    c = udp6()
    c.connect(("::1", port))
    c.send(b"knock")
    select.select([c], [], [], 5)
    attempt("connected read", lambda: c.recv(10))
    # Reported once.
    c.setblocking(False)
    attempt("read again", lambda: c.recv(10))
    u = udp6()
    u.sendto(b"knock", ("::1", port))
    quiet(u, "unconnected")


def udp6_line(port):
    want = ":%04X" % port
    with open("/proc/net/udp6") as f:
        lines = f.readlines()
    print("header", lines[0].rstrip("\n") == "  sl  local_address                         "
          "remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   "
          "uid  timeout inode ref pointer drops")
    for line in lines[1:]:
        fields = line.split()
        if fields[1].endswith(want):
            return fields
    return None


def inuse():
    with open("/proc/net/sockstat6") as f:
        for line in f:
            if line.startswith("UDP6:"):
                return int(line.split()[2])
    return -1


def proc():
    before = inuse()
    a = udp6()
    a.bind(("::1", 0))
    b = udp6()
    b.bind(("::1", 0))
    a.connect(("::1", b.getsockname()[1]))
    pa, pb = a.getsockname()[1], b.getsockname()[1]
    b.sendto(b"queued", ("::1", pa))
    select.select([a], [], [], 5)
    fields = udp6_line(pa)
    if not fields:
        print("no line for the socket")
        return
    print("local", fields[1].replace(":%04X" % pa, ":A"))
    print("remote", fields[2].replace(":%04X" % pb, ":B"))
    print("state", fields[3])
    tx, rx = fields[4].split(":")
    print("queues: tx %d, rx above zero %s" % (int(tx, 16), int(rx, 16) > 0))
    print("inuse +%d" % (inuse() - before))
    a.close()
    b.close()
    print("after closing +%d" % (inuse() - before))


if __name__ == "__main__":
    globals()[sys.argv[1]]()
