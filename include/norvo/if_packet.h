// Packet types of received buffers (sk_buff.pkt_type), as packet sockets report them.
#pragma once

#define PACKET_HOST 0 // to us
#define PACKET_BROADCAST 1 // to all
#define PACKET_MULTICAST 2 // to a group
#define PACKET_OTHERHOST 3 // to someone else
#define PACKET_OUTGOING 4 // sent by us
#define PACKET_LOOPBACK 5 // sent by us, looped back
#define PACKET_USER 6 // netlink monitoring: to a user socket
#define PACKET_KERNEL 7 // netlink monitoring: to a kernel socket
