// Fragmentation and reassembly: a datagram larger than loopback's MTU comes back whole, and
// malformed, overlapping and incomplete fragments (first fragments without their whole header
// chain among them) are dropped with the counters and ICMPv6 errors receivers and senders rely
// on; queues that never complete expire on their timer.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <net/rtnetlink.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include "ip6_test_fixture.h"
#include "ip6_dgram_fixture.h"
#include "../ipv4/lo_fixture.h"

#define FRAG_TEST_PROTO 253

// ---- the whole path over loopback -------------------------------------------------------------

// A datagram of 3000 bytes over loopback at an MTU of 1280 comes back whole. A raw one is cut
// here, into pieces of at most 1280 - 40 - 8 = 1232 bytes at 8-byte units: three. A UDP one is
// built whole for the device to cut (loopback offers UDP fragmentation offload, and hands the
// datagram on uncut), so nothing is fragmented or reassembled.
static void loopback_round_trip(struct ktest *t)
{
	static const struct {
		const char *name;
		int type, protocol;
		long pieces;
	} cases[] = {
		{ "raw", SOCK_RAW, FRAG_TEST_PROTO, 3 },
		{ "UDP", SOCK_DGRAM, IPPROTO_UDP, 0 },
	};
	static u8 out[3000], in[3100];
	struct net_device *lo = init_net.loopback_dev;
	struct in6_addr dst = dg6_loopback();
	unsigned int old_mtu = lo->mtu;
	lo_guard up;

	for (unsigned int i = 0; i < sizeof(out); i++)
		out[i] = (u8)(i * 7 + i / 256);

	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_set_mtu(lo, 1280), 0);
	rtnl_unlock();

	for (const auto &c : cases) {
		struct socket *sock = dg6_socket(t, c.type, c.protocol);
		struct ip6t_stats before;
		u16 port = 0;
		int n;

		if (!sock)
			continue;
		if (c.type == SOCK_DGRAM) {
			struct sockaddr_in6 sin6 = {};

			port = 4711;
			sin6.sin6_family = AF_INET6;
			sin6.sin6_port = htons(port);
			sin6.sin6_addr = dst;
			KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
		}
		ip6t_stats_take(&init_net, &before);
		KTEST_EXPECT_MSG(t, dg6_send(sock, &dst, out, sizeof(out), port) == (int)sizeof(out),
				 "%s: send", c.name);
		n = dg6_recv(sock, in, sizeof(in));
		KTEST_EXPECT_MSG(t, n == (int)sizeof(out) && memcmp(in, out, sizeof(out)) == 0,
				 "%s: received %d bytes", c.name, n);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_FRAGCREATES) == c.pieces,
				 "%s: FRAGCREATES %ld", c.name,
				 ip6t_delta(&init_net, &before, IPSTATS_MIB_FRAGCREATES));
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_FRAGOKS) ==
					    (c.pieces ? 1 : 0),
				 "%s: FRAGOKS", c.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_FRAGFAILS) == 0,
				 "%s: FRAGFAILS", c.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMREQDS) == c.pieces,
				 "%s: REASMREQDS", c.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMOKS) ==
					    (c.pieces ? 1 : 0),
				 "%s: REASMOKS", c.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMFAILS) == 0,
				 "%s: REASMFAILS", c.name);
		sock_release(sock);
	}

	rtnl_lock();
	dev_set_mtu(lo, old_mtu);
	rtnl_unlock();
}

// ---- the cut itself ---------------------------------------------------------------------------

// A packet of plen payload bytes (next header 253) on rt, data at the network header.
static struct sk_buff *frag_out_packet(struct rt6_info *rt, unsigned int plen, bool ignore_df = true,
				       u16 frag_max_size = 0)
{
	static u8 payload[4000];
	struct sk_buff *skb;

	for (unsigned int i = 0; i < plen; i++)
		payload[i] = (u8)i;
	skb = ip6t_packet(init_net.loopback_dev, "::1", "::1", FRAG_TEST_PROTO, (u16)plen, payload,
			  plen);
	if (!skb)
		return nullptr;
	skb->ignore_df = ignore_df;
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	IP6CB(skb)->frag_max_size = frag_max_size;
	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
	return skb;
}

