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
