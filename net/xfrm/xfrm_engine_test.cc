// The packet engines against the fixture's test transform (protocol 51) and the system's
// transport mode, over loopback: received headers found, checked and stripped one by one up to
// the transport's socket; datagrams sent through a bundle of two SAs and received back; bundles
// served from the cache while valid and rebuilt once an SA, the route or its MTU changes.
#include "xfrm_fixture.h"
#include <net/xfrm_path.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <norvo/net.h>
#include <norvo/in.h>
#include <norvo/udp.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/socket.h>
#include "../ipv4/lo_fixture.h"

#define XE_PORT 4711
#define XE_MAX_HDRS 7

static constexpr __be32 XE_LO = xfx_ip4(127, 0, 0, 1);

// ---- what the engine tells the protocol at the end of each input ----

static int xe_cb_ok, xe_cb_drop;

static int xe_cb(struct sk_buff *, int err)
{
	if (err)
		xe_cb_drop++;
	else
		xe_cb_ok++;
	return 0;
}

static int xe_err(struct sk_buff *, u32)
{
	return 0;
}

static struct xfrm4_protocol xe_proto = {
	.handler = xfrm4_rcv,
	.input_handler = xfrm_input,
	.cb_handler = xe_cb,
	.err_handler = xe_err,
	.priority = 0,
};

// Loopback up and subject to IPsec, the test transform bound to protocol 51, and a UDP socket
// on 127.0.0.1:XE_PORT that receives what comes through.
namespace {
struct xe_env {
	lo_guard lo;
	xfx_lo_xfrm_guard lo_xfrm;
	struct socket *rx = nullptr;
	bool proto_ok = false;

	xe_env()
	{
		struct sockaddr_in a = {};

		xfx_engine_ready();
		memset(&xfx_ah, 0, sizeof(xfx_ah));
		xe_cb_ok = xe_cb_drop = 0;
		proto_ok = xfrm4_protocol_register(&xe_proto, IPPROTO_AH) == 0;
		if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &rx))
			return;
		a.sin_family = AF_INET;
		a.sin_port = htons(XE_PORT);
		a.sin_addr.s_addr = XE_LO;
		if (kernel_bind(rx, (struct sockaddr *)&a, sizeof(a))) {
			sock_release(rx);
			rx = nullptr;
		}
	}
	~xe_env()
	{
		if (rx)
			sock_release(rx);
		if (proto_ok)
			xfrm4_protocol_deregister(&xe_proto, IPPROTO_AH);
		// Packets held by an asynchronous case that failed before resuming them.
		kfree_skb(xfx_ah.held);
		kfree_skb(xfx_ah.held_out);
	}
	bool ok() const { return rx && proto_ok; }
};
}  // namespace

// The next datagram on the receiving socket, waiting up to a second of guest time for what
// loopback delivers from its softirq; -EAGAIN when none came.
static int xe_recv(struct socket *sock, char *buf, int len)
{
	for (int i = 0; i < 100; i++) {
		struct msghdr msg = {};
		struct kvec iov = { buf, (size_t)len };
		int n = kernel_recvmsg(sock, &msg, &iov, 1, len, MSG_DONTWAIT);

		if (n != -EAGAIN)
			return n;
		msleep(10);
	}
	return -EAGAIN;
}

// A transport-mode SA of the test transform for 127.0.0.1, in the table; the case keeps a
// reference of its own.
static struct xfrm_state *xe_sa(u32 spi, u32 reqid)
{
	struct xfrm_state *x = xfrm_state_alloc(&init_net);

	if (!x)
		return NULL;
	x->id.daddr.a4 = XE_LO;
	x->id.spi = htonl(spi);
	x->id.proto = IPPROTO_AH;
	x->props.saddr.a4 = XE_LO;
	x->props.family = AF_INET;
	x->props.mode = XFRM_MODE_TRANSPORT;
	x->props.reqid = reqid;
	x->props.replay_window = 32;
	x->sel.family = AF_INET;
	if (xfrm_init_state(x) || xfrm_state_add(x)) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
		return NULL;
	}
	xfrm_state_hold(x);
	return x;
}

