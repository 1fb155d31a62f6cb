// Transmit: the header ip6_xmit builds (hop limit, traffic class, flow label, extension
// headers), its size refusal, local-out of a built packet, forwarding decisions, the place of a
// fragment header, fragment identifications; and the corked datagram path (how data is cut into
// buffers, the packet built from them, the size and option rules, UDP fragmentation offload).
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/socket.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include "ip6_test_fixture.h"
// Set ahead of the include of ip6_sock_fixture.h and used nowhere else in this file, so it has to
// stay above that line.
#define T6_NAME "TEST6OUT"
#include "ip6_sock_fixture.h"
#include "../core/dev_fixture.h"

// What a transmit case needs: a socket, a route and a reference to the loopback interface's IPv6
// state. The route is embedded rather than allocated, so it lives in the test's own stack frame
// and must not be referenced once out_env_down has run.
struct out_env {
	struct socket *sock;
	struct rt6_info rt;
	struct ip6t_idev lo;
};

static bool out_env_up(struct ktest *t, struct out_env *e, u32 mtu)
{
	if (!t6_setup(t))
		return false;
	if (sock_create_kern(PF_INET6, SOCK_DGRAM, T6_PROTO, &e->sock)) {
		t6_teardown();
		return false;
	}
	if (!ip6t_idev_get(&e->lo, init_net.loopback_dev)) {
		sock_release(e->sock);
		t6_teardown();
		return false;
	}
	ip6t_route_init(&e->rt, init_net.loopback_dev, mtu);
	ip6t_cap_reset();
	return true;
}

static void out_env_down(struct out_env *e)
{
	// Captured packets can still hold a dst that points into e->rt, so the capture is emptied
	// before the rest is taken down and before the test's frame disappears.
	ip6t_cap_reset();
	sock_release(e->sock);
	ip6t_idev_put(&e->lo);
	t6_teardown();
}

// Everything but the protocol and the two addresses is zero, so a test that wants a flow label
// sets it in its own copy.
static struct flowi6 out_flow(void)
{
	struct flowi6 fl6;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = T6_PROTO;
	fl6.saddr = ip6t_addr("2001:db8::1");
	fl6.daddr = ip6t_addr("2001:db8::2");
	return fl6;
}

// A transport segment of len bytes with room for any headers in front.
static struct sk_buff *out_segment(struct out_env *e, unsigned int len)
{
	// The 256 spare bytes split into 200 of headroom and 56 behind the data. The headroom takes
	// the 40-byte IPv6 header, any extension headers and the link-layer header without a
	// reallocation.
	struct sk_buff *skb = alloc_skb(256 + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 200);
	memset(skb_put(skb, len), 0x5a, len);
	skb_reset_transport_header(skb);
	// The buffer takes over one reference to the route and drops it when freed, so the hold must
	// come first for each segment.
	dst_hold(&e->rt.dst);
	skb_dst_set(skb, &e->rt.dst);
	return skb;
}

// ---- ip6_xmit ---------------------------------------------------------------------------------

static void xmit_header(struct ktest *t)
{
	struct out_env e;
	struct flowi6 fl6 = out_flow();
	struct ip6t_stats before;
	const struct ipv6hdr *h;
	struct sk_buff *skb;

	KTEST_ASSERT(t, out_env_up(t, &e, 1280));
	inet6_sk(e.sock->sk)->hop_limit = 17;
	// The label fills the low 20 bits of the flow information word, kept in network order; the
	// traffic class comes separately, as the last argument of ip6_xmit.
	fl6.flowlabel = htonl(0xabcde);

	skb = out_segment(&e, 100);
	KTEST_ASSERT(t, skb);
	ip6t_stats_take(&init_net, &before);
	KTEST_EXPECT_EQ(t, ip6_xmit(e.sock->sk, skb, &fl6, nullptr, 0x28), 0);
	KTEST_ASSERT(t, ip6t_cap.n == 1);
	h = ipv6_hdr(ip6t_cap.skb[0]);
	KTEST_EXPECT_EQ(t, h->version, 6);
	KTEST_EXPECT_EQ(t, ip6_tclass(ip6_flowinfo(h)), 0x28);
	KTEST_EXPECT_EQ(t, ntohl(ip6_flowlabel(h)), 0xabcdeu);
	KTEST_EXPECT_EQ(t, h->hop_limit, 17);
	KTEST_EXPECT_EQ(t, ntohs(h->payload_len), 100);
	KTEST_EXPECT_EQ(t, h->nexthdr, T6_PROTO);
	KTEST_EXPECT(t, ipv6_addr_equal(&h->saddr, &fl6.saddr));
	KTEST_EXPECT(t, ipv6_addr_equal(&h->daddr, &fl6.daddr));
	KTEST_EXPECT_EQ(t, ntohs(ip6t_cap.skb[0]->protocol), ETH_P_IPV6);
	KTEST_EXPECT_EQ(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_OUTPKTS), 1);
	// The octet counter covers the IPv6 header as well: 40 + 100 = 140.
	KTEST_EXPECT_EQ(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_OUTOCTETS), 140);

	// No socket hop limit: the route's, else the interface's configuration.
	inet6_sk(e.sock->sk)->hop_limit = -1;
	ip6t_cap_reset();
	skb = out_segment(&e, 10);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, ip6_xmit(e.sock->sk, skb, &fl6, nullptr, 0), 0);
	KTEST_ASSERT(t, ip6t_cap.n == 1);
	KTEST_EXPECT_EQ(t, ipv6_hdr(ip6t_cap.skb[0])->hop_limit, e.lo.idev->cnf.hop_limit);
	out_env_down(&e);
}

