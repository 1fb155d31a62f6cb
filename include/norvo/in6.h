// The IPv6 address as the wire and user space carry it: 16 bytes, network order.
#pragma once
#include <norvo/types.h>

struct in6_addr {
	union {
		u8 u6_addr8[16];
		__be16 u6_addr16[8];
		__be32 u6_addr32[4];
	} in6_u;
};
static_assert(sizeof(struct in6_addr) == 16);

#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

// The IPv6 socket address (28 bytes as user space passes it).
struct sockaddr_in6 {
	unsigned short sin6_family;
	__be16 sin6_port;
	__be32 sin6_flowinfo;
	struct in6_addr sin6_addr;
	u32 sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28);
// The IPv6 packet-info control message (level SOL_IPV6); IPv4 sockets of a dual-stack sender
// accept it with an IPv4-mapped address.
#define IPV6_PKTINFO 50
struct in6_pktinfo {
	struct in6_addr ipi6_addr;
	int ipi6_ifindex;
};
static_assert(sizeof(struct in6_pktinfo) == 20);

// Socket options (level SOL_IPV6) that name one transmit extension header each: the kinds of a
// socket's sticky option set.
#define IPV6_HOPOPTS 54
#define IPV6_RTHDRDSTOPTS 55
#define IPV6_RTHDR 57
#define IPV6_DSTOPTS 59
