"""Neighbour entries, proxy entries and table parameters over a raw routing netlink socket, against
the table of testmod_neigh.ko (family 12, devices nbr0 and nbr1): each check prints the facts
that must hold, and usr/distro/neigh.sh compares them with what it expects.

    python3 neigh_checks.py CHECK"""
import os
import socket
import struct
import sys
import time

NETLINK_ROUTE = 0
RTM_NEWNEIGH, RTM_DELNEIGH, RTM_GETNEIGH = 28, 29, 30
RTM_NEWNEIGHTBL, RTM_GETNEIGHTBL, RTM_SETNEIGHTBL = 64, 66, 67
NLM_F_REQUEST, NLM_F_MULTI, NLM_F_ACK = 0x1, 0x2, 0x4
NLM_F_DUMP = 0x300
NLM_F_REPLACE, NLM_F_EXCL, NLM_F_CREATE = 0x100, 0x200, 0x400
NLMSG_ERROR, NLMSG_DONE = 2, 3
RTNLGRP_NEIGH = 3

NDA_DST, NDA_LLADDR, NDA_CACHEINFO, NDA_PROBES = 1, 2, 3, 4
NTF_PROXY, NTF_ROUTER = 0x08, 0x80
NUD_FAILED, NUD_PERMANENT = 0x20, 0x80

NDTA_NAME, NDTA_THRESH1, NDTA_THRESH2, NDTA_THRESH3 = 1, 2, 3, 4
NDTA_CONFIG, NDTA_PARMS, NDTA_STATS, NDTA_GC_INTERVAL = 5, 6, 7, 8
NDTPA = {
    1: "ifindex", 2: "refcnt", 3: "reachable_time", 4: "base_reachable_time",
    5: "retrans_time", 6: "gc_staletime", 7: "delay_probe_time", 8: "queue_len",
    9: "app_probes", 10: "ucast_probes", 11: "mcast_probes", 12: "anycast_delay",
    13: "proxy_delay", 14: "proxy_qlen", 15: "locktime", 16: "queue_lenbytes",
    17: "mcast_reprobes",
}
NDTPA_ID = {name: num for num, name in NDTPA.items()}
U64_PARMS = {3, 4, 5, 6, 7, 12, 13, 15}

FAMILY = 12
TABLE = b"ktest_nbr"


def ifindex(name):
    with open("/sys/class/net/%s/ifindex" % name) as f:
        return int(f.read())


def attr(kind, data):
    length = 4 + len(data)
    return struct.pack("=HH", length, kind) + data + b"\0" * (-length % 4)


def attrs(buf):
    out = {}
    order = []
    off = 0
    while off + 4 <= len(buf):
        length, kind = struct.unpack_from("=HH", buf, off)
        if length < 4:
            break
        out[kind & 0x3FFF] = buf[off + 4:off + length]
        order.append(kind & 0x3FFF)
        off += (length + 3) & ~3
    return out, order


def u32(b):
    return struct.unpack("=I", b)[0]


def u64(b):
    return struct.unpack("=Q", b)[0]


def ip(b):
    return ".".join(str(x) for x in b)


def mac(b):
    return ":".join("%02x" % x for x in b)


def ndmsg(ifi=0, state=0, flags=0, family=FAMILY):
    return struct.pack("=BBHiHBB", family, 0, 0, ifi, state, flags, 0)


def parse_ndmsg(body):
    family, _, _, ifi, state, flags, kind = struct.unpack_from("=BBHiHBB", body)
    a, _ = attrs(body[12:])
    return {"family": family, "ifindex": ifi, "state": state, "flags": flags, "type": kind,
            "dst": ip(a[NDA_DST]) if NDA_DST in a else None,
            "lladdr": mac(a[NDA_LLADDR]) if NDA_LLADDR in a else None,
            "probes": NDA_PROBES in a, "cacheinfo": len(a.get(NDA_CACHEINFO, b""))}


