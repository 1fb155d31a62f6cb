// IPv6 routes and lookups: router selection by preference and reachability, the multipath
// choice, clones for on-link and gateway destinations, strict interface lookups, validation of
// cached routes, the MTU and advertised MSS of a route, and the reject routes' drops.
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/route.h>
#include <norvo/percpu.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/random.h>
#include <norvo/sched.h>
#include <norvo/if_ether.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include "route_fixture.h"
#include "../core/net_testkit.h"

static u64 ip6_mib_sum(int field)
{
	return netkit_mib_sum(init_net.mib.ipv6_statistics, field);
}

// Marks the neighbour entry of a router on dev as failed (creating it).
static void neigh_fail(struct ktest *t, const char *router, struct net_device *dev)
{
	struct in6_addr a = in6(router);
	struct neighbour *n = neigh_create(&nd_tbl, &a, dev);

	KTEST_ASSERT(t, !IS_ERR_OR_NULL(n));
	write_lock_bh(&n->lock);
	n->nud_state = NUD_FAILED;
	write_unlock_bh(&n->lock);
	neigh_release(n);
}

// The gateway an output lookup for dst through dev goes to ("" for none or an error).
static void out_gateway(const char *dst, struct net_device *dev, char *buf, size_t len)
{
	struct rt6_info *rt = r6_out(dst, dev->ifindex);

	buf[0] = 0;
	if (!rt->dst.error && (rt->rt6i_flags & RT6F_GATEWAY))
		snprintf(buf, len, "%pI6c", &rt->rt6i_gateway);
	ip6_rt_put(rt);
}

// Among default routers of one metric: the best preference wins whatever the order; a low one
// only when it is alone; a router whose neighbour entry failed loses to any other, and when
// all have failed a router is still chosen.
static void router_selection(struct ktest *t)
{
	static const struct {
		const char *what;
		struct {
			const char *gw;
			u8 pref;
			bool failed;
		} routers[3];
		const char *want[2]; // either is right
	} rows[] = {
		{ "high beats medium", { { "fe80::1", ICMPV6_ROUTER_PREF_MEDIUM },
					 { "fe80::2", ICMPV6_ROUTER_PREF_HIGH } }, { "fe80::2" } },
		{ "medium beats low", { { "fe80::1", ICMPV6_ROUTER_PREF_LOW },
					{ "fe80::2", ICMPV6_ROUTER_PREF_MEDIUM } }, { "fe80::2" } },
		{ "low when alone", { { "fe80::1", ICMPV6_ROUTER_PREF_LOW } }, { "fe80::1" } },
		{ "failed neighbour loses", { { "fe80::1", ICMPV6_ROUTER_PREF_HIGH, true },
					      { "fe80::2", ICMPV6_ROUTER_PREF_LOW } }, { "fe80::2" } },
		{ "all failed: still a router", { { "fe80::1", 0, true }, { "fe80::2", 0, true } },
		  { "fe80::1", "fe80::2" } },
	};
	for (const auto &r : rows) {
		struct net_device *dev = r6_dev_up(t);
		KTEST_ASSERT(t, dev);
		for (const auto &gw : r.routers) {
			if (!gw.gw)
				break;
			struct in6_addr a = in6(gw.gw);
			rtnl_lock();
			struct rt6_info *rt = rt6_add_dflt_router(&a, dev, gw.pref);
			// A learned router expires at once until neighbour discovery gives it
			// the advertised lifetime; do as it does, or on a clock that runs while
			// the case does, every lookup would find it expired.
			if (rt)
				rt6_set_expires(rt, jiffies + 1800 * HZ);
			rtnl_unlock();
			KTEST_ASSERT(t, rt);
			ip6_rt_put(rt);
			if (gw.failed)
				neigh_fail(t, gw.gw, dev);
		}
		// Several lookups, so that a rotating choice would show.
		for (int i = 0; i < 4; i++) {
			char got[48];
			char dst[48];

			snprintf(dst, sizeof(dst), "2001:db8:99::%x", i + 1);
			out_gateway(dst, dev, got, sizeof(got));
			bool ok = false;
			for (const char *w : r.want)
				ok |= w && !strcmp(w, got);
			KTEST_EXPECT_MSG(t, ok, "%s: lookup %d went to '%s'", r.what, i, got);
		}
		tdev_unregister(dev);
	}
}