static void xe_sa_done(struct xfrm_state *x)
{
	if (!x)
		return;
	xfrm_state_delete(x);
	xfrm_state_put(x);
}

// ---- input ----

// An IPv4 packet from and to 127.0.0.1 carrying n test headers (spis[0] outermost) over a UDP
// datagram with msg for XE_PORT, as the IPv4 receive path hands it to protocol 51: data at the
// first header.
static struct sk_buff *xe_packet(const u32 *spis, u32 seq, int n, const char *msg)
{
	unsigned int mlen = strlen(msg);
	unsigned int plen = sizeof(struct udphdr) + mlen + n * XFX_AH_HLEN;
	struct sk_buff *skb = alloc_skb(plen + sizeof(struct iphdr) + 64, GFP_KERNEL);
	struct udphdr *uh;
	struct iphdr *iph;
	u8 *p;

	if (!skb)
		return NULL;
	skb_reserve(skb, 32);
	iph = (struct iphdr *)skb_put(skb, sizeof(*iph) + plen);
	p = (u8 *)(iph + 1) + n * XFX_AH_HLEN;
	uh = (struct udphdr *)p;
	uh->source = htons(XE_PORT + 1);
	uh->dest = htons(XE_PORT);
	uh->len = htons(sizeof(*uh) + mlen);
	uh->check = 0;
	memcpy(uh + 1, msg, mlen);
	for (int i = n - 1; i >= 0; i--) {
		u8 next = i == n - 1 ? IPPROTO_UDP : IPPROTO_AH;

		p -= XFX_AH_HLEN;
		xfx_ah_header(p, next, htonl(spis[i]), seq, p + XFX_AH_HLEN,
			      plen - (i + 1) * XFX_AH_HLEN);
	}
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = n ? IPPROTO_AH : IPPROTO_UDP;
	iph->saddr = XE_LO;
	iph->daddr = XE_LO;
	iph->tot_len = htons(sizeof(*iph) + plen);
	ip_send_check(iph);
	skb_reset_network_header(skb);
	__skb_pull(skb, sizeof(*iph));
	skb_reset_transport_header(skb);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = init_net.loopback_dev;
	skb->skb_iif = init_net.loopback_dev->ifindex;
	skb->pkt_type = PACKET_HOST;
	// Looped-back packets arrive with the output route to 127.0.0.1 still attached (an input
	// route to a loopback address would be refused as martian).
	{
		struct flowi4 fl4 = {};
		struct rtable *rt;

		fl4.daddr = XE_LO;
		rt = __ip_route_output_key(&init_net, &fl4);
		if (IS_ERR(rt)) {
			kfree_skb(skb);
			return NULL;
		}
		skb_dst_set(skb, &rt->dst);
	}
	return skb;
}

// As the protocol handler runs: in a softirq-like context, under RCU for the input route.
static void xe_deliver(struct sk_buff *skb, int encap_type)
{
	rcu_read_lock();
	local_bh_disable();
	if (encap_type)
		xfrm4_rcv_encap(skb, IPPROTO_AH, 0, encap_type);
	else
		xfrm4_rcv(skb);
	local_bh_enable();
	rcu_read_unlock();
}

// The transform's asynchronous answer arrives for the packet it holds.
static void xe_resume_held(void)
{
	struct sk_buff *skb = xfx_ah.held;

	xfx_ah.held = nullptr;
	rcu_read_lock();
	local_bh_disable();
	xfrm_input_resume(skb, xfx_ah.held_nexthdr);
	local_bh_enable();
	rcu_read_unlock();
}

enum xe_tweak : u8 { XE_PLAIN, XE_ALTERED, XE_UNKNOWN_SPI };

struct xe_input_case {
	const char *what;
	int nhdr;
	u32 seq;
	enum xe_tweak tweak;
	int encap_type;
	bool delivered;
};