class Netlink:
    def __init__(self, groups=0):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_ROUTE)
        self.sock.bind((0, groups))
        self.seq = 0

    def send(self, kind, flags, payload):
        self.seq += 1
        self.sock.send(struct.pack("=IHHII", 16 + len(payload), kind, flags, self.seq, 0) + payload)
        return self.seq

    def messages(self):
        data = self.sock.recv(65536)
        off = 0
        while off + 16 <= len(data):
            length, kind, flags, seq, _ = struct.unpack_from("=IHHII", data, off)
            yield kind, flags, seq, data[off + 16:off + length]
            off += (length + 3) & ~3

    # The request's error number: 0 when it was taken.
    def request(self, kind, flags, payload):
        seq = self.send(kind, flags | NLM_F_REQUEST | NLM_F_ACK, payload)
        while True:
            for k, _, s, body in self.messages():
                if k == NLMSG_ERROR and s == seq:
                    return -struct.unpack_from("=i", body)[0]

    # Every message of a dump, with the number of reads it took.
    def dump(self, kind, payload):
        seq = self.send(kind, NLM_F_REQUEST | NLM_F_DUMP, payload)
        out = []
        reads = 0
        while True:
            reads += 1
            for k, flags, s, body in self.messages():
                if s != seq:
                    continue
                if k == NLMSG_DONE:
                    return out, reads
                if k == NLMSG_ERROR:
                    raise OSError(-struct.unpack_from("=i", body)[0], "dump")
                out.append((k, flags, body))


def err(e):
    return os.strerror(e) if e else "ok"


def neighbours(nl, proxy=False):
    payload = ndmsg(flags=NTF_PROXY) if proxy else struct.pack("=B", FAMILY)
    msgs, _ = nl.dump(RTM_GETNEIGH, payload)
    return [parse_ndmsg(body) for kind, flags, body in msgs
            if kind == RTM_NEWNEIGH and flags & NLM_F_MULTI]


def tables(nl):
    msgs, _ = nl.dump(RTM_GETNEIGHTBL, struct.pack("=BBH", FAMILY, 0, 0))
    out = []
    for kind, _, body in msgs:
        if kind != RTM_NEWNEIGHTBL:
            continue
        a, order = attrs(body[4:])
        p, porder = attrs(a.get(NDTA_PARMS, b""))
        parms = {NDTPA[k]: (u64(v) if k in U64_PARMS else u32(v)) for k, v in p.items()}
        out.append({"name": a[NDTA_NAME], "order": order, "a": a, "parms": parms,
                    "porder": [NDTPA[k] for k in porder]})
    return out


def default_set(nl):
    return [t for t in tables(nl) if NDTA_THRESH1 in t["a"]][0]


def device_set(nl, name):
    return [t for t in tables(nl) if t["parms"].get("ifindex") == ifindex(name)][0]


def settbl(nl, parms=None, top=b"", name=TABLE, family=FAMILY):
    payload = struct.pack("=BBH", family, 0, 0) + attr(NDTA_NAME, name + b"\0") + top
    if parms is not None:
        nest = b""
        for key, value in parms:
            num = NDTPA_ID[key]
            nest += attr(num, struct.pack("=Q" if num in U64_PARMS else "=I", value))
        payload += attr(NDTA_PARMS, nest)
    return nl.request(RTM_SETNEIGHTBL, 0, payload)


def show_parms(parms, keys):
    return " ".join("%s %d" % (k, parms[k]) for k in keys)