struct cut_case {
	const char *name;
	u32 mtu;
	unsigned int plen;
	int ret;
	int pieces;
	unsigned int last_off; // offset of the last piece
	bool keep_df; // the packet may not be cut
	u16 frag_max_size; // largest piece it arrived in
	bool too_big; // packet too big reported with the MTU
};

static const struct cut_case cut_cases[] = {
	{ "three pieces at 1500", 1500, 3000, 0, 3, 2896 },
	{ "exactly one unit per piece", 56, 24, 0, 3, 16 },
	// No room for even one 8-byte unit behind the headers: refused, nothing sent.
	{ "MTU below headers plus one unit", 55, 24, -EMSGSIZE, 0, 0 },
	{ "MTU below the headers", 40, 24, -EMSGSIZE, 0, 0 },
	{ "must not be cut", 1280, 3000, -EMSGSIZE, 0, 0, true, 0, true },
	{ "arrived in larger pieces", 1280, 3000, -EMSGSIZE, 0, 0, false, 1400, true },
	{ "arrived in pieces that fit", 1280, 3000, 0, 3, 2464, false, 1280, false },
};

// The captured pieces: each within the MTU, behind the IPv6 header a fragment header naming
// the payload, its payload length right, offsets adding up from 0 with MF on all but the last,
// one identification, 8-byte units but for the last piece, and the payload pattern (byte n of
// the payload is n mod 256) in place; together they carry plen bytes.
static void check_pieces(struct ktest *t, const char *name, u32 mtu, unsigned int plen,
			 unsigned int last_off)
{
	unsigned int total = 0;
	__be32 id = 0;

	for (int i = 0; i < ip6t_cap.n; i++) {
		struct sk_buff *f = ip6t_cap.skb[i];
		const struct ipv6hdr *h = ipv6_hdr(f);
		const struct frag_hdr *fh = (const struct frag_hdr *)(h + 1);
		unsigned int off = ntohs(fh->frag_off) & IP6_OFFSET;
		bool mf = fh->frag_off & htons(IP6_MF);
		unsigned int data = f->len - 48;
		u8 first = 0, last = 0;

		KTEST_EXPECT_MSG(t, f->len <= mtu, "%s: piece %d is %u bytes", name, i, f->len);
		KTEST_EXPECT_MSG(t, h->nexthdr == NEXTHDR_FRAGMENT && fh->nexthdr == FRAG_TEST_PROTO &&
					    fh->reserved == 0,
				 "%s: piece %d headers", name, i);
		KTEST_EXPECT_MSG(t, ntohs(h->payload_len) == f->len - 40,
				 "%s: piece %d payload length", name, i);
		KTEST_EXPECT_MSG(t, off == total, "%s: piece %d offset %u", name, i, off);
		KTEST_EXPECT_MSG(t, mf == (i != ip6t_cap.n - 1), "%s: piece %d MF", name, i);
		if (i == 0)
			id = fh->identification;
		KTEST_EXPECT_MSG(t, fh->identification == id, "%s: piece %d id", name, i);
		if (i == ip6t_cap.n - 1)
			KTEST_EXPECT_MSG(t, off == last_off, "%s: last offset %u", name, off);
		else
			KTEST_EXPECT_MSG(t, (data & 7) == 0, "%s: piece %d unaligned", name, i);
		if (data) {
			skb_copy_bits(f, 48, &first, 1);
			skb_copy_bits(f, (int)f->len - 1, &last, 1);
		}
		KTEST_EXPECT_MSG(t, !data || (first == (u8)off && last == (u8)(off + data - 1)),
				 "%s: piece %d data", name, i);
		total += data;
	}
	if (ip6t_cap.n)
		KTEST_EXPECT_MSG(t, total == plen, "%s: %u bytes carried", name, total);
}

