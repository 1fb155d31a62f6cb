// Reshaping buffers: software segmentation, GRO merging limits, coalescing, shifting and
// splitting, checked byte for byte against the fixture pattern.
#include <norvo/netdevice.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/err.h>
#include <net/gro.h>
#include "dev_path_internal.h"
#include "skb_fixture.h"

static struct ktest_mem before;

// Link-layer, network and transport headers every segment repeats.
#define SEG_HDR (ETH_HLEN + 20 + 20)

// An offload buffer of the given shape as the transport layer hands it to segmentation: headers
// set, data at the payload.
static struct sk_buff *gso_buffer(const struct skb_fx_shape &shape, unsigned int mss)
{
	struct sk_buff *skb = skb_fx_make(shape);

	if (!skb)
		return NULL;
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + 20);
	skb_reset_mac_len(skb);
	__skb_pull(skb, SEG_HDR);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_size = mss;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	return skb;
}

static void segment_table(struct ktest *t)
{
	static const struct {
		const char *name;
		struct skb_fx_shape shape;
		unsigned int mss;
		netdev_features_t features;
		unsigned int nsegs;
		unsigned int last_payload;
		bool linear; // every segment linear
		bool sw_csum; // every segment summed in software
	} cases[] = {
		{ "paged, sg and checksum", { 64, SEG_HDR, 2, { 2000, 2000 } }, 1448,
		  NETIF_F_SG | NETIF_F_HW_CSUM, 3, 1104, false, false },
		{ "paged, no sg", { 64, SEG_HDR, 2, { 2000, 2000 } }, 1448, 0, 3, 1104, true, true },
		{ "linear payload", { 64, SEG_HDR + 3000 }, 1000, NETIF_F_SG | NETIF_F_IP_CSUM, 3, 1000,
		  false, false },
		{ "head and frags, one short segment", { 64, SEG_HDR + 100, 1, { 50 } }, 1448,
		  NETIF_F_SG | NETIF_F_HW_CSUM, 1, 150, false, false },
	};

	for (const auto &c : cases) {
		ktest_mem_take(&before);
		struct sk_buff *skb = gso_buffer(c.shape, c.mss);
		KTEST_ASSERT(t, skb);
		unsigned int payload = skb->len;
		struct sk_buff *segs = skb_segment(skb, c.features);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(segs));

		unsigned int n = 0, done = 0;
		for (struct sk_buff *s = segs; s; s = s->next, n++) {
			unsigned int want = s->next ? c.mss : c.last_payload;
			u8 hdr[SEG_HDR];

			KTEST_EXPECT_MSG(t, s->len == SEG_HDR + want, "%s: segment %u len %u", c.name, n,
					 s->len);
			// Headers copied whole, payload the next stretch of the pattern.
			KTEST_EXPECT(t, skb_copy_bits(s, 0, hdr, SEG_HDR) == 0);
			bool hdr_ok = true;
			for (unsigned int i = 0; i < SEG_HDR; i++)
				hdr_ok &= hdr[i] == skb_fx_byte(i);
			KTEST_EXPECT_MSG(t, hdr_ok, "%s: segment %u header", c.name, n);
			__skb_pull(s, SEG_HDR);
			KTEST_EXPECT_MSG(t, skb_fx_matches(s, SEG_HDR + done), "%s: segment %u payload",
					 c.name, n);
			__skb_push(s, SEG_HDR);
			KTEST_EXPECT_MSG(t, !c.linear || !skb_is_nonlinear(s), "%s: segment %u paged",
					 c.name, n);
			KTEST_EXPECT_MSG(t, (s->ip_summed == CHECKSUM_NONE) == c.sw_csum,
					 "%s: segment %u checksum state %d", c.name, n, s->ip_summed);
			KTEST_EXPECT_EQ(t, skb_shinfo(s)->gso_size, 0);
			KTEST_EXPECT(t, skb_network_header(s) - s->data == ETH_HLEN);
			done += want;
		}
		KTEST_EXPECT_MSG(t, n == c.nsegs, "%s: %u segments", c.name, n);
		KTEST_EXPECT_EQ(t, done, payload);
		KTEST_EXPECT(t, segs->prev && !segs->prev->next);
		kfree_skb_list(segs);
		kfree_skb(skb);
		KTEST_EXPECT_MEM_RESTORED(t, &before);
	}
}