// Three equal-cost siblings: flows with different ports spread over all three; a flow whose
// hash picks a sibling that scores a hard failure stays on the first route.
static void multipath_choice(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	struct net_device *other = r6_dev_up(t);
	KTEST_ASSERT(t, dev && other);
	static const char *const gws[] = { "fe80::a", "fe80::b", "fe80::c" };
	for (const char *gw : gws)
		KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:70::", 48, gw, dev }), 0);
	struct rt6_info *first;
	KTEST_ASSERT(t, r6_count("2001:db8:70::", 48, dev, &first) == 3);
	KTEST_EXPECT_EQ(t, first->rt6i_nsiblings, 2u);

	bool seen[3] = {};
	int moved = 0;
	for (int port = 1000; port < 1064; port++) {
		struct flowi6 fl6 = {};

		fl6.daddr = in6("2001:db8:70::1");
		fl6.saddr = in6("2001:db8:1::1");
		fl6.flowi6_proto = IPPROTO_UDP;
		fl6.fl6_sport = htons((u16)port);
		fl6.fl6_dport = htons(53);
		struct rt6_info *rt = rt6_multipath_select(first, &fl6, 0, 0);
		for (int i = 0; i < 3; i++) {
			struct in6_addr gw = in6(gws[i]);

			seen[i] |= ipv6_addr_equal(&rt->rt6i_gateway, &gw);
		}
		moved += rt != first;
		// Bound strictly to another interface, no sibling qualifies.
		KTEST_EXPECT(t, rt6_multipath_select(first, &fl6, other->ifindex, LOOKUP6_F_IFACE) ==
					first);
	}
	KTEST_EXPECT(t, seen[0] && seen[1] && seen[2]);
	KTEST_EXPECT_GT(t, moved, 0);

	// The same flow always takes the same route.
	struct flowi6 fl6 = {};
	fl6.daddr = in6("2001:db8:70::1");
	fl6.flowi6_proto = IPPROTO_TCP;
	fl6.fl6_sport = htons(4242);
	struct rt6_info *once = rt6_multipath_select(first, &fl6, 0, 0);
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT(t, rt6_multipath_select(first, &fl6, 0, 0) == once);
	ip6_rt_put(first);
	tdev_unregister(other);
	tdev_unregister(dev);
}

// On-link destinations get a clone whose next hop is the destination; the prefix address itself
// is the subnet-router anycast address; a gateway route's clone keeps the gateway.
static void clones(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:f::", 64, nullptr, dev }), 0);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:e::", 64, "2001:db8:f::1", dev }), 0);
	static const struct {
		const char *dst;
		const char *gw;
		u32 flags; // besides RT6F_UP and RT6F_CACHE
	} rows[] = {
		{ "2001:db8:f::5", "2001:db8:f::5", 0 },
		{ "2001:db8:f::", "2001:db8:f::", RT6F_ANYCAST },
		{ "2001:db8:e::7", "2001:db8:f::1", RT6F_GATEWAY },
	};
	for (const auto &r : rows) {
		struct rt6_info *rt = r6_out(r.dst);

		KTEST_EXPECT_EQ(t, rt->dst.error, 0);
		KTEST_EXPECT_EQ(t, rt->rt6i_flags, RT6F_UP | RT6F_CACHE | r.flags);
		struct in6_addr gw = in6(r.gw);
		KTEST_EXPECT(t, ipv6_addr_equal(&rt->rt6i_gateway, &gw));
		KTEST_EXPECT_EQ(t, rt->rt6i_dst.plen, 128);
		KTEST_EXPECT_EQ(t, rt->rt6i_metric, 0u);
		KTEST_EXPECT(t, rt->dst.from != nullptr);
		KTEST_EXPECT(t, rt->rt6i_node != nullptr);
		// The next lookup ends at the clone itself.
		struct rt6_info *again = r6_out(r.dst);
		KTEST_EXPECT(t, again == rt);
		ip6_rt_put(again);
		ip6_rt_put(rt);
		KTEST_EXPECT_EQ(t, r6_count(r.dst, 128, dev), 1);
	}
	// Deleting the route a clone came from takes the clone too.
	KTEST_EXPECT_EQ(t, r6_del({ "2001:db8:e::", 64, "2001:db8:f::1", dev }), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:e::7", 128, dev), 0);
	tdev_unregister(dev);
}

