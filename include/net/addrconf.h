// The IPv6 state of a network device: its list of addresses.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/in6.h>
#include <norvo/list.h>
#include <norvo/rwlock.h>
#include <norvo/byteorder.h>

// STAND-IN: the IPv6 layer's per-device record also holds its configuration, router and
// multicast state, and its addresses carry prefixes, scopes, flags and lifetimes with their
// timers; only the address list, its lock and each entry's address are here. Nothing sets a
// device's ip6_ptr until that layer is built, so no device has an IPv6 address yet.
struct inet6_ifaddr {
	struct in6_addr addr;
	struct list_head if_list;
};

struct inet6_dev {
	struct list_head addr_list; // (lock)
	rwlock_t lock;
};

// RTNL or RCU held.
static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
	return dev->ip6_ptr;
}

// Link-local unicast: fe80::/10.
static inline bool ipv6_addr_is_linklocal(const struct in6_addr *a)
{
	return (a->s6_addr32[0] & htonl(0xffc00000)) == htonl(0xfe800000);
}