static void xmit_with_options(struct ktest *t)
{
	// Both are complete 8-byte headers: length byte 0 stands for 8 bytes, and a PadN option (type
	// 1, 4 data bytes) fills the rest. The leading next-header byte is left 0 because the transmit
	// path writes it in the packet's copy when it links the chain.
	static u8 hop[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
	static u8 dst1[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
	struct ipv6_txoptions opt;
	struct out_env e;
	struct flowi6 fl6 = out_flow();
	const u8 *p;

	KTEST_ASSERT(t, out_env_up(t, &e, 1280));
	memset(&opt, 0, sizeof(opt));
	opt.hopopt = (struct ipv6_opt_hdr *)hop;
	opt.dst1opt = (struct ipv6_opt_hdr *)dst1;
	// The two lengths are kept apart because they sit on different sides of a fragment header:
	// opt_nflen counts the headers repeated in front of it, opt_flen those that are fragmented
	// with the data.
	opt.opt_nflen = 8;
	opt.opt_flen = 8;

	KTEST_EXPECT_EQ(t, ip6_xmit(e.sock->sk, out_segment(&e, 50), &fl6, &opt, 0), 0);
	KTEST_ASSERT(t, ip6t_cap.n == 1);
	p = skb_network_header(ip6t_cap.skb[0]);
	// Extension headers count as payload: 8 + 8 + 50 = 66.
	KTEST_EXPECT_EQ(t, ntohs(ipv6_hdr(ip6t_cap.skb[0])->payload_len), 66);
	// The chain is followed by hand. Byte 6 is the IPv6 header's next-header field, byte 40 starts
	// the hop-by-hop header and byte 48 the destination header, each of which names what comes
	// after it.
	KTEST_EXPECT_EQ(t, p[6], NEXTHDR_HOP);
	KTEST_EXPECT_EQ(t, p[40], NEXTHDR_DEST);
	KTEST_EXPECT_EQ(t, p[48], T6_PROTO);
	out_env_down(&e);
}

static void xmit_too_big(struct ktest *t)
{
	struct out_env e;
	struct flowi6 fl6 = out_flow();
	struct ip6t_stats before;
	struct sk_buff *skb;

	KTEST_ASSERT(t, out_env_up(t, &e, 1280));
	ip6t_stats_take(&init_net, &before);
	// One byte over: 40 + 1241 = 1281 against an MTU of 1280. The refusal counts as a failed
	// fragmentation and not as an output packet, and the capture must stay empty.
	KTEST_EXPECT_EQ(t, ip6_xmit(e.sock->sk, out_segment(&e, 1241), &fl6, nullptr, 0), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, ip6t_cap.n, 0);
	KTEST_EXPECT_EQ(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_FRAGFAILS), 1);
	KTEST_EXPECT_EQ(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_OUTPKTS), 0);

	// Exactly the MTU fits; a packet that may be fragmented elsewhere goes as it is.
	KTEST_EXPECT_EQ(t, ip6_xmit(e.sock->sk, out_segment(&e, 1240), &fl6, nullptr, 0), 0);
	skb = out_segment(&e, 1400);
	KTEST_ASSERT(t, skb);
	// With ignore_df set, the size check lets 40 + 1400 = 1440 bytes through despite the MTU of
	// 1280. The capture then holds two packets, this one and the one of exactly 1280.
	skb->ignore_df = 1;
	KTEST_EXPECT_EQ(t, ip6_xmit(e.sock->sk, skb, &fl6, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, ip6t_cap.n, 2);
	out_env_down(&e);
}

// Local-out writes the payload length (0 beyond 65535: a jumbogram's travels in its option).
static void local_out_payload_len(struct ktest *t)
{
	// The lengths straddle the 16-bit limit of the payload length field. The route's MTU of 65575
	// is 65535 + 40, the largest packet whose length the field can express.
	static const unsigned int lens[] = { 0, 100, 65535, 65536 };
	struct out_env e;

	KTEST_ASSERT(t, out_env_up(t, &e, 65575));
	for (unsigned int len : lens) {
		struct sk_buff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		memset(skb_put(skb, 40 + len), 0, 40 + len);
		ip6_flow_hdr(ipv6_hdr(skb), 0, 0);
		dst_hold(&e.rt.dst);
		skb_dst_set(skb, &e.rt.dst);
		// A stale value that matches none of the expected lengths, so the check fails if local-out
		// leaves the field alone, even for the two lengths whose expected value is 0.
		ipv6_hdr(skb)->payload_len = htons(0x1111);
		// A return of 1 means the output hook let the packet pass and the caller is to carry on
		// sending. The test does not, so it still owns the buffer and frees it below.
		KTEST_EXPECT_EQ(t, __ip6_local_out(skb), 1);
		KTEST_EXPECT_MSG(t, ntohs(ipv6_hdr(skb)->payload_len) == (len > 65535 ? 0 : len),
				 "length %u: %u", len, ntohs(ipv6_hdr(skb)->payload_len));
		// Offset 6 is where the next-header field lies in the IPv6 header.
		KTEST_EXPECT_EQ(t, IP6CB(skb)->nhoff, 6);
		kfree_skb(skb);
	}
	out_env_down(&e);
}

static void dst_hoplimit_sources(struct ktest *t)
{
	struct out_env e;
	static u32 metrics[RTAX_MAX];

	KTEST_ASSERT(t, out_env_up(t, &e, 1500));
	KTEST_EXPECT_EQ(t, ip6_dst_hoplimit(&e.rt.dst), e.lo.idev->cnf.hop_limit);
	memset(metrics, 0, sizeof(metrics));
	// Metrics are numbered from 1 while the array starts at 0, hence the - 1.
	metrics[RTAX_HOPLIMIT - 1] = 33;
	// The table's address and its flags share one word, the flags in the low bits that alignment
	// leaves free. The read-only flag marks the table as not owned by the route, so it is neither
	// written nor freed through it.
	e.rt.dst._metrics = (unsigned long)metrics | DST_METRICS_READ_ONLY;
	KTEST_EXPECT_EQ(t, ip6_dst_hoplimit(&e.rt.dst), 33);
	out_env_down(&e);
}

// ---- forwarding -------------------------------------------------------------------------------

struct fwd_case {
	const char *name;
	const char *saddr;
	u8 hop_limit;
	unsigned int len;
	int mtu6; // of the outgoing interface
	// Expected return of ip6_forward.
	int err;
	int icmp_type; // -1: none
	int icmp_code;
	// The error's 32-bit information field; for a "too big" error it is the MTU reported to the
	// sender.
	u32 icmp_info;
	// The statistic that must rise by exactly one.
	int counter;
};

// Sizes are payload lengths, so 40 is added before comparing with the limit. 1460 gives 1500, over
// 1280. An mtu6 of 1000 is raised to the IPv6 minimum of 1280, so 1300 (1340 in all) is refused
// and reports 1280, while 1240 (exactly 1280) passes. Of the three refused sources the link-local
// one is answered with an error; unspecified and loopback sources are dropped silently, as no
// reply could reach them.
static const struct fwd_case fwd_cases[] = {
	{ "forwarded", "2001:db8::1", 2, 100, 1500, 0, -1, 0, 0, IPSTATS_MIB_OUTFORWDATAGRAMS },
	{ "hop limit 1", "2001:db8::1", 1, 100, 1500, -ETIMEDOUT, ICMPV6_TIME_EXCEED, 0, 0,
	  IPSTATS_MIB_INHDRERRORS },
	{ "too big", "2001:db8::1", 64, 1460, 1280, -EMSGSIZE, ICMPV6_PKT_TOOBIG, 0, 1280,
	  IPSTATS_MIB_INTOOBIGERRORS },
	{ "small mtu6 raised", "2001:db8::1", 64, 1300, 1000, -EMSGSIZE, ICMPV6_PKT_TOOBIG, 0, 1280,
	  IPSTATS_MIB_FRAGFAILS },
	{ "fits raised mtu6", "2001:db8::1", 64, 1240, 1000, 0, -1, 0, 0,
	  IPSTATS_MIB_OUTFORWDATAGRAMS },
	{ "link-local source", "fe80::1", 64, 100, 1500, -EINVAL, ICMPV6_DEST_UNREACH,
	  ICMPV6_NOT_NEIGHBOUR, 0, IPSTATS_MIB_INADDRERRORS },
	{ "unspecified source", "::", 64, 100, 1500, -EINVAL, -1, 0, 0, IPSTATS_MIB_INADDRERRORS },
	{ "loopback source", "::1", 64, 100, 1500, -EINVAL, -1, 0, 0, IPSTATS_MIB_INADDRERRORS },
};

// Packets arrive on a test device and leave through loopback, so the two interfaces differ. Each
// one goes straight into ip6_forward with its route already attached, and the result is read from
// the return value, one counter, the captured ICMPv6 errors and the captured output.
static void forward_table(struct ktest *t)
{
	static u8 payload[1500];
	struct net *net = &init_net;
	struct ipv6_devconf tmp_all, *saved_all = net->ipv6.devconf_all;
	struct ip6t_icmp_guard g;
	struct ip6t_idev lo, eth_idev;
	struct net_device *eth;
	struct rt6_info rt;
	int saved_fwd, saved_mtu6;

	eth = tdev_register(t, "v6fw%d");
	KTEST_ASSERT(t, eth);
	KTEST_ASSERT(t, ip6t_idev_get(&eth_idev, eth));
	KTEST_ASSERT(t, ip6t_idev_get(&lo, init_net.loopback_dev));
	// If the namespace has no "all" configuration yet, a zeroed one on the stack stands in for it.
	// The pointer must be put back before this function returns.
	if (!saved_all) {
		memset(&tmp_all, 0, sizeof(tmp_all));
		net->ipv6.devconf_all = &tmp_all;
	}
	saved_fwd = net->ipv6.devconf_all->forwarding;
	saved_mtu6 = lo.idev->cnf.mtu6;
	// The route's MTU of 65536 is larger than any packet in the table, which leaves the outgoing
	// interface's mtu6 as the deciding limit.
	ip6t_route_init(&rt, init_net.loopback_dev, 65536);
	ip6t_icmp_begin(&g);
	KTEST_EXPECT(t, g.ok);

	// Forwarding off: an address error, nothing sent.
	{
		struct ip6t_stats before;
		struct sk_buff *skb = ip6t_packet(eth, "2001:db8::1", "2001:db8:1::2", NEXTHDR_NONE,
						  100, payload, 100);

		KTEST_ASSERT(t, skb);
		net->ipv6.devconf_all->forwarding = 0;
		dst_hold(&rt.dst);
		skb_dst_set(skb, &rt.dst);
		ip6t_stats_take(net, &before);
		// Forwarding normally runs in softirq context, so the direct call is made with bottom
		// halves disabled to match.
		local_bh_disable();
		KTEST_EXPECT_EQ(t, ip6_forward(skb), -EINVAL);
		local_bh_enable();
		KTEST_EXPECT_EQ(t, ip6t_delta(net, &before, IPSTATS_MIB_INADDRERRORS), 1);
	}

	net->ipv6.devconf_all->forwarding = 1;
	for (const auto &c : fwd_cases) {
		struct ip6t_stats before;
		struct sk_buff *skb = ip6t_packet(eth, c.saddr, "2001:db8:1::2", NEXTHDR_NONE,
						  (u16)c.len, payload, c.len);
		int ret;

		KTEST_ASSERT(t, skb);
		ipv6_hdr(skb)->hop_limit = c.hop_limit;
		// The control block is per-packet scratch space that forwarding reads, so it starts from
		// zero as it would for a packet without extension headers.
		memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
		dst_hold(&rt.dst);
		skb_dst_set(skb, &rt.dst);
		lo.idev->cnf.mtu6 = c.mtu6;
		ip6t_cap_reset();
		ip6t_icmp.n = 0;
		ip6t_stats_take(net, &before);
		local_bh_disable();
		// The buffer is consumed whether it is sent or refused, so the loop must not free or touch
		// it afterwards.
		ret = ip6_forward(skb);
		local_bh_enable();

		KTEST_EXPECT_MSG(t, ret == c.err, "%s: %d", c.name, ret);
		KTEST_EXPECT_MSG(t, ip6t_delta(net, &before, c.counter) == 1, "%s: counter %d", c.name,
				 c.counter);
		if (c.icmp_type < 0)
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 0, "%s: unexpected ICMPv6", c.name);
		else
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 1 && ip6t_icmp.type == c.icmp_type &&
						    ip6t_icmp.code == c.icmp_code &&
						    ip6t_icmp.info == c.icmp_info,
					 "%s: %d errors, type %u code %u info %u", c.name, ip6t_icmp.n,
					 ip6t_icmp.type, ip6t_icmp.code, ip6t_icmp.info);
		if (c.err == 0) {
			KTEST_EXPECT_MSG(t, ip6t_cap.n == 1, "%s: not sent", c.name);
			if (ip6t_cap.n == 1)
				KTEST_EXPECT_MSG(t, ipv6_hdr(ip6t_cap.skb[0])->hop_limit == c.hop_limit - 1,
						 "%s: hop limit", c.name);
		} else {
			KTEST_EXPECT_MSG(t, ip6t_cap.n == 0, "%s: sent", c.name);
		}
	}

	ip6t_cap_reset();
	ip6t_icmp_end(&g);
	lo.idev->cnf.mtu6 = saved_mtu6;
	// The flag goes back while devconf_all still points at the structure it was read from;
	// swapping the pointer first would write it to the wrong place, or through null.
	net->ipv6.devconf_all->forwarding = saved_fwd;
	net->ipv6.devconf_all = saved_all;
	ip6t_idev_put(&lo);
	ip6t_idev_put(&eth_idev);
	tdev_unregister(eth);
}