# The table's own message and one per device set, with the attributes in their order.
def check_tables():
    nl = Netlink()
    all_tables = tables(nl)
    table = [t for t in all_tables if NDTA_THRESH1 in t["a"]]
    print("tables", len(table), "device sets", len(all_tables) - len(table))
    t = table[0]
    a = t["a"]
    print("name", t["name"])
    print("order", t["order"])
    print("thresholds", u32(a[NDTA_THRESH1]), u32(a[NDTA_THRESH2]), u32(a[NDTA_THRESH3]),
          "gc_interval", u64(a[NDTA_GC_INTERVAL]))
    key_len, entry_size, entries, _, _, _, mask, chain_gc, pqlen = struct.unpack(
        "=HHIIIIIII", a[NDTA_CONFIG])
    print("config key_len", key_len, "entries", entries, "hash_mask", mask, "chain_gc",
          chain_gc, "proxy_qlen", pqlen)
    print("stats", len(a[NDTA_STATS]))
    print("parms", t["porder"])
    print(show_parms(t["parms"], ["queue_lenbytes", "queue_len", "proxy_qlen", "ucast_probes",
                                  "mcast_probes", "app_probes", "mcast_reprobes"]))
    print(show_parms(t["parms"], ["base_reachable_time", "gc_staletime", "delay_probe_time",
                                  "retrans_time", "anycast_delay", "proxy_delay", "locktime"]))
    r = t["parms"]["reachable_time"]
    print("reachable_time in range", 1000 <= r < 3000)
    for name in ("nbr0", "nbr1"):
        d = device_set(nl, name)
        print(name, "order", d["order"], "parms", d["porder"][:2], "refcnt",
              d["parms"]["refcnt"])


# Settings in range show in the next dump; out of range ones are refused and change nothing.
def check_settbl():
    nl = Netlink()
    print("set", err(settbl(nl, [("queue_len", 2), ("ucast_probes", 5), ("proxy_delay", 0)],
                            attr(NDTA_THRESH3, struct.pack("=I", 2048)))))
    t = default_set(nl)
    print(show_parms(t["parms"], ["queue_lenbytes", "queue_len", "ucast_probes", "proxy_delay"]),
          "thresh3", u32(t["a"][NDTA_THRESH3]))
    for what, parms, top in (
            ("queue_len 1131446", [("queue_len", 1131446)], b""),
            ("queue_lenbytes 2^31", [("queue_lenbytes", 1 << 31)], b""),
            ("proxy_delay 2^40 ms", [("proxy_delay", 1 << 40)], b""),
            ("ucast_probes 2^32-1 and mcast_probes 9", [("mcast_probes", 9),
                                                        ("ucast_probes", (1 << 32) - 1)], b""),
            ("thresh1 2^31", None, attr(NDTA_THRESH1, struct.pack("=I", 1 << 31))),
            ("gc_interval 2^40 ms", None, attr(NDTA_GC_INTERVAL, struct.pack("=Q", 1 << 40)))):
        print(what + ":", err(settbl(nl, parms, top)))
    t = default_set(nl)
    print("unchanged", show_parms(t["parms"], ["queue_lenbytes", "proxy_delay", "mcast_probes",
                                               "ucast_probes"]),
          "thresh1", u32(t["a"][NDTA_THRESH1]))
    print("unknown table:", err(settbl(nl, [("ucast_probes", 1)], name=b"ktest_nb")))
    print("other family:", err(settbl(nl, [("ucast_probes", 1)], family=2)))
    d = ifindex("nbr1")
    print("device set:", err(settbl(nl, [("ifindex", d), ("retrans_time", 3000)])))
    print("nbr1 retrans_time", device_set(nl, "nbr1")["parms"]["retrans_time"],
          "nbr0 retrans_time", device_set(nl, "nbr0")["parms"]["retrans_time"],
          "default retrans_time", default_set(nl)["parms"]["retrans_time"])


def add(nl, dev, dst, lladdr, flags, state=NUD_PERMANENT):
    payload = ndmsg(ifindex(dev) if dev else 0, state) + attr(NDA_DST, bytes(dst))
    if lladdr is not None:
        payload += attr(NDA_LLADDR, bytes(lladdr))
    return nl.request(RTM_NEWNEIGH, flags, payload)


