// IPv6 routes made by the rest of the stack: route-information options (their length checks,
// the prefix they give, preference and lifetime), learned default routers and their purge,
// local address routes, ICMP destinations, and the reactions to interface events (down, MTU,
// address removal, a router turning host).
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/addrconf.h>
#include <net/route.h>
#include <norvo/icmpv6.h>
#include <norvo/err.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include "route_fixture.h"

struct rio_row {
	const char *what;
	u8 length; // option length field, 8-byte units
	u8 prefix_len;
	u8 pref;
	int len; // bytes handed over (the option as received)
	u32 lifetime;
	int err;
	const char *route; // the prefix the route must have (nullptr: none)
};

// One option of the given length and prefix bytes; the bytes past the prefix length are set, so
// that a route taking them in would show it.
static void rio_build(u8 *buf, const rio_row &r, const struct in6_addr &prefix)
{
	memset(buf, 0xee, 32);
	buf[0] = 24;
	buf[1] = r.length;
	buf[2] = r.prefix_len;
	buf[3] = (u8)(r.pref << 3);
	u32 lt = htonl(r.lifetime);
	memcpy(buf + 4, &lt, 4);
	int pbytes = (r.prefix_len + 7) / 8;
	memcpy(buf + 8, &prefix, pbytes > 16 ? 16 : pbytes);
}

// Every malformed option is refused and changes nothing; the well-formed ones give exactly the
// advertised prefix, never bytes beyond it or beyond the option.
static void route_info_lengths(struct ktest *t)
{
	static const rio_row rows[] = {
		{ "shorter than the option header", 1, 0, 0, 7, 100, -EINVAL, nullptr },
		{ "length 0", 0, 0, 0, 8, 100, -EINVAL, nullptr },
		{ "length 4", 4, 64, 0, 32, 100, -EINVAL, nullptr },
		{ "prefix length 129", 3, 129, 0, 24, 100, -EINVAL, nullptr },
		{ "length 1 carries no prefix bytes", 1, 48, 0, 8, 100, -EINVAL, nullptr },
		{ "length 2 holds at most 64 bits", 2, 65, 0, 16, 100, -EINVAL, nullptr },
		{ "length 2 holds at most 64 bits (96)", 2, 96, 0, 16, 100, -EINVAL, nullptr },
		{ "option longer than what arrived", 3, 96, 0, 16, 100, -EINVAL, nullptr },
		{ "length 2 cut short", 2, 48, 0, 12, 100, -EINVAL, nullptr },
		{ "invalid preference", 2, 48, ICMPV6_ROUTER_PREF_INVALID, 16, 100, -EINVAL, nullptr },
		{ "length 2, /48", 2, 48, ICMPV6_ROUTER_PREF_HIGH, 16, 100, 0, "2001:db8:1::" },
		{ "length 2, /64, exactly received", 2, 64, 0, 16, 100, 0, "2001:db8:1:2::" },
		{ "length 3, /96", 3, 96, ICMPV6_ROUTER_PREF_LOW, 24, 100, 0, "2001:db8:1:2:3:4::" },
		{ "length 3, /128", 3, 128, 0, 24, 100, 0, "2001:db8:1:2:3:4:5:6" },
	};
	const struct in6_addr full = in6("2001:db8:1:2:3:4:5:6");
	const struct in6_addr gw = in6("fe80::1");
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);

	for (const auto &r : rows) {
		u8 buf[32];

		rio_build(buf, r, full);
		rtnl_lock();
		int err = rt6_route_rcv(dev, buf, r.len, &gw);
		rtnl_unlock();
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d", r.what, err);
		if (!r.route) {
			// Nothing for the full address at any of the lengths a faulty reading
			// would have used.
			KTEST_EXPECT_MSG(t, r6_count("2001:db8:1:2:3:4:5:6", r.prefix_len, dev) == 0,
					 "%s added a route", r.what);
			continue;
		}
		struct rt6_info *rt;
		KTEST_EXPECT_MSG(t, r6_count(r.route, r.prefix_len, dev, &rt) == 1, "%s", r.what);
		if (!rt)
			continue;
		KTEST_EXPECT(t, ipv6_addr_equal(&rt->rt6i_gateway, &gw));
		KTEST_EXPECT_EQ(t, rt->rt6i_flags & (RT6F_ROUTEINFO | RT6F_GATEWAY | RT6F_ADDRCONF |
						     RT6F_DEFAULT),
				(u32)(RT6F_ROUTEINFO | RT6F_GATEWAY | RT6F_ADDRCONF));
		KTEST_EXPECT_EQ(t, RT6F_PREF_DECODE(rt->rt6i_flags), (u32)r.pref);
		KTEST_EXPECT_EQ(t, rt->rt6i_metric, (u32)IP6_RT_PRIO_USER);
		ip6_rt_put(rt);

		// Lifetime 0 withdraws it.
		u8 bye[32];
		rio_row gone = r;
		gone.lifetime = 0;
		rio_build(bye, gone, full);
		rtnl_lock();
		KTEST_EXPECT_EQ(t, rt6_route_rcv(dev, bye, r.len, &gw), 0);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, r6_count(r.route, r.prefix_len, dev), 0);
	}
	tdev_unregister(dev);
}