// ---- helpers ----------------------------------------------------------------------------------

struct fragopt_case {
	// One header chain behind a 40-byte IPv6 header. Only the first len bytes of chain go into the
	// packet, which is how the truncated cases are made.
	const char *name;
	u8 first;
	u8 chain[48];
	unsigned int len;
	int off; // or the error
	// The value expected in the next-header byte that a fragment header's insertion would have to
	// change.
	u8 next;
};

// A header spans (length byte + 1) * 8 bytes. In the second case hop-by-hop covers 40 to 48 and
// routing, with length 2, covers 48 to 72; a destination header after routing belongs to the
// fragmentable part, so the answer is 72. Without routing the destination header is stepped over,
// giving 48. The failures claim 88 bytes where 8 exist, name a header at 48 where the data ends,
// and leave one byte of a header so its length is missing.
static const struct fragopt_case fragopt_cases[] = {
	{ "no extension", NEXTHDR_UDP, { 0 }, 8, 40, NEXTHDR_UDP },
	{ "hop, routing, destination", NEXTHDR_HOP,
	  { NEXTHDR_ROUTING, 0, 1, 4, 0, 0, 0, 0, NEXTHDR_DEST, 2, 0, 0, 0, 0, 0, 0,
	    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NEXTHDR_UDP, 0, 1, 4, 0, 0, 0, 0 },
	  40, 72, NEXTHDR_DEST },
	{ "destination without routing", NEXTHDR_DEST, { NEXTHDR_UDP, 0, 1, 4, 0, 0, 0, 0 }, 8, 48,
	  NEXTHDR_UDP },
	{ "header longer than the data", NEXTHDR_HOP, { NEXTHDR_UDP, 10, 1, 4, 0, 0, 0, 0 }, 8,
	  -EINVAL, 0 },
	{ "chain past the data", NEXTHDR_HOP, { NEXTHDR_HOP, 0, 1, 4, 0, 0, 0, 0 }, 8, -EINVAL, 0 },
	{ "length byte past the data", NEXTHDR_HOP, { NEXTHDR_DEST, 0, 1, 4, 0, 0, 0, 0, NEXTHDR_UDP },
	  9, -EINVAL, 0 },
};

