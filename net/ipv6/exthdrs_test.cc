// Hop-by-hop option walking (padding, unknown-option actions, router alert, jumbo payload, length
// checks), transmit option sets, and the read-only header-chain walkers.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include "ip6_test_fixture.h"
#include "../core/net_testkit.h"

// A packet whose first extension header is the given hop-by-hop header, as ipv6_rcv leaves it:
// network header at the data, transport mark right after the fixed header.
static struct sk_buff *hop_packet(const char *daddr, u16 payload_len, const u8 *hdr,
				  unsigned int len)
{
	struct sk_buff *skb = ip6t_packet(init_net.loopback_dev, "2001:db8::1", daddr, NEXTHDR_HOP,
					  payload_len, hdr, len);

	if (skb) {
		memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
		skb->transport_header = skb->network_header + sizeof(struct ipv6hdr);
		IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
	}
	return skb;
}

struct hop_case {
	const char *name;
	u8 hdr[16];
	unsigned int len;
	const char *daddr;
	u16 payload_len; // 0xffff: the real length
	bool accept;
	int icmp_code; // -1: no ICMPv6 error
	int icmp_ptr;
	int counter; // 0: none
};

static const struct hop_case hop_cases[] = {
	{ "pad1 x7", { 59, 1, 0, 0, 0, 0, 0, 0, 0, 0x1E, 5, 0, 0, 0, 0, 0 }, 16, "2001:db8::2",
	  0xffff, true, -1, 0, 0 },
	{ "pad1 x8", { 59, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x1E, 4, 0, 0, 0, 0 }, 16, "2001:db8::2",
	  0xffff, false, -1, 0, 0 },
	{ "padn zero", { 59, 0, 1, 4, 0, 0, 0, 0 }, 8, "2001:db8::2", 0xffff, true, -1, 0, 0 },
	{ "padn data", { 59, 0, 1, 4, 0, 0, 1, 0 }, 8, "2001:db8::2", 0xffff, false, -1, 0, 0 },
	{ "unknown 00", { 59, 0, 0x3E, 4, 0, 0, 0, 0 }, 8, "2001:db8::2", 0xffff, true, -1, 0, 0 },
	{ "unknown 01", { 59, 0, 0x7E, 4, 0, 0, 0, 0 }, 8, "2001:db8::2", 0xffff, false, -1, 0, 0 },
	{ "unknown 10", { 59, 0, 0xBE, 4, 0, 0, 0, 0 }, 8, "2001:db8::2", 0xffff, false,
	  ICMPV6_UNK_OPTION, 42, 0 },
	{ "unknown 11 unicast", { 59, 0, 0xFE, 4, 0, 0, 0, 0 }, 8, "2001:db8::2", 0xffff, false,
	  ICMPV6_UNK_OPTION, 42, 0 },
	{ "unknown 11 multicast", { 59, 0, 0xFE, 4, 0, 0, 0, 0 }, 8, "ff02::1", 0xffff, false, -1,
	  0, 0 },
	{ "unknown after pad", { 59, 0, 0, 1, 0, 0xBE, 1, 0 }, 8, "2001:db8::2", 0xffff, false,
	  ICMPV6_UNK_OPTION, 45, 0 },
	{ "option past end", { 59, 0, 0x3E, 9, 0, 0, 0, 0 }, 8, "2001:db8::2", 0xffff, false, -1, 0,
	  0 },
	{ "length byte past end", { 59, 0, 0, 0, 0, 0, 0, 0x3E }, 8, "2001:db8::2", 0xffff, false,
	  -1, 0, 0 },
	{ "router alert", { 59, 0, 5, 2, 0x12, 0x34, 1, 0 }, 8, "2001:db8::2", 0xffff, true, -1, 0,
	  0 },
	{ "router alert bad length", { 59, 0, 5, 4, 0, 0, 0, 0 }, 8, "2001:db8::2", 0xffff, false,
	  -1, 0, 0 },
	{ "jumbo 65535", { 59, 0, 194, 4, 0, 0, 0xff, 0xff }, 8, "2001:db8::2", 0, false,
	  ICMPV6_HDR_FIELD, 44, IPSTATS_MIB_INHDRERRORS },
	{ "jumbo with payload length", { 59, 0, 194, 4, 0, 1, 0x11, 0x70 }, 8, "2001:db8::2", 8,
	  false, ICMPV6_HDR_FIELD, 42, IPSTATS_MIB_INHDRERRORS },
	{ "jumbo misaligned", { 59, 1, 0, 194, 4, 0, 1, 0x11, 0x70, 0x1E, 5, 0, 0, 0, 0, 0 }, 16,
	  "2001:db8::2", 0, false, -1, 0, IPSTATS_MIB_INHDRERRORS },
	{ "jumbo beyond packet", { 59, 0, 194, 4, 0, 1, 0x11, 0x70 }, 8, "2001:db8::2", 0, false,
	  -1, 0, IPSTATS_MIB_INTRUNCATEDPKTS },
	{ "header longer than packet", { 59, 3, 1, 4, 0, 0, 0, 0 }, 8, "2001:db8::2", 0xffff, false,
	  -1, 0, 0 },
};