static void cut_table(struct ktest *t)
{
	struct rt6_info rt;
	struct ip6t_icmp_guard g;

	ip6t_icmp_begin(&g);
	KTEST_EXPECT(t, g.ok);
	for (const auto &c : cut_cases) {
		struct ip6t_stats before;
		struct sk_buff *skb;
		int ret;

		ip6t_route_init(&rt, init_net.loopback_dev, c.mtu);
		ip6t_cap_reset();
		skb = frag_out_packet(&rt, c.plen, !c.keep_df, c.frag_max_size);
		KTEST_ASSERT(t, skb);
		ip6t_icmp.n = 0;
		ip6t_stats_take(&init_net, &before);
		ret = ip6_fragment(nullptr, skb, ip6t_cap_output);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.name, ret);
		KTEST_EXPECT_MSG(t, ip6t_cap.n == c.pieces, "%s: %d pieces", c.name, ip6t_cap.n);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_FRAGCREATES) ==
					    c.pieces,
				 "%s: FRAGCREATES", c.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_FRAGFAILS) ==
					    (c.ret ? 1 : 0),
				 "%s: FRAGFAILS", c.name);
		if (c.too_big)
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 1 && ip6t_icmp.type == ICMPV6_PKT_TOOBIG &&
						    ip6t_icmp.info == c.mtu,
					 "%s: %d errors, type %u, MTU %u", c.name, ip6t_icmp.n,
					 ip6t_icmp.type, ip6t_icmp.info);
		else
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 0, "%s: unexpected ICMPv6 error", c.name);

		check_pieces(t, c.name, c.mtu, c.plen, c.last_off);
	}
	ip6t_cap_reset();
	ip6t_icmp_end(&g);
}

// A packet as corked output leaves it: the head holds the IPv6 header and the first share of the
// payload, each chained buffer its share behind `room` bytes of headroom. The payload bytes
// follow the pattern of frag_out_packet. The chained buffers are returned in `links`.
static struct sk_buff *chain_packet(struct rt6_info *rt, const unsigned int *shares, int n,
				    unsigned int room, struct sk_buff **links)
{
	unsigned int plen = 0, off = 0;
	struct sk_buff *head, **tail;

	for (int i = 0; i < n; i++)
		plen += shares[i];
	head = alloc_skb(128 + sizeof(struct ipv6hdr) + shares[0], GFP_KERNEL);
	if (!head)
		return nullptr;
	skb_reserve(head, 128);
	skb_reset_network_header(head);
	struct ipv6hdr *h = (struct ipv6hdr *)skb_put(head, sizeof(*h));
	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, 0, 0);
	h->payload_len = htons((u16)plen);
	h->nexthdr = FRAG_TEST_PROTO;
	h->hop_limit = 64;
	h->saddr.s6_addr[15] = 1;
	h->daddr.s6_addr[15] = 1;
	for (unsigned int k = 0; k < shares[0]; k++)
		*(u8 *)skb_put(head, 1) = (u8)off++;
	tail = &skb_shinfo(head)->frag_list;
	for (int i = 1; i < n; i++) {
		struct sk_buff *b = alloc_skb(room + shares[i], GFP_KERNEL);

		if (!b) {
			kfree_skb(head);
			return nullptr;
		}
		skb_reserve(b, (int)room);
		for (unsigned int k = 0; k < shares[i]; k++)
			*(u8 *)skb_put(b, 1) = (u8)off++;
		links[i - 1] = b;
		*tail = b;
		tail = &b->next;
		head->len += b->len;
		head->data_len += b->len;
		head->truesize += b->truesize;
	}
	head->dev = init_net.loopback_dev;
	head->protocol = htons(ETH_P_IPV6);
	head->ignore_df = 1;
	memset(IP6CB(head), 0, sizeof(struct inet6_skb_parm));
	dst_hold(&rt->dst);
	skb_dst_set(head, &rt->dst);
	return head;
}

