// IPv4 forwarding between two capture devices: TTL handling and the time-exceeded error, the
// path MTU with DF (fragmentation needed, large-send packets whose segments fit), redirects,
// forwarding switched off, priorities from the TOS byte, and a loose source route carried on.
#include "ip_rx_fixture.h"
#include <norvo/ktest.h>
#include <net/rtnetlink.h>

#define A_US IP4(10, 79, 1, 1)
#define B_US IP4(10, 79, 2, 1)
#define B_HOST IP4(10, 79, 2, 2)
// Each case sends from a host of its own: ICMP limits errors per destination host.
#define A_HOST(n) IP4(10, 79, 1, (u8)(n))

struct fwd_env {
	struct net_device *a, *b;
};

static bool fwd_up(struct ktest *t, struct fwd_env *e)
{
	e->a = ipt_cap_register(t, A_US, 24);
	e->b = ipt_cap_register(t, B_US, 24);
	if (!e->a || !e->b)
		return false;
	ipt_set_forwarding(e->a, 1);
	return true;
}

static void fwd_down(struct fwd_env *e)
{
	netkit_dev_unregister(e->a);
	netkit_dev_unregister(e->b);
}

static bool csum_ok(const struct iphdr *iph)
{
	return ip_fast_csum((const u8 *)iph, iph->ihl) == 0;
}

// A packet leaves with its TTL one lower and a checksum that verifies; one that arrives with
// TTL 1 or 0 goes no further and its sender hears time exceeded.
static void forward_ttl(struct ktest *t)
{
	struct net *net = &init_net;
	struct fwd_env e;
	KTEST_ASSERT(t, fwd_up(t, &e));
	bool icmp_up = ipt_icmp_up(t);

	static const struct {
		u8 ttl;
		bool forwarded;
	} rows[] = { { 64, true }, { 2, true }, { 1, false } };

	for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
		const auto &r = rows[i];
		struct ipt_stats before;
		__be32 src = A_HOST(10 + i);

		ipt_stats_take(net, &before);
		struct sk_buff *skb = ipt_build(e.a, { .saddr = src, .daddr = B_HOST, .protocol = 17,
						       .ttl = r.ttl, .payload = 32 });
		KTEST_ASSERT(t, skb);
		ipt_rcv(skb);

		struct sk_buff *out = netkit_take(e.b);
		KTEST_EXPECT_MSG(t, (out != nullptr) == r.forwarded, "ttl %u: forwarded %d", r.ttl,
				 out != nullptr);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_OUTFORWDATAGRAMS) == r.forwarded,
				 "ttl %u: OutForwDatagrams", r.ttl);
		if (out) {
			const struct iphdr *iph = ipt_cap_iph(out);
			KTEST_EXPECT_MSG(t, iph->ttl == r.ttl - 1, "ttl %u: left with %u", r.ttl, iph->ttl);
			KTEST_EXPECT_MSG(t, csum_ok(iph), "ttl %u: bad checksum", r.ttl);
			KTEST_EXPECT_MSG(t, iph->saddr == src && iph->daddr == B_HOST, "ttl %u: addresses",
					 r.ttl);
			kfree_skb(out);
		}
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_INHDRERRORS) == !r.forwarded,
				 "ttl %u: InHdrErrors", r.ttl);
		if (!icmp_up)
			continue;
		struct sk_buff *err = netkit_take(e.a);
		KTEST_EXPECT_MSG(t, (err != nullptr) == !r.forwarded, "ttl %u: error sent %d", r.ttl,
				 err != nullptr);
		if (err) {
			const struct icmphdr *ic = ipt_cap_icmp(err);
			KTEST_EXPECT_MSG(t, ic && ic->type == ICMP_TIME_EXCEEDED && ic->code == ICMP_EXC_TTL,
					 "ttl %u: not time exceeded", r.ttl);
			KTEST_EXPECT_MSG(t, ipt_cap_iph(err)->daddr == src, "ttl %u: error to %pI4", r.ttl,
					 &ipt_cap_iph(err)->daddr);
			kfree_skb(err);
		}
	}
	fwd_down(&e);
}