static void gro_receive_refuses_64k(struct ktest *t)
{
	struct sk_buff *p = skb_fx_linear(64, 1000, 0), *skb = skb_fx_linear(64, 600, 0);

	KTEST_ASSERT(t, p && skb);
	NAPI_GRO_CB(p)->last = p;
	NAPI_GRO_CB(p)->count = 1;
	NAPI_GRO_CB(skb)->data_offset = 0;
	// A held buffer this close to the limit: one more byte of payload would reach 65536.
	unsigned int real = p->len;
	p->len = 65536 - 600;
	KTEST_EXPECT_EQ(t, skb_gro_receive(&p, skb), -E2BIG);
	KTEST_EXPECT_EQ(t, NAPI_GRO_CB(p)->count, 1);
	KTEST_EXPECT(t, !skb_has_frag_list(p));
	p->len = 65535 - 600;
	KTEST_EXPECT_EQ(t, skb_gro_receive(&p, skb), 0);
	KTEST_EXPECT_EQ(t, p->len, 65535u);
	KTEST_EXPECT_EQ(t, NAPI_GRO_CB(p)->count, 2);
	KTEST_EXPECT(t, skb_shinfo(p)->frag_list == skb && NAPI_GRO_CB(p)->last == skb);
	KTEST_EXPECT(t, NAPI_GRO_CB(skb)->same_flow);
	p->len = real + 600;
	kfree_skb(p);
}

static void coalesce_shift_split(struct ktest *t)
{
	bool stolen;
	int delta;

	ktest_mem_take(&before);
	// A small buffer fits the other's tail room: copied, nothing charged.
	struct sk_buff *to = alloc_skb(300, GFP_KERNEL), *from = skb_fx_linear(0, 100, 0);
	KTEST_ASSERT(t, to && from);
	skb_fx_fill(skb_put(to, 50), 0, 50);
	KTEST_EXPECT(t, skb_try_coalesce(to, from, &stolen, &delta));
	KTEST_EXPECT(t, !stolen);
	KTEST_EXPECT_EQ(t, delta, 0);
	KTEST_EXPECT_EQ(t, to->len, 150u);
	kfree_skb(from);

	// An all-paged buffer gives its fragments away.
	static const struct skb_fx_shape paged = { 0, 0, 2, { 700, 900 } };
	from = skb_fx_make(paged);
	KTEST_ASSERT(t, from);
	unsigned int to_frags = skb_shinfo(to)->nr_frags;
	KTEST_EXPECT(t, skb_try_coalesce(to, from, &stolen, &delta));
	KTEST_EXPECT_EQ(t, skb_shinfo(to)->nr_frags, to_frags + 2);
	KTEST_EXPECT_EQ(t, skb_shinfo(from)->nr_frags, 0);
	KTEST_EXPECT_EQ(t, to->len, 150u + 1600);
	KTEST_EXPECT_GE(t, delta, 1600);
	kfree_skb_partial(from, stolen);
	kfree_skb(to);

	// A whole-buffer shift whose fragments do not fit changes nothing.
	static const struct skb_fx_shape four = { 0, 0, 4, { 100, 200, 300, 400 } };
	struct sk_buff *tgt = skb_fx_make(four), *src = skb_fx_make(four, 1);
	KTEST_ASSERT(t, tgt && src);
	skb_shinfo(tgt)->nr_frags = MAX_SKB_FRAGS - 1; // room for one more only
	KTEST_EXPECT_EQ(t, skb_shift(tgt, src, src->len), 0);
	KTEST_EXPECT_EQ(t, src->len, 1000u);
	KTEST_EXPECT_EQ(t, skb_shinfo(src)->nr_frags, 4);
	skb_shinfo(tgt)->nr_frags = 4;

	// A partial shift: the first fragment and part of the second move.
	KTEST_EXPECT_EQ(t, skb_shift(tgt, src, 250), 250);
	KTEST_EXPECT_EQ(t, tgt->len, 1250u);
	KTEST_EXPECT_EQ(t, src->len, 750u);
	KTEST_EXPECT_EQ(t, skb_shinfo(tgt)->nr_frags, 6);
	KTEST_EXPECT_EQ(t, skb_shinfo(src)->nr_frags, 3);
	KTEST_EXPECT(t, skb_fx_matches(src, 250, 1));
	kfree_skb(tgt);
	kfree_skb(src);

	// Split exactly at the end of the head: every fragment moves to the second buffer.
	static const struct skb_fx_shape mixed = { 16, 120, 2, { 300, 500 } };
	struct sk_buff *skb = skb_fx_make(mixed), *skb1 = alloc_skb(200, GFP_KERNEL);
	KTEST_ASSERT(t, skb && skb1);
	skb_split(skb, skb1, 120);
	KTEST_EXPECT_EQ(t, skb->len, 120u);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 0);
	KTEST_EXPECT_EQ(t, skb1->len, 800u);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb1)->nr_frags, 2);
	KTEST_EXPECT(t, skb_fx_matches(skb, 0) && skb_fx_matches(skb1, 120));
	kfree_skb(skb);
	kfree_skb(skb1);

	// Split inside a fragment: the fragment is shared, each side keeps its part.
	skb = skb_fx_make(mixed);
	skb1 = alloc_skb(200, GFP_KERNEL);
	KTEST_ASSERT(t, skb && skb1);
	skb_split(skb, skb1, 220);
	KTEST_EXPECT_EQ(t, skb->len, 220u);
	KTEST_EXPECT_EQ(t, skb1->len, 700u);
	KTEST_EXPECT(t, skb_fx_matches(skb, 0) && skb_fx_matches(skb1, 220));
	kfree_skb(skb);
	kfree_skb(skb1);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A head of its own is copied when it fits the tail room to the byte and refused one byte past