static void find_1stfragopt_table(struct ktest *t)
{
	for (const auto &c : fragopt_cases) {
		struct sk_buff *skb = ip6t_packet(init_net.loopback_dev, "2001:db8::1", "2001:db8::2",
						  c.first, (u16)c.len, c.chain, c.len);
		// Points into the packet and is meaningful only for a non-negative result, so it is read
		// before the buffer is freed.
		u8 *nh;
		int off;

		KTEST_ASSERT(t, skb);
		off = ip6_find_1stfragopt(skb, &nh);
		KTEST_EXPECT_MSG(t, off == c.off, "%s: %d", c.name, off);
		if (off >= 0)
			KTEST_EXPECT_MSG(t, *nh == c.next, "%s: next %u", c.name, *nh);
		kfree_skb(skb);
	}
}

static void select_ident_values(struct ktest *t)
{
	struct rt6_info rt;
	struct frag_hdr fh;
	__be32 id1, id2;

	memset(&rt, 0, sizeof(rt));
	rt.rt6i_dst.addr = ip6t_addr("2001:db8::2");
	rt.rt6i_src.addr = ip6t_addr("2001:db8::1");
	// The identification is both stored in the fragment header and returned, and the two must
	// agree. The second call uses the same addresses, so a value derived from them alone would
	// repeat.
	id1 = ipv6_select_ident(&init_net, &fh, &rt);
	KTEST_EXPECT(t, fh.identification == id1);
	id2 = ipv6_select_ident(&init_net, &fh, &rt);
	// Never 0 (the "none" of reassembly), and not repeated for the same flow.
	KTEST_EXPECT(t, id1 != 0 && id2 != 0);
	KTEST_EXPECT(t, id1 != id2);
}

