"""Multicast routing through a raw IGMP socket from the distribution's Python, on the dummy
devices md0 (10.31.0.1/24) and md1 (10.31.1.1/24): each check prints the facts that must hold,
and usr/distro/mroute.sh compares them with what it expects.

    python3 mroute_checks.py CHECK"""
import errno
import fcntl
import socket
import struct
import sys

from mroute_netlink import (NETLINK_ROUTE, RTM_GETROUTE, NLM_F_REQUEST, NLM_F_DUMP, NLMSG_ERROR,
                            NLMSG_DONE, RTA_DST, RTA_SRC, RTA_IIF, RTA_MULTIPATH, RTA_MFC_STATS,
                            attr, attrs, Netlink)

MRT_INIT, MRT_DONE, MRT_ADD_VIF, MRT_DEL_VIF = 200, 201, 202, 203
MRT_ADD_MFC, MRT_DEL_MFC, MRT_VERSION = 204, 205, 206
SIOCGETVIFCNT, SIOCGETSGCNT = 0x89E0, 0x89E1
VIFF_USE_IFINDEX = 0x8


def err_name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def ifindex(name):
    with open("/sys/class/net/%s/ifindex" % name) as f:
        return int(f.read())


def read(path):
    with open(path) as f:
        return f.read()


def vifctl(vifi, flags, local, threshold=1):
    if flags & VIFF_USE_IFINDEX:
        addr = struct.pack("=i", local)
    else:
        addr = socket.inet_aton(local)
    return struct.pack("=HBBI", vifi, flags, threshold, 0) + addr + b"\0" * 4


def mfcctl(origin, group, parent, ttls):
    t = bytes(ttls) + b"\0" * (32 - len(ttls))
    return (socket.inet_aton(origin) + socket.inet_aton(group) + struct.pack("=H", parent) + t +
            b"\0" * 2 + struct.pack("=IIIi", 0, 0, 0, 0))


def igmp_socket():
    return socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_IGMP)


def try_opt(s, opt, val):
    try:
        s.setsockopt(socket.IPPROTO_IP, opt, val)
        return "ok"
    except OSError as e:
        return err_name(e)


def check_daemon():
    d = igmp_socket()
    other = igmp_socket()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    print("udp init:", try_opt(udp, MRT_INIT, struct.pack("=i", 1)))
    print("init:", try_opt(d, MRT_INIT, struct.pack("=i", 1)))
    print("second init:", try_opt(other, MRT_INIT, struct.pack("=i", 1)))
    print("version: %#x" % struct.unpack("=i", d.getsockopt(socket.IPPROTO_IP, MRT_VERSION, 4))[0])
    print("all mc_forwarding:", read("/proc/sys/net/ipv4/conf/all/mc_forwarding").strip())

    print("vif 0 by address:", try_opt(d, MRT_ADD_VIF, vifctl(0, 0, "10.31.0.1")))
    print("vif 1 by index:", try_opt(d, MRT_ADD_VIF, vifctl(1, VIFF_USE_IFINDEX, ifindex("md1"))))
    print("vif 1 again:", try_opt(d, MRT_ADD_VIF, vifctl(1, 0, "10.31.0.1")))
    print("vif 32:", try_opt(d, MRT_ADD_VIF, vifctl(32, 0, "10.31.0.1")))
    print("vif on no address:", try_opt(d, MRT_ADD_VIF, vifctl(2, 0, "10.31.7.7")))
    print("md0 mc_forwarding:", read("/proc/sys/net/ipv4/conf/md0/mc_forwarding").strip())
    sys.stdout.write(read("/proc/net/ip_mr_vif").replace("%08X" % ifindex("md1"), "MD1INDEX"))

    print("mfc:", try_opt(d, MRT_ADD_MFC, mfcctl("10.31.0.2", "239.1.2.3", 0, [0, 3])))
    print("mfc to a unicast group:", try_opt(d, MRT_ADD_MFC, mfcctl("10.31.0.2", "10.0.0.1", 0, [])))
    sys.stdout.write(read("/proc/net/ip_mr_cache"))

    req = socket.inet_aton("10.31.0.2") + socket.inet_aton("239.1.2.3") + b"\0" * 12
    pkt, byt, wrong = struct.unpack_from("=III", fcntl.ioctl(d.fileno(), SIOCGETSGCNT, req), 8)
    print("flow counters:", pkt, byt, wrong)
    req = struct.pack("=HHIIII", 1, 0, 0, 0, 0, 0)
    print("vif 1 counters:", struct.unpack_from("=IIII", fcntl.ioctl(d.fileno(), SIOCGETVIFCNT, req), 4))
    try:
        fcntl.ioctl(d.fileno(), SIOCGETVIFCNT, struct.pack("=HHIIII", 5, 0, 0, 0, 0, 0))
        print("vif 5 counters: ok")
    except OSError as e:
        print("vif 5 counters:", err_name(e))

    # The daemon's going takes its interfaces and entries with it.
    d.close()
    sys.stdout.write(read("/proc/net/ip_mr_vif"))
    sys.stdout.write(read("/proc/net/ip_mr_cache"))
    print("all mc_forwarding:", read("/proc/sys/net/ipv4/conf/all/mc_forwarding").strip())
    print("md0 mc_forwarding:", read("/proc/sys/net/ipv4/conf/md0/mc_forwarding").strip())
    print("init after close:", try_opt(other, MRT_INIT, struct.pack("=i", 1)))
    other.close()
    udp.close()


