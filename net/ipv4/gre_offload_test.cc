// GRE segmentation and receive coalescing: packets of one tunnel (same flags, same key) merge
// through GRE into the inner TCP flow; a sequence number, another key or a bad checksum stops
// it; a large GRE packet leaves as segments that each carry the tunnel header with its own
// checksum.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/err.h>
#include <net/tcp.h>
#include <net/protocol.h>
#include "ip_offload_fixture.h"

static struct ktest_mem mem_before;

#define GRE_C 0x8000
#define GRE_K 0x2000
#define GRE_S 0x1000

static struct sk_buff *gre_seg(u16 flags, u32 key, u32 n, bool bad = false)
{
	struct offl_gre g = { flags, key, bad };
	struct offl_ip ip = {};
	struct offl_tcp c = {};

	ip.id = (u16)(300 + n);
	c.seq = OFFL_SEQ0 + n * 1000;
	c.payload = 1000;
	c.pattern_off = n * 1000;
	return offl_gre_packet(g, ip, c);
}

static void gro_one_tunnel_only(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 flags;
		u32 key2;
		bool bad2;
		enum offl_verdict first, second;
	} cases[] = {
		{ "same key", GRE_K, 1, false, OFFL_HELD, OFFL_MERGED },
		{ "other key", GRE_K, 2, false, OFFL_HELD, OFFL_HELD },
		{ "checksum, same key", GRE_C | GRE_K, 1, false, OFFL_HELD, OFFL_MERGED },
		{ "checksum, other key", GRE_C | GRE_K, 2, false, OFFL_HELD, OFFL_HELD },
		{ "no key", 0, 0, false, OFFL_HELD, OFFL_MERGED },
		{ "sequence number", GRE_K | GRE_S, 1, false, OFFL_NORMAL, OFFL_NORMAL },
		{ "bad checksum", GRE_C, 0, true, OFFL_HELD, OFFL_NORMAL },
	};

	for (const auto &c : cases) {
		struct offl_gro g = {};

		ktest_mem_take(&mem_before);
		struct sk_buff *a = gre_seg(c.flags, 1, 0);
		struct sk_buff *b = gre_seg(c.flags, c.key2, 1, c.bad2);
		KTEST_ASSERT(t, a && b);
		enum offl_verdict v1 = offl_gro_feed(&g, a);
		enum offl_verdict v2 = offl_gro_feed(&g, b);
		KTEST_EXPECT_MSG(t, v1 == c.first && v2 == c.second, "%s: verdicts %d %d", c.name, v1,
				 v2);
		// Another tunnel is another flow: the first is not completed by the second.
		KTEST_EXPECT_MSG(t, g.ndone == 0, "%s: %u completed", c.name, g.ndone);
		offl_gro_free(&g);
		KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
	}
}

static void gro_complete_fixes_both_headers(struct ktest *t)
{
	const unsigned int ghl = 12, inner_tcp = 20 + 3 * 1000;
	struct offl_gro g = {};

	ktest_mem_take(&mem_before);
	for (u32 n = 0; n < 3; n++) {
		struct sk_buff *skb = gre_seg(GRE_C | GRE_K, 9, n);
		KTEST_ASSERT(t, skb);
		offl_gro_feed(&g, skb);
	}
	offl_gro_flush(&g);
	KTEST_ASSERT(t, g.ndone == 1);

	struct sk_buff *m = g.done[0];
	const struct iphdr *outer = (const struct iphdr *)m->data;
	const struct iphdr *inner = (const struct iphdr *)(m->data + 20 + ghl);
	const struct tcphdr *th = (const struct tcphdr *)(m->data + 40 + ghl);

	KTEST_EXPECT_EQ(t, g.done_err[0], 0);
	KTEST_EXPECT_EQ(t, NAPI_GRO_CB(m)->count, 3);
	KTEST_EXPECT(t, ntohs(outer->tot_len) == m->len && offl_ip_ok(outer));
	KTEST_EXPECT(t, ntohs(inner->tot_len) == 20 + inner_tcp && offl_ip_ok(inner));
	KTEST_EXPECT_EQ(t, skb_shinfo(m)->gso_type, SKB_GSO_GRE | SKB_GSO_TCPV4);
	KTEST_EXPECT(t, m->encapsulation);
	KTEST_EXPECT(t, skb_inner_mac_header(m) == m->data + 20 + ghl);
	KTEST_EXPECT(t, skb_inner_network_header(m) == m->data + 20 + ghl);
	KTEST_EXPECT_EQ(t, th->check, (__sum16)~csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR, inner_tcp,
								   IPPROTO_TCP, 0));
	KTEST_EXPECT(t, offl_payload_ok(m, 60 + ghl, 3000, 0));
	offl_gro_free(&g);
	KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
}

