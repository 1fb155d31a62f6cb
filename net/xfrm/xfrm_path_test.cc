// The packet-path side of the IPsec engine: inbound verdicts against the security path, the
// hold queue's bounded size and back-off, and the protocol handler registry.
#include <norvo/ktest.h>
#include <net/xfrm_path.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/protocol.h>
#include <norvo/udp.h>
#include <norvo/delay.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/inetdevice.h>
#include "../ipv4/lo_fixture.h"
#include "xfrm_fixture.h"

static constexpr __be32 addr4(u8 a, u8 b, u8 c, u8 d)
{
	return (__be32)htonl(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d);
}

// An IPv4/UDP packet as the receive path hands it to a transport: data at the UDP header.
static struct sk_buff *xt_udp4(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	struct iphdr *iph;
	struct udphdr *uh;

	if (!skb)
		return NULL;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	iph = (struct iphdr *)skb_put(skb, sizeof(*iph));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->tot_len = htons(sizeof(*iph) + sizeof(*uh) + 8);
	skb_set_transport_header(skb, sizeof(*iph));
	uh = (struct udphdr *)skb_put(skb, sizeof(*uh) + 8);
	memset(uh, 0, sizeof(*uh) + 8);
	uh->source = sport;
	uh->dest = dport;
	uh->len = htons(sizeof(*uh) + 8);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = init_net.loopback_dev;
	return skb;
}

// ---- inbound verdicts ----

static const struct xfrm_type xt_type = {
	.description = "xfrm-path-test",
};

struct xt_sa {
	u8 proto;
	u8 mode;
	bool narrow_sel; // the SA's selector does not cover the flow
};

struct xt_tmpl {
	u8 proto;
	u8 mode;
	u8 optional;
};

struct xt_inbound_case {
	const char *what;
	int nsa;
	struct xt_sa sa[3]; // outermost first, as the path lists them
	int ntmpl; // -1: no policy at all
	struct xt_tmpl tmpl[3]; // outermost last, as a policy lists them
	int verdict;
};

static const struct xt_inbound_case xt_inbound_cases[] = {
	{ "no policy, transport SA", 1, { { IPPROTO_ESP, XFRM_MODE_TRANSPORT } }, -1, {}, 1 },
	{ "no policy, tunnel SA", 1, { { IPPROTO_ESP, XFRM_MODE_TUNNEL } }, -1, {}, 0 },
	{ "no policy, SA selector misses the flow", 1,
	  { { IPPROTO_ESP, XFRM_MODE_TRANSPORT, true } }, -1, {}, 0 },
	{ "ESP required, nothing applied", 0, {}, 1, { { IPPROTO_ESP, XFRM_MODE_TRANSPORT } }, 0 },
	{ "ESP required and applied", 1, { { IPPROTO_ESP, XFRM_MODE_TRANSPORT } }, 1,
	  { { IPPROTO_ESP, XFRM_MODE_TRANSPORT } }, 1 },
	{ "AH required, ESP applied", 1, { { IPPROTO_ESP, XFRM_MODE_TRANSPORT } }, 1,
	  { { IPPROTO_AH, XFRM_MODE_TRANSPORT } }, 0 },
	{ "optional IPcomp not applied", 0, {}, 1, { { IPPROTO_COMP, XFRM_MODE_TRANSPORT, 1 } }, 1 },
	{ "ESP then AH, path AH-outer ESP-inner", 2,
	  { { IPPROTO_AH, XFRM_MODE_TRANSPORT }, { IPPROTO_ESP, XFRM_MODE_TRANSPORT } }, 2,
	  { { IPPROTO_ESP, XFRM_MODE_TRANSPORT }, { IPPROTO_AH, XFRM_MODE_TRANSPORT } }, 1 },
	{ "ESP then AH, path in the wrong order", 2,
	  { { IPPROTO_ESP, XFRM_MODE_TRANSPORT }, { IPPROTO_AH, XFRM_MODE_TRANSPORT } }, 2,
	  { { IPPROTO_ESP, XFRM_MODE_TRANSPORT }, { IPPROTO_AH, XFRM_MODE_TRANSPORT } }, 0 },
	{ "extra tunnel SA after the matched one", 2,
	  { { IPPROTO_ESP, XFRM_MODE_TRANSPORT }, { IPPROTO_ESP, XFRM_MODE_TUNNEL } }, 1,
	  { { IPPROTO_ESP, XFRM_MODE_TRANSPORT } }, 0 },
};

