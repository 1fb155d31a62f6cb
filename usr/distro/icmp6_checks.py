"""ICMPv6 over loopback from the distribution's Python: packets built byte by byte and sent to ::1
through a raw socket that includes its own IPv6 header, the errors they draw read from a raw
ICMPv6 socket, echo requests and their replies, and the ICMPv6 counters of /proc/net/snmp6.
Each check prints the facts that must hold; usr/distro/icmp6.sh compares them with what it
expects.

    python3 icmp6_checks.py CHECK"""
import select
import socket
import struct
import sys

IPPROTO_RAW = 255
IPPROTO_ICMPV6 = 58
LOOPBACK = bytes(15) + b"\x01"

ERRORS = {1: "unreachable", 2: "too big", 3: "time exceeded", 4: "parameter problem"}


def counters():
    out = {}
    with open("/proc/net/snmp6") as f:
        for line in f:
            name, value = line.split()
            out[name] = int(value)
    return out


def delta(before, after, names):
    return " ".join("%s %d" % (n, after.get(n, 0) - before.get(n, 0)) for n in names)


def ip6(nexthdr, payload, plen=None, hop=64, tclass=0):
    """An IPv6 header from ::1 to ::1 in front of payload; plen overrides the payload length."""
    first = (6 << 28) | (tclass << 20)
    length = len(payload) if plen is None else plen
    return struct.pack("!IHBB", first, length, nexthdr, hop) + LOOPBACK + LOOPBACK + payload


