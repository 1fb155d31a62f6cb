"""IPv6 multicast source filters as programs set them on raw ICMPv6 sockets (usr/distro/mld.sh
runs one check per step): the per-source socket options and their refusals, a whole filter read
back through the C library's getsockopt, and what /proc/net/mcfilter6 and /proc/net/igmp6 show
meanwhile. Each check prints what it finds, one fact a line, for the step to compare."""
import ctypes
import errno
import socket
import struct
import sys

IPPROTO_IPV6 = 41
MCAST_JOIN_GROUP = 42
MCAST_BLOCK_SOURCE = 43
MCAST_UNBLOCK_SOURCE = 44
MCAST_LEAVE_GROUP = 45
MCAST_JOIN_SOURCE_GROUP = 46
MCAST_LEAVE_SOURCE_GROUP = 47
MCAST_MSFILTER = 48
GROUP = "ff05::4d:1"
S1 = "2001:db8:5c::1"
S2 = "2001:db8:5c::2"
MODES = {0: "exclude", 1: "include"}


def name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def storage(addr):
    """A sockaddr_in6 in a 128-byte socket-address storage."""
    sin6 = struct.pack("=HHI16sI", socket.AF_INET6, 0, 0, socket.inet_pton(socket.AF_INET6, addr), 0)
    return sin6 + b"\0" * (128 - len(sin6))


def source_req(idx, group, source):
    return struct.pack("=I", idx) + storage(group) + storage(source)


def group_req(idx, group):
    return struct.pack("=I", idx) + storage(group)


def try_opt(s, opt, value, what):
    try:
        s.setsockopt(IPPROTO_IPV6, opt, value)
        print(what + ": ok")
    except OSError as e:
        print(what + ": " + name(e))


def hexaddr(addr):
    return socket.inet_pton(socket.AF_INET6, addr).hex()


def mcfilter_lines(idx):
    with open("/proc/net/mcfilter6") as f:
        lines = f.readlines()
    print("head " + " ".join(lines[0].split()))
    for line in lines[1:]:
        fields = line.split()
        if fields[0] == str(idx) and fields[2] == hexaddr(GROUP):
            print("source %s inc %s exc %s" % (socket.inet_ntop(socket.AF_INET6, bytes.fromhex(fields[3])),
                                              fields[4], fields[5]))


def igmp6_users(idx):
    with open("/proc/net/igmp6") as f:
        for line in f:
            fields = line.split()
            if fields[0] == str(idx) and fields[2] == hexaddr(GROUP):
                return fields[3]
    return "none"


def read_filter(s, idx, room):
    """The membership's filter through getsockopt with room for room sources."""
    libc = ctypes.CDLL(None, use_errno=True)
    size = 140 + 128 * max(room, 1)
    buf = ctypes.create_string_buffer(struct.pack("=I", idx) + storage(GROUP) + struct.pack("=II", 0, room), size)
    length = ctypes.c_uint(size)
    if libc.getsockopt(s.fileno(), IPPROTO_IPV6, MCAST_MSFILTER, buf, ctypes.byref(length)) < 0:
        print("read: " + errno.errorcode.get(ctypes.get_errno(), "?"))
        return
    mode, count = struct.unpack_from("=II", buf.raw, 132)
    srcs = []
    for i in range((length.value - 140) // 128):
        off = 140 + 128 * i
        fam = struct.unpack_from("=H", buf.raw, off)[0]
        srcs.append("%d:%s" % (fam, socket.inet_ntop(socket.AF_INET6, buf.raw[off + 8:off + 24])))
    print("read: %s %d sources, length %d, %s" % (MODES.get(mode, mode), count, length.value, " ".join(srcs)))


def include(idx):
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 58)
    try_opt(s, MCAST_JOIN_SOURCE_GROUP, source_req(idx, GROUP, S1), "join S1")
    try_opt(s, MCAST_JOIN_SOURCE_GROUP, source_req(idx, GROUP, S2), "join S2")
    try_opt(s, MCAST_JOIN_SOURCE_GROUP, source_req(idx, GROUP, S1), "join S1 again")
    try_opt(s, MCAST_BLOCK_SOURCE, source_req(idx, GROUP, S2), "block on include")
    mcfilter_lines(idx)
    read_filter(s, idx, 1)
    print("users " + igmp6_users(idx))
    try_opt(s, MCAST_LEAVE_SOURCE_GROUP, source_req(idx, GROUP, S1), "leave S1")
    try_opt(s, MCAST_LEAVE_SOURCE_GROUP, source_req(idx, GROUP, S2), "leave S2")
    print("users " + igmp6_users(idx))


def exclude(idx):
    a = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 58)
    b = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 58)
    try_opt(a, MCAST_JOIN_GROUP, group_req(idx, GROUP), "a joins")
    try_opt(b, MCAST_JOIN_GROUP, group_req(idx, GROUP), "b joins")
    try_opt(a, MCAST_BLOCK_SOURCE, source_req(idx, GROUP, S1), "a blocks S1")
    try_opt(b, MCAST_BLOCK_SOURCE, source_req(idx, GROUP, S1), "b blocks S1")
    try_opt(b, MCAST_UNBLOCK_SOURCE, source_req(idx, GROUP, S2), "b unblocks S2")
    mcfilter_lines(idx)
    read_filter(a, idx, 4)
    print("users " + igmp6_users(idx))
    a.close()
    mcfilter_lines(idx)
    b.close()
    print("users " + igmp6_users(idx))


def main():
    idx = socket.if_nametoindex("d0")
    {"include": include, "exclude": exclude}[sys.argv[1]](idx)


main()
