"""IPv6 multicast routing through a raw ICMPv6 socket from the distribution's Python, on the
dummy devices md0 (2001:db8:31::1/64) and md1 (2001:db8:32::1/64): each check prints the facts
that must hold, and usr/distro/mroute6.sh compares them with what it expects.

    python3 mroute6_checks.py CHECK"""
import errno
import fcntl
import socket
import struct
import sys
import time

from mroute_netlink import (RTM_GETROUTE, NLM_F_REQUEST, NLM_F_DUMP, NLMSG_ERROR, NLMSG_DONE,
                            RTA_DST, RTA_SRC, RTA_IIF, RTA_MULTIPATH, RTA_MFC_STATS, attr, attrs,
                            Netlink)

MR6_INIT, MR6_DONE, MR6_ADD_MIF, MR6_DEL_MIF = 200, 201, 202, 203
MR6_ADD_MFC, MR6_DEL_MFC, MR6_VERSION = 204, 205, 206
SIOC_MR6_MIFCNT, SIOC_MR6_SGCNT = 0x89E0, 0x89E1
MIF_F_REGISTER = 0x1
IPV6_MULTICAST_IF, IPV6_MULTICAST_HOPS = 17, 18

SRC = "2001:db8:31::1"
GROUP = "ff0e::31:1"
GROUP2 = "ff0e::31:2"


def err_name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def ifindex(name):
    with open("/sys/class/net/%s/ifindex" % name) as f:
        return int(f.read())


def read(path):
    with open(path) as f:
        return f.read()


def mif6ctl(mifi, flags, pifi, threshold=1):
    return struct.pack("=HBBHHI", mifi, flags, threshold, pifi, 0, 0)


def sin6(addr):
    return struct.pack("=HHI", socket.AF_INET6, 0, 0) + socket.inet_pton(socket.AF_INET6, addr) + b"\0" * 4


def mf6cctl(origin, group, parent, mifs):
    bits = 0
    for m in mifs:
        bits |= 1 << m
    return sin6(origin) + sin6(group) + struct.pack("=HH", parent, 0) + struct.pack("=I", bits) + b"\0" * 28


def icmp6_socket():
    return socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)


def try_opt(s, opt, val):
    try:
        s.setsockopt(socket.IPPROTO_IPV6, opt, val)
        return "ok"
    except OSError as e:
        return err_name(e)


def one():
    return struct.pack("=i", 1)


def daemon_up():
    d = icmp6_socket()
    d.setsockopt(socket.IPPROTO_IPV6, MR6_INIT, one())
    d.setsockopt(socket.IPPROTO_IPV6, MR6_ADD_MIF, mif6ctl(0, 0, ifindex("md0")))
    d.setsockopt(socket.IPPROTO_IPV6, MR6_ADD_MIF, mif6ctl(1, 0, ifindex("md1")))
    return d


def named(text):
    return text.replace(str(ifindex("md0")), "MD0").replace(str(ifindex("md1")), "MD1")