// ---- corked output ----------------------------------------------------------------------------

static int cork_getfrag(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	memcpy(to, (const u8 *)from + offset, (size_t)len);
	return 0;
}

// Larger than the longest append, 65536 bytes.
enum { CORK_DATA_LEN = 70000 };
KTEST_BIG_STATIC(u8, cork_data, CORK_DATA_LEN);

// One append to an empty queue. The length includes the transport header, and the buffer lengths
// include the 40 bytes each buffer reserves for an IPv6 header.
struct cork_case {
	const char *name;
	u32 mtu;
	u32 frag_size;
	int transhdrlen;
	int length;
	unsigned int flags;
	int err;
	unsigned int qlen;
	unsigned int first_len, last_len;
};

// A datagram of 1460 fills 1500 with its header. One byte more has to be cut: 1460 rounds down to
// 1456, a multiple of 8, and 8 bytes are kept for the fragment header, so the first buffer holds
// 1448 + 40 = 1488 and the last 13 + 40 = 53. With frag_size 1280 the share is 1232, giving 1272
// and 229 + 40 = 269.
static const struct cork_case cork_cases[] = {
	{ "fits the MTU", 1500, 0, 8, 1460, 0, 0, 1, 1500, 1500 },
	{ "one byte more", 1500, 0, 8, 1461, 0, 0, 2, 1488, 53 },
	{ "frag_size 1280", 1500, 1280, 8, 1461, 0, 0, 2, 1272, 269 },
	{ "probe only", 1500, 0, 8, 100, MSG_PROBE, 0, 0, 0, 0 },
	{ "payload over 65535", 65575, 0, 8, 65536, 0, -EMSGSIZE, 0, 0, 0 },
	{ "transport header beyond the MTU", 1500, 0, 1600, 1600, 0, -EINVAL, 0, 0, 0 },
};