static struct xfrm_state *xt_sa_make(const struct xt_sa *d)
{
	struct xfrm_state *x = xfrm_state_alloc(&init_net);

	if (!x)
		return NULL;
	x->id.proto = d->proto;
	x->props.mode = d->mode;
	x->props.family = AF_INET;
	x->sel.family = AF_INET;
	if (d->narrow_sel) {
		x->sel.daddr.a4 = addr4(10, 9, 9, 9);
		x->sel.prefixlen_d = 32;
	}
	x->type = &xt_type;
	// Never inserted: dead for the last put, valid for the check (which does not look).
	x->km.state = XFRM_STATE_DEAD;
	return x;
}

static struct xfrm_policy *xt_policy_in(const struct xt_inbound_case *c)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
	int i;

	if (!pol)
		return NULL;
	pol->family = AF_INET;
	pol->selector.family = AF_INET;
	pol->selector.daddr.a4 = addr4(10, 1, 0, 2);
	pol->selector.prefixlen_d = 32;
	pol->selector.proto = IPPROTO_UDP;
	pol->action = XFRM_POLICY_ALLOW;
	pol->xfrm_nr = (u8)c->ntmpl;
	for (i = 0; i < c->ntmpl; i++) {
		struct xfrm_tmpl *t = &pol->xfrm_vec[i];

		t->id.proto = c->tmpl[i].proto;
		t->mode = c->tmpl[i].mode;
		t->optional = c->tmpl[i].optional;
		t->encap_family = AF_INET;
		t->allalgs = 1;
	}
	return pol;
}

static void inbound_verdicts(struct ktest *t)
{
	for (const struct xt_inbound_case &c : xt_inbound_cases) {
		struct xfrm_policy *pol = NULL;
		struct sk_buff *skb;
		int i, verdict;

		skb = xt_udp4(addr4(10, 1, 0, 1), addr4(10, 1, 0, 2), htons(1000), htons(2000));
		KTEST_ASSERT(t, skb);
		if (c.nsa) {
			skb->sp = secpath_dup(NULL);
			KTEST_ASSERT(t, skb->sp);
			for (i = 0; i < c.nsa; i++) {
				struct xfrm_state *x = xt_sa_make(&c.sa[i]);

				KTEST_ASSERT(t, x);
				skb->sp->xvec[skb->sp->len++] = x;
			}
		}
		if (c.ntmpl >= 0) {
			pol = xt_policy_in(&c);
			KTEST_ASSERT(t, pol);
			KTEST_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_IN, pol, 0) == 0);
		}

		local_bh_disable();
		verdict = xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb);
		local_bh_enable();
		KTEST_EXPECT_MSG(t, verdict == c.verdict, "%s: verdict %d, expected %d", c.what,
				 verdict, c.verdict);

		if (pol) {
			KTEST_EXPECT_EQ(t, xfrm_policy_delete(pol, XFRM_POLICY_IN), 0);
			xfrm_pol_put(pol);
		}
		kfree_skb(skb);
	}
}

// ---- the hold queue ----

static struct xfrm_policy *xt_policy_out_lo(void)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);

	if (!pol)
		return NULL;
	pol->family = AF_INET;
	pol->selector.family = AF_INET;
	pol->selector.daddr.a4 = addr4(127, 0, 0, 1);
	pol->selector.prefixlen_d = 32;
	pol->selector.proto = IPPROTO_UDP;
	pol->selector.dport = htons(4500);
	pol->selector.dport_mask = htons(0xffff);
	pol->action = XFRM_POLICY_ALLOW;
	pol->xfrm_nr = 1;
	pol->xfrm_vec[0].id.proto = IPPROTO_ESP;
	pol->xfrm_vec[0].id.daddr.a4 = addr4(127, 0, 0, 1);
	pol->xfrm_vec[0].mode = XFRM_MODE_TRANSPORT;
	pol->xfrm_vec[0].encap_family = AF_INET;
	pol->xfrm_vec[0].allalgs = 1;
	return pol;
}

// What a policy change does to the cache: every entry must be resolved again.
static void xt_stale_flow_cache(struct net *net)
{
	atomic_inc(&net->xfrm.flow_cache_genid);
}