// A chain already cut at fragment boundaries leaves as its own buffers, headers put in front of
// each; a chain that does not fit (a share off the 8-byte grid, larger than a fragment holds,
// or without room for the headers) is cut by copying, to the same fragments.
static void chain_reused(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int shares[3];
		unsigned int room;
		bool reused;
	} cases[] = {
		{ "cut at the boundaries", { 1448, 1448, 104 }, 128, true },
		{ "a share off the 8-byte grid", { 1448, 1445, 107 }, 128, false },
		{ "a share larger than a fragment", { 1448, 1456, 96 }, 128, false },
		{ "a first share larger than a fragment", { 1456, 1440, 104 }, 128, false },
		{ "no room for the headers", { 1448, 1448, 104 }, 40, false },
	};
	struct rt6_info rt;
	struct ip6t_icmp_guard g;

	ip6t_icmp_begin(&g);
	KTEST_EXPECT(t, g.ok);
	for (const auto &c : cases) {
		struct sk_buff *links[2];
		struct ip6t_stats before;

		ip6t_route_init(&rt, init_net.loopback_dev, 1500);
		ip6t_cap_reset();
		struct sk_buff *skb = chain_packet(&rt, c.shares, 3, c.room, links);
		KTEST_ASSERT(t, skb);
		ip6t_stats_take(&init_net, &before);
		KTEST_EXPECT_MSG(t, ip6_fragment(nullptr, skb, ip6t_cap_output) == 0, "%s: failed",
				 c.name);
		KTEST_EXPECT_MSG(t, ip6t_cap.n == 3, "%s: %d pieces", c.name, ip6t_cap.n);
		check_pieces(t, c.name, 1500, 3000, 2896);
		for (int i = 1; i < ip6t_cap.n && i < 3; i++)
			KTEST_EXPECT_MSG(t, (ip6t_cap.skb[i] == links[i - 1]) == c.reused,
					 "%s: piece %d %s", c.name, i,
					 c.reused ? "copied" : "is the chained buffer");
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_FRAGCREATES) == 3,
				 "%s: FRAGCREATES", c.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_FRAGOKS) == 1,
				 "%s: FRAGOKS", c.name);
		KTEST_EXPECT_MSG(t, ip6t_icmp.n == 0, "%s: unexpected ICMPv6 error", c.name);
	}
	ip6t_cap_reset();
	ip6t_icmp_end(&g);
}

// ---- received fragments -----------------------------------------------------------------------

struct frag_env {
	struct rt6_info rt;
	struct ip6t_icmp_guard g;
};

// A fragment from 2001:db8::1 to ::1 as the fragment handler sees it: data at the fragment
// header, nhoff naming the byte that named it. data_len bytes of payload follow the header;
// payload_len is what the IPv6 header claims (normally 8 + data_len). The data is a pattern
// of the offset, or the given bytes behind a fragment header naming nexthdr.
static struct sk_buff *frag_in(struct frag_env *e, u32 id, unsigned int off, bool mf,
			       unsigned int data_len, int payload_len = -1, u8 tclass = 0,
			       u8 nexthdr = FRAG_TEST_PROTO, const u8 *data = nullptr)
{
	static u8 buf[8 + 2048];
	struct frag_hdr *fh = (struct frag_hdr *)buf;
	struct sk_buff *skb;

	fh->nexthdr = nexthdr;
	fh->reserved = 0;
	fh->frag_off = htons((u16)(off | (mf ? IP6_MF : 0)));
	fh->identification = htonl(id);
	for (unsigned int i = 0; i < data_len; i++)
		buf[8 + i] = data ? data[i] : (u8)(off + i);
	skb = ip6t_packet(init_net.loopback_dev, "2001:db8::1", "::1", NEXTHDR_FRAGMENT,
			  (u16)(payload_len < 0 ? (int)(8 + data_len) : payload_len), buf,
			  8 + data_len);
	if (!skb)
		return nullptr;
	skb_network_header(skb)[1] |= (u8)((tclass & 0xf) << 4);
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
	skb_set_transport_header(skb, sizeof(struct ipv6hdr));
	skb_pull(skb, sizeof(struct ipv6hdr));
	dst_hold(&e->rt.dst);
	skb_dst_set(skb, &e->rt.dst);
	return skb;
}

static int frag_deliver(struct sk_buff *skb)
{
	int ret;

	local_bh_disable();
	ret = ipv6_frag_rcv(skb);
	local_bh_enable();
	return ret;
}