static void cork_append_table(struct ktest *t)
{
	struct net *net = &init_net;

	// The pattern repeats every 256 bytes, so a shift by any other distance shows up in a
	// comparison.
	for (unsigned int i = 0; i < CORK_DATA_LEN; i++)
		cork_data[i] = (u8)i;

	for (const auto &c : cork_cases) {
		struct out_env e;
		struct flowi6 fl6 = out_flow();
		struct ip6t_stats before;
		struct sock *sk;
		int err;

		KTEST_ASSERT(t, out_env_up(t, &e, c.mtu));
		sk = e.sock->sk;
		inet6_sk(sk)->frag_size = c.frag_size;
		ip6t_stats_take(net, &before);
		// The write queue and the cork belong to the socket, so its lock is held from the append
		// through the flush.
		lock_sock(sk);
		err = ip6_append_data(sk, cork_getfrag, cork_data, c.length, c.transhdrlen, 64, 0,
				      nullptr, &fl6, &e.rt, c.flags, 0);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.name, err);
		KTEST_EXPECT_MSG(t, skb_queue_len(&sk->sk_write_queue) == c.qlen, "%s: %u buffers",
				 c.name, skb_queue_len(&sk->sk_write_queue));
		if (c.qlen) {
			KTEST_EXPECT_MSG(t, skb_peek(&sk->sk_write_queue)->len == c.first_len,
					 "%s: first %u", c.name, skb_peek(&sk->sk_write_queue)->len);
			KTEST_EXPECT_MSG(t, skb_peek_tail(&sk->sk_write_queue)->len == c.last_len,
					 "%s: last %u", c.name, skb_peek_tail(&sk->sk_write_queue)->len);
			KTEST_EXPECT_EQ(t, inet_sk(sk)->cork.base.length, c.length);
		}
		if (c.err == -EINVAL) {
			// Refused before anything moved: no buffer, no length, one discard.
			KTEST_EXPECT_EQ(t, inet_sk(sk)->cork.base.length, 0);
			KTEST_EXPECT_EQ(t, ip6t_delta(net, &before, IPSTATS_MIB_OUTDISCARDS), 1);
		}
		// Flushing also drops the cork's reference to the route, which lives in this iteration's
		// frame, so it has to come before out_env_down. It is called for refused and probing cases
		// too.
		ip6_flush_pending_frames(sk);
		KTEST_EXPECT(t, inet_sk(sk)->cork.base.dst == nullptr);
		release_sock(sk);
		out_env_down(&e);
	}
}

// The pushed packet: header from the cork, payload in order across the buffers.
static void cork_push_packet(struct ktest *t)
{
	struct out_env e;
	struct flowi6 fl6 = out_flow();
	struct sk_buff *skb;
	struct sock *sk;
	u8 buf[64];

	KTEST_ASSERT(t, out_env_up(t, &e, 1500));
	sk = e.sock->sk;
	lock_sock(sk);
	KTEST_EXPECT_EQ(t, ip6_append_data(sk, cork_getfrag, cork_data, 1461, 8, 33, 0x10, nullptr,
					   &fl6, &e.rt, MSG_MORE, 0),
			0);
	// A second append continues the same datagram.
	KTEST_EXPECT_EQ(t, ip6_append_data(sk, cork_getfrag, cork_data + 1461, 100, 0, 99, 0,
					   nullptr, &fl6, &e.rt, 0, 0),
			0);
	KTEST_EXPECT_EQ(t, ip6_push_pending_frames(sk), 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 0u);
	release_sock(sk);

	KTEST_ASSERT(t, ip6t_cap.n == 1);
	skb = ip6t_cap.skb[0];
	// The second buffer's reserved header space is stripped when the buffers are joined, so 40 is
	// counted once: 1461 + 100 = 1561 bytes of payload.
	KTEST_EXPECT_EQ(t, skb->len, 40u + 1561);
	KTEST_EXPECT_EQ(t, ntohs(ipv6_hdr(skb)->payload_len), 1561);
	KTEST_EXPECT_EQ(t, ipv6_hdr(skb)->hop_limit, 33); // the cork's, not the later append's
	KTEST_EXPECT_EQ(t, ip6_tclass(ip6_flowinfo(ipv6_hdr(skb))), 0x10);
	KTEST_EXPECT_EQ(t, ipv6_hdr(skb)->nexthdr, T6_PROTO);
	// The 1561 bytes lie in two buffers, 1448 and 113, and the second hangs off the first one's
	// fragment list.
	KTEST_EXPECT(t, skb_shinfo(skb)->frag_list != nullptr);
	// Bytes across the buffer boundary and at the end arrive in order.
	// Payload byte p holds user byte p - 8 up to the first append's end (the transport header
	// is the sender's to fill), then the second append's bytes.
	KTEST_ASSERT(t, skb_copy_bits(skb, 40 + 1440, buf, 21) == 0);
	KTEST_EXPECT(t, memcmp(buf, cork_data + 1432, 21) == 0);
	KTEST_ASSERT(t, skb_copy_bits(skb, 40 + 1561 - 16, buf, 16) == 0);
	KTEST_EXPECT(t, memcmp(buf, cork_data + 1561 - 16, 16) == 0);
	out_env_down(&e);
}