// Lifetimes: infinite leaves no expiry, 10 seconds expire 2500 ticks later, a repeated option
// moves the expiry and the preference of the same route instead of adding one.
static void route_info_lifetime_and_update(struct ktest *t)
{
	const struct in6_addr gw = in6("fe80::2");
	const struct in6_addr prefix = in6("2001:db8:7::");
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	struct rt6_info *rt;
	u8 buf[32];

	rio_row r = { "", 2, 48, ICMPV6_ROUTER_PREF_MEDIUM, 16, 0xffffffffU, 0, nullptr };
	rio_build(buf, r, prefix);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, rt6_route_rcv(dev, buf, 16, &gw), 0);
	rtnl_unlock();
	KTEST_ASSERT(t, r6_count("2001:db8:7::", 48, dev, &rt) == 1);
	KTEST_EXPECT(t, !(rt->rt6i_flags & RT6F_EXPIRES));
	ip6_rt_put(rt);

	r.lifetime = 10;
	r.pref = ICMPV6_ROUTER_PREF_HIGH;
	rio_build(buf, r, prefix);
	rtnl_lock();
	unsigned long before = jiffies;
	KTEST_EXPECT_EQ(t, rt6_route_rcv(dev, buf, 16, &gw), 0);
	unsigned long after = jiffies;
	rtnl_unlock();
	KTEST_ASSERT(t, r6_count("2001:db8:7::", 48, dev, &rt) == 1);
	KTEST_EXPECT(t, rt->rt6i_flags & RT6F_EXPIRES);
	KTEST_EXPECT(t, rt->dst.expires >= before + 2500 && rt->dst.expires <= after + 2500);
	KTEST_EXPECT_EQ(t, RT6F_PREF_DECODE(rt->rt6i_flags), (u32)ICMPV6_ROUTER_PREF_HIGH);
	ip6_rt_put(rt);

	// A lifetime past what the clock can hold is capped, not wrapped into the past.
	r.lifetime = 0xfffffffeU;
	rio_build(buf, r, prefix);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, rt6_route_rcv(dev, buf, 16, &gw), 0);
	rtnl_unlock();
	KTEST_ASSERT(t, r6_count("2001:db8:7::", 48, dev, &rt) == 1);
	KTEST_EXPECT(t, time_after(rt->dst.expires, jiffies + 8589000UL * HZ));
	ip6_rt_put(rt);
	tdev_unregister(dev);
}