// With larval drop off and no SA, the first lookup gives a queueing bundle; at most 100
// packets wait; each retry that still finds no SA doubles the wait from 25 ticks until it has
// reached 15000, and then the queue is purged.
static void hold_queue_backoff(struct ktest *t)
{
	lo_guard lo;
	xfx_lo_xfrm_guard lo_xfrm;
	struct net *net = &init_net;
	int larval = net->xfrm.sysctl_larval_drop;
	struct xfrm_policy *pol;
	struct flowi4 fl4 = {};
	struct rtable *rt;
	struct dst_entry *dst;
	unsigned long seen[16];
	int nseen = 0, i, dropped = 0;
	struct flowi fl;

	pol = xt_policy_out_lo();
	KTEST_ASSERT(t, pol);
	KTEST_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0) == 0);
	net->xfrm.sysctl_larval_drop = 0;

	fl4.daddr = addr4(127, 0, 0, 1);
	rt = __ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	{
		// The retries decode the held packets: look up under the key they will give.
		struct sk_buff *probe = xt_udp4(fl4.saddr, fl4.daddr, htons(1234), htons(4500));

		KTEST_ASSERT(t, probe);
		skb_dst_set(probe, dst_clone(&rt->dst));
		KTEST_ASSERT(t, xfrm_decode_session(probe, &fl, AF_INET) == 0);
		kfree_skb(probe);
	}

	dst = xfrm_lookup(net, &rt->dst, &fl, NULL, XFRM_LOOKUP_QUEUE);
	KTEST_ASSERT(t, !IS_ERR(dst));
	KTEST_EXPECT(t, dst->flags & DST_XFRM_QUEUE);
	if (!(dst->flags & DST_XFRM_QUEUE)) {
		dst_release(dst);
		goto out;
	}

	for (i = 0; i < XFRM_MAX_QUEUE_LEN + 1; i++) {
		struct sk_buff *skb = xt_udp4(fl4.saddr, fl4.daddr, htons(1234), htons(4500));

		KTEST_ASSERT(t, skb);
		skb_dst_set(skb, dst_clone(dst));
		if (dst_output(skb) == -EAGAIN)
			dropped++;
	}
	dst_release(dst);
	KTEST_EXPECT_EQ(t, pol->polq.hold_queue.qlen, (u32)XFRM_MAX_QUEUE_LEN);
	KTEST_EXPECT_EQ(t, dropped, 1);
	KTEST_EXPECT_EQ(t, pol->polq.timeout, XFRM_QUEUE_TMO_MIN);

	// Watch the timeout grow until the queue is purged (guest time only; idle is skipped). The
	// flow cache may lose the queueing bundle at any time (its periodic reseed, any policy or SA
	// change, which puts every entry out of date; a retry on another CPU, whose cache never had
	// it): before every retry every entry is put out of date, and the retry must still find the
	// flow waiting for its SA.
	xt_stale_flow_cache(net);
	seen[nseen++] = READ_ONCE(pol->polq.timeout);
	for (i = 0; i < 300000 && nseen < 16; i++) {
		unsigned long tmo = READ_ONCE(pol->polq.timeout);

		if (tmo != seen[nseen - 1]) {
			seen[nseen++] = tmo;
			if (tmo)
				xt_stale_flow_cache(net);
		}
		if (!tmo)
			break;
		msleep(20);
	}
	KTEST_EXPECT_EQ(t, nseen, 12);
	for (i = 0; i < nseen - 1 && i < 11; i++)
		KTEST_EXPECT_MSG(t, seen[i] == XFRM_QUEUE_TMO_MIN << i, "retry %d waited %lu", i,
				 seen[i]);
	KTEST_EXPECT_EQ(t, seen[nseen - 1], 0UL);
	KTEST_EXPECT_EQ(t, pol->polq.hold_queue.qlen, 0u);
out:
	net->xfrm.sysctl_larval_drop = larval;
	KTEST_EXPECT_EQ(t, xfrm_policy_delete(pol, XFRM_POLICY_OUT), 0);
	xfrm_pol_put(pol);
}