def delete(nl, dev, dst, flags=0):
    payload = ndmsg(ifindex(dev) if dev else 0, flags=flags) + attr(NDA_DST, bytes(dst))
    return nl.request(RTM_DELNEIGH, 0, payload)


def show(n):
    return "%s dev %d lladdr %s state 0x%x" % (n["dst"], n["ifindex"], n["lladdr"], n["state"])


# Adding, the exclusive and create flags, replacing, and the announcement to the group.
def check_add():
    nl = Netlink()
    listener = Netlink(1 << (RTNLGRP_NEIGH - 1))
    mac1, mac2, mac3 = [2, 0, 0, 0, 0, 1], [2, 0, 0, 0, 0, 2], [2, 0, 0, 0, 0, 3]
    print("add:", err(add(nl, "nbr0", [10, 0, 0, 1], mac1, NLM_F_CREATE | NLM_F_EXCL)))
    print("add again exclusive:", err(add(nl, "nbr0", [10, 0, 0, 1], mac2,
                                          NLM_F_CREATE | NLM_F_EXCL)))
    print("add without create:", err(add(nl, "nbr0", [10, 0, 0, 9], mac2, 0)))
    print("add short address:", err(add(nl, "nbr0", [10, 0, 0, 9], [2, 0, 0], NLM_F_CREATE)))
    print("add unknown family:", err(nl.request(RTM_NEWNEIGH, NLM_F_CREATE,
                                                ndmsg(ifindex("nbr0"), family=99) +
                                                attr(NDA_DST, bytes([10, 0, 0, 9])))))
    for n in neighbours(nl):
        print(show(n).replace("dev %d" % ifindex("nbr0"), "dev nbr0"), "type", n["type"],
              "probes", n["probes"], "cacheinfo", n["cacheinfo"])
    print("replace:", err(add(nl, "nbr0", [10, 0, 0, 1], mac3, NLM_F_REPLACE)))
    print([n["lladdr"] for n in neighbours(nl)])
    print("other address without replace:", err(add(nl, "nbr0", [10, 0, 0, 1], mac1, 0)))
    print([n["lladdr"] for n in neighbours(nl)])
    seen = []
    listener.sock.settimeout(2)
    try:
        while len(seen) < 2:
            for kind, _, _, body in listener.messages():
                if kind == RTM_NEWNEIGH:
                    n = parse_ndmsg(body)
                    seen.append("%s %s" % (n["dst"], n["lladdr"]))
    except socket.timeout:
        pass
    print("announced", seen)


# A deleted entry is failed until the collector takes it, which the group hears of.
def check_delete():
    nl = Netlink()
    listener = Netlink(1 << (RTNLGRP_NEIGH - 1))
    print("delete:", err(delete(nl, "nbr0", [10, 0, 0, 1])))
    print([("%s state 0x%x" % (n["dst"], n["state"])) for n in neighbours(nl)])
    print("delete unknown:", err(delete(nl, "nbr0", [10, 0, 0, 9])))
    print("delete without device:", err(delete(nl, None, [10, 0, 0, 1])))
    gone = False
    for _ in range(300):
        if not neighbours(nl):
            gone = True
            break
        time.sleep(0.1)
    print("collected", gone)
    kinds = []
    listener.sock.settimeout(2)
    try:
        while RTM_DELNEIGH not in kinds:
            for kind, _, _, body in listener.messages():
                kinds.append(kind)
    except socket.timeout:
        pass
    print("announced deletion", RTM_DELNEIGH in kinds)


