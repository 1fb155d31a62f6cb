// The IPv4 state of a network device: its list of addresses.
#pragma once
#include <norvo/netdevice.h>

// STAND-IN: the IPv4 layer's per-device record also holds its configuration, multicast state
// and neighbour parameters, and its addresses carry masks, scopes, labels and lifetimes; only
// the address list's head and each entry's local address are here. Nothing sets a device's
// ip_ptr until that layer is built, so no device has an IPv4 address yet.
struct in_ifaddr {
	struct in_ifaddr *ifa_next;
	__be32 ifa_local;
};

struct in_device {
	struct in_ifaddr *ifa_list; // primary address first
};

// RTNL held.
static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
	return dev->ip_ptr;
}
