"""Packet sockets as programs see them (usr/distro/pkt.sh runs one check per step): who may open
one, a frame from one socket to another over loopback with the address it arrived from, the
counters and drops of the statistics option, the /proc files that list sockets and hooks, and
fan-out groups. Each check prints what it finds, one fact a line, for the step to compare."""
import errno
import os
import select
import socket
import struct
import sys

SOL_PACKET = 263
PACKET_STATISTICS = 6
PACKET_FANOUT = 18
FANOUT_LB = 1
FANOUT_ROLLOVER = 3
FLAG_ROLLOVER = 0x1000
PROTO = 0x88B5
FANOUT_PROTO = 0x88B6
SRC = bytes.fromhex("020000000002")


def name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def frame(proto, payload, dst=b"\0" * 6):
    return dst + SRC + struct.pack("!H", proto) + payload


def raw(proto=0, bind=None):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(proto))
    if bind is not None:
        s.bind(("lo", bind))
    return s


def stats(s):
    return struct.unpack("II", s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))


def drain(s):
    got = []
    while True:
        try:
            got.append(s.recv(2048, socket.MSG_DONTWAIT))
        except BlockingIOError:
            return got


def privilege():
    pid = os.fork()
    if pid == 0:
        os.setgid(65534)
        os.setuid(65534)
        try:
            socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(PROTO))
            print("unprivileged: created")
        except OSError as e:
            print("unprivileged:", name(e))
        sys.stdout.flush()
        os._exit(0)
    os.waitpid(pid, 0)
    s = raw(PROTO)
    print("root: created type %d" % s.type)
    for kind in (socket.SOCK_STREAM,):
        try:
            socket.socket(socket.AF_PACKET, kind, 0)
            print("stream: created")
        except OSError as e:
            print("stream:", name(e))


def loopback():
    rx = raw(PROTO, PROTO)
    tx = raw(0, 0)
    payload = bytes(range(46))
    sent = tx.send(frame(PROTO, payload))
    print("sent", sent)
    if not select.select([rx], [], [], 5)[0]:
        print("nothing arrived")
        return
    data, addr = rx.recvfrom(2048)
    ifname, proto, pkttype, hatype, hwaddr = addr
    print("received %d bytes, %s" % (len(data), "same frame" if data == frame(PROTO, payload) else "different"))
    print("from %s protocol %#06x type %d hatype %d address %s" % (
        ifname, proto, pkttype, hatype, hwaddr.hex()))
    print("statistics: packets %d drops %d" % stats(rx))
    print("again: packets %d drops %d" % stats(rx))
    # A short frame from a raw socket: no room for the link-layer header.
    try:
        tx.send(frame(PROTO, b"")[:14])
        print("header only: sent")
    except OSError as e:
        print("header only:", name(e))


def drops():
    rx = raw(PROTO, PROTO)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    tx = raw(0, 0)
    for i in range(40):
        tx.send(frame(PROTO, bytes([i]) * 1000))
    select.select([rx], [], [], 1)
    got = drain(rx)
    packets, dropped = stats(rx)
    print("kept some: %s, dropped some: %s" % (len(got) > 0, dropped > 0))
    print("packets counts both: %s" % (packets == len(got) + dropped))


def procfiles():
    s = raw(PROTO, PROTO)
    ino = os.fstat(s.fileno()).st_ino
    with open("/proc/net/packet") as f:
        lines = f.read().splitlines()
    print(lines[0])
    for line in lines[1:]:
        fields = line.split()
        if int(fields[8]) == ino:
            print("type %s proto %s iface %s running %s user %s" % (
                fields[2], fields[3], "lo" if fields[4] == str(socket.if_nametoindex("lo")) else fields[4],
                fields[5], fields[7]))
    with open("/proc/net/ptype") as f:
        hooks = [l.split() for l in f.read().splitlines()[1:]]
    print("hook:", " ".join(" ".join(h) for h in hooks if h[0] == "%04x" % PROTO))
    s.close()
    with open("/proc/net/packet") as f:
        print("after close:", sum(1 for l in f.read().splitlines()[1:] if int(l.split()[8]) == ino))


def join(s, gid, mode, flags=0):
    s.setsockopt(SOL_PACKET, PACKET_FANOUT, gid | ((mode | flags) << 16))


def fanout():
    members = [raw(FANOUT_PROTO, FANOUT_PROTO) for _ in range(3)]
    for s in members:
        join(s, 77, FANOUT_LB)
    print("option reads %#x" % struct.unpack("I", members[0].getsockopt(SOL_PACKET, PACKET_FANOUT, 4)))
    tx = raw(0, 0)
    for i in range(6):
        tx.send(frame(FANOUT_PROTO, bytes([i]) * 46))
    select.select(members, [], [], 1)
    for n, s in enumerate(members):
        print("member %d: %s" % (n, " ".join(str(f[14]) for f in drain(s))))
    try:
        join(members[0], 77, FANOUT_LB)
    except OSError as e:
        print("second join:", name(e))
    loose = raw(FANOUT_PROTO, FANOUT_PROTO)
    for what, mode, flags in (("mode 6", 6, 0), ("rollover flagged rollover", FANOUT_ROLLOVER, FLAG_ROLLOVER),
                              ("other mode", FANOUT_ROLLOVER, 0)):
        try:
            join(loose, 77, mode, flags)
            print(what + ": joined")
        except OSError as e:
            print(what + ":", name(e))
    try:
        join(raw(0), 78, FANOUT_LB)
        print("unbound: joined")
    except OSError as e:
        print("unbound:", name(e))
    # The group holds 256: 253 more fill it, the next is refused.
    extra = []
    result = "all joined"
    for i in range(254):
        s = raw(FANOUT_PROTO, FANOUT_PROTO)
        extra.append(s)
        try:
            join(s, 77, FANOUT_LB)
        except OSError as e:
            result = "join %d: %s" % (len(members) + i + 1, name(e))
            break
    print(result)


checks = {"privilege": privilege, "loopback": loopback, "drops": drops, "procfiles": procfiles,
          "fanout": fanout}
checks[sys.argv[1]]()