// DF over the outgoing MTU: fragmentation needed carrying that MTU; without DF the packet goes
// on in fragments. (A large-send packet whose segments fit would go on too, but no segmentation
// offload for its transport is built to carry it out.)
static void forward_mtu(struct ktest *t)
{
	struct net *net = &init_net;
	struct fwd_env e;
	KTEST_ASSERT(t, fwd_up(t, &e));
	rtnl_lock();
	int err = dev_set_mtu(e.b, 1400);
	rtnl_unlock();
	KTEST_ASSERT(t, err == 0);
	bool icmp_up = ipt_icmp_up(t);

	static const struct {
		const char *what;
		u16 frag_off;
		bool refused;
	} rows[] = {
		{ "DF, 1500 over 1400", IP_DF, true },
		{ "no DF", 0, false },
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
		const auto &r = rows[i];
		struct ipt_stats before;
		__be32 src = A_HOST(20 + i);

		netkit_flush(e.a);
		netkit_flush(e.b);
		ipt_stats_take(net, &before);
		struct sk_buff *skb = ipt_build(e.a, { .saddr = src, .daddr = B_HOST, .protocol = 17,
						       .frag_off = r.frag_off, .payload = 1480 });
		KTEST_ASSERT(t, skb);
		ipt_rcv(skb);

		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_FRAGFAILS) == r.refused,
				 "%s: FragFails", r.what);
		KTEST_EXPECT_MSG(t, ipt_delta(net, &before, IPSTATS_MIB_OUTFORWDATAGRAMS) == !r.refused,
				 "%s: OutForwDatagrams", r.what);
		struct sk_buff *icmp = netkit_take(e.a);
		if (icmp_up)
			KTEST_EXPECT_MSG(t, (icmp != nullptr) == r.refused, "%s: error sent %d", r.what,
					 icmp != nullptr);
		if (icmp) {
			const struct icmphdr *ic = ipt_cap_icmp(icmp);
			KTEST_EXPECT_MSG(t, ic && ic->type == ICMP_DEST_UNREACH && ic->code == ICMP_FRAG_NEEDED,
					 "%s: not fragmentation needed", r.what);
			if (ic)
				KTEST_EXPECT_MSG(t, ntohs(ic->un.frag.mtu) == 1400, "%s: mtu %u", r.what,
						 ntohs(ic->un.frag.mtu));
			kfree_skb(icmp);
		}
		if (r.refused)
			continue;
		// Without DF the packet leaves in pieces that fit.
		struct sk_buff *f;
		int frags = 0;
		while ((f = netkit_take(e.b))) {
			frags++;
			KTEST_EXPECT_LE(t, ntohs(ipt_cap_iph(f)->tot_len), 1400);
			kfree_skb(f);
		}
		KTEST_EXPECT_MSG(t, frags >= 2, "%s: %d fragments", r.what, frags);
	}
	fwd_down(&e);
}

// Source-routed packets accepted on A (and for all devices); the "all" setting before.
static int fwd_accept_source_routes(struct fwd_env *e)
{
	struct net *net = &init_net;
	int all_saved = IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE);

	IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE) = 1;
	rtnl_lock();
	IN_DEV_CONF_SET(__in_dev_get_rtnl(e->a), ACCEPT_SOURCE_ROUTE, 1);
	rtnl_unlock();
	return all_saved;
}

// A packet that leaves by the device it came in on, to a host on that link, makes us tell the
// sender about the better first hop; it is forwarded all the same. A source-routed one is not.
static void forward_redirect(struct ktest *t)
{
	struct net *net = &init_net;
	struct fwd_env e;
	KTEST_ASSERT(t, fwd_up(t, &e));
	int all_saved = fwd_accept_source_routes(&e);

	bool icmp_up = ipt_icmp_up(t);
	static const u8 lsrr[] = { 131, 7, 8, 10, 79, 1, 40, 1 }; // route already complete
	static const struct {
		const char *what;
		bool source_routed;
		bool redirect;
	} rows[] = { { "plain", false, true }, { "loose source route", true, false } };

	for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
		const auto &r = rows[i];
		__be32 src = A_HOST(30 + i), dst = A_HOST(40 + i);

		netkit_flush(e.a);
		struct sk_buff *skb = ipt_build(e.a, { .saddr = src, .daddr = dst, .protocol = 17,
						       .opts = r.source_routed ? lsrr : nullptr,
						       .optlen = r.source_routed ? (int)sizeof(lsrr) : 0,
						       .payload = 16 });
		KTEST_ASSERT(t, skb);
		ipt_rcv(skb);

		int redirects = 0, forwarded = 0;
		struct sk_buff *out;
		while ((out = netkit_take(e.a))) {
			const struct icmphdr *ic = ipt_cap_icmp(out);
			if (ic && ic->type == ICMP_REDIRECT) {
				redirects++;
				KTEST_EXPECT_MSG(t, ic->code == ICMP_REDIR_HOST, "%s: code %u", r.what, ic->code);
				KTEST_EXPECT_MSG(t, ic->un.gateway == dst, "%s: gateway %pI4", r.what,
						 &ic->un.gateway);
				KTEST_EXPECT_MSG(t, ipt_cap_iph(out)->daddr == src, "%s: sent to %pI4", r.what,
						 &ipt_cap_iph(out)->daddr);
			} else if (ipt_cap_iph(out)->daddr == dst) {
				forwarded++;
			}
			kfree_skb(out);
		}
		if (icmp_up)
			KTEST_EXPECT_MSG(t, redirects == r.redirect, "%s: %d redirects", r.what,
					 redirects);
		KTEST_EXPECT_MSG(t, forwarded == 1, "%s: forwarded %d", r.what, forwarded);
	}
	IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE) = all_saved;
	fwd_down(&e);
}

