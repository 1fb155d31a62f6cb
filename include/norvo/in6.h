// An IPv6 address as it stands in packet headers and socket addresses.
#pragma once
#include <norvo/types.h>

struct in6_addr {
	union {
		u8 u6_addr8[16];
		__be16 u6_addr16[8];
		__be32 u6_addr32[4];
	} in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32
static_assert(sizeof(struct in6_addr) == 16);