static const struct xe_input_case xe_input_cases[] = {
	{ "one header", 1, 1, XE_PLAIN, 0, true },
	{ "six nested headers", 6, 1, XE_PLAIN, 0, true },
	{ "seven nested headers", 7, 1, XE_PLAIN, 0, false },
	{ "altered payload", 1, 1, XE_ALTERED, 0, false },
	{ "unknown SPI", 1, 1, XE_UNKNOWN_SPI, 0, false },
	{ "UDP-encapsulated packet for a plain SA", 1, 1, XE_PLAIN, 2, false },
	{ "sequence number 0", 1, 0, XE_PLAIN, 0, false },
};

static void input_headers(struct ktest *t)
{
	xe_env env;
	const char *msg = "through the engine";
	u32 base = 0x7e570000;

	KTEST_ASSERT(t, env.ok());
	for (const struct xe_input_case &c : xe_input_cases) {
		struct xfrm_state *sa[XE_MAX_HDRS] = {};
		u32 spis[XE_MAX_HDRS];
		struct sk_buff *skb;
		char buf[64];
		int i, n, outer_inputs;

		base += 0x100;
		for (i = 0; i < c.nhdr; i++) {
			spis[i] = base + i;
			sa[i] = xe_sa(spis[i], 0);
			KTEST_ASSERT(t, sa[i]);
		}
		if (c.tweak == XE_UNKNOWN_SPI)
			spis[0] = base + 0x80;
		skb = xe_packet(spis, c.seq, c.nhdr, msg);
		KTEST_ASSERT(t, skb);
		if (c.tweak == XE_ALTERED)
			skb_tail_pointer(skb)[-1] ^= 1;

		xe_cb_ok = xe_cb_drop = 0;
		xe_deliver(skb, c.encap_type);

		n = xe_recv(env.rx, buf, sizeof(buf));
		KTEST_EXPECT_MSG(t, (n == (int)strlen(msg)) == c.delivered, "%s: received %d", c.what,
				 n);
		if (c.delivered && n == (int)strlen(msg))
			KTEST_EXPECT_MSG(t, !memcmp(buf, msg, n), "%s: payload changed", c.what);
		// Every input ends with one report to the protocol: success or drop.
		KTEST_EXPECT_MSG(t, xe_cb_ok == (c.delivered ? 1 : 0) && xe_cb_drop == (c.delivered ? 0 : 1),
				 "%s: reported %d done, %d dropped", c.what, xe_cb_ok, xe_cb_drop);

		// The outermost SA counts only what it let through; an integrity failure is its own.
		outer_inputs = c.delivered || c.nhdr == XE_MAX_HDRS ? 1 : 0;
		KTEST_EXPECT_MSG(t, sa[0]->curlft.packets == (u64)outer_inputs,
				 "%s: outer SA counted %llu packets", c.what, sa[0]->curlft.packets);
		KTEST_EXPECT_MSG(t, sa[0]->stats.integrity_failed == (c.tweak == XE_ALTERED ? 1u : 0u),
				 "%s: %u integrity failures", c.what, sa[0]->stats.integrity_failed);
		if (c.delivered)
			KTEST_EXPECT_MSG(t, sa[c.nhdr - 1]->curlft.bytes ==
						    sizeof(struct udphdr) + strlen(msg),
					 "%s: inner SA counted %llu bytes", c.what,
					 sa[c.nhdr - 1]->curlft.bytes);
		for (i = 0; i < c.nhdr; i++)
			xe_sa_done(sa[i]);
	}
}

// A sequence number is accepted once; a second copy is a replay, counted and dropped.
static void input_replay(struct ktest *t)
{
	xe_env env;
	u32 spi = 0x7e571000;
	struct xfrm_state *x;
	char buf[32];

	KTEST_ASSERT(t, env.ok());
	x = xe_sa(spi, 0);
	KTEST_ASSERT(t, x);
	for (int round = 0; round < 2; round++) {
		struct sk_buff *skb = xe_packet(&spi, 9, 1, "again");

		KTEST_ASSERT(t, skb);
		xe_deliver(skb, 0);
		KTEST_EXPECT_EQ(t, xe_recv(env.rx, buf, sizeof(buf)), round == 0 ? 5 : -EAGAIN);
	}
	KTEST_EXPECT_EQ(t, x->stats.replay, 1u);
	KTEST_EXPECT_EQ(t, x->curlft.packets, 1ull);
	KTEST_EXPECT_EQ(t, x->replay.seq, 9u);
	KTEST_EXPECT_EQ(t, xe_cb_drop, 1);
	xe_sa_done(x);
}