// With larval drop on, the same flow is refused with -EREMOTE, and xfrm_lookup_route turns that
// into a black hole so that the socket call succeeds.
static void larval_drop_blackhole(struct ktest *t)
{
	lo_guard lo;
	xfx_lo_xfrm_guard lo_xfrm;
	struct net *net = &init_net;
	struct xfrm_policy *pol = xt_policy_out_lo();
	struct flowi4 fl4 = {};
	struct rtable *rt;
	struct dst_entry *dst;

	KTEST_ASSERT(t, pol);
	KTEST_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0) == 0);
	KTEST_EXPECT_EQ(t, net->xfrm.sysctl_larval_drop, 1);

	fl4.daddr = addr4(127, 0, 0, 1);
	rt = __ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	fl4.flowi4_proto = IPPROTO_UDP;
	fl4.fl4_dport = htons(4500);

	dst_hold(&rt->dst);
	dst = xfrm_lookup(net, &rt->dst, flowi4_to_flowi(&fl4), NULL, XFRM_LOOKUP_QUEUE);
	KTEST_EXPECT(t, IS_ERR(dst) && PTR_ERR(dst) == -EREMOTE);

	dst = xfrm_lookup_route(net, &rt->dst, flowi4_to_flowi(&fl4), NULL, 0);
	KTEST_ASSERT(t, !IS_ERR(dst));
	KTEST_EXPECT(t, dst != &rt->dst);
	KTEST_EXPECT(t, dst->output != rt->dst.output);
	dst_release(dst);

	// A flow the policy does not cover keeps its plain route.
	fl4.fl4_dport = htons(53);
	rt = __ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	dst = xfrm_lookup(net, &rt->dst, flowi4_to_flowi(&fl4), NULL, 0);
	KTEST_EXPECT(t, dst == &rt->dst);
	if (!IS_ERR(dst))
		dst_release(dst);

	KTEST_EXPECT_EQ(t, xfrm_policy_delete(pol, XFRM_POLICY_OUT), 0);
	xfrm_pol_put(pol);
}

KTEST_SUITE(xfrm_path, KTEST_CASE(inbound_verdicts), KTEST_CASE(larval_drop_blackhole),
	    KTEST_CASE(hold_queue_backoff));

// ---- the protocol handler registry ----

static int xt_order[4];
static int xt_norder;

static int xt_handler_hi(struct sk_buff *)
{
	xt_order[xt_norder++] = 1;
	return -EINVAL; // not ours: the next handler gets it
}

static int xt_handler_lo(struct sk_buff *skb)
{
	xt_order[xt_norder++] = 0;
	kfree_skb(skb);
	return 0;
}

static int xt_cb(struct sk_buff *, int)
{
	return 0;
}

static int xt_err(struct sk_buff *, u32)
{
	return 0;
}

static void protocol_registry(struct ktest *t)
{
	struct xfrm4_protocol lo = { .handler = xt_handler_lo, .cb_handler = xt_cb,
				     .err_handler = xt_err, .priority = 0 };
	struct xfrm4_protocol hi = { .handler = xt_handler_hi, .cb_handler = xt_cb,
				     .err_handler = xt_err, .priority = 1 };
	struct xfrm4_protocol dup = { .handler = xt_handler_hi, .cb_handler = xt_cb,
				      .err_handler = xt_err, .priority = 1 };
	struct sk_buff *skb;

	KTEST_ASSERT(t, rcu_access_pointer(inet_protos[IPPROTO_COMP]) == nullptr);
	KTEST_EXPECT_EQ(t, xfrm4_protocol_register(&lo, IPPROTO_TCP), -EINVAL);
	KTEST_EXPECT_EQ(t, xfrm4_protocol_register(&lo, IPPROTO_COMP), 0);
	KTEST_EXPECT(t, rcu_access_pointer(inet_protos[IPPROTO_COMP]) != nullptr);
	KTEST_EXPECT_EQ(t, xfrm4_protocol_register(&hi, IPPROTO_COMP), 0);
	KTEST_EXPECT_EQ(t, xfrm4_protocol_register(&dup, IPPROTO_COMP), -EEXIST);

	skb = xt_udp4(addr4(10, 1, 0, 1), addr4(10, 1, 0, 2), 0, 0);
	KTEST_ASSERT(t, skb);
	xt_norder = 0;
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, rcu_dereference(inet_protos[IPPROTO_COMP])->handler(skb), 0);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, xt_norder, 2);
	KTEST_EXPECT_EQ(t, xt_order[0], 1);
	KTEST_EXPECT_EQ(t, xt_order[1], 0);

	KTEST_EXPECT_EQ(t, xfrm4_protocol_deregister(&hi, IPPROTO_COMP), 0);
	KTEST_EXPECT(t, rcu_access_pointer(inet_protos[IPPROTO_COMP]) != nullptr);
	KTEST_EXPECT_EQ(t, xfrm4_protocol_deregister(&lo, IPPROTO_COMP), 0);
	KTEST_EXPECT(t, rcu_access_pointer(inet_protos[IPPROTO_COMP]) == nullptr);
	KTEST_EXPECT_EQ(t, xfrm4_protocol_deregister(&lo, IPPROTO_COMP), -ENOENT);
}

KTEST_SUITE(xfrm4_protocol, KTEST_CASE(protocol_registry));
