#!/usr/bin/env python3
"""ICMPv6 helpers of usr/distro/ip6net.sh, over a raw ICMPv6 socket.

  ip6net.py advertise IFACE PREFIX/LEN   sends router advertisements for PREFIX (on-link and
      autonomous) to all nodes on IFACE, one a second, until an echo request whose data carry
      "done" arrives; prints "advertised".
  ip6net.py wait-done                    prints "listening" once its socket is open, then waits
      for such an echo request and prints "done".

The advertisement is what a router on the link would send: hop limit 255 (a host drops
neighbour-discovery messages that may have been forwarded), a source link-layer address option,
and a prefix information option. The kernel fills the ICMPv6 checksum of a raw ICMPv6 socket."""
import select
import socket
import struct
import sys

ICMP6_ECHO_REQUEST = 128
ND_ROUTER_ADVERT = 134
ALL_NODES = "ff02::1"
DONE = b"done"


def mac_of(iface):
    with open("/sys/class/net/%s/address" % iface) as f:
        return bytes(int(x, 16) for x in f.read().strip().split(":"))


def router_advert(iface, prefix, plen):
    # Current hop limit 64, no flags, router lifetime 1800 s, reachable and retransmit unset.
    ra = struct.pack("!BBHBBHII", ND_ROUTER_ADVERT, 0, 0, 64, 0, 1800, 0, 0)
    # Source link-layer address (type 1, 8 bytes).
    ra += struct.pack("!BB", 1, 1) + mac_of(iface)
    # Prefix information (type 3, 32 bytes): on-link and autonomous, valid 1 day, preferred
    # 4 hours.
    ra += struct.pack("!BBBBIII", 3, 4, plen, 0xC0, 86400, 14400, 0)
    ra += socket.inet_pton(socket.AF_INET6, prefix)
    return ra


def icmp6_socket(iface=None):
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    if iface:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 255)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(iface))
        # The sender is no router of its own: it must not take its advertisement back.
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
    return s


def is_done(packet):
    return len(packet) >= 8 and packet[0] == ICMP6_ECHO_REQUEST and DONE in packet[8:]


def advertise(iface, prefix_arg):
    prefix, _, plen = prefix_arg.partition("/")
    ra = router_advert(iface, prefix, int(plen or 64))
    s = icmp6_socket(iface)
    dest = (ALL_NODES, 0, 0, socket.if_nametoindex(iface))
    while True:
        s.sendto(ra, dest)
        ready, _, _ = select.select([s], [], [], 1.0)
        while ready:
            if is_done(s.recv(2048)):
                print("advertised")
                return 0
            ready, _, _ = select.select([s], [], [], 0)


def wait_done():
    s = icmp6_socket()
    print("listening", flush=True)
    while not is_done(s.recv(2048)):
        pass
    print("done")
    return 0


def main(argv):
    if len(argv) == 3 and argv[0] == "advertise":
        return advertise(argv[1], argv[2])
    if len(argv) == 1 and argv[0] == "wait-done":
        return wait_done()
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