// ---- Segmentation ----

#define GRE_GSO_KEY 0xabcdef01u

// A GRE packet with checksum and key around a TCP offload buffer of payload bytes, as a tunnel
// device hands it on: outer headers in front, the inner ones recorded.
static struct sk_buff *gre_gso_buffer(unsigned int payload, unsigned int mss)
{
	const unsigned int ghl = 12;
	const unsigned int hlen = ETH_HLEN + 20 + ghl + 20 + 20;
	struct sk_buff *skb = alloc_skb(OFFL_HEADROOM + hlen + payload, GFP_KERNEL);
	struct offl_ip outer = {}, inner = {};
	struct offl_tcp c = {};
	unsigned int tlen = 20 + payload;
	u8 *p, *gre;

	if (!skb)
		return NULL;
	skb_reserve(skb, OFFL_HEADROOM);
	p = skb_put(skb, hlen + payload);
	memset(p, 0, ETH_HLEN);
	p[12] = 0x08;
	gre = p + ETH_HLEN + 20;
	c.seq = OFFL_SEQ0;
	c.payload = payload;
	offl_tcp_segment(gre + ghl + 20, c, OFFL_SADDR);
	inner.id = 40;
	offl_ip_header(gre + ghl, inner, IPPROTO_TCP, 20 + tlen);
	memset(gre, 0, ghl);
	*(__be16 *)gre = htons(GRE_C | GRE_K);
	*(__be16 *)(gre + 2) = htons(ETH_P_IP);
	*(__be32 *)(gre + 8) = htonl(GRE_GSO_KEY);
	outer.id = 2000;
	offl_ip_header(p + ETH_HLEN, outer, IPPROTO_GRE, 20 + ghl + 20 + tlen);

	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + 20);
	skb_set_inner_mac_header(skb, ETH_HLEN + 20 + ghl);
	skb_set_inner_network_header(skb, ETH_HLEN + 20 + ghl);
	skb_set_inner_transport_header(skb, ETH_HLEN + 40 + ghl);
	skb->encapsulation = 1;
	skb->protocol = htons(ETH_P_IP);
	skb->dev = init_net.loopback_dev;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_inner_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcphdr, check);
	((struct tcphdr *)skb_inner_transport_header(skb))->check =
		(__sum16)~csum_tcpudp_magic(OFFL_SADDR, OFFL_DADDR, tlen, IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_size = (unsigned short)mss;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE_CSUM;
	return skb;
}