// A strict lookup through an interface without a matching route answers the null route, never
// a route of another interface; input lookups of unknown destinations do the same.
static void strict_and_unreachable(struct ktest *t)
{
	struct net_device *up = r6_dev_up(t);
	struct net_device *down = tdev_register(t, "r6d%d");
	KTEST_ASSERT(t, up && down);

	struct rt6_info *rt = r6_out("fe80::1234", down->ifindex);
	KTEST_EXPECT_EQ(t, rt->dst.error, -ENETUNREACH);
	KTEST_EXPECT(t, rt == init_net.ipv6.ip6_null_entry);
	ip6_rt_put(rt);
	rt = r6_out("fe80::1234", up->ifindex);
	KTEST_EXPECT_EQ(t, rt->dst.error, 0);
	KTEST_EXPECT(t, rt->dst.dev == up);
	ip6_rt_put(rt);

	struct flowi6 fl6 = {};
	fl6.daddr = in6("2001:db8:dead::1");
	fl6.flowi6_iif = up->ifindex;
	struct dst_entry *dst = ip6_route_input_lookup(&init_net, up, &fl6, LOOKUP6_F_HAS_SADDR);
	KTEST_EXPECT_EQ(t, dst->error, -ENETUNREACH);
	KTEST_EXPECT(t, dst->input == ip6_pkt_discard);
	dst_release(dst);

	// rt6_lookup reports no route as NULL.
	struct in6_addr none = in6("2001:db8:dead::1");
	KTEST_EXPECT(t, rt6_lookup(&init_net, &none, nullptr, 0, 0) == nullptr);
	tdev_unregister(down);
	tdev_unregister(up);
}

// A received packet with nowhere to go is dropped and counted: no route, or a bad address when
// its destination is unspecified; a prohibit route drops the same way.
static void reject_drops(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:bad::", 48, nullptr, dev, 0, RT6F_REJECT, 0, RTN_PROHIBIT }), 0);
	static const struct {
		const char *dst;
		int field;
		int (*input)(struct sk_buff *);
	} rows[] = {
		{ "2001:db8:dead::1", IPSTATS_MIB_INNOROUTES, ip6_pkt_discard },
		{ "::", IPSTATS_MIB_INADDRERRORS, ip6_pkt_discard },
		{ "2001:db8:bad::1", IPSTATS_MIB_INNOROUTES, ip6_pkt_prohibit },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		struct ipv6hdr *ip6h = (struct ipv6hdr *)skb_put(skb, sizeof(*ip6h));
		memset(ip6h, 0, sizeof(*ip6h));
		ip6h->version = 6;
		ip6h->nexthdr = IPPROTO_UDP;
		ip6h->hop_limit = 64;
		ip6h->saddr = in6("2001:db8:1::1");
		ip6h->daddr = in6(r.dst);
		skb->dev = dev;
		skb->protocol = htons(ETH_P_IPV6);

		u64 before = ip6_mib_sum(r.field);
		rcu_read_lock();
		ip6_route_input(skb);
		rcu_read_unlock();
		KTEST_ASSERT(t, skb_dst(skb));
		KTEST_EXPECT_MSG(t, skb_dst(skb)->input == r.input, "%s", r.dst);
		dst_input(skb);
		KTEST_EXPECT_MSG(t, ip6_mib_sum(r.field) == before + 1, "%s", r.dst);
	}
	tdev_unregister(dev);
}

// A cached route stays valid while its node's serial number holds and it has not expired; a
// clone shares the expiry of the route it came from.
static void validation(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:c0::", 64, nullptr, dev }), 0);
	struct rt6_info *rt;
	KTEST_ASSERT(t, r6_count("2001:db8:c0::", 64, dev, &rt) == 1);
	u32 cookie = rt6_get_cookie(rt);
	KTEST_EXPECT(t, ip6_dst_check(&rt->dst, cookie) == &rt->dst);
	KTEST_EXPECT(t, ip6_dst_check(&rt->dst, cookie + 1) == nullptr);

	struct rt6_info *clone = r6_out("2001:db8:c0::9");
	KTEST_ASSERT(t, clone->rt6i_flags & RT6F_CACHE);
	u32 ccookie = rt6_get_cookie(clone);
	KTEST_EXPECT(t, ip6_dst_check(&clone->dst, ccookie) == &clone->dst);
	// The parent expires: so does the clone.
	rt->dst.expires = jiffies - 1;
	rt->rt6i_flags |= RT6F_EXPIRES;
	KTEST_EXPECT(t, ip6_dst_check(&rt->dst, cookie) == nullptr);
	KTEST_EXPECT(t, ip6_dst_check(&clone->dst, ccookie) == nullptr);
	rt->rt6i_flags &= ~RT6F_EXPIRES;

	// Out of the tree, a route is stale at once.
	KTEST_EXPECT_EQ(t, r6_del({ "2001:db8:c0::", 64 }), 0);
	KTEST_EXPECT(t, ip6_dst_check(&rt->dst, cookie) == nullptr);
	KTEST_EXPECT(t, ip6_dst_check(&clone->dst, ccookie) == nullptr);
	ip6_rt_put(clone);
	ip6_rt_put(rt);
	tdev_unregister(dev);
}