static void hop_option_table(struct ktest *t)
{
	struct net *net = &init_net;
	struct ip6t_icmp_guard g;

	ip6t_icmp_begin(&g);
	KTEST_ASSERT(t, g.ok);
	for (const auto &c : hop_cases) {
		struct ip6t_stats before;
		struct sk_buff *skb;
		u16 plen = c.payload_len == 0xffff ? (u16)c.len : c.payload_len;
		int ret;

		skb = hop_packet(c.daddr, plen, c.hdr, c.len);
		KTEST_ASSERT(t, skb);
		ip6t_stats_take(net, &before);
		ip6t_icmp.n = 0;
		ret = ipv6_parse_hopopts(skb);
		KTEST_EXPECT_MSG(t, (ret == 1) == c.accept, "%s: result %d", c.name, ret);
		if (c.icmp_code < 0) {
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 0, "%s: unexpected ICMPv6 error", c.name);
		} else {
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 1 && ip6t_icmp.type == ICMPV6_PARAMPROB &&
						    ip6t_icmp.code == c.icmp_code &&
						    ip6t_icmp.info == (u32)c.icmp_ptr,
					 "%s: %d errors, type %u code %u pointer %u", c.name,
					 ip6t_icmp.n, ip6t_icmp.type, ip6t_icmp.code, ip6t_icmp.info);
		}
		if (c.counter)
			KTEST_EXPECT_MSG(t, ip6t_delta(net, &before, c.counter) == 1, "%s: counter %d",
					 c.name, c.counter);
		if (ret == 1) {
			// Accepted: the transport mark is past the header, nhoff names its byte.
			KTEST_EXPECT_EQ(t, skb_transport_header(skb) - skb_network_header(skb),
					(long)(40 + c.len));
			KTEST_EXPECT_EQ(t, IP6CB(skb)->nhoff, 40);
			KTEST_EXPECT_EQ(t, IP6CB(skb)->hop, 40);
			kfree_skb(skb);
		}
	}
	ip6t_icmp_end(&g);
}

// The router alert's value and flag reach the control block.
static void hop_router_alert_value(struct ktest *t)
{
	static const u8 hdr[] = { 59, 0, 5, 2, 0x12, 0x34, 1, 0 };
	struct sk_buff *skb = hop_packet("2001:db8::2", sizeof(hdr), hdr, sizeof(hdr));

	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, ipv6_parse_hopopts(skb) == 1);
	KTEST_EXPECT(t, IP6CB(skb)->flags & IP6SKB_ROUTERALERT);
	KTEST_EXPECT_EQ(t, ntohs(IP6CB(skb)->ra), 0x1234);
	kfree_skb(skb);
}

