// Private to the address-configuration files of net/ipv6: the device-record half
// (addrconf.cc), the address half (addrconf_addr.cc) and autoconfiguration
// (addrconf_auto.cc) share the work queue, the global address hash and a few helpers.
#pragma once
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <norvo/workqueue.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <net/ip6_fib.h>
#include <net/dst.h>

// Lifetimes in seconds beyond which a count of ticks no longer fits 31 bits.
#define ADDRCONF_MAX_LIFETIME_SECS (0x7FFFFFFFUL / HZ)

#define IN6_ADDR_HSIZE_SHIFT 4
#define IN6_ADDR_HSIZE (1 << IN6_ADDR_HSIZE_SHIFT)

extern struct workqueue_struct *addrconf_wq;
extern struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
extern spinlock_t addrconf_hash_lock;

// The record's `accept_ra` as its users read it: 0 never, 1 unless forwarding, 2 always.
static inline bool ipv6_accept_ra(const struct inet6_dev *idev)
{
	return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra;
}

static inline void addrconf_rt_put(struct rt6_info *rt)
{
	dst_release(&rt->dst);
}

static inline unsigned int inet6_addr_hash(const struct in6_addr *addr)
{
	u32 x = addr->s6_addr32[0] ^ addr->s6_addr32[1] ^ addr->s6_addr32[2] ^ addr->s6_addr32[3];

	return (x * 0x9E370001U) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

extern "C" {
// addrconf_addr.cc
void addrconf_dad_run(struct inet6_dev *idev);
void addrconf_join_anycast(struct inet6_ifaddr *ifp);
void addrconf_leave_anycast(struct inet6_ifaddr *ifp);
void addrconf_verify_start(void);
void addrconf_verify_stop(void);
long addrconf_verify_pending_in(void);
void addrconf_ifdown_addrs(struct net_device *dev, struct inet6_dev *idev, int how);

// addrconf_auto.cc
void addrconf_dev_up_config(struct net_device *dev);
}