# Proxy entries: one for every device and one for a device; only the proxy dump shows them;
# deletion matches the device exactly.
def check_proxy():
    nl = Netlink()
    print("add any:", err(add(nl, None, [10, 0, 0, 7], None, NLM_F_CREATE)))
    nl2 = nl.request(RTM_NEWNEIGH, NLM_F_CREATE,
                     ndmsg(0, flags=NTF_PROXY | NTF_ROUTER) + attr(NDA_DST, bytes([10, 0, 0, 7])))
    print("add proxy any:", err(nl2))
    print("add proxy nbr1:", err(nl.request(RTM_NEWNEIGH, NLM_F_CREATE,
                                            ndmsg(ifindex("nbr1"), flags=NTF_PROXY) +
                                            attr(NDA_DST, bytes([10, 0, 0, 8])))))
    nbr1 = ifindex("nbr1")
    for n in sorted(neighbours(nl, proxy=True), key=lambda n: n["dst"]):
        print("proxy", n["dst"], "dev", "nbr1" if n["ifindex"] == nbr1 else n["ifindex"],
              "flags 0x%x" % n["flags"], "type", n["type"], "state", n["state"],
              "lladdr", n["lladdr"])
    print("plain dump", len(neighbours(nl)))
    print("delete on another device:", err(delete(nl, "nbr0", [10, 0, 0, 8], NTF_PROXY)))
    print("delete any:", err(delete(nl, None, [10, 0, 0, 7], NTF_PROXY)))
    print("delete any again:", err(delete(nl, None, [10, 0, 0, 7], NTF_PROXY)))
    print("delete nbr1:", err(delete(nl, "nbr1", [10, 0, 0, 8], NTF_PROXY)))
    print("proxy dump", len(neighbours(nl, proxy=True)))


# More entries than one read of a dump holds: every one comes once, over several reads.
def check_many():
    nl = Netlink()
    count = 300
    errors = set()
    for i in range(count):
        dev = "nbr0" if i % 2 else "nbr1"
        errors.add(add(nl, dev, [10, 1, i // 256, i % 256], [2, 0, 0, 1, i // 256, i % 256],
                       NLM_F_CREATE | NLM_F_EXCL, 0x02))
    print("added", count, [err(e) for e in errors])
    msgs, reads = nl.dump(RTM_GETNEIGH, struct.pack("=B", FAMILY))
    dsts = [parse_ndmsg(body)["dst"] for _, _, body in msgs]
    print("dumped", len(dsts), "distinct", len(set(dsts)), "several reads", reads > 1)
    t = default_set(nl)
    config = struct.unpack("=HHIIIIIII", t["a"][NDTA_CONFIG])
    print("entries", config[2], "hash grew", config[6] + 1 >= 256)
    for i in range(count):
        dev = "nbr0" if i % 2 else "nbr1"
        errors.add(delete(nl, dev, [10, 1, i // 256, i % 256]))
    print("deleted", [err(e) for e in errors])


# From a namespace of its own: the table is listed without the other namespace's device sets;
# its default set and the table-wide values belong to the initial namespace.
def check_netns():
    import ctypes
    pid = os.fork()
    if pid == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
            print("unshare:", os.strerror(ctypes.get_errno()))
            os._exit(1)
        nl = Netlink()
        all_tables = tables(nl)
        print("tables", len(all_tables), "device sets",
              len([t for t in all_tables if "ifindex" in t["parms"]]))
        print("default set:", err(settbl(nl, [("ucast_probes", 1)])))
        print("thresh1:", err(settbl(nl, None, attr(NDTA_THRESH1, struct.pack("=I", 1)))))
        print("proxy dump", len(neighbours(nl, proxy=True)), "dump", len(neighbours(nl)))
        sys.stdout.flush()
        os._exit(0)
    os.waitpid(pid, 0)
    nl = Netlink()
    t = default_set(nl)
    print("unchanged ucast_probes", t["parms"]["ucast_probes"], "thresh1",
          u32(t["a"][NDTA_THRESH1]))


CHECKS = {"netns": check_netns, "tables": check_tables, "settbl": check_settbl, "add": check_add,
          "delete": check_delete, "proxy": check_proxy, "many": check_many}

if __name__ == "__main__":
    CHECKS[sys.argv[1]]()