RTNL_FAMILY_IPMR = 128


def names():
    return {ifindex(n): n for n in ("md0", "md1")}


# A route message's multicast part as ip would show it.
def describe(body):
    family, dlen, slen, tos, table, proto, scope, kind, flags = struct.unpack_from("=BBBBBBBBI", body)
    a = attrs(body[12:])
    n = names()
    text = "family %d table %d proto %d type %d" % (family, table, proto, kind)
    if RTA_SRC in a and RTA_DST in a:
        text += " (%s, %s)" % (socket.inet_ntoa(a[RTA_SRC]), socket.inet_ntoa(a[RTA_DST]))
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
    payload = struct.pack("=BBBBBBBBI", socket.AF_INET, 32, 32, 0, 0, 0, 0, 0, 0)
    payload += attr(RTA_SRC, socket.inet_aton(src)) + attr(RTA_DST, socket.inet_aton(dst))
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


def upcall(d):
    d.settimeout(2)
    while True:
        msg = d.recv(256)
        if msg[9] != 0:
            continue
        return "upcall type %d vif %d (%s, %s)" % (msg[8], msg[10], socket.inet_ntoa(msg[12:16]),
                                                socket.inet_ntoa(msg[16:20]))


# Route queries for multicast flows: a known flow is answered at once; an unknown one waits for
# the daemon's entry (after its no-cache upcall) or is refused when it expires; the dump lists
# the table's resolved and unresolved entries.
def check_query():
    d = igmp_socket()
    d.setsockopt(socket.IPPROTO_IP, MRT_INIT, struct.pack("=i", 1))
    d.setsockopt(socket.IPPROTO_IP, MRT_ADD_VIF, vifctl(0, 0, "10.31.0.1"))
    d.setsockopt(socket.IPPROTO_IP, MRT_ADD_VIF, vifctl(1, 0, "10.31.1.1"))
    nl = Netlink()

    seq = getroute(nl, "10.31.0.5", "239.1.2.4", "md0")
    print("unknown flow:", answer(nl, seq, 1))
    print(upcall(d))
    d.setsockopt(socket.IPPROTO_IP, MRT_ADD_MFC, mfcctl("10.31.0.5", "239.1.2.4", 0, [0, 2]))
    print("after the entry:", answer(nl, seq, 5))
    seq = getroute(nl, "10.31.0.5", "239.1.2.4", "md0")
    print("known flow:", answer(nl, seq, 5))

    seq = getroute(nl, "10.31.0.6", "239.1.2.5", "md0")
    print(upcall(d))
    dump = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_ROUTE)
    dnl = Netlink()
    dseq = dnl.send(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP,
                    struct.pack("=BBBBBBBBI", RTNL_FAMILY_IPMR, 0, 0, 0, 0, 0, 0, 0, 0))
    done = False
    while not done:
        for kind, flags, s, body in dnl.messages(5):
            if s != dseq:
                continue
            if kind == NLMSG_DONE:
                done = True
                break
            print("dump:", describe(body), "multi" if flags & 0x2 else "")
    dump.close()
    print("expired flow:", answer(nl, seq, 15))
    d.close()


def main():
    globals()["check_" + sys.argv[1]]()


if __name__ == "__main__":
    main()