// Final destination options travel inside the payload; the private-queue variant leaves the
// socket's queue alone.
static void cork_make_skb_options(struct ktest *t)
{
	static u8 dst1[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
	struct ipv6_txoptions opt;
	struct out_env e;
	struct flowi6 fl6 = out_flow();
	struct sk_buff *skb;

	KTEST_ASSERT(t, out_env_up(t, &e, 1500));
	memset(&opt, 0, sizeof(opt));
	// Only the structure itself is counted, as the option header sits in its own array and not
	// behind it.
	opt.tot_len = sizeof(opt);
	opt.dst1opt = (struct ipv6_opt_hdr *)dst1;
	opt.opt_flen = 8;

	skb = ip6_make_skb(e.sock->sk, cork_getfrag, cork_data, 108, 8, 64, 0, &opt, &fl6, &e.rt, 0,
			   0);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(skb));
	KTEST_EXPECT_EQ(t, skb_queue_len(&e.sock->sk->sk_write_queue), 0u);
	// The length of 108 already includes the 8-byte transport header; the options add 8 and the
	// IPv6 header 40, 156 in all.
	KTEST_EXPECT_EQ(t, skb->len, 40u + 8 + 108);
	KTEST_EXPECT_EQ(t, ipv6_hdr(skb)->nexthdr, NEXTHDR_DEST);
	KTEST_EXPECT_EQ(t, skb_network_header(skb)[40], T6_PROTO);
	// Sending hands the buffer over, so skb may be reused for the next result without a free.
	KTEST_EXPECT_EQ(t, ip6_send_skb(skb), 0);
	KTEST_EXPECT_EQ(t, ip6t_cap.n, 1);

	// Probing builds nothing.
	skb = ip6_make_skb(e.sock->sk, cork_getfrag, cork_data, 108, 8, 64, 0, &opt, &fl6, &e.rt,
			   MSG_PROBE, 0);
	KTEST_EXPECT(t, skb == nullptr);
	out_env_down(&e);
}

// A raw or UDP sender that must not fragment is refused past the path MTU.
static void cork_dontfrag(struct ktest *t)
{
	struct out_env e;
	struct flowi6 fl6 = out_flow();
	struct sock *sk;

	KTEST_ASSERT(t, out_env_up(t, &e, 1500));
	sk = e.sock->sk;
	// The refusal applies by protocol, so the test socket poses as a raw one until the end of the
	// case.
	sk->sk_protocol = IPPROTO_RAW;
	lock_sock(sk);
	// The last argument forbids fragmentation. 1461 + 40 = 1501 is one byte too many for the path,
	// and 1460 below fits exactly.
	KTEST_EXPECT_EQ(t, ip6_append_data(sk, cork_getfrag, cork_data, 1461, 0, 64, 0, nullptr, &fl6,
					   &e.rt, 0, 1),
			-EMSGSIZE);
	// Clears the cork, so that the next append starts a new datagram.
	ip6_flush_pending_frames(sk);
	KTEST_EXPECT_EQ(t, ip6_append_data(sk, cork_getfrag, cork_data, 1460, 0, 64, 0, nullptr, &fl6,
					   &e.rt, 0, 1),
			0);
	ip6_flush_pending_frames(sk);
	release_sock(sk);
	sk->sk_protocol = T6_PROTO;
	out_env_down(&e);
}

