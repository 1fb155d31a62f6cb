// Next-hop exceptions on a next hop of the suite's own: recording and finding, what bound
// entries take from them, expiry of a learned MTU, the lazy reset after a flush, reuse of the
// least recently used in a full chain; the redirects this host sends, with their back-off.
#include <net/route.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/ip_fib.h>
#include <net/inetpeer.h>
#include <norvo/inetdevice.h>
#include <norvo/delay.h>
#include <norvo/ktest.h>
#include <norvo/percpu.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "../core/dev_fixture.h"
#include "route_internal.h"
#include "icmp_fixture.h"

static __be32 ip4(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

// A next hop that belongs to no route: enough for the exception store and the caches.
struct nh_fixture {
	struct net_device *dev;
	struct fib_nh nh;
};

static bool nh_setup(struct ktest *t, struct nh_fixture *f, const char *name)
{
	memset(f, 0, sizeof(*f));
	f->dev = tdev_register(t, name);
	if (!f->dev)
		return false;
	f->nh.nh_dev = f->dev;
	f->nh.nh_pcpu_rth_output = alloc_percpu(struct rtable *);
	KTEST_EXPECT(t, f->nh.nh_pcpu_rth_output != nullptr);
	return f->nh.nh_pcpu_rth_output != nullptr;
}

// What freeing the route information does with a next hop's exceptions and caches.
static void nh_teardown(struct nh_fixture *f)
{
	struct fnhe_hash_bucket *hash = f->nh.nh_exceptions;
	int cpu;

	if (hash) {
		for (int i = 0; i < FNHE_HASH_SIZE; i++) {
			struct fib_nh_exception *fnhe = hash[i].chain, *next;

			for (; fnhe; fnhe = next) {
				next = fnhe->fnhe_next;
				fnhe_flush_routes(fnhe);
				kfree(fnhe);
			}
		}
		kfree(hash);
	}
	if (f->nh.nh_rth_input)
		rt_free(f->nh.nh_rth_input);
	for_each_possible_cpu(cpu) {
		struct rtable *rt = *per_cpu_ptr(f->nh.nh_pcpu_rth_output, cpu);

		if (rt)
			rt_free(rt);
	}
	free_percpu(f->nh.nh_pcpu_rth_output);
	// The entries above go after a grace period; they hold the device.
	rcu_barrier();
	tdev_unregister(f->dev);
}

static struct rtable *out_entry(struct nh_fixture *f, bool cache)
{
	struct rtable *rt = rt_dst_alloc(f->dev, false, false, cache);

	if (rt)
		rt->dst.output = ip_output;
	return rt;
}

static int chain_len(struct fib_nh *nh, __be32 daddr)
{
	int n = 0;

	for (struct fib_nh_exception *e = nh->nh_exceptions[fnhe_hashfun(daddr)].chain; e;
	     e = e->fnhe_next)
		n++;
	return n;
}

// A learned MTU is found for its destination only, bound entries take it and report it while
// it is valid, and the device MTU comes back once it expires.
static void pmtu_found_and_expires(struct ktest *t)
{
	struct nh_fixture f;
	KTEST_ASSERT(t, nh_setup(t, &f, "rfa%d"));
	const __be32 d1 = ip4(10, 7, 0, 1), d2 = ip4(10, 7, 0, 2);

	KTEST_EXPECT(t, find_exception(&f.nh, d1) == nullptr);
	update_or_create_fnhe(&f.nh, d1, 0, 1400, jiffies + 10 * HZ);
	rcu_read_lock();
	struct fib_nh_exception *fnhe = find_exception(&f.nh, d1);
	KTEST_EXPECT(t, find_exception(&f.nh, d2) == nullptr);
	rcu_read_unlock();
	KTEST_ASSERT(t, fnhe);
	KTEST_EXPECT_EQ(t, fnhe->fnhe_pmtu, 1400u);
	KTEST_EXPECT_EQ(t, fnhe->fnhe_gw, 0u);

	struct rtable *rt = out_entry(&f, true);
	KTEST_ASSERT(t, rt);
	KTEST_EXPECT(t, rt_bind_exception(rt, fnhe, d1));
	KTEST_EXPECT(t, fnhe->fnhe_rth_output == rt);
	KTEST_EXPECT_EQ(t, rt->rt_pmtu, 1400u);
	KTEST_EXPECT_EQ(t, rt->rt_gateway, d1); // the destination is its own next hop
	KTEST_EXPECT_EQ(t, ipv4_mtu(&rt->dst), 1400u);

	// A redirect for the same destination reaches the bound entry at once.
	update_or_create_fnhe(&f.nh, d1, ip4(10, 7, 0, 254), 0, 0);
	KTEST_EXPECT_EQ(t, rt->rt_gateway, ip4(10, 7, 0, 254));
	KTEST_EXPECT(t, (rt->rt_flags & RTCF_REDIRECTED) != 0);
	KTEST_EXPECT_EQ(t, rt->rt_uses_gateway, 1);
	KTEST_EXPECT_EQ(t, rt->rt_pmtu, 1400u);

	// Expired: the device's MTU again, the learned value stays stored. A run on the host's
	// clock can lose the CPU past any expiry, so the learned value is required of a read that
	// the clock shows still inside the entry's life.
	const unsigned long expires = jiffies + HZ / 10;
	update_or_create_fnhe(&f.nh, d1, 0, 1300, expires);
	const u32 mtu = ipv4_mtu(&rt->dst);
	KTEST_EXPECT_MSG(t, mtu == 1300u || time_after_eq(jiffies, expires),
			 "mtu %u with %ld ticks left", mtu, (long)(expires - jiffies));
	msleep(1000 / 10 + 40);
	KTEST_EXPECT_EQ(t, ipv4_mtu(&rt->dst), f.dev->mtu);
	KTEST_EXPECT_EQ(t, fnhe->fnhe_pmtu, 1300u);

	// An entry made not-cached is filled but never stored.
	struct rtable *loose = out_entry(&f, false);
	KTEST_ASSERT(t, loose);
	KTEST_EXPECT(t, !rt_bind_exception(loose, fnhe, d1));
	KTEST_EXPECT(t, fnhe->fnhe_rth_output == rt);
	KTEST_EXPECT_EQ(t, loose->rt_gateway, ip4(10, 7, 0, 254));
	ip_rt_put(loose);
	// An exception reused for another destination binds nothing.
	struct rtable *other = out_entry(&f, true);
	KTEST_ASSERT(t, other);
	KTEST_EXPECT(t, !rt_bind_exception(other, fnhe, d2));
	other->dst.flags |= DST_NOCACHE; // as binding to a next hop does with an unstored entry
	ip_rt_put(other);

	ip_rt_put(rt); // the exception's slot keeps it alive without a reference
	nh_teardown(&f);
}

// The MTU as senders read it in line agrees with the route's operation in every state that
// leaves the route with only its device's: a learned MTU, valid or expired, an MTU of its own,
// one locked behind a gateway, a device past the largest datagram, and another family's
// operations on the entry. The MTU read with the advertised MSS agrees with both operations,
// also for a route with an MSS of its own.
static unsigned int mtu_op_other(const struct dst_entry *)
{
	return 1111;
}

static void inline_mtu_matches_the_operation(struct ktest *t)
{
	struct nh_fixture f;
	KTEST_ASSERT(t, nh_setup(t, &f, "rfm%d"));
	static u32 own_mtu[RTAX_MAX], locked_mtu[RTAX_MAX], own_advmss[RTAX_MAX];
	static struct dst_ops other_ops;

	own_mtu[RTAX_MTU - 1] = 1280;
	locked_mtu[RTAX_LOCK - 1] = 1 << RTAX_MTU;
	own_advmss[RTAX_ADVMSS - 1] = 1000;
	other_ops = ipv4_dst_ops;
	other_ops.mtu = mtu_op_other;
	enum { LEARNED, EXPIRED, OWN, LOCKED, BIG_DEV, OTHER_OPS, OWN_ADVMSS, PLAIN };
	static const struct {
		const char *name;
		int state;
		unsigned int want; // 0: the device's
	} cases[] = {
		{ "plain", PLAIN, 0 },
		{ "learned path MTU", LEARNED, 1400 },
		{ "expired path MTU", EXPIRED, 0 },
		{ "own MTU", OWN, 1280 },
		{ "locked behind a gateway", LOCKED, 576 },
		{ "device past 65535", BIG_DEV, 65535 },
		{ "other operations", OTHER_OPS, 1111 },
		{ "own advertised MSS", OWN_ADVMSS, 0 },
	};
	const unsigned int dev_mtu = f.dev->mtu;

	for (const auto &c : cases) {
		struct rtable *rt = out_entry(&f, false);

		KTEST_ASSERT(t, rt);
		switch (c.state) {
		case LEARNED:
		case EXPIRED:
			rt->rt_pmtu = 1400;
			rt->dst.expires = c.state == LEARNED ? jiffies + 10 * HZ : jiffies - 1;
			break;
		case OWN:
			dst_init_metrics(&rt->dst, own_mtu, true);
			break;
		case LOCKED:
			dst_init_metrics(&rt->dst, locked_mtu, true);
			rt->rt_uses_gateway = 1;
			break;
		case BIG_DEV:
			f.dev->mtu = 65536;
			break;
		case OTHER_OPS:
			rt->dst.ops = &other_ops;
			break;
		case OWN_ADVMSS:
			dst_init_metrics(&rt->dst, own_advmss, true);
			break;
		}
		unsigned int want = c.want ? c.want : dev_mtu;
		u32 advmss = 0;
		unsigned int mtu = ipv4_dst_mtu_advmss(&rt->dst, &advmss);

		KTEST_EXPECT_MSG(t, ipv4_dst_mtu(&rt->dst) == want, "%s: %u, not %u", c.name,
				 ipv4_dst_mtu(&rt->dst), want);
		KTEST_EXPECT_MSG(t, ipv4_dst_mtu(&rt->dst) == dst_mtu(&rt->dst), "%s: %u, the op %u",
				 c.name, ipv4_dst_mtu(&rt->dst), dst_mtu(&rt->dst));
		KTEST_EXPECT_MSG(t, mtu == want && advmss == dst_metric_advmss(&rt->dst),
				 "%s: MTU %u and MSS %u with the MSS, the ops' %u", c.name, mtu, advmss,
				 dst_metric_advmss(&rt->dst));
		rt->dst.ops = &ipv4_dst_ops;
		f.dev->mtu = dev_mtu;
		ip_rt_put(rt);
	}
	nh_teardown(&f);
}

// A new exception kills the entries cached in the next hop itself, so their users re-resolve
// and meet it; a flush makes the exception forget its facts when an entry next binds.
static void new_exception_and_flush(struct ktest *t)
{
	struct nh_fixture f;
	KTEST_ASSERT(t, nh_setup(t, &f, "rfb%d"));
	const __be32 d = ip4(10, 8, 0, 1);

	struct rtable *cached = out_entry(&f, true);
	KTEST_ASSERT(t, cached);
	preempt_disable();
	KTEST_EXPECT(t, rt_cache_route(&f.nh, cached));
	preempt_enable();
	KTEST_EXPECT(t, dst_check(&cached->dst, 0) == &cached->dst);
	update_or_create_fnhe(&f.nh, d, ip4(10, 8, 0, 9), 0, 0);
	KTEST_EXPECT_EQ(t, cached->dst.obsolete, (short)DST_OBSOLETE_KILL);
	KTEST_EXPECT(t, dst_check(&cached->dst, 0) == nullptr);

	rcu_read_lock();
	struct fib_nh_exception *fnhe = find_exception(&f.nh, d);
	rcu_read_unlock();
	KTEST_ASSERT(t, fnhe);
	struct rtable *first = out_entry(&f, true);
	KTEST_ASSERT(t, first);
	KTEST_EXPECT(t, rt_bind_exception(first, fnhe, d));
	KTEST_EXPECT_EQ(t, first->rt_gateway, ip4(10, 8, 0, 9));
	ip_rt_put(first);

	fnhe_genid_bump(&init_net);
	struct rtable *second = out_entry(&f, true);
	KTEST_ASSERT(t, second);
	KTEST_EXPECT(t, rt_bind_exception(second, fnhe, d));
	KTEST_EXPECT_EQ(t, fnhe->fnhe_gw, 0u);
	KTEST_EXPECT_EQ(t, fnhe->fnhe_pmtu, 0u);
	KTEST_EXPECT_EQ(t, second->rt_gateway, d);
	KTEST_EXPECT(t, !(second->rt_flags & RTCF_REDIRECTED));
	KTEST_EXPECT(t, fnhe->fnhe_rth_output == second);
	ip_rt_put(second);
	ip_rt_put(cached);
	nh_teardown(&f);
}

// A chain holds six exceptions; the seventh takes the place of the least recently used.
static void full_chain_reuses_oldest(struct ktest *t)
{
	struct nh_fixture f;
	KTEST_ASSERT(t, nh_setup(t, &f, "rfc%d"));

	__be32 same[7];
	u32 want = fnhe_hashfun(ip4(10, 9, 0, 0));
	int n = 0;
	same[n++] = ip4(10, 9, 0, 0);
	for (u32 i = 1; n < 7 && i < (1u << 22); i++) {
		__be32 a = htonl(ntohl(ip4(10, 9, 0, 0)) + i);

		if (fnhe_hashfun(a) == want)
			same[n++] = a;
	}
	KTEST_ASSERT(t, n == 7);

	for (int i = 0; i < 6; i++) {
		update_or_create_fnhe(&f.nh, same[i], 0, 1000 + i, jiffies + HZ);
		msleep(8); // distinct stamps
	}
	// Touching the first makes the second the oldest.
	update_or_create_fnhe(&f.nh, same[0], 0, 900, jiffies + HZ);
	msleep(8);
	KTEST_EXPECT_EQ(t, chain_len(&f.nh, same[0]), 6);
	update_or_create_fnhe(&f.nh, same[6], 0, 1200, jiffies + HZ);
	KTEST_EXPECT_EQ(t, chain_len(&f.nh, same[0]), 6);
	rcu_read_lock();
	KTEST_EXPECT(t, find_exception(&f.nh, same[1]) == nullptr);
	KTEST_EXPECT(t, find_exception(&f.nh, same[0]) != nullptr);
	struct fib_nh_exception *e = find_exception(&f.nh, same[6]);
	KTEST_EXPECT(t, e && e->fnhe_pmtu == 1200u);
	rcu_read_unlock();
	nh_teardown(&f);
}

// ---- redirects sent ----

static struct sk_buff *fwd_skb(struct net_device *dev, __be32 saddr, __be32 daddr)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->saddr = saddr;
	iph->daddr = daddr;
	skb->dev = dev;
	return skb;
}

