// Test fixture of the IPv6 route suites (test image only): addresses from text, kernel route
// requests in one call, a test device that is up with IPv6 state, and a look at what a table
// holds for one prefix.
#pragma once
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/addrconf.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/string.h>
#include "../core/dev_fixture.h"

static inline struct in6_addr in6(const char *s)
{
	struct in6_addr a = {};

	in6_pton(s, -1, a.s6_addr, -1, nullptr);
	return a;
}

// A test device, up; its IPv6 state comes from address configuration at registration.
static inline struct net_device *r6_dev_up(struct ktest *t, const char *name = "r6t%d")
{
	struct net_device *dev = tdev_register(t, name);

	if (!dev)
		return nullptr;
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();
	if (!__in6_dev_get(dev)) {
		KTEST_EXPECT_MSG(t, false, "%s has no IPv6 state", dev->name);
		tdev_unregister(dev);
		return nullptr;
	}
	return dev;
}

struct r6_req {
	const char *dst;
	int dst_len;
	const char *gw; // nullptr: none
	struct net_device *dev; // nullptr: none
	u32 metric;
	u32 flags; // added to RT6F_UP (and RT6F_GATEWAY with a gateway)
	u32 table; // 0: main
	u32 type; // RTN_*, 0: unicast
};

static inline void r6_cfg(const struct r6_req &r, struct fib6_config *cfg)
{
	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_table = r.table ? r.table : RT6_TABLE_MAIN;
	cfg->fc_metric = r.metric;
	cfg->fc_dst = in6(r.dst);
	cfg->fc_dst_len = r.dst_len;
	cfg->fc_ifindex = r.dev ? r.dev->ifindex : 0;
	cfg->fc_flags = RT6F_UP | r.flags;
	cfg->fc_type = r.type;
	if (r.gw) {
		cfg->fc_gateway = in6(r.gw);
		cfg->fc_flags |= RT6F_GATEWAY;
	}
	cfg->fc_nlinfo.nl_net = &init_net;
}

static inline int r6_add(const struct r6_req &r)
{
	struct fib6_config cfg;
	int err;

	r6_cfg(r, &cfg);
	rtnl_lock();
	err = ip6_route_add(&cfg);
	rtnl_unlock();
	return err;
}

static inline int r6_del(const struct r6_req &r)
{
	struct fib6_config cfg;
	int err;

	r6_cfg(r, &cfg);
	rtnl_lock();
	err = ip6_route_del(&cfg);
	rtnl_unlock();
	return err;
}

// How many routes of a table through dev (any device when nullptr) hang on the node of exactly
// this prefix (no source), and the first of them (a reference the caller drops) when first is
// given.
static inline int r6_count(const char *dst, int plen, struct net_device *dev = nullptr,
			   struct rt6_info **first = nullptr, u32 table_id = RT6_TABLE_MAIN)
{
	struct fib6_table *table = fib6_get_table(&init_net, table_id);
	struct in6_addr a = in6(dst);
	struct fib6_node *fn;
	int n = 0;

	if (first)
		*first = nullptr;
	if (!table)
		return 0;
	read_lock_bh(&table->tb6_lock);
	fn = fib6_locate(&table->tb6_root, &a, plen, nullptr, 0);
	for (struct rt6_info *rt = fn ? fn->leaf : nullptr; rt; rt = rt->dst.rt6_next) {
		if (rt == init_net.ipv6.ip6_null_entry || (dev && rt->dst.dev != dev))
			continue;
		if (first && !n) {
			dst_hold(&rt->dst);
			*first = rt;
		}
		n++;
	}
	read_unlock_bh(&table->tb6_lock);
	return n;
}

// An output lookup for one destination, optionally bound to an interface.
static inline struct rt6_info *r6_out(const char *dst, int oif = 0, const char *src = nullptr)
{
	struct flowi6 fl6 = {};

	fl6.daddr = in6(dst);
	if (src)
		fl6.saddr = in6(src);
	fl6.flowi6_oif = oif;
	return (struct rt6_info *)ip6_route_output(&init_net, nullptr, &fl6);
}