// A valid jumbogram is trimmed to its option's length.
static void hop_jumbo_valid(struct ktest *t)
{
	const unsigned int jlen = 70000;
	struct sk_buff *skb;
	u8 *p;

	skb = alloc_skb(64 + 40 + jlen + 16, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	p = (u8 *)skb_put(skb, 40 + jlen + 16);
	memset(p, 0, 40 + jlen + 16);
	ip6_flow_hdr((struct ipv6hdr *)p, 0, 0);
	((struct ipv6hdr *)p)->nexthdr = NEXTHDR_HOP;
	p[40] = 59;
	p[42] = 194;
	p[43] = 4;
	p[44] = (u8)(jlen >> 24);
	p[45] = (u8)(jlen >> 16);
	p[46] = (u8)(jlen >> 8);
	p[47] = (u8)jlen;
	skb->dev = init_net.loopback_dev;
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	skb->transport_header = skb->network_header + 40;

	KTEST_ASSERT(t, ipv6_parse_hopopts(skb) == 1);
	KTEST_EXPECT_EQ(t, skb->len, 40 + jlen);
	kfree_skb(skb);
}

// ---- transmit option sets ---------------------------------------------------------------------

static void txopt_renew(struct ktest *t)
{
	struct socket *sock;
	struct ipv6_txoptions *opt, *opt2, *opt3;
	static u8 hop[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
	static u8 rt[24] = { 0, 2, 2, 1, 0, 0, 0, 0 };

	sock = netkit_socket(t, PF_INET, SOCK_DGRAM, IPPROTO_UDP);
	KTEST_ASSERT(t, sock);

	// A routing header alone; then a hop-by-hop header added beside it.
	opt = ipv6_renew_options(sock->sk, nullptr, IPV6_RTHDR,
				 ktest_user_ptr((struct ipv6_opt_hdr *)rt), sizeof(rt));
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(opt));
	KTEST_EXPECT(t, opt->srcrt && !opt->hopopt);
	KTEST_EXPECT_EQ(t, opt->opt_nflen, 24);
	KTEST_EXPECT_EQ(t, opt->opt_flen, 0);

	opt2 = ipv6_renew_options(sock->sk, opt, IPV6_HOPOPTS,
				  ktest_user_ptr((struct ipv6_opt_hdr *)hop), sizeof(hop));
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(opt2));
	KTEST_EXPECT(t, opt2->srcrt && opt2->hopopt);
	KTEST_EXPECT_EQ(t, opt2->opt_nflen, 32);
	KTEST_EXPECT(t, memcmp(opt2->srcrt, rt, sizeof(rt)) == 0);
	// The copy lives in its own allocation.
	KTEST_EXPECT(t, (u8 *)opt2->srcrt > (u8 *)opt2 && (u8 *)opt2->srcrt < (u8 *)opt2 + opt2->tot_len);

	// A header whose own length exceeds what was given is refused.
	opt3 = ipv6_renew_options(sock->sk, opt2, IPV6_DSTOPTS,
				  ktest_user_ptr((struct ipv6_opt_hdr *)rt), 8);
	KTEST_EXPECT(t, IS_ERR(opt3) && PTR_ERR(opt3) == -EINVAL);

	// Removing the routing header keeps the rest; removing the last header leaves no set.
	sock_kfree_s(sock->sk, opt, (size_t)opt->tot_len);
	opt = ipv6_renew_options(sock->sk, opt2, IPV6_RTHDR, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(opt));
	KTEST_EXPECT(t, !opt->srcrt && opt->hopopt);
	KTEST_EXPECT_EQ(t, opt->opt_nflen, 8);
	opt3 = ipv6_renew_options(sock->sk, opt, IPV6_HOPOPTS, nullptr, 0);
	KTEST_EXPECT(t, opt3 == nullptr);

	sock_kfree_s(sock->sk, opt, (size_t)opt->tot_len);
	sock_kfree_s(sock->sk, opt2, (size_t)opt2->tot_len);
	sock_release(sock);
}