// UDP fragmentation offload: a UDP datagram larger than the path, on a device that cuts UDP
// datagrams itself, is built as one buffer marked for the device (fragment size, type, one
// identification, checksum left partial) and later appends grow it. Without the offload, for
// another protocol, or for a datagram begun as cut buffers, the data is cut as usual.
static void cork_ufo(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 protocol;
		bool offload; // the device offers it
		int first, second; // lengths of the two appends (0: none)
		// Whether the datagram is expected to be marked for the device to cut.
		bool gso;
		unsigned int qlen;
	} cases[] = {
		{ "larger than the path", IPPROTO_UDP, true, 3008, 0, true, 1 },
		{ "grown by a later append", IPPROTO_UDP, true, 3008, 100, true, 1 },
		{ "fits the path", IPPROTO_UDP, true, 1460, 0, false, 1 },
		{ "begun cut, a larger append follows", IPPROTO_UDP, true, 1000, 3000, false, 3 },
		{ "not UDP", T6_PROTO, true, 3008, 0, false, 3 },
		{ "device without the offload", IPPROTO_UDP, false, 3008, 0, false, 3 },
	};
	struct net_device *lo = init_net.loopback_dev;

	for (const auto &c : cases) {
		struct out_env e;
		struct flowi6 fl6 = out_flow();
		netdev_features_t saved = lo->features;
		struct sock *sk;

		KTEST_ASSERT(t, out_env_up(t, &e, 1500));
		sk = e.sock->sk;
		sk->sk_protocol = c.protocol;
		// The offload cases leave the features untouched and so depend on loopback offering it
		// already. The saved set is put back right after the appends, since the device is shared.
		if (!c.offload)
			lo->features &= ~NETIF_F_UFO;
		lock_sock(sk);
		KTEST_EXPECT_MSG(t, ip6_append_data(sk, cork_getfrag, cork_data, c.first, 8, 64, 0,
						    nullptr, &fl6, &e.rt, MSG_MORE, 0) == 0,
				 "%s: first append", c.name);
		// The first append's length includes 8 bytes of transport header, so it used up first - 8
		// user bytes. Starting there makes the user data continuous across both appends.
		if (c.second)
			KTEST_EXPECT_MSG(t, ip6_append_data(sk, cork_getfrag, cork_data + c.first - 8,
							    c.second, 0, 64, 0, nullptr, &fl6,
							    &e.rt, 0, 0) == 0,
					 "%s: second append", c.name);
		lo->features = saved;

		struct sk_buff *head = skb_peek(&sk->sk_write_queue);
		unsigned int total = (unsigned int)(c.first + c.second);
		bool any_gso = false;
		struct sk_buff *b;

		// All buffers are looked at, because a cut datagram must not carry an offload mark on any
		// of them.
		skb_queue_walk(&sk->sk_write_queue, b)
			any_gso = any_gso || skb_shinfo(b)->gso_size;
		KTEST_EXPECT_MSG(t, skb_queue_len(&sk->sk_write_queue) == c.qlen, "%s: %u buffers",
				 c.name, skb_queue_len(&sk->sk_write_queue));
		KTEST_EXPECT_MSG(t, any_gso == c.gso, "%s: offloaded %d", c.name, any_gso);
		if (c.gso && head) {
			// The share of each fragment the device will cut: 1460 rounds down to 1456, less 8 for
			// the fragment header, is 1448, the same as when the stack cuts.
			KTEST_EXPECT_EQ(t, skb_shinfo(head)->gso_size, ((1500 - 40) & ~7) - 8);
			KTEST_EXPECT_EQ(t, skb_shinfo(head)->gso_type, (unsigned int)SKB_GSO_UDP);
			KTEST_EXPECT(t, skb_shinfo(head)->ip6_frag_id != 0);
			KTEST_EXPECT_EQ(t, head->ip_summed, CHECKSUM_PARTIAL);
			// The single buffer already has room for the IPv6 header in front, and the transport
			// header starts right behind it.
			KTEST_EXPECT_EQ(t, head->len, 40 + total);
			KTEST_EXPECT_EQ(t, skb_transport_offset(head), 40);
		}
		KTEST_EXPECT_EQ(t, inet_sk(sk)->cork.base.length, (int)total);

		// The packet: the whole datagram in order, the offload marks kept.
		KTEST_EXPECT_MSG(t, ip6_push_pending_frames(sk) == 0, "%s: push", c.name);
		release_sock(sk);
		KTEST_EXPECT_MSG(t, ip6t_cap.n == 1, "%s: %d packets", c.name, ip6t_cap.n);
		if (ip6t_cap.n == 1) {
			struct sk_buff *skb = ip6t_cap.skb[0];
			u8 buf[32];

			KTEST_EXPECT_MSG(t, skb->len == 40 + total &&
						    ntohs(ipv6_hdr(skb)->payload_len) == total,
					 "%s: %u bytes", c.name, skb->len);
			KTEST_EXPECT_MSG(t, !!skb_shinfo(skb)->gso_size == c.gso, "%s: packet offload",
					 c.name);
			// The user data, in order behind the 8-byte transport header.
			KTEST_EXPECT(t, skb_copy_bits(skb, 40 + 8 + 1400, buf, 32) == 0 &&
						!memcmp(buf, cork_data + 1400, 32));
			// The last 32 bytes of the packet are the last 32 user bytes; the 8 subtracted are the
			// transport header, which is not part of the user data.
			KTEST_EXPECT(t, skb_copy_bits(skb, (int)skb->len - 32, buf, 32) == 0 &&
						!memcmp(buf, cork_data + total - 8 - 32, 32));
		}
		// The socket gets its own protocol back before out_env_down releases it.
		sk->sk_protocol = T6_PROTO;
		out_env_down(&e);
	}
}

// cork_append_table comes before the other corked cases, which read the pattern it writes into
// cork_data and do not fill the buffer themselves.
KTEST_SUITE(ipv6_output, KTEST_CASE(xmit_header), KTEST_CASE(xmit_with_options),
	    KTEST_CASE(xmit_too_big), KTEST_CASE(local_out_payload_len),
	    KTEST_CASE(dst_hoplimit_sources), KTEST_CASE(forward_table),
	    KTEST_CASE(find_1stfragopt_table), KTEST_CASE(select_ident_values),
	    KTEST_CASE(cork_append_table), KTEST_CASE(cork_push_packet),
	    KTEST_CASE(cork_make_skb_options), KTEST_CASE(cork_dontfrag), KTEST_CASE(cork_ufo));