// A default-route option updates the router's learned default route rather than adding one.
static void route_info_default_router(struct ktest *t)
{
	const struct in6_addr gw = in6("fe80::3");
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	struct rt6_info *rt;

	rtnl_lock();
	rt = rt6_add_dflt_router(&gw, dev, ICMPV6_ROUTER_PREF_MEDIUM);
	rtnl_unlock();
	KTEST_ASSERT(t, rt);
	KTEST_EXPECT_EQ(t, rt->rt6i_flags & (RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DEFAULT |
					     RT6F_EXPIRES | RT6F_ROUTEINFO),
			(u32)(RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_EXPIRES));
	ip6_rt_put(rt);

	u8 buf[32];
	rio_row r = { "", 1, 0, ICMPV6_ROUTER_PREF_HIGH, 8, 300, 0, nullptr };
	rio_build(buf, r, in6("::"));
	rtnl_lock();
	KTEST_EXPECT_EQ(t, rt6_route_rcv(dev, buf, 8, &gw), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, r6_count("::", 0, dev, &rt), 1);
	KTEST_ASSERT(t, rt);
	KTEST_EXPECT(t, rt->rt6i_flags & RT6F_ROUTEINFO);
	KTEST_EXPECT(t, rt->rt6i_flags & RT6F_DEFAULT);
	KTEST_EXPECT_EQ(t, RT6F_PREF_DECODE(rt->rt6i_flags), (u32)ICMPV6_ROUTER_PREF_HIGH);
	ip6_rt_put(rt);

	rt = rt6_get_dflt_router(&gw, dev);
	KTEST_EXPECT(t, rt != nullptr);
	if (rt)
		ip6_rt_put(rt);
	tdev_unregister(dev);
	KTEST_EXPECT_EQ(t, r6_count("::", 0, dev), 0);
}

// Switching forwarding on drops learned routers, except where accept_ra is 2.
static void purge_default_routers(struct ktest *t)
{
	struct net_device *keep = r6_dev_up(t);
	struct net_device *drop = r6_dev_up(t);
	KTEST_ASSERT(t, keep && drop);
	const struct in6_addr gw = in6("fe80::9");

	__in6_dev_get(keep)->cnf.accept_ra = 2;
	rtnl_lock();
	struct rt6_info *a = rt6_add_dflt_router(&gw, keep, ICMPV6_ROUTER_PREF_MEDIUM);
	struct rt6_info *b = rt6_add_dflt_router(&gw, drop, ICMPV6_ROUTER_PREF_MEDIUM);
	rtnl_unlock();
	KTEST_EXPECT(t, a && b);
	if (a)
		ip6_rt_put(a);
	if (b)
		ip6_rt_put(b);

	rtnl_lock();
	rt6_purge_dflt_routers(&init_net);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, r6_count("::", 0, keep), 1);
	KTEST_EXPECT_EQ(t, r6_count("::", 0, drop), 0);
	tdev_unregister(drop);
	tdev_unregister(keep);
}