static void gso_every_segment_carries_the_tunnel(struct ktest *t)
{
	const unsigned int ghl = 12, mss = 1000, payload = 3500;
	const unsigned int hlen = ETH_HLEN + 20 + ghl + 40;

	ktest_mem_take(&mem_before);
	struct sk_buff *skb = gre_gso_buffer(payload, mss);
	KTEST_ASSERT(t, skb);
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	KTEST_EXPECT_MSG(t, !IS_ERR_OR_NULL(segs), "segment: %ld", PTR_ERR(segs));
	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return;
	}

	unsigned int n = 0;
	for (struct sk_buff *s = segs; s; s = s->next, n++) {
		unsigned int want = s->next ? mss : payload - 3 * mss;
		const u8 *p = s->data;
		const struct iphdr *outer = (const struct iphdr *)(p + ETH_HLEN);
		const u8 *gre = p + ETH_HLEN + 20;
		const struct iphdr *inner = (const struct iphdr *)(gre + ghl);
		const struct tcphdr *th = (const struct tcphdr *)(gre + ghl + 20);

		KTEST_EXPECT_MSG(t, s->len == hlen + want, "seg %u: len %u", n, s->len);
		KTEST_EXPECT_MSG(t, ntohs(outer->id) == 2000 + n && offl_ip_ok(outer) &&
					    ntohs(outer->tot_len) == s->len - ETH_HLEN,
				 "seg %u: outer header", n);
		KTEST_EXPECT_MSG(t, ntohs(inner->id) == 40 + n && offl_ip_ok(inner) &&
					    ntohs(inner->tot_len) == 40 + want,
				 "seg %u: inner header", n);
		KTEST_EXPECT_MSG(t, ntohs(*(const __be16 *)gre) == (GRE_C | GRE_K) &&
					    ntohl(*(const __be32 *)(gre + 8)) == GRE_GSO_KEY,
				 "seg %u: GRE header", n);
		KTEST_EXPECT_MSG(t, !csum_fold(skb_checksum(s, ETH_HLEN + 20, s->len - ETH_HLEN - 20, 0)),
				 "seg %u: GRE checksum", n);
		KTEST_EXPECT_MSG(t, ntohl(th->seq) == OFFL_SEQ0 + n * mss, "seg %u: seq", n);
		KTEST_EXPECT_MSG(t, offl_l4_ok(s, ETH_HLEN + 20 + ghl + 20, OFFL_SADDR, IPPROTO_TCP),
				 "seg %u: TCP checksum", n);
		KTEST_EXPECT_MSG(t, offl_payload_ok(s, hlen, want, n * mss), "seg %u: payload", n);
		KTEST_EXPECT_MSG(t, s->encapsulation && skb_mac_header(s) == s->data &&
					    skb_network_header(s) == s->data + ETH_HLEN,
				 "seg %u: headers", n);
	}
	KTEST_EXPECT_EQ(t, n, 4u);
	kfree_skb_list(segs);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &mem_before);
}

static void gso_refusals_leave_the_packet(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned short type;
		bool encapsulated;
	} cases[] = {
		{ "UDP tunnel type", SKB_GSO_TCPV4 | SKB_GSO_UDP_TUNNEL, true },
		{ "SIT type", SKB_GSO_TCPV4 | SKB_GSO_SIT, true },
		{ "not marked encapsulated", SKB_GSO_TCPV4 | SKB_GSO_GRE_CSUM, false },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = gre_gso_buffer(3500, 1000);
		KTEST_ASSERT(t, skb);
		skb_shinfo(skb)->gso_type = c.type;
		skb->encapsulation = c.encapsulated;
		__skb_pull(skb, ETH_HLEN + 20);
		u8 hdr[12];
		memcpy(hdr, skb->data, sizeof(hdr));
		__be16 proto = skb->protocol;
		u16 mac = skb->mac_header, net = skb->network_header;

		struct sk_buff *segs = gre_gso_segment(skb, 0);
		KTEST_EXPECT_MSG(t, IS_ERR(segs) && PTR_ERR(segs) == -EINVAL, "%s: %ld", c.name,
				 PTR_ERR(segs));
		KTEST_EXPECT_MSG(t, skb->protocol == proto && skb->mac_header == mac &&
					    skb->network_header == net && skb->encapsulation == c.encapsulated &&
					    !skb->encap_hdr_csum && !memcmp(hdr, skb->data, sizeof(hdr)),
				 "%s: packet changed", c.name);
		if (!IS_ERR_OR_NULL(segs))
			kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

static void offload_registered(struct ktest *t)
{
	offl_expect_registered(t, inet_offloads[IPPROTO_GRE],
			      { .gso_segment = gre_gso_segment,
				.gro_receive = gre_gro_receive,
				.gro_complete = gre_gro_complete });
}

KTEST_SUITE(gre_offload,
	KTEST_CASE(gro_one_tunnel_only),
	KTEST_CASE(gro_complete_fixes_both_headers),
	KTEST_CASE(gso_every_segment_carries_the_tunnel),
	KTEST_CASE(gso_refusals_leave_the_packet),
	KTEST_CASE(offload_registered));