// What left the redirecting device.
static struct icmp_tap redirect_tap;

// Returns whether one packet from saddr made a redirect go out.
static bool redirect_once(struct net_device *dev, struct rtable *rt, __be32 saddr)
{
	struct sk_buff *skb = fwd_skb(dev, saddr, ip4(10, 6, 0, 77));

	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
	ip_rt_send_redirect(skb);
	kfree_skb(skb);
	return icmp_tap_count(&redirect_tap) != 0;
}

// Lets ticks go by for host's redirect limiter without waiting them out: the back-off and the
// silence count from the peer's last redirect or ignored packet, so moving that back is all that
// the passing of time does to them.
static void redirect_quiet(struct ktest *t, struct net_device *dev, __be32 host,
			   unsigned long ticks)
{
	struct inet_peer *peer = inet_getpeer_v4(dev_net(dev)->ipv4.peers, host, 0);

	KTEST_ASSERT(t, peer);
	peer->rate_last -= ticks;
	inet_putpeer(peer);
}

// The first redirect to a host goes at once; each later one needs twice the gap of the one
// before; after nine the host gets none until it has been quiet for redirect_silence.
static void redirect_backoff(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "rfd%d");
	KTEST_ASSERT(t, dev);
	struct rtable *rt = rt_dst_alloc(dev, false, false, false);
	KTEST_ASSERT(t, rt);
	rt->rt_gateway = ip4(10, 6, 0, 1);
	const __be32 host = ip4(10, 6, 0, 50);
	// ICMP answers what it can route back: the hosts' network on dev, sent without address
	// resolution so the tap sees each redirect go.
	dev->flags |= IFF_NOARP;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, ifa_add(dev, ip4(10, 6, 0, 254), 24, RT_SCOPE_UNIVERSE), 0);
	icmp_tap_start(&redirect_tap, dev);

	// The first one, read off the wire.
	struct sk_buff *skb = fwd_skb(dev, host, ip4(10, 6, 0, 77));
	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
	ip_rt_send_redirect(skb);
	kfree_skb(skb);
	struct sk_buff *c = icmp_tap_take(&redirect_tap);
	KTEST_ASSERT(t, c);
	int len;
	const struct icmphdr *h = icmpns_icmp(t, c, &len);
	KTEST_EXPECT_EQ(t, h->type, ICMP_REDIRECT);
	KTEST_EXPECT_EQ(t, h->code, ICMP_REDIR_HOST);
	KTEST_EXPECT_EQ(t, h->un.gateway, ip4(10, 6, 0, 1));
	KTEST_EXPECT_EQ(t, ip_hdr(c)->daddr, host);
	kfree_skb(c);
	KTEST_EXPECT(t, !redirect_once(dev, rt, host));

	for (int sent = 1; sent < 9; sent++) {
		unsigned long gap = (unsigned long)ip_rt_redirect_load << sent;

		// Just short of the gap: nothing; a tick past it: the next one.
		redirect_quiet(t, dev, host, gap - 3);
		KTEST_EXPECT(t, !redirect_once(dev, rt, host));
		redirect_quiet(t, dev, host, 4);
		KTEST_EXPECT(t, redirect_once(dev, rt, host));
	}
	// Nine sent: silence, and every ignored packet restarts the silence.
	redirect_quiet(t, dev, host, ip_rt_redirect_silence / 2);
	KTEST_EXPECT(t, !redirect_once(dev, rt, host));
	redirect_quiet(t, dev, host, ip_rt_redirect_silence / 2 + 10);
	KTEST_EXPECT(t, !redirect_once(dev, rt, host));
	redirect_quiet(t, dev, host, ip_rt_redirect_silence + 10);
	KTEST_EXPECT(t, redirect_once(dev, rt, host));

	// Without send_redirects on the device or "all", nothing at all.
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	int all = IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS);
	IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = 0;
	IN_DEV_CONF_SET(in_dev, SEND_REDIRECTS, 0);
	KTEST_EXPECT(t, !redirect_once(dev, rt, ip4(10, 6, 0, 51)));
	IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = all;
	IN_DEV_CONF_SET(in_dev, SEND_REDIRECTS, 1);

	ip_rt_put(rt);
	icmp_tap_stop(&redirect_tap);
	rcu_barrier();
	tdev_unregister(dev);
}