// Pushing the unfragmentable part: routing header rewritten to list the rest of the path, the
// first hop returned, and the next-header values chained.
static void txopt_push_order(struct ktest *t)
{
	struct {
		struct ipv6_txoptions opt;
		u8 hop[8];
		u8 dst0[8];
		u8 rt[40];
	} set;
	struct in6_addr final_dst = ip6t_addr("2001:db8::99"), *daddr = &final_dst;
	struct in6_addr a1 = ip6t_addr("2001:db8::a1"), a2 = ip6t_addr("2001:db8::a2");
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	u8 proto = NEXTHDR_UDP;
	u8 *p;

	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 200);
	memset(&set, 0, sizeof(set));
	set.hop[2] = 1;
	set.hop[3] = 4;
	set.dst0[2] = 1;
	set.dst0[3] = 4;
	set.rt[1] = 4; // two addresses
	set.rt[2] = 0;
	set.rt[3] = 2;
	memcpy(&set.rt[8], &a1, 16);
	memcpy(&set.rt[24], &a2, 16);
	set.opt.hopopt = (struct ipv6_opt_hdr *)set.hop;
	set.opt.dst0opt = (struct ipv6_opt_hdr *)set.dst0;
	set.opt.srcrt = (struct ipv6_rt_hdr *)set.rt;
	set.opt.opt_nflen = 56;

	ipv6_push_nfrag_opts(skb, &set.opt, &proto, &daddr);
	KTEST_EXPECT_EQ(t, skb->len, 56u);
	KTEST_EXPECT_EQ(t, proto, NEXTHDR_HOP);
	KTEST_EXPECT(t, ipv6_addr_equal(daddr, &a1));
	p = skb->data;
	KTEST_EXPECT_EQ(t, p[0], NEXTHDR_DEST); // hop-by-hop, then destination options
	KTEST_EXPECT_EQ(t, p[8], NEXTHDR_ROUTING); // then the routing header
	KTEST_EXPECT_EQ(t, p[16], NEXTHDR_UDP);
	KTEST_EXPECT(t, memcmp(p + 16 + 8, &a2, 16) == 0);
	KTEST_EXPECT(t, memcmp(p + 16 + 24, &final_dst, 16) == 0);
	kfree_skb(skb);

	// Destination options before a routing header are dropped when there is none.
	{
		struct ipv6_txoptions space, *o;

		set.opt.srcrt = nullptr;
		set.opt.opt_nflen = 16;
		o = ipv6_fixup_options(&space, &set.opt);
		KTEST_EXPECT(t, o == &space && !o->dst0opt && o->opt_nflen == 8);
		KTEST_EXPECT(t, set.opt.dst0opt != nullptr); // the original set is untouched
	}
}

// ---- walkers ----------------------------------------------------------------------------------

struct walk_case {
	const char *name;
	u8 first;
	u8 chain[24];
	unsigned int len;
	int skip_off; // ipv6_skip_exthdr result
	u8 skip_type;
	int find_target;
	int find_ret;
	unsigned int find_off;
};