// A transform that completes later resumes the engine; if the same sequence number got through
// meanwhile, the resumed packet is a replay and is dropped by the second check.
static void input_async_resume(struct ktest *t)
{
	xe_env env;
	u32 spi = 0x7e572000;
	struct xfrm_state *x;
	struct sk_buff *skb;
	char buf[32];

	KTEST_ASSERT(t, env.ok());
	x = xe_sa(spi, 0);
	KTEST_ASSERT(t, x);

	// Resumed without competition: delivered.
	xfx_ah.input_async = true;
	skb = xe_packet(&spi, 3, 1, "later");
	KTEST_ASSERT(t, skb);
	xe_deliver(skb, 0);
	KTEST_ASSERT(t, xfx_ah.held);
	KTEST_EXPECT_EQ(t, x->curlft.packets, 0ull);
	KTEST_EXPECT_EQ(t, xe_cb_ok + xe_cb_drop, 0);
	xe_resume_held();
	KTEST_EXPECT_EQ(t, xe_recv(env.rx, buf, sizeof(buf)), 5);
	KTEST_EXPECT_EQ(t, x->curlft.packets, 1ull);

	// Overtaken by a copy of the same sequence number: dropped on resumption.
	xfx_ah.input_async = true;
	skb = xe_packet(&spi, 4, 1, "slow!");
	KTEST_ASSERT(t, skb);
	xe_deliver(skb, 0);
	KTEST_ASSERT(t, xfx_ah.held);
	skb = xe_packet(&spi, 4, 1, "fast!");
	KTEST_ASSERT(t, skb);
	xe_deliver(skb, 0);
	KTEST_EXPECT_EQ(t, xe_recv(env.rx, buf, sizeof(buf)), 5);
	KTEST_EXPECT(t, !memcmp(buf, "fast!", 5));
	xe_cb_ok = xe_cb_drop = 0;
	xe_resume_held();
	KTEST_EXPECT_EQ(t, xe_recv(env.rx, buf, sizeof(buf)), -EAGAIN);
	KTEST_EXPECT_EQ(t, xe_cb_drop, 1);
	KTEST_EXPECT_EQ(t, x->curlft.packets, 2ull);
	xe_sa_done(x);
}

// ---- output and bundles ----

// Outbound UDP to 127.0.0.1:XE_PORT must pass the test transform once per template (reqids 1
// and up, innermost first).
static struct xfrm_policy *xe_policy(int ntmpl)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);

	if (!pol)
		return NULL;
	pol->family = AF_INET;
	pol->selector.family = AF_INET;
	pol->selector.daddr.a4 = XE_LO;
	pol->selector.prefixlen_d = 32;
	pol->selector.proto = IPPROTO_UDP;
	pol->selector.dport = htons(XE_PORT);
	pol->selector.dport_mask = htons(0xffff);
	pol->action = XFRM_POLICY_ALLOW;
	pol->xfrm_nr = (u8)ntmpl;
	for (int i = 0; i < ntmpl; i++) {
		struct xfrm_tmpl *tp = &pol->xfrm_vec[i];

		tp->id.proto = IPPROTO_AH;
		tp->id.daddr.a4 = XE_LO;
		tp->mode = XFRM_MODE_TRANSPORT;
		tp->reqid = i + 1;
		tp->encap_family = AF_INET;
		tp->allalgs = 1;
	}
	if (xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0)) {
		pol->walk.dead = 1;
		xfrm_pol_put(pol);
		return NULL;
	}
	return pol;
}

static void xe_policy_done(struct xfrm_policy *pol)
{
	xfrm_policy_delete(pol, XFRM_POLICY_OUT);
	xfrm_pol_put(pol);
}