def check_daemon():
    d = icmp6_socket()
    other = icmp6_socket()
    raw = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 253)
    print("raw 253 init:", try_opt(raw, MR6_INIT, one()))
    print("init:", try_opt(d, MR6_INIT, one()))
    print("second init:", try_opt(other, MR6_INIT, one()))
    print("version: %#x" % struct.unpack("=i", d.getsockopt(socket.IPPROTO_IPV6, MR6_VERSION, 4))[0])
    print("version in 2 bytes:", d.getsockopt(socket.IPPROTO_IPV6, MR6_VERSION, 2).hex())
    print("all mc_forwarding:", read("/proc/sys/net/ipv6/conf/all/mc_forwarding").strip())

    print("mif 0:", try_opt(d, MR6_ADD_MIF, mif6ctl(0, 0, ifindex("md0"))))
    print("mif 1:", try_opt(d, MR6_ADD_MIF, mif6ctl(1, 0, ifindex("md1"))))
    print("mif 1 again:", try_opt(d, MR6_ADD_MIF, mif6ctl(1, 0, ifindex("md0"))))
    print("mif 32:", try_opt(d, MR6_ADD_MIF, mif6ctl(32, 0, ifindex("md0"))))
    print("mif on no device:", try_opt(d, MR6_ADD_MIF, mif6ctl(2, 0, 9999)))
    print("mif flags 2:", try_opt(d, MR6_ADD_MIF, mif6ctl(2, 2, ifindex("md0"))))
    print("register mif:", try_opt(d, MR6_ADD_MIF, mif6ctl(3, MIF_F_REGISTER, 0)))
    print("second register mif:", try_opt(d, MR6_ADD_MIF, mif6ctl(4, MIF_F_REGISTER, 0)))
    print("pim6reg type:", read("/sys/class/net/pim6reg/type").strip())
    print("md0 mc_forwarding:", read("/proc/sys/net/ipv6/conf/md0/mc_forwarding").strip())
    sys.stdout.write(read("/proc/net/ip6_mr_vif"))

    print("mfc:", try_opt(d, MR6_ADD_MFC, mf6cctl(SRC, GROUP, 0, [1, 3])))
    print("mfc to a unicast group:", try_opt(d, MR6_ADD_MFC, mf6cctl(SRC, "2001:db8::9", 0, [])))
    print("mfc parent 32:", try_opt(d, MR6_ADD_MFC, mf6cctl(SRC, GROUP, 32, [])))
    print("delete missing:", try_opt(d, MR6_DEL_MFC, mf6cctl(SRC, GROUP2, 0, [])))
    sys.stdout.write(read("/proc/net/ip6_mr_cache"))

    req = sin6(SRC) + sin6(GROUP) + b"\0" * 12
    print("flow counters:", struct.unpack_from("=III", fcntl.ioctl(d.fileno(), SIOC_MR6_SGCNT, req), 56))
    req = struct.pack("=HHIIII", 1, 0, 9, 9, 9, 9)
    print("mif 1 counters:", struct.unpack_from("=IIII", fcntl.ioctl(d.fileno(), SIOC_MR6_MIFCNT, req), 4))
    try:
        fcntl.ioctl(d.fileno(), SIOC_MR6_MIFCNT, struct.pack("=HHIIII", 2, 0, 0, 0, 0, 0))
        print("mif 2 counters: ok")
    except OSError as e:
        print("mif 2 counters:", err_name(e))

    # The daemon's going takes its interfaces, the register device and its entries with it.
    d.close()
    sys.stdout.write(read("/proc/net/ip6_mr_vif"))
    sys.stdout.write(read("/proc/net/ip6_mr_cache"))
    try:
        read("/sys/class/net/pim6reg/type")
        print("pim6reg: still there")
    except OSError:
        print("pim6reg: gone")
    print("all mc_forwarding:", read("/proc/sys/net/ipv6/conf/all/mc_forwarding").strip())
    print("md0 mc_forwarding:", read("/proc/sys/net/ipv6/conf/md0/mc_forwarding").strip())
    print("init after close:", try_opt(other, MR6_INIT, one()))
    other.close()
    raw.close()


def upcall(d):
    d.settimeout(5)
    while True:
        msg = d.recv(512)
        if len(msg) < 40 or msg[0] != 0:
            continue
        mbz, kind, mif = struct.unpack_from("=BBH", msg)
        return "upcall type %d mif %d (%s, %s) %d bytes" % (
            kind, mif, socket.inet_ntop(socket.AF_INET6, msg[8:24]),
            socket.inet_ntop(socket.AF_INET6, msg[24:40]), len(msg))


# This host's own multicast on md0 reaches the daemon's table through the loop-back copy and
# is forwarded by the entry's thresholds; a group without an entry makes a no-cache upcall and
# an unresolved line.
def check_forward():
    d = daemon_up()
    d.setsockopt(socket.IPPROTO_IPV6, MR6_ADD_MFC, mf6cctl(SRC, GROUP, 0, [1]))
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 253)
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_MULTICAST_IF, struct.pack("=i", ifindex("md0")))
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_MULTICAST_HOPS, struct.pack("=i", 5))
    s.bind((SRC, 0))
    s.sendto(b"x" * 20, (GROUP, 0))
    time.sleep(0.5)
    req = sin6(SRC) + sin6(GROUP) + b"\0" * 12
    print("flow counters:", struct.unpack_from("=III", fcntl.ioctl(d.fileno(), SIOC_MR6_SGCNT, req), 56))
    for mif in (0, 1):
        req = struct.pack("=HHIIII", mif, 0, 0, 0, 0, 0)
        print("mif %d counters:" % mif, struct.unpack_from("=IIII", fcntl.ioctl(d.fileno(), SIOC_MR6_MIFCNT, req), 4))
    s.sendto(b"y" * 20, (GROUP2, 0))
    print(upcall(d))
    sys.stdout.write(read("/proc/net/ip6_mr_cache"))
    s.close()
    d.close()