// The local route of an address: on the loopback device, in the local table, host route.
static void local_route_of_address(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	const struct in6_addr a = in6("2001:db8:55::1");
	struct rt6_info *rt = addrconf_dst_alloc(__in6_dev_get(dev), &a, false);
	KTEST_ASSERT(t, !IS_ERR(rt));

	KTEST_EXPECT(t, rt->dst.dev == init_net.loopback_dev);
	KTEST_EXPECT(t, rt->rt6i_idev == __in6_dev_get(dev));
	KTEST_EXPECT_EQ(t, rt->rt6i_flags, (u32)(RT6F_UP | RT6F_NONEXTHOP | RT6F_LOCAL));
	KTEST_EXPECT(t, rt->dst.flags & DST_HOST);
	KTEST_EXPECT(t, rt->rt6i_table && rt->rt6i_table->tb6_id == RT6_TABLE_LOCAL);
	KTEST_EXPECT_EQ(t, atomic_read(&rt->dst.__refcnt), 1);
	KTEST_EXPECT_EQ(t, ip6_ins_rt(rt), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:55::1", 128, nullptr, nullptr, RT6_TABLE_LOCAL), 1);

	// Output to it is local delivery through loopback.
	struct rt6_info *out = r6_out("2001:db8:55::1");
	KTEST_EXPECT(t, out == rt);
	KTEST_EXPECT_EQ(t, out->dst.error, 0);
	ip6_rt_put(out);

	dst_hold(&rt->dst);
	KTEST_EXPECT_EQ(t, ip6_del_rt(rt), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:55::1", 128, nullptr, nullptr, RT6_TABLE_LOCAL), 0);
	ip6_rt_put(rt);

	struct rt6_info *any = addrconf_dst_alloc(__in6_dev_get(dev), &a, true);
	KTEST_ASSERT(t, !IS_ERR(any));
	KTEST_EXPECT_EQ(t, any->rt6i_flags, (u32)(RT6F_UP | RT6F_NONEXTHOP | RT6F_ANYCAST));
	KTEST_EXPECT_EQ(t, ip6_del_rt(any), -ENOENT);
	tdev_unregister(dev);
}

// A host route deleted before it ever reached its table (the address went while tentative, the
// anycast join failed) is not in the tree, yet must go to the collector: otherwise it keeps the
// interface record, and the record the device, and unregistering waits forever.
static void never_inserted_route_is_collected(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	const struct in6_addr a = in6("2001:db8:56::1");

	static const bool kinds[] = { false, true }; // local, anycast

	for (bool anycast : kinds) {
		struct rt6_info *rt = addrconf_dst_alloc(__in6_dev_get(dev), &a, anycast);
		KTEST_ASSERT(t, !IS_ERR(rt));

		dst_hold(&rt->dst); // to look at it after the deletion took the caller's
		KTEST_EXPECT_MSG(t, ip6_del_rt(rt) == -ENOENT, "anycast %d", anycast);
		KTEST_EXPECT_MSG(t, rt->dst.obsolete == DST_OBSOLETE_DEAD,
				 "anycast %d: not handed to the collector", anycast);
		KTEST_EXPECT_EQ(t, atomic_read(&rt->dst.__refcnt), 1);
		ip6_rt_put(rt);
	}

	// A route in no table at all (an ICMP destination) is refused, and stays on its own list.
	struct flowi6 fl6 = {};
	fl6.daddr = in6("2001:db8:56::2");
	struct dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
	KTEST_ASSERT(t, !IS_ERR(dst));
	dst_hold(dst);
	KTEST_EXPECT_EQ(t, ip6_del_rt((struct rt6_info *)dst), -ENOENT);
	KTEST_EXPECT(t, dst->obsolete <= 0);
	dst_release(dst);

	// Completes only when nothing above kept the device.
	tdev_unregister(dev);
}

// Interface events: down removes its routes, an MTU change reaches the routes it limited, a
// removed address stops being a preferred source, a router turning host loses its routes.
static void device_events(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	struct net_device *other = r6_dev_up(t);
	KTEST_ASSERT(t, dev && other);
	struct rt6_info *rt;

	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:a::", 64, nullptr, dev }), 0);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:b::", 64, nullptr, other }), 0);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:c::", 64, "2001:db8:a::1", dev }), 0);

	// MTU 1500 -> 1400 reaches every unlocked route; back to 1500 only those the interface
	// had limited. A route with its own, lower MTU keeps it on the way up.
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:a::", 64, dev, &rt), 1);
	KTEST_ASSERT(t, rt);
	KTEST_EXPECT_EQ(t, dst_mtu(&rt->dst), 1500u);
	rtnl_lock();
	rt6_mtu_change(dev, 1400);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, dst_mtu(&rt->dst), 1400u);
	struct rt6_info *c;
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:c::", 64, dev, &c), 1);
	KTEST_ASSERT(t, c);
	dst_metric_set(&c->dst, RTAX_MTU, 1300);
	__in6_dev_get(dev)->cnf.mtu6 = 1400;
	rtnl_lock();
	rt6_mtu_change(dev, 1500);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, dst_mtu(&rt->dst), 1500u);
	KTEST_EXPECT_EQ(t, dst_mtu(&c->dst), 1300u);
	__in6_dev_get(dev)->cnf.mtu6 = 1500;
	ip6_rt_put(c);
	ip6_rt_put(rt);

	// A preferred source that goes away.
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:b::", 64, other, &rt), 1);
	KTEST_ASSERT(t, rt);
	rt->rt6i_prefsrc.addr = in6("2001:db8:b::77");
	rt->rt6i_prefsrc.plen = 128;
	struct inet6_ifaddr ifp = {};
	ifp.addr = in6("2001:db8:b::77");
	ifp.idev = __in6_dev_get(other);
	rtnl_lock();
	rt6_remove_prefsrc(&ifp);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, rt->rt6i_prefsrc.plen, 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:b::", 64, other), 1);
	ip6_rt_put(rt);

	// The router 2001:db8:a::1 becomes a host: its clones go, the configured route stays.
	rt = r6_out("2001:db8:c::9", dev->ifindex);
	KTEST_EXPECT(t, rt->rt6i_flags & RT6F_CACHE);
	ip6_rt_put(rt);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:c::9", 128, dev), 1);
	struct in6_addr router = in6("2001:db8:a::1");
	rtnl_lock();
	rt6_clean_tohost(&init_net, &router);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:c::9", 128, dev), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:c::", 64, dev), 1);

	// Down: every route through the device goes, the other device's stay.
	rtnl_lock();
	rt6_ifdown(&init_net, dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:a::", 64, dev), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:c::", 64, dev), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:b::", 64, other), 1);

	// Unregistering a device takes its routes too.
	tdev_unregister(other);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:b::", 64), 0);
	tdev_unregister(dev);
}