// A route's MTU comes from its metric or the interface, capped; the advertised MSS follows it
// with the namespace's floor, and turns into 65535 above the largest payload.
static void mtu_and_advmss(struct ktest *t)
{
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:a0::", 64, nullptr, dev }), 0);
	struct rt6_info *rt;
	KTEST_ASSERT(t, r6_count("2001:db8:a0::", 64, dev, &rt) == 1);
	static const struct {
		u32 metric; // RTAX_MTU, 0: none
		int min_advmss;
		unsigned int mtu, advmss;
	} rows[] = {
		{ 0, 1220, 1500, 1440 },
		{ 1280, 1220, 1280, 1220 },
		{ 1300, 1250, 1300, 1250 },
		{ 9000, 1220, 9000, 8940 },
		{ 70000, 1220, 65575, 65515 },
		{ 9000, 65520, 9000, 65535 },
	};
	int saved = init_net.ipv6.sysctl.ip6_rt_min_advmss;
	for (const auto &r : rows) {
		dst_metric_set(&rt->dst, RTAX_MTU, r.metric);
		init_net.ipv6.sysctl.ip6_rt_min_advmss = r.min_advmss;
		KTEST_EXPECT_EQ(t, ip6_mtu(&rt->dst), r.mtu);
		KTEST_EXPECT_EQ(t, ip6_default_advmss(&rt->dst), r.advmss);
	}
	init_net.ipv6.sysctl.ip6_rt_min_advmss = saved;
	ip6_rt_put(rt);
	tdev_unregister(dev);
}

struct r6_racer {
	struct net_device *dev;
	bool changer; // also adds and deletes the covering route
	int lookups, wrong;
	struct completion done;
};

static int r6_race(void *data)
{
	struct r6_racer *r = (struct r6_racer *)data;

	for (int i = 0; i < 1500; i++) {
		char dst[48];

		snprintf(dst, sizeof(dst), "2001:db8:ace::%x", (unsigned)prandom_u32_max(32) + 1);
		struct rt6_info *rt = r6_out(dst);
		struct in6_addr want = in6(dst);

		r->lookups++;
		// Either no route at that moment, or a clone for exactly this destination.
		if (rt->dst.error) {
			r->wrong += rt != init_net.ipv6.ip6_null_entry;
		} else {
			r->wrong += !(rt->rt6i_flags & RT6F_CACHE) || rt->dst.dev != r->dev ||
				    !ipv6_addr_equal(&rt->rt6i_gateway, &want) ||
				    atomic_read(&rt->dst.__refcnt) <= 0;
		}
		ip6_rt_put(rt);
		if (r->changer && !(i % 100)) {
			r6_del({ "2001:db8:ace::", 64, nullptr, r->dev });
			r6_add({ "2001:db8:ace::", 64, nullptr, r->dev });
		}
		if (!(i % 16))
			cond_resched();
	}
	complete(&r->done);
	return 0;
}

// Lookups on every CPU insert clones while the route they come from is deleted and added
// again: every answer is the null route or a live clone for the destination asked for, and
// the table ends with the route and its clones only.
static void clones_race_route_changes(struct ktest *t)
{
	static struct r6_racer racers[NR_CPUS];
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:ace::", 64, nullptr, dev }), 0);
	int cpu, nr = 0;

	for_each_online_cpu(cpu) {
		struct r6_racer *r = &racers[nr];

		memset(r, 0, sizeof(*r));
		r->dev = dev;
		r->changer = nr == 0;
		init_completion(&r->done);
		struct task_struct *task = kthread_create(r6_race, r, "r6-race/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(task));
		kthread_bind(task, cpu);
		wake_up_process(task);
		nr++;
	}
	for (int i = 0; i < nr; i++) {
		wait_for_completion(&racers[i].done);
		KTEST_EXPECT_EQ(t, racers[i].lookups, 1500);
		KTEST_EXPECT_MSG(t, racers[i].wrong == 0, "racer %d: %d wrong answers", i,
				 racers[i].wrong);
	}
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:ace::", 64, dev), 1);
	tdev_unregister(dev);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:ace::", 64), 0);
}

KTEST_SUITE(ip6_route, KTEST_CASE(router_selection), KTEST_CASE(multipath_choice),
	    KTEST_CASE(clones), KTEST_CASE(strict_and_unreachable), KTEST_CASE(reject_drops),
	    KTEST_CASE(validation), KTEST_CASE(mtu_and_advmss),
	    KTEST_CASE(clones_race_route_changes));