RTNL_FAMILY_IP6MR = 129


def names():
    return {ifindex(n): n for n in ("md0", "md1")}


# A route message's multicast part as ip would show it.
def describe(body):
    family, dlen, slen, tos, table, proto, scope, kind, flags = struct.unpack_from("=BBBBBBBBI", body)
    a = attrs(body[12:])
    n = names()
    text = "family %d table %d proto %d type %d" % (family, table, proto, kind)
    if RTA_SRC in a and RTA_DST in a:
        text += " (%s, %s)" % (socket.inet_ntop(socket.AF_INET6, a[RTA_SRC]),
                               socket.inet_ntop(socket.AF_INET6, a[RTA_DST]))
    if RTA_IIF in a:
        text += " iif %s" % n.get(struct.unpack("=I", a[RTA_IIF])[0], "?")
    if RTA_MULTIPATH in a:
        mp = a[RTA_MULTIPATH]
        hops = []
        for off in range(0, len(mp), 8):
            ln, fl, hop, ifi = struct.unpack_from("=HBBi", mp, off)
            hops.append("%s:%d" % (n.get(ifi, "?"), hop))
        text += " oifs " + ",".join(hops)
    if RTA_MFC_STATS in a:
        text += " stats %d/%d/%d" % struct.unpack("=QQQ", a[RTA_MFC_STATS])
    return text


def getroute(nl, src, dst, iif):
    payload = struct.pack("=BBBBBBBBI", socket.AF_INET6, 128, 128, 0, 0, 0, 0, 0, 0)
    payload += attr(RTA_SRC, socket.inet_pton(socket.AF_INET6, src))
    payload += attr(RTA_DST, socket.inet_pton(socket.AF_INET6, dst))
    payload += attr(RTA_IIF, struct.pack("=I", ifindex(iif)))
    return nl.send(RTM_GETROUTE, NLM_F_REQUEST, payload)


def answer(nl, seq, timeout):
    for kind, _, s, body in nl.messages(timeout):
        if s != seq:
            continue
        if kind == NLMSG_ERROR:
            e = -struct.unpack_from("=i", body)[0]
            return "error " + errno.errorcode.get(e, str(e))
        return describe(body)
    return "no answer yet"


# Route queries for multicast flows: an unknown one waits for the daemon's entry (after its
# no-cache upcall) or is refused when it expires; a known one is answered at once; the dump of
# family 129 lists the table's resolved and unresolved entries.
def check_query():
    d = daemon_up()
    nl = Netlink()

    seq = getroute(nl, "2001:db8:31::5", GROUP, "md0")
    print("unknown flow:", answer(nl, seq, 1))
    print(upcall(d))
    d.setsockopt(socket.IPPROTO_IPV6, MR6_ADD_MFC, mf6cctl("2001:db8:31::5", GROUP, 0, [1]))
    print("after the entry:", answer(nl, seq, 5))
    seq = getroute(nl, "2001:db8:31::5", GROUP, "md0")
    print("known flow:", answer(nl, seq, 5))

    seq = getroute(nl, "2001:db8:31::6", GROUP2, "md0")
    print(upcall(d))
    dnl = Netlink()
    dseq = dnl.send(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP,
                    struct.pack("=BBBBBBBBI", RTNL_FAMILY_IP6MR, 0, 0, 0, 0, 0, 0, 0, 0))
    done = False
    while not done:
        msgs = dnl.messages(5)
        if not msgs:
            break
        for kind, flags, s, body in msgs:
            if s != dseq:
                continue
            if kind == NLMSG_DONE:
                done = True
                break
            print("dump:", describe(body), "multi" if flags & 0x2 else "")
    print("expired flow:", answer(nl, seq, 15))
    d.close()


def main():
    globals()["check_" + sys.argv[1]]()


if __name__ == "__main__":
    main()