// it, whether or not pages follow it; a refusal leaves both buffers as they were.
static void coalesce_own_head_by_tailroom(struct ktest *t)
{
	static const struct {
		unsigned int extra;	// bytes past the tail room, head and pages together
		unsigned int nr_pages;	// pages after the head, each of `page_len` bytes
		bool merged;
	} cases[] = {
		{ 0, 0, true },
		{ 1, 0, false },
		{ 1, 1, false },
		{ 40, 2, false },
	};
	constexpr unsigned int page_len = 20;

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		struct sk_buff *to = alloc_skb(300, GFP_KERNEL);
		KTEST_ASSERT(t, to);
		skb_fx_fill(skb_put(to, 50), 0, 50);
		const unsigned int room = skb_tailroom(to), len = room + c.extra;
		const unsigned int paged = c.nr_pages * page_len;
		// Byte space continued from the 50 bytes `to` holds, so a merge shows in its bytes.
		struct sk_buff *from = skb_fx_linear(0, len - paged, 50);
		KTEST_ASSERT(t, from);
		for (unsigned int i = 0; i < c.nr_pages; i++)
			KTEST_ASSERT(t, skb_fx_add_frag(from, page_len, 50 + len - paged + i * page_len));
		KTEST_EXPECT(t, !from->head_frag);
		bool stolen = true;
		int delta = -1;

		KTEST_EXPECT_EQ(t, skb_try_coalesce(to, from, &stolen, &delta), c.merged);
		KTEST_EXPECT(t, !stolen);
		KTEST_EXPECT_EQ(t, delta, c.merged ? 0 : -1);
		KTEST_EXPECT_EQ(t, to->len, c.merged ? 50 + len : 50u);
		KTEST_EXPECT_EQ(t, skb_shinfo(to)->nr_frags, 0);
		KTEST_EXPECT_EQ(t, from->len, len);
		KTEST_EXPECT_EQ(t, skb_shinfo(from)->nr_frags, (int)c.nr_pages);
		KTEST_EXPECT(t, skb_fx_matches(to, 0) && skb_fx_matches(from, 50));
		kfree_skb(from);
		kfree_skb(to);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A segment that would need an eighteenth fragment fails the whole operation.
static void segment_too_many_frags(struct ktest *t)
{
	struct ktest_log log;
	unsigned int pos = SEG_HDR;

	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_linear(64, SEG_HDR, 0);
	KTEST_ASSERT(t, skb);
	for (unsigned int i = 0; i < MAX_SKB_FRAGS; i++, pos += 10)
		KTEST_ASSERT(t, skb_fx_add_frag(skb, 10, pos));
	// The payload goes on in an all-paged member of the fragment list.
	struct sk_buff *member = alloc_skb(0, GFP_KERNEL);
	KTEST_ASSERT(t, member && skb_fx_add_frag(member, 100, pos));
	skb_shinfo(skb)->frag_list = member;
	skb->len += member->len;
	skb->data_len += member->len;
	skb->truesize += member->truesize;

	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + 20);
	skb_reset_mac_len(skb);
	__skb_pull(skb, SEG_HDR);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_size = 200;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;

	ktest_log_start(&log);
	struct sk_buff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
	KTEST_EXPECT(t, IS_ERR(segs) && PTR_ERR(segs) == -ENOMEM);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "skbuff: skb_segment: too many frags: "), 1);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(skb_gso,
	KTEST_CASE(segment_table),
	KTEST_CASE(segment_too_many_frags),
	KTEST_CASE(gro_receive_refuses_64k),
	KTEST_CASE(coalesce_shift_split),
	KTEST_CASE(coalesce_own_head_by_tailroom));