static const struct walk_case walk_cases[] = {
	{ "no extension", NEXTHDR_UDP, { 0 }, 8, 40, NEXTHDR_UDP, NEXTHDR_UDP, NEXTHDR_UDP, 40 },
	{ "hop then udp", NEXTHDR_HOP, { NEXTHDR_UDP, 0, 1, 4, 0, 0, 0, 0 }, 8, 48, NEXTHDR_UDP,
	  NEXTHDR_UDP, NEXTHDR_UDP, 48 },
	{ "first fragment", NEXTHDR_FRAGMENT, { NEXTHDR_UDP, 0, 0, 1, 0, 0, 0, 1 }, 8, 48,
	  NEXTHDR_UDP, NEXTHDR_FRAGMENT, NEXTHDR_FRAGMENT, 40 },
	{ "later fragment", NEXTHDR_FRAGMENT, { NEXTHDR_UDP, 0, 0, 0x11, 0, 0, 0, 1 }, 8, 40,
	  NEXTHDR_FRAGMENT, NEXTHDR_UDP, -ENOENT, 0 },
	{ "no next header", NEXTHDR_DEST, { NEXTHDR_NONE, 0, 1, 4, 0, 0, 0, 0 }, 8, -1, 0,
	  NEXTHDR_UDP, -ENOENT, 0 },
	{ "auth length", NEXTHDR_AUTH, { NEXTHDR_TCP, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, 12, 52,
	  NEXTHDR_TCP, NEXTHDR_TCP, NEXTHDR_TCP, 52 },
	{ "truncated chain", NEXTHDR_DEST, { NEXTHDR_UDP, 2, 1, 4, 0, 0, 0, 0 }, 8, 64, NEXTHDR_UDP,
	  NEXTHDR_UDP, NEXTHDR_UDP, 64 },
	{ "header beyond data", NEXTHDR_DEST, { NEXTHDR_DEST, 0, 1, 4, 0, 0, 0, 0 }, 8, -1, 0,
	  NEXTHDR_UDP, -EBADMSG, 0 },
};

static void walk_table(struct ktest *t)
{
	for (const auto &c : walk_cases) {
		struct sk_buff *skb = ip6t_packet(init_net.loopback_dev, "2001:db8::1",
						  "2001:db8::2", c.first, (u16)c.len, c.chain, c.len);
		unsigned int off = 0;
		__be16 frag_off;
		u8 nh = c.first;
		int ret;

		KTEST_ASSERT(t, skb);
		ret = ipv6_skip_exthdr(skb, sizeof(struct ipv6hdr), &nh, &frag_off);
		KTEST_EXPECT_MSG(t, ret == c.skip_off, "%s: skip %d", c.name, ret);
		if (ret >= 0)
			KTEST_EXPECT_MSG(t, nh == c.skip_type, "%s: type %u", c.name, nh);
		ret = ipv6_find_hdr(skb, &off, c.find_target, nullptr, nullptr);
		KTEST_EXPECT_MSG(t, ret == c.find_ret, "%s: find %d", c.name, ret);
		if (ret >= 0)
			KTEST_EXPECT_MSG(t, off == c.find_off, "%s: offset %u", c.name, off);
		kfree_skb(skb);
	}
}

static void walk_find_tlv(struct ktest *t)
{
	static const u8 dst[16] = { 59, 1, 0, 1, 1, 0, 0xC9, 2, 0, 0, 5, 2, 0, 0, 0, 0 };
	struct sk_buff *skb = ip6t_packet(init_net.loopback_dev, "2001:db8::1", "2001:db8::2",
					  NEXTHDR_DEST, sizeof(dst), dst, sizeof(dst));

	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, ipv6_find_tlv(skb, 40, 0xC9), 46);
	KTEST_EXPECT_EQ(t, ipv6_find_tlv(skb, 40, 5), 50);
	KTEST_EXPECT_EQ(t, ipv6_find_tlv(skb, 40, 194), -1);
	// A header reaching past the data is not searched.
	KTEST_EXPECT_EQ(t, ipv6_find_tlv(skb, 50, 5), -1);
	kfree_skb(skb);
}

KTEST_SUITE(ipv6_exthdrs, KTEST_CASE(hop_option_table), KTEST_CASE(hop_router_alert_value),
	    KTEST_CASE(hop_jumbo_valid), KTEST_CASE(txopt_renew), KTEST_CASE(txopt_push_order),
	    KTEST_CASE(walk_table), KTEST_CASE(walk_find_tlv));