def opts(nexthdr, body):
    """An options header (hop-by-hop or destination) with body padded to a multiple of 8."""
    raw = bytes([nexthdr, 0]) + body
    pad = -len(raw) % 8
    if pad == 1:
        raw += b"\x00"
    elif pad:
        raw += bytes([1, pad - 2]) + bytes(pad - 2)
    return bytes([raw[0], len(raw) // 8 - 1]) + raw[2:]


def listener():
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, IPPROTO_ICMPV6)
    s.setblocking(False)
    return s


def drain(s, wait=0.5):
    """Every ICMPv6 message that arrives within wait seconds of the last one."""
    got = []
    while True:
        r, _, _ = select.select([s], [], [], wait)
        if not r:
            return got
        data, _ = s.recvfrom(4096)
        got.append(data)


def errors_only(msgs):
    return [m for m in msgs if m[0] in ERRORS]


def describe(msg):
    kind, code, _, word = struct.unpack_from("!BBHI", msg)
    quoted = msg[8:48]
    same = "quotes it" if len(quoted) == 40 and quoted[24:40] == LOOPBACK else "bad quote"
    return "%s code %d pointer %d, %s" % (ERRORS[kind], code, word, same)


NOHDR = 59  # no next header
UNKNOWN = 253  # a protocol nobody handles (reserved for experiments)
HOP, ROUTING, DSTOPTS = 0, 43, 60

CASES = [
    # name, packet
    ("option 00 skipped", ip6(DSTOPTS, opts(UNKNOWN, b"\x3e\x02\x00\x00"))),
    ("option 01 discards", ip6(DSTOPTS, opts(UNKNOWN, b"\x7e\x02\x00\x00"))),
    ("option 10 answers", ip6(DSTOPTS, opts(UNKNOWN, b"\xbe\x02\x00\x00"))),
    ("option 11 answers", ip6(DSTOPTS, opts(UNKNOWN, b"\xfe\x02\x00\x00"))),
    ("second option unknown", ip6(DSTOPTS, opts(NOHDR, b"\x01\x00\xbe\x00"))),
    ("unknown next header", ip6(UNKNOWN, b"abcdefgh")),
    ("hop-by-hop not first", ip6(DSTOPTS, opts(HOP, b"") + opts(NOHDR, b""))),
    ("routing type 0", ip6(ROUTING, bytes([NOHDR, 2, 0, 1]) + bytes(4) + LOOPBACK)),
    ("jumbo of 65535", ip6(HOP, opts(NOHDR, b"\xc2\x04\x00\x00\xff\xff"), plen=0)),
    ("jumbo with a length", ip6(HOP, opts(NOHDR, b"\xc2\x04\x00\x01\x00\x00"))),
    ("options beyond the packet", ip6(DSTOPTS, bytes([NOHDR, 3]) + bytes(6))),
    ("option beyond its header", ip6(DSTOPTS, bytes([NOHDR, 0, 0xbe, 9]) + bytes(4))),
    ("payload length too long", ip6(UNKNOWN, b"abcdefgh", plen=100)),
    ("zero payload length", ip6(UNKNOWN, b"", plen=0)),
    ("zero length without jumbo", ip6(HOP, opts(UNKNOWN, b"\x01\x02\x00\x00"), plen=0)),
    ("too short for a header", ip6(UNKNOWN, b"")[:30]),
    ("version 4", b"\x45" + ip6(UNKNOWN, b"abcdefgh")[1:]),
]


def check_exthdr():
    """Each crafted packet draws the error (with its pointer) the receive path owes it, or
    nothing; nothing crashes and the host still answers afterwards."""
    tx = socket.socket(socket.AF_INET6, socket.SOCK_RAW, IPPROTO_RAW)
    rx = listener()
    before = counters()
    sent = 0
    for name, pkt in CASES:
        try:
            tx.sendto(pkt, ("::1", 0))
        except OSError as e:
            print("%s: send %s" % (name, e.strerror))
            continue
        got = errors_only(drain(rx))
        sent += len(got)
        if not got:
            print("%s: none" % name)
        for m in got:
            print("%s: %s" % (name, describe(m)))
    after = counters()
    print("errors %d, counted out %d in %d" % (
        sent, after["Icmp6OutParmProblems"] - before["Icmp6OutParmProblems"],
        after["Icmp6InParmProblems"] - before["Icmp6InParmProblems"]))
    print("Icmp6OutType4 %d" % (after.get("Icmp6OutType4", 0) - before.get("Icmp6OutType4", 0)))


def check_echo():
    """An echo request from a raw socket: the reply keeps identifier, sequence and data."""
    s = listener()
    payload = b"norvo six" * 20
    req = struct.pack("!BBHHH", 128, 0, 0, 0x4e36, 7) + payload
    before = counters()
    s.sendto(req, ("::1", 0))
    replies = [m for m in drain(s) if m[0] == 129]
    after = counters()
    for m in replies:
        kind, code, _, ident, seq = struct.unpack_from("!BBHHH", m)
        print("reply code %d id %#x seq %d data %s" % (
            code, ident, seq, "same" if m[8:] == payload else "different"))
    print(delta(before, after, ["Icmp6InEchos", "Icmp6InEchoReplies", "Icmp6OutEchos",
                                "Icmp6OutEchoReplies", "Icmp6InType128", "Icmp6OutType129"]))


def check_badsum():
    """An echo request with a wrong checksum is counted and not answered."""
    tx = socket.socket(socket.AF_INET6, socket.SOCK_RAW, IPPROTO_RAW)
    rx = listener()
    before = counters()
    msg = struct.pack("!BBHHH", 128, 0, 0x1234, 1, 1) + b"x" * 8
    tx.sendto(ip6(IPPROTO_ICMPV6, msg), ("::1", 0))
    replies = [m for m in drain(rx) if m[0] == 129]
    after = counters()
    print("replies %d" % len(replies))
    print(delta(before, after, ["Icmp6InMsgs", "Icmp6InErrors", "Icmp6InCsumErrors"]))


def check_unlimited():
    """Errors leaving through loopback are not rate limited."""
    tx = socket.socket(socket.AF_INET6, socket.SOCK_RAW, IPPROTO_RAW)
    rx = listener()
    for _ in range(20):
        tx.sendto(ip6(UNKNOWN, b"abcdefgh"), ("::1", 0))
    print("errors %d of 20" % len(errors_only(drain(rx))))


def check_snmp6():
    """The file lists every named ICMPv6 counter, In and Out."""
    names = [line.split()[0] for line in open("/proc/net/snmp6")]
    for n in ["Icmp6InMsgs", "Icmp6InErrors", "Icmp6OutMsgs", "Icmp6OutErrors",
              "Icmp6InCsumErrors", "Icmp6InEchos", "Icmp6OutEchoReplies",
              "Icmp6InNeighborSolicits", "Icmp6OutParmProblems"]:
        print("%s %s" % (n, "listed" if n in names else "missing"))


CHECKS = {
    "exthdr": check_exthdr,
    "echo": check_echo,
    "badsum": check_badsum,
    "unlimited": check_unlimited,
    "snmp6": check_snmp6,
}

if __name__ == "__main__":
    CHECKS[sys.argv[1]]()