static int xe_send(const char *msg)
{
	struct socket *tx;
	struct sockaddr_in a = {};
	struct msghdr m = {};
	struct kvec iov = { (void *)msg, strlen(msg) };
	int err;

	err = sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx);
	if (err)
		return err;
	a.sin_family = AF_INET;
	a.sin_port = htons(XE_PORT);
	a.sin_addr.s_addr = XE_LO;
	m.msg_name = &a;
	m.msg_namelen = sizeof(a);
	err = kernel_sendmsg(tx, &m, &iov, 1, iov.iov_len);
	sock_release(tx);
	return err;
}

// Each SA of the bundle is applied once with its own next sequence number, and the packet
// comes back through both on input; a transform that completes later resumes output at the
// next entry of the bundle.
static void output_through_bundle(struct ktest *t)
{
	xe_env env;
	struct xfrm_state *inner, *outer;
	struct xfrm_policy *pol;
	char buf[32];

	KTEST_ASSERT(t, env.ok());
	inner = xe_sa(0x7e573001, 1);
	outer = xe_sa(0x7e573002, 2);
	pol = xe_policy(2);
	KTEST_ASSERT(t, inner && outer && pol);

	KTEST_EXPECT_EQ(t, xe_send("sealed"), 6);
	KTEST_EXPECT_EQ(t, xe_recv(env.rx, buf, sizeof(buf)), 6);
	KTEST_EXPECT(t, !memcmp(buf, "sealed", 6));
	KTEST_EXPECT_EQ(t, xfx_ah.outputs, 2);
	KTEST_EXPECT_EQ(t, xfx_ah.inputs, 2);
	KTEST_EXPECT_EQ(t, inner->replay.oseq, 1u);
	KTEST_EXPECT_EQ(t, outer->replay.oseq, 1u);
	// Counted once leaving, once arriving.
	KTEST_EXPECT_EQ(t, inner->curlft.packets, 2ull);
	KTEST_EXPECT_EQ(t, outer->curlft.packets, 2ull);
	KTEST_EXPECT_EQ(t, outer->replay.seq, 1u);
	KTEST_EXPECT_EQ(t, inner->replay.seq, 1u);

	xfx_ah.output_async = true;
	KTEST_EXPECT_EQ(t, xe_send("resumed"), 7);
	KTEST_ASSERT(t, xfx_ah.held_out);
	KTEST_EXPECT_EQ(t, xfx_ah.outputs, 3);
	KTEST_EXPECT_EQ(t, xe_recv(env.rx, buf, sizeof(buf)), -EAGAIN);
	{
		struct sk_buff *skb = xfx_ah.held_out;

		xfx_ah.held_out = nullptr;
		local_bh_disable();
		KTEST_EXPECT_EQ(t, xfrm_output_resume(skb, 0), 0);
		local_bh_enable();
	}
	KTEST_EXPECT_EQ(t, xe_recv(env.rx, buf, sizeof(buf)), 7);
	KTEST_EXPECT(t, !memcmp(buf, "resumed", 7));
	KTEST_EXPECT_EQ(t, xfx_ah.outputs, 4);
	KTEST_EXPECT_EQ(t, inner->replay.oseq, 2u);
	KTEST_EXPECT_EQ(t, outer->replay.oseq, 2u);

	xe_policy_done(pol);
	xe_sa_done(inner);
	xe_sa_done(outer);
}

// The bundle for a flow, or NULL (the case has failed) when the lookup gave none. Every entry
// with a transform has the transform's output, never IPv4's plain one, whose direct path does
// not look for a transform; the route at the bottom has that one.
static struct dst_entry *xe_bundle(struct ktest *t, struct flowi4 *fl4)
{
	struct rtable *rt = __ip_route_output_key(&init_net, fl4);
	struct dst_entry *dst;

	if (IS_ERR(rt)) {
		KTEST_EXPECT_EQ(t, PTR_ERR(rt), 0L);
		return NULL;
	}
	dst = xfrm_lookup(&init_net, &rt->dst, flowi4_to_flowi(fl4), NULL, 0);
	if (IS_ERR(dst)) {
		KTEST_EXPECT_EQ(t, PTR_ERR(dst), 0L);
		return NULL;
	}
	KTEST_EXPECT(t, dst->xfrm != NULL);
	struct dst_entry *entry = dst;

