// The IPv6-specific routing-netlink formats of address configuration: the address label message
// and its attributes, and the IPv6 attributes nested in link messages. Layouts are the user
// interface: sizes are checked.
#pragma once
#include <norvo/types.h>

// RTM_NEWADDRLABEL, RTM_DELADDRLABEL, RTM_GETADDRLABEL.
struct ifaddrlblmsg {
	u8 ifal_family;
	u8 __ifal_reserved;
	u8 ifal_prefixlen;
	u8 ifal_flags;
	u32 ifal_index;
	u32 ifal_seq; // the table's change counter when the message was built
};
static_assert(sizeof(struct ifaddrlblmsg) == 12);

enum {
	IFAL_UNSPEC = 0,
	IFAL_ADDRESS = 1,
	IFAL_LABEL = 2,
	__IFAL_MAX,
};
#define IFAL_MAX (__IFAL_MAX - 1)

// Nested under IFLA_PROTINFO (IPv6 link messages) or the IPv6 slot of IFLA_AF_SPEC.
enum {
	IFLA_INET6_UNSPEC = 0,
	IFLA_INET6_FLAGS = 1,
	IFLA_INET6_CONF = 2,
	IFLA_INET6_STATS = 3,
	IFLA_INET6_MCAST = 4, // never sent
	IFLA_INET6_CACHEINFO = 5,
	IFLA_INET6_ICMP6STATS = 6,
	IFLA_INET6_TOKEN = 7,
	IFLA_INET6_ADDR_GEN_MODE = 8,
	__IFLA_INET6_MAX,
};
#define IFLA_INET6_MAX (__IFLA_INET6_MAX - 1)

struct ifla_cacheinfo {
	u32 max_reasm_len;
	u32 tstamp; // hundredths of a second since start-up
	u32 reachable_time; // ms
	u32 retrans_time; // ms
};
static_assert(sizeof(struct ifla_cacheinfo) == 16);