struct piece {
	unsigned int off;
	bool mf;
	unsigned int len;
	int ret; // of the handler
};

struct seq_case {
	const char *name;
	struct piece p[4];
	int n;
	unsigned int whole; // payload bytes of the rebuilt packet (0: none completes)
	long oks, fails;
};

static const struct seq_case seq_cases[] = {
	{ "atomic fragment", { { 0, false, 24, 1 } }, 1, 24, 1, 0 },
	{ "in order", { { 0, true, 16, -1 }, { 16, false, 5, 1 } }, 2, 21, 1, 0 },
	{ "reverse order",
	  { { 24, false, 3, -1 }, { 8, true, 16, -1 }, { 0, true, 8, 1 } }, 3, 27, 1, 0 },
	{ "duplicate kills the queue",
	  { { 0, true, 8, -1 }, { 0, true, 8, -1 }, { 8, false, 8, -1 } }, 3, 0, 0, 1 },
	{ "overlap kills the queue",
	  { { 8, false, 9, -1 }, { 0, true, 16, -1 }, { 0, true, 8, -1 } }, 3, 0, 0, 1 },
	{ "empty fragment", { { 8, true, 0, -1 } }, 1, 0, 0, 1 },
	{ "data past a known end", { { 8, false, 8, -1 }, { 16, true, 8, -1 } }, 2, 0, 0, 1 },
	{ "second last fragment with another end",
	  { { 8, false, 8, -1 }, { 8, false, 16, -1 } }, 2, 0, 0, 1 },
};

static void fragment_sequences(struct ktest *t)
{
	struct frag_env e;
	u32 id = 0x5eed0000;

	ip6t_route_init(&e.rt, init_net.loopback_dev, 1500);
	ip6t_icmp_begin(&e.g);
	KTEST_EXPECT(t, e.g.ok);

	for (const auto &c : seq_cases) {
		struct ip6t_stats before;

		id++;
		ip6t_stats_take(&init_net, &before);
		for (int i = 0; i < c.n; i++) {
			const struct piece &p = c.p[i];
			struct sk_buff *skb = frag_in(&e, id, p.off, p.mf, p.len);
			int ret;

			KTEST_ASSERT(t, skb);
			ret = frag_deliver(skb);
			KTEST_EXPECT_MSG(t, ret == p.ret, "%s: piece %d gave %d", c.name, i, ret);
			if (ret != 1)
				continue;
			if (c.n == 1) {
				// Nothing to rebuild: input goes on behind the fragment header.
				KTEST_EXPECT(t, skb_transport_offset(skb) == 8);
				KTEST_EXPECT(t, IP6CB(skb)->nhoff == 40);
				KTEST_EXPECT(t, IP6CB(skb)->flags & IP6SKB_FRAGMENTED);
				kfree_skb(skb);
				continue;
			}
			// The rebuilt packet: no fragment header, the next header where it was
			// named, the payload in order, and input resumes at the transport data.
			const struct ipv6hdr *h = ipv6_hdr(skb);
			u8 got[64];

			KTEST_EXPECT_MSG(t, h->nexthdr == FRAG_TEST_PROTO, "%s: next header %u",
					 c.name, h->nexthdr);
			KTEST_EXPECT_MSG(t, ntohs(h->payload_len) == c.whole, "%s: payload %u",
					 c.name, ntohs(h->payload_len));
			KTEST_EXPECT_MSG(t, skb->len == 40 + c.whole, "%s: length %u", c.name,
					 skb->len);
			KTEST_EXPECT(t, IP6CB(skb)->flags & IP6SKB_FRAGMENTED);
			if (c.whole <= sizeof(got) &&
			    skb_copy_bits(skb, 40, got, (int)c.whole) == 0) {
				bool ok = true;

				for (unsigned int k = 0; k < c.whole; k++)
					ok = ok && got[k] == (u8)k;
				KTEST_EXPECT_MSG(t, ok, "%s: payload out of order", c.name);
			}
			KTEST_EXPECT(t, skb_transport_offset(skb) == 40 && IP6CB(skb)->nhoff == 6);
			kfree_skb(skb);
		}
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMREQDS) == c.n,
				 "%s: REASMREQDS", c.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMOKS) == c.oks,
				 "%s: REASMOKS", c.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMFAILS) == c.fails,
				 "%s: REASMFAILS %ld", c.name,
				 ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMFAILS));
		KTEST_EXPECT_MSG(t, ip6t_icmp.n == 0, "%s: unexpected ICMPv6 error", c.name);
	}
	ip6t_icmp_end(&e.g);
}