	for (; entry->child; entry = entry->child)
		KTEST_EXPECT(t, entry->xfrm && entry->output != ip_output);
	KTEST_EXPECT(t, !entry->xfrm && entry->output == ip_output);
	return dst;
}

static void bundle_reuse_and_staleness(struct ktest *t)
{
	xe_env env;
	struct net_device *lo = init_net.loopback_dev;
	struct xfrm_state *x, *newer;
	struct xfrm_policy *pol;
	struct dst_entry *b1, *b2;
	struct flowi4 fl4 = {};
	unsigned int mtu;

	KTEST_ASSERT(t, env.ok());
	x = xe_sa(0x7e574001, 1);
	pol = xe_policy(1);
	KTEST_ASSERT(t, x && pol);
	// Older by a few seconds, so that resolution prefers the newer SA added below.
	x->curlft.add_time -= 5;
	fl4.daddr = XE_LO;
	fl4.flowi4_proto = IPPROTO_UDP;
	fl4.fl4_dport = htons(XE_PORT);
	fl4.fl4_sport = htons(XE_PORT + 1);

	// Served from the cache while valid.
	b1 = xe_bundle(t, &fl4);
	KTEST_ASSERT(t, b1);
	KTEST_EXPECT(t, b1->xfrm == x);
	b2 = xe_bundle(t, &fl4);
	KTEST_EXPECT(t, b2 == b1);
	KTEST_EXPECT(t, xfrm_bundle_ok((struct xfrm_dst *)b1));
	dst_release(b2);

	// A learned smaller route MTU (the device's value stands in for it: the route itself
	// stays) is passed on without a rebuild: the entry's MTU leaves room for the header.
	mtu = lo->mtu;
	lo->mtu = 1400;
	KTEST_EXPECT(t, xfrm_bundle_ok((struct xfrm_dst *)b1));
	KTEST_EXPECT_EQ(t, dst_mtu(b1), 1400u - XFX_AH_HLEN);
	lo->mtu = mtu;
	KTEST_EXPECT(t, xfrm_bundle_ok((struct xfrm_dst *)b1));
	KTEST_EXPECT_EQ(t, dst_mtu(b1), min(mtu, 65535u) - XFX_AH_HLEN);

	// A newer SA for the same addresses and reqid retires bundles on the older one.
	newer = xe_sa(0x7e574002, 1);
	KTEST_ASSERT(t, newer);
	KTEST_EXPECT(t, !xfrm_bundle_ok((struct xfrm_dst *)b1));
	b2 = xe_bundle(t, &fl4);
	KTEST_ASSERT(t, b2);
	KTEST_EXPECT(t, b2 != b1);
	KTEST_EXPECT(t, b2->xfrm == newer);
	dst_release(b1);
	b1 = b2;

	// The route under the bundle replaced.
	rt_cache_flush(&init_net);
	KTEST_EXPECT(t, !xfrm_bundle_ok((struct xfrm_dst *)b1));
	b2 = xe_bundle(t, &fl4);
	KTEST_ASSERT(t, b2);
	KTEST_EXPECT(t, b2 != b1);
	KTEST_EXPECT(t, xfrm_bundle_ok((struct xfrm_dst *)b2));
	dst_release(b1);
	b1 = b2;

	// Its SA deleted: stale, and the rebuilt bundle falls back to the older SA, which is
	// still there.
	xe_sa_done(newer);
	KTEST_EXPECT(t, !xfrm_bundle_ok((struct xfrm_dst *)b1));
	b2 = xe_bundle(t, &fl4);
	KTEST_ASSERT(t, b2);
	KTEST_EXPECT(t, b2->xfrm == x);
	dst_release(b1);
	b1 = b2;
	xe_sa_done(x);
	KTEST_EXPECT(t, !xfrm_bundle_ok((struct xfrm_dst *)b1));
	dst_release(b1);
	xe_policy_done(pol);
}

KTEST_SUITE(xfrm_engine, KTEST_CASE(input_headers), KTEST_CASE(input_replay),
	    KTEST_CASE(input_async_resume), KTEST_CASE(output_through_bundle),
	    KTEST_CASE(bundle_reuse_and_staleness));
