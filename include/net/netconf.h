// Routing-netlink netconf messages: a family's per-device configuration, as the payload and
// attributes cross the user-kernel boundary.
#pragma once
#include <norvo/types.h>

struct netconfmsg {
	unsigned char ncm_family;
};

enum {
	NETCONFA_UNSPEC,
	NETCONFA_IFINDEX,
	NETCONFA_FORWARDING,
	NETCONFA_RP_FILTER,
	NETCONFA_MC_FORWARDING,
	NETCONFA_PROXY_NEIGH,
	__NETCONFA_MAX
};
#define NETCONFA_MAX (__NETCONFA_MAX - 1)

// Interface indexes that name a namespace's shared blocks instead of a device.
#define NETCONFA_IFINDEX_ALL -1
#define NETCONFA_IFINDEX_DEFAULT -2