struct bad_case {
	const char *name;
	unsigned int off;
	bool mf;
	unsigned int len;
	int payload_len; // -1: honest
	bool reassembled; // arrives marked as already rebuilt
	u32 pointer; // of the parameter problem
};

static const struct bad_case bad_cases[] = {
	{ "middle piece not a multiple of 8", 0, true, 13, -1, false, 4 },
	{ "end past 65535", 65528, true, 16, -1, false, 42 },
	{ "jumbo payload", 0, true, 16, 0, false, 40 },
	{ "second fragment header", 0, true, 16, -1, true, 40 },
};

static void malformed_fragments(struct ktest *t)
{
	struct frag_env e;

	ip6t_route_init(&e.rt, init_net.loopback_dev, 1500);
	ip6t_icmp_begin(&e.g);
	KTEST_EXPECT(t, e.g.ok);

	for (const auto &c : bad_cases) {
		struct ip6t_stats before;
		struct sk_buff *skb = frag_in(&e, 0xbad00000 + c.off, c.off, c.mf, c.len,
					      c.payload_len);

		KTEST_ASSERT(t, skb);
		if (c.reassembled)
			IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
		ip6t_icmp.n = 0;
		ip6t_stats_take(&init_net, &before);
		KTEST_EXPECT_MSG(t, frag_deliver(skb) == -1, "%s: accepted", c.name);
		KTEST_EXPECT_MSG(t, ip6t_icmp.n == 1 && ip6t_icmp.type == ICMPV6_PARAMPROB &&
					    ip6t_icmp.code == ICMPV6_HDR_FIELD &&
					    ip6t_icmp.info == c.pointer,
				 "%s: %d errors, type %u pointer %u", c.name, ip6t_icmp.n,
				 ip6t_icmp.type, ip6t_icmp.info);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_INHDRERRORS) == 1,
				 "%s: INHDRERRORS", c.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMOKS) == 0,
				 "%s: REASMOKS", c.name);
	}
	ip6t_icmp_end(&e.g);
}

// A first fragment must hold the whole header chain up to and including the upper-layer
// header: one that ends inside it is refused with parameter problem code 3, pointer 0. Later
// fragments carry no chain, and a chain that ends in "no next header" is complete.
static void incomplete_header_chain(struct ktest *t)
{
	enum : u8 { UDP = 17, NONE = 59, DSTOPTS = 60 };
	static const struct {
		const char *name;
		unsigned int off;
		u8 nexthdr;
		u8 data[16];
		unsigned int len;
		bool refused;
	} rows[] = {
		// Destination options claiming 16 bytes, 8 of them present.
		{ "options header cut", 0, DSTOPTS, { UDP, 1, 1, 4 }, 8, true },
		{ "no upper-layer header", 0, DSTOPTS, { UDP, 0, 1, 4 }, 8, true },
		{ "upper-layer header cut", 0, UDP, { 0, 7, 0, 9 }, 0, true },
		{ "chain and UDP header present", 0, DSTOPTS, { UDP, 0, 1, 4, 0, 0, 0, 0, 0, 7, 0, 9, 0, 24 },
		  16, false },
		{ "later fragment", 8, DSTOPTS, { UDP, 1, 1, 4 }, 8, false },
		{ "no next header", 0, DSTOPTS, { NONE, 0, 1, 4 }, 8, false },
	};
	struct frag_env e;
	u32 id = 0xc4a10000;

	ip6t_route_init(&e.rt, init_net.loopback_dev, 1500);
	ip6t_icmp_begin(&e.g);
	KTEST_EXPECT(t, e.g.ok);
	for (const auto &r : rows) {
		struct ip6t_stats before;
		struct sk_buff *skb = frag_in(&e, ++id, r.off, true, r.len, -1, 0, r.nexthdr, r.data);

		KTEST_ASSERT(t, skb);
		ip6t_icmp.n = 0;
		ip6t_stats_take(&init_net, &before);
		KTEST_EXPECT_MSG(t, frag_deliver(skb) == -1, "%s: accepted", r.name);
		if (r.refused)
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 1 && ip6t_icmp.type == ICMPV6_PARAMPROB &&
						    ip6t_icmp.code == ICMPV6_HDR_INCOMP &&
						    ip6t_icmp.info == 0,
					 "%s: %d errors, type %u code %u pointer %u", r.name,
					 ip6t_icmp.n, ip6t_icmp.type, ip6t_icmp.code, ip6t_icmp.info);
		else
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 0, "%s: unexpected ICMPv6 error", r.name);
		KTEST_EXPECT_MSG(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_INHDRERRORS) ==
					    (r.refused ? 1 : 0),
				 "%s: INHDRERRORS", r.name);
		// A kept fragment waits in a queue: its duplicate ends that queue, so that no
		// expiry reports it later.
		if (!r.refused) {
			skb = frag_in(&e, id, r.off, true, r.len, -1, 0, r.nexthdr, r.data);
			KTEST_ASSERT(t, skb);
			KTEST_EXPECT_MSG(t, frag_deliver(skb) == -1, "%s: duplicate accepted", r.name);
			KTEST_EXPECT_MSG(t, ip6t_icmp.n == 0, "%s: duplicate reported", r.name);
		}
	}
	ip6t_icmp_end(&e.g);
}