// With forwarding off on the receiving device nothing is forwarded.
static void forward_off(struct ktest *t)
{
	struct net *net = &init_net;
	struct fwd_env e;
	KTEST_ASSERT(t, fwd_up(t, &e));
	ipt_set_forwarding(e.a, 0);

	struct ipt_stats before;
	ipt_stats_take(net, &before);
	struct sk_buff *skb =
		ipt_build(e.a, { .saddr = A_HOST(50), .daddr = B_HOST, .protocol = 17, .payload = 16 });
	KTEST_ASSERT(t, skb);
	ipt_rcv(skb);
	KTEST_EXPECT_EQ(t, netkit_count(e.b), 0);
	KTEST_EXPECT_EQ(t, ipt_delta(net, &before, IPSTATS_MIB_OUTFORWDATAGRAMS), 0);

	// Switched back on, the same packet goes through.
	ipt_set_forwarding(e.a, 1);
	skb = ipt_build(e.a, { .saddr = A_HOST(50), .daddr = B_HOST, .protocol = 17, .payload = 16 });
	KTEST_ASSERT(t, skb);
	ipt_rcv(skb);
	KTEST_EXPECT_EQ(t, netkit_count(e.b), 1);
	fwd_down(&e);
}

// The forwarded packet's priority follows its type-of-service bits.
static void forward_priority(struct ktest *t)
{
	struct fwd_env e;
	KTEST_ASSERT(t, fwd_up(t, &e));

	static const struct {
		u8 tos;
		u32 priority;
	} rows[] = { { 0x00, 0 }, { 0x02, 0 }, { 0x08, 2 }, { 0x10, 6 }, { 0x18, 4 }, { 0x1e, 4 } };

	for (const auto &r : rows) {
		struct sk_buff *skb = ipt_build(e.a, { .saddr = A_HOST(60), .daddr = B_HOST, .protocol = 17,
						       .tos = r.tos, .payload = 16 });
		KTEST_ASSERT(t, skb);
		skb->priority = 99;
		ipt_rcv(skb);
		struct sk_buff *out = netkit_take(e.b);
		KTEST_EXPECT_MSG(t, out != nullptr, "tos %#x: not forwarded", r.tos);
		if (!out)
			continue;
		KTEST_EXPECT_MSG(t, out->priority == r.priority, "tos %#x: priority %u", r.tos,
				 out->priority);
		kfree_skb(out);
	}
	fwd_down(&e);
}

// A loose source route naming a host behind us: the packet leaves towards that host, our
// outgoing address takes its slot and the pointer moves on.
static void forward_source_route(struct ktest *t)
{
	struct net *net = &init_net;
	struct fwd_env e;
	KTEST_ASSERT(t, fwd_up(t, &e));
	int all_saved = fwd_accept_source_routes(&e);

	static const u8 lsrr[] = { 131, 7, 4, 10, 79, 2, 2, 1 };
	struct sk_buff *skb = ipt_build(e.a, { .saddr = A_HOST(70), .daddr = A_US, .protocol = 17,
					       .opts = lsrr, .optlen = sizeof(lsrr), .payload = 16 });
	KTEST_ASSERT(t, skb);
	ipt_rcv(skb);

	struct sk_buff *out = netkit_take(e.b);
	KTEST_EXPECT(t, out != nullptr);
	if (out) {
		const struct iphdr *iph = ipt_cap_iph(out);
		const u8 *o = (const u8 *)iph + 20;
		__be32 b_us = B_US;

		KTEST_EXPECT(t, iph->daddr == B_HOST);
		KTEST_EXPECT_EQ(t, o[2], 8);
		KTEST_EXPECT_MEMEQ(t, o + 3, &b_us, 4);
		KTEST_EXPECT(t, csum_ok(iph));
		KTEST_EXPECT_EQ(t, iph->ttl, 63);
		kfree_skb(out);
	}
	IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE) = all_saved;
	fwd_down(&e);
}

KTEST_SUITE(ip_forward, KTEST_CASE(forward_ttl), KTEST_CASE(forward_mtu),
	    KTEST_CASE(forward_redirect), KTEST_CASE(forward_off), KTEST_CASE(forward_priority),
	    KTEST_CASE(forward_source_route));