// A packet kept past its RCU section turns its borrowed entry into a counted reference: a cached
// entry stays valid in its slot at a count of zero and is kept; an uncached one at zero is on its
// way out and is dropped.
static void kept_packet_holds_borrowed_entry(struct ktest *t)
{
	struct nh_fixture f;
	KTEST_ASSERT(t, nh_setup(t, &f, "rfk%d"));
	struct rtable *rt = out_entry(&f, true);
	KTEST_ASSERT(t, rt);
	KTEST_EXPECT(t, rt_cache_route(&f.nh, rt));
	ip_rt_put(rt); // the slot alone keeps it now
	KTEST_EXPECT_EQ(t, atomic_read(&rt->dst.__refcnt), 0);

	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	rcu_read_lock();
	skb_dst_set_noref(skb, &rt->dst);
	skb_dst_force(skb);
	rcu_read_unlock();
	KTEST_EXPECT(t, skb_dst(skb) == &rt->dst);
	KTEST_EXPECT(t, !skb_dst_is_noref(skb));
	KTEST_EXPECT_EQ(t, atomic_read(&rt->dst.__refcnt), 1);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, atomic_read(&rt->dst.__refcnt), 0);

	struct rtable *loose = out_entry(&f, false);
	KTEST_ASSERT(t, loose);
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	rcu_read_lock();
	atomic_set(&loose->dst.__refcnt, 0); // as when its last holder is releasing it
	skb_dst_set_noref(skb, &loose->dst);
	skb_dst_force(skb);
	KTEST_EXPECT(t, skb_dst(skb) == nullptr);
	atomic_set(&loose->dst.__refcnt, 1);
	rcu_read_unlock();
	ip_rt_put(loose);
	kfree_skb(skb);
	nh_teardown(&f);
}

KTEST_SUITE(route_exception, KTEST_CASE(pmtu_found_and_expires),
	    KTEST_CASE(new_exception_and_flush), KTEST_CASE(full_chain_reuses_oldest),
	    KTEST_CASE(redirect_backoff), KTEST_CASE(kept_packet_holds_borrowed_entry),
	    KTEST_CASE(inline_mtu_matches_the_operation));