// ---- expiry -----------------------------------------------------------------------------------

static void queue_expiry(struct ktest *t)
{
	struct frag_env e;
	struct ip6t_stats before;
	int old_timeout = init_net.ipv6.frags.timeout;

	ip6t_route_init(&e.rt, init_net.loopback_dev, 1500);
	ip6t_icmp_begin(&e.g);
	KTEST_EXPECT(t, e.g.ok);
	init_net.ipv6.frags.timeout = HZ / 10;
	ip6t_stats_take(&init_net, &before);

	// One queue holds its first fragment, the other only a later one.
	KTEST_EXPECT_EQ(t, frag_deliver(frag_in(&e, 0x71ae0001, 0, true, 16)), -1);
	KTEST_EXPECT_EQ(t, frag_deliver(frag_in(&e, 0x71ae0002, 16, true, 16)), -1);
	KTEST_EXPECT_EQ(t, ip6t_icmp.n, 0);

	msleep(400);

	KTEST_EXPECT_EQ(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMTIMEOUT), 2);
	KTEST_EXPECT_EQ(t, ip6t_delta(&init_net, &before, IPSTATS_MIB_REASMFAILS), 2);
	// Only the queue whose first fragment came can be reported to its sender.
	KTEST_EXPECT_EQ(t, ip6t_icmp.n, 1);
	KTEST_EXPECT_EQ(t, ip6t_icmp.type, ICMPV6_TIME_EXCEED);
	KTEST_EXPECT_EQ(t, ip6t_icmp.code, ICMPV6_EXC_FRAGTIME);

	// After expiry the identification starts a fresh queue, which completes on its own.
	KTEST_EXPECT_EQ(t, frag_deliver(frag_in(&e, 0x71ae0001, 16, false, 8)), -1);
	struct sk_buff *skb = frag_in(&e, 0x71ae0001, 0, true, 16);
	KTEST_EXPECT_EQ(t, frag_deliver(skb), 1);
	kfree_skb(skb);

	init_net.ipv6.frags.timeout = old_timeout;
	ip6t_icmp_end(&e.g);
}

KTEST_SUITE(ip6_frag,
	KTEST_CASE(loopback_round_trip),
	KTEST_CASE(cut_table),
	KTEST_CASE(chain_reused),
	KTEST_CASE(fragment_sequences),
	KTEST_CASE(malformed_fragments),
	KTEST_CASE(incomplete_header_chain),
	KTEST_CASE(queue_expiry));