// ICMP destinations: a host route on exactly the device, outside every table, collected once
// unused; none for a device without IPv6 state.
static void icmp_destinations(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	struct flowi6 fl6 = {};
	fl6.daddr = in6("2001:db8:99::1");

	int before = icmp6_dst_gc();
	struct dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
	KTEST_ASSERT(t, !IS_ERR(dst));
	struct rt6_info *rt = (struct rt6_info *)dst;
	KTEST_EXPECT(t, dst->dev == dev);
	KTEST_EXPECT(t, !rt->rt6i_table && !rt->rt6i_node);
	KTEST_EXPECT(t, ipv6_addr_equal(&rt->rt6i_gateway, &fl6.daddr));
	KTEST_EXPECT_EQ(t, rt->rt6i_dst.plen, 128);
	KTEST_EXPECT_EQ(t, dst_metric_raw(dst, RTAX_HOPLIMIT), 0u);
	KTEST_EXPECT_EQ(t, icmp6_dst_gc(), before + 1);
	dst_release(dst);
	KTEST_EXPECT_EQ(t, icmp6_dst_gc(), before);

	struct net_device *bare = tdev_alloc("r6n%d");
	KTEST_ASSERT(t, bare);
	dst = icmp6_dst_alloc(bare, &fl6);
	KTEST_EXPECT_EQ(t, PTR_ERR(dst), (long)-ENODEV);
	free_netdev(bare);
	tdev_unregister(dev);
}

KTEST_SUITE(ip6_route_addrconf, KTEST_CASE(route_info_lengths),
	    KTEST_CASE(route_info_lifetime_and_update), KTEST_CASE(route_info_default_router),
	    KTEST_CASE(purge_default_routers), KTEST_CASE(local_route_of_address),
	    KTEST_CASE(never_inserted_route_is_collected), KTEST_CASE(device_events),
	    KTEST_CASE(icmp_destinations));
