// Socket buffers: allocation and sizes, fast-clone pairs, clone and copy semantics, head
// expansion, room operations, trimming and pulling paged data, copying bits, and the queues.
// Every case ends with the memory it started with: the header caches and kmalloc counted object
// for object, and the fragment pages.
#include <norvo/skbuff.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/preempt.h>
#include <norvo/module.h>
#include <norvo/export.h>
#include <norvo/errqueue.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <norvo/in.h>
#include <trace/events/skb.h>
#include "skb_fixture.h"
#include "../ipv4/lo_fixture.h"

static struct ktest_mem before;

static unsigned long objects(struct ktest *t, const char *cache)
{
	KTEST_MEM_SNAPSHOT(now);

	ktest_mem_take(&now);
	return ktest_mem_objects(t, &now, cache);
}

// ---- Allocation ----

static void alloc_sizes(struct ktest *t)
{
	static const unsigned int sizes[] = { 0, 1, 63, 64, 100, 1000, 3000, 9000 };

	ktest_mem_take(&before);
	for (unsigned int size : sizes) {
		struct sk_buff *skb = alloc_skb(size, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		size_t ks = ksize(skb->head);
		unsigned int usable = ks - SKB_DATA_ALIGN(sizeof(struct skb_shared_info));

		KTEST_EXPECT_MSG(t, skb->head == skb->data && skb->data == skb->tail,
				 "size %u: head, data and tail differ", size);
		KTEST_EXPECT_MSG(t, skb_end_offset(skb) == usable, "size %u: end offset %u, want %u",
				 size, skb_end_offset(skb), usable);
		KTEST_EXPECT_MSG(t, skb_tailroom(skb) >= (int)size, "size %u: tail room %d", size,
				 skb_tailroom(skb));
		KTEST_EXPECT_MSG(t, skb->truesize == ks + SKB_DATA_ALIGN(sizeof(struct sk_buff)),
				 "size %u: truesize %u", size, skb->truesize);
		KTEST_EXPECT_EQ(t, skb->len, 0u);
		KTEST_EXPECT_EQ(t, atomic_read(&skb->users), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->dataref), 1);
		KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 0);
		KTEST_EXPECT(t, !skb_shinfo(skb)->frag_list);
		KTEST_EXPECT(t, !skb_mac_header_was_set(skb) && !skb_transport_header_was_set(skb));
		KTEST_EXPECT_EQ(t, skb->fclone, SKB_FCLONE_UNAVAILABLE);
		kfree_skb(skb);
	}
	// Neither takes a buffer.
	kfree_skb(NULL);
	consume_skb(NULL);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Receive buffers come from page fragments with room for link-layer headers; the fragment's page
// reference goes with the buffer.
static void receive_buffers_from_fragments(struct ktest *t)
{
	ktest_mem_take(&before);
	preempt_disable(); // the per-CPU fragment cache is this CPU's
	struct sk_buff *skb = netdev_alloc_skb(NULL, 200);

	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb->head_frag, 1);
	KTEST_EXPECT_EQ(t, skb_headroom(skb), (unsigned int)NET_SKB_PAD);
	unsigned int fragsz = SKB_DATA_ALIGN(200 + NET_SKB_PAD) +
			      SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	KTEST_EXPECT_EQ(t, skb->truesize, fragsz + SKB_DATA_ALIGN(sizeof(struct sk_buff)));
	struct page *page = virt_to_head_page(skb->head);
	int count = page_count(page);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, page_count(page), count - 1);
	skb_fx_frag_cache_drain(this_cpu_ptr(&netdev_alloc_cache));
	preempt_enable();

	// Larger than a page: kmalloc memory.
	skb = netdev_alloc_skb(NULL, 5000);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb->head_frag, 0);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void alloc_with_frags(struct ktest *t)
{
	int err = 0;

	ktest_mem_take(&before);
	KTEST_EXPECT(t, !alloc_skb_with_frags(64, 18 * PAGE_SIZE, 0, &err, GFP_KERNEL));
	KTEST_EXPECT_EQ(t, err, -EMSGSIZE);

	struct sk_buff *skb = alloc_skb_with_frags(64, 2 * PAGE_SIZE + 100, 0, &err, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 3);
	KTEST_EXPECT_EQ(t, skb_frag_size(&skb_shinfo(skb)->frags[2]), 100u);
	KTEST_EXPECT_EQ(t, skb->truesize,
			SKB_TRUESIZE(skb_end_offset(skb)) + 3 * PAGE_SIZE);
	kfree_skb(skb);

	// Order 1 pages where they fit, a single page for the rest.
	skb = alloc_skb_with_frags(0, 3 * PAGE_SIZE, 1, &err, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 2);
	KTEST_EXPECT_EQ(t, skb_frag_size(&skb_shinfo(skb)->frags[0]), 2 * PAGE_SIZE);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- Fast clones ----

// The masks that test and store several of the header's clone bits at once name the bits the
// compiler gives the bit-fields: each field set alone reads back as its mask, and the pair
// parent's mark stored whole reads back as that field alone.
static void clone_bits_are_the_fields(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*set)(struct sk_buff *skb);
		u8 bits;
	} cases[] = {
		{ "cloned", [](struct sk_buff *skb) { skb->cloned = 1; }, SKB_CLONED_BITS },
		{ "nohdr", [](struct sk_buff *skb) { skb->nohdr = 1; }, SKB_NOHDR_BITS },
		{ "fclone orig", [](struct sk_buff *skb) { skb->fclone = SKB_FCLONE_ORIG; },
		  SKB_FCLONE_ORIG << SKB_FCLONE_SHIFT },
		{ "fclone clone", [](struct sk_buff *skb) { skb->fclone = SKB_FCLONE_CLONE; },
		  SKB_FCLONE_CLONE << SKB_FCLONE_SHIFT },
		{ "fclone, both bits", [](struct sk_buff *skb) { skb->fclone = 3; }, SKB_FCLONE_BITS },
		{ "head_frag", [](struct sk_buff *skb) { skb->head_frag = 1; }, SKB_HEAD_FRAG_BITS },
	};
	static struct sk_buff skb;

	for (const auto &c : cases) {
		memset(&skb, 0, sizeof(skb));
		c.set(&skb);
		KTEST_EXPECT_MSG(t, skb_clone_bits(&skb) == c.bits, "%s: byte %#x, want %#x", c.name,
				 skb_clone_bits(&skb), c.bits);
	}
	memset(&skb, 0, sizeof(skb));
	*__skb_clone_bits(&skb) = SKB_FCLONE_ORIG << SKB_FCLONE_SHIFT;
	KTEST_EXPECT(t, skb.fclone == SKB_FCLONE_ORIG && !skb.cloned && !skb.nohdr && !skb.peeked &&
			       !skb.head_frag && !skb.xmit_more);
}

static void fclone_pair(struct ktest *t)
{
	ktest_mem_take(&before);
	unsigned long heads = ktest_mem_objects(t, &before, "skbuff_head_cache");
	unsigned long pairs = ktest_mem_objects(t, &before, "skbuff_fclone_cache");

	struct sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_fx_fill(skb_put(skb, 100), 0, 100);
	struct sk_buff_fclones *fc = container_of(skb, struct sk_buff_fclones, skb1);
	KTEST_EXPECT_EQ(t, skb->fclone, SKB_FCLONE_ORIG);
	KTEST_EXPECT_EQ(t, atomic_read(&fc->fclone_ref), 1);
	KTEST_EXPECT_EQ(t, objects(t, "skbuff_fclone_cache"), pairs + 1);
	KTEST_EXPECT_EQ(t, objects(t, "skbuff_head_cache"), heads);

	// The first clone is the companion; the second, while it is in use, a plain header. A new
	// pair's free companion is as the cache gave it, any mark at all: the clone marks it.
	fc->skb2.fclone = SKB_FCLONE_ORIG;
	struct sk_buff *c1 = skb_clone(skb, GFP_KERNEL);
	KTEST_EXPECT(t, c1 == &fc->skb2);
	KTEST_EXPECT_EQ(t, c1->fclone, SKB_FCLONE_CLONE);
	KTEST_EXPECT_EQ(t, atomic_read(&fc->fclone_ref), 2);
	struct sk_buff *c2 = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, c2);
	KTEST_EXPECT_EQ(t, c2->fclone, SKB_FCLONE_UNAVAILABLE);
	KTEST_EXPECT_EQ(t, objects(t, "skbuff_head_cache"), heads + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->dataref), 3);

	// A freed companion is available again.
	kfree_skb(c1);
	KTEST_EXPECT_EQ(t, atomic_read(&fc->fclone_ref), 1);
	struct sk_buff *c3 = skb_clone(skb, GFP_KERNEL);
	KTEST_EXPECT(t, c3 == &fc->skb2);

	// The parent goes first: the pair stays until the companion goes too.
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, objects(t, "skbuff_fclone_cache"), pairs + 1);
	KTEST_EXPECT(t, skb_fx_matches(c3, 0));
	kfree_skb(c3);
	KTEST_EXPECT_EQ(t, objects(t, "skbuff_fclone_cache"), pairs);
	kfree_skb(c2);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- Clones and copies ----

static const struct skb_fx_shape paged = {
	.headroom = 32, .headlen = 200, .nfrags = 2, .frag = { 1000, 300 },
	.nlist = 2, .list = { 500, 77 },
};

static void clone_shares_data_not_headers(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(paged);
	KTEST_ASSERT(t, skb);
	skb_reset_network_header(skb);
	memcpy(skb->cb, "control", 8);

	struct sk_buff *n = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, n);
	KTEST_EXPECT(t, skb->cloned && n->cloned);
	KTEST_EXPECT(t, skb_cloned(skb) && skb_cloned(n));
	KTEST_EXPECT(t, n->head == skb->head && n->data == skb->data);
	KTEST_EXPECT_EQ(t, n->len, skb->len);
	KTEST_EXPECT_EQ(t, n->network_header, skb->network_header);
	KTEST_EXPECT_MEMEQ(t, n->cb, "control", 8);
	KTEST_EXPECT(t, !n->next && !n->sk && !n->destructor);

	// Moving the clone's data pointer leaves the source's alone.
	skb_pull(n, 10);
	KTEST_EXPECT_EQ(t, skb->len, skb_fx_total(paged));
	KTEST_EXPECT(t, skb_fx_matches(n, 10));

	// Freeing either leaves the data for the other.
	kfree_skb(skb);
	KTEST_EXPECT(t, !skb_cloned(n));
	KTEST_EXPECT(t, skb_fx_matches(n, 10));
	kfree_skb(n);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The loopback route the cases hang on their buffers; the caller puts it back.
// A page of 100 bytes as the buffer's first fragment, as a paged segment's data; NULL where
// no page was to be had.
static struct page *skbt_add_page(struct sk_buff *skb)
{
	struct page *page = alloc_page(GFP_ATOMIC);

	if (!page)
		return NULL;
	skb_fill_page_desc(skb, 0, page, 0, 100);
	skb->len += 100;
	skb->data_len += 100;
	return page;
}

static struct rtable *skbt_loopback_route(void)
{
	struct flowi4 fl4 = {};

	fl4.daddr = htonl(INADDR_LOOPBACK);
	return __ip_route_output_key(&init_net, &fl4);
}

// A clone takes the header in one block and then puts right what is its own. Each source: the
// clone must hold its own references to the route and the security path, sit where it was taken
// from (the pair's companion, or a plain header) whatever the source's place, and start without
// the source's per-owner bits.
static void clone_takes_own_references_and_place(struct ktest *t)
{
	enum src_kind { PAIR_PARENT, PAIR_COMPANION, PLAIN };
	static const struct {
		const char *name;
		src_kind src;
		u8 want_fclone;
	} cases[] = {
		{ "parent of a free pair", PAIR_PARENT, SKB_FCLONE_CLONE },
		{ "companion of a pair", PAIR_COMPANION, SKB_FCLONE_UNAVAILABLE },
		{ "plain header", PLAIN, SKB_FCLONE_UNAVAILABLE },
	};
	struct lo_guard lo; // the route to the loopback address needs it up
	struct rtable *rt = skbt_loopback_route();
	KTEST_ASSERT(t, !IS_ERR(rt));
	struct dst_entry *dst = &rt->dst;

	ktest_mem_take(&before);
	// The in-line form must leave every buffer with a reference to take to the call.
	for (int in_line = 0; in_line < 2; in_line++)
	for (const auto &c : cases) {
		struct sk_buff *parent = NULL, *skb;

		if (c.src == PLAIN) {
			skb = alloc_skb(200, GFP_KERNEL);
		} else {
			parent = alloc_skb_fclone(200, GFP_KERNEL);
			skb = parent && c.src == PAIR_COMPANION ? skb_clone(parent, GFP_KERNEL) : parent;
		}
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 40);
		skb_put(skb, 60);
		dst_hold(dst);
		skb_dst_set(skb, dst);
		skb->sp = secpath_dup(NULL);
		KTEST_ASSERT(t, skb->sp);
		skb->peeked = 1;
		skb_header_release(skb);
		skb->xmit_more = 1;
		int dst_refs = atomic_read(&dst->__refcnt);
		u8 src_fclone = skb->fclone;

		struct sk_buff *n = in_line ? skb_clone_companion(skb, GFP_KERNEL)
					    : skb_clone(skb, GFP_KERNEL);
		KTEST_ASSERT(t, n);
		KTEST_EXPECT_MSG(t, n->fclone == c.want_fclone, "%s: clone's place %u, want %u",
				 c.name, n->fclone, c.want_fclone);
		KTEST_EXPECT_MSG(t, skb->fclone == src_fclone, "%s: source's place changed", c.name);
		KTEST_EXPECT_MSG(t, skb_dst(n) == dst && !skb_dst_is_noref(n),
				 "%s: clone's route not a counted copy", c.name);
		KTEST_EXPECT_MSG(t, atomic_read(&dst->__refcnt) == dst_refs + 1,
				 "%s: route references %d, want %d", c.name,
				 atomic_read(&dst->__refcnt), dst_refs + 1);
		KTEST_EXPECT_MSG(t, n->sp == skb->sp && atomic_read(&skb->sp->refcnt) == 2,
				 "%s: security path not shared with its own reference", c.name);
		KTEST_EXPECT_MSG(t, !n->peeked && !n->nohdr && !n->xmit_more,
				 "%s: peeked %u nohdr %u xmit_more %u on the clone", c.name,
				 n->peeked, n->nohdr, n->xmit_more);
		KTEST_EXPECT_MSG(t, skb->peeked && skb->nohdr && skb->xmit_more,
				 "%s: the source's bits changed", c.name);
		// The source promised not to touch the header: the clone may write up to its data.
		KTEST_EXPECT_EQ(t, n->hdr_len, skb_headroom(skb));

		// Each drops only its own references: the other's route and path stay usable.
		kfree_skb(skb);
		KTEST_EXPECT_MSG(t, atomic_read(&dst->__refcnt) == dst_refs,
				 "%s: route references %d after the source went, want %d", c.name,
				 atomic_read(&dst->__refcnt), dst_refs);
		KTEST_EXPECT_EQ(t, atomic_read(&n->sp->refcnt), 1);
		kfree_skb(n);
		KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), dst_refs - 1);
		if (parent && parent != skb)
			kfree_skb(parent);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	ip_rt_put(rt);
}

// A stream's segment before the IP layer: the parent of a pair, no route, no security path, its
// header released. The in-line clone is the pair's companion, set up as the call sets it up; with
// the companion in use it is a plain header from the call.
static void clone_in_line_of_a_segment(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sk_buff *skb = alloc_skb_fclone(200, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 40);
	skb_fx_fill(skb_put(skb, 60), 0, 60);
	memcpy(skb->cb, "segment", 8);
	skb->peeked = 1;
	skb_header_release(skb);
	struct sk_buff_fclones *fc = container_of(skb, struct sk_buff_fclones, skb1);

	struct sk_buff *n = skb_clone_companion(skb, GFP_KERNEL);
	KTEST_ASSERT(t, n == &fc->skb2);
	KTEST_EXPECT_EQ(t, atomic_read(&fc->fclone_ref), 2);
	KTEST_EXPECT_EQ(t, n->fclone, SKB_FCLONE_CLONE);
	KTEST_EXPECT(t, n->cloned && skb->cloned && !n->nohdr && !n->peeked);
	KTEST_EXPECT(t, !n->next && !n->prev && !n->sk && !n->destructor && !skb_dst(n) && !n->sp);
	KTEST_EXPECT(t, n->head == skb->head && n->data == skb->data && n->len == 60);
	KTEST_EXPECT_EQ(t, n->truesize, skb->truesize);
	KTEST_EXPECT_EQ(t, n->hdr_len, skb_headroom(skb));
	KTEST_EXPECT_MEMEQ(t, n->cb, "segment", 8);
	KTEST_EXPECT_EQ(t, atomic_read(&n->users), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->dataref), (1 << SKB_DATAREF_SHIFT) + 2);

	struct sk_buff *p = skb_clone_companion(skb, GFP_KERNEL);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT_EQ(t, p->fclone, SKB_FCLONE_UNAVAILABLE);
	KTEST_EXPECT_EQ(t, atomic_read(&fc->fclone_ref), 2);

	kfree_skb(skb);
	KTEST_EXPECT(t, skb_fx_matches(n, 0) && skb_fx_matches(p, 0));
	kfree_skb(p);
	kfree_skb(n);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A stream's transmit clone of a segment: the companion, whatever its header held before, set
// up as the in-line clone sets it up, but for the front of the control area and the send time,
// which the caller sets, and the owner and destructor, which it charges. The built form knows the
// parent fresh: its header released, its head its own, nothing else of its byte set.
static void transmit_clone_of_a_segment(struct ktest *t)
{
	constexpr size_t cb_own = 24;
	static const struct {
		const char *name;
		bool fresh;
	} cases[] = { { "sent before", false }, { "just built", true } };

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb_fclone(200, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		struct sk_buff_fclones *fc = container_of(skb, struct sk_buff_fclones, skb1);

		memset((char *)&fc->skb2, 0xa5, __builtin_offsetof(struct sk_buff, users));
		skb_reserve(skb, 48);
		skb_fx_fill(skb_put(skb, 30), 0, 30);
		for (unsigned int i = 0; i < sizeof(skb->cb); i++)
			skb->cb[i] = (char)(0x40 + i);
		skb->priority = 7;
		skb->mark = 0x1234;
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_header_release(skb);
		unsigned int dataref = atomic_read(&skb_shinfo(skb)->dataref);

		struct sk_buff *n = c.fresh ? skb_clone_companion_xmit_new<cb_own>(skb)
					    : skb_clone_companion_xmit<cb_own>(skb, GFP_KERNEL);
		KTEST_ASSERT(t, n == &fc->skb2);
		KTEST_EXPECT_EQ(t, atomic_read(&fc->fclone_ref), 2);
		KTEST_EXPECT_MSG(t, skb_clone_bits(n) ==
					    (SKB_CLONED_BITS | SKB_FCLONE_CLONE << SKB_FCLONE_SHIFT),
				 "%s: clone's marks %#x", c.name, skb_clone_bits(n));
		KTEST_EXPECT_MSG(t, skb->cloned && skb->nohdr && skb->fclone == SKB_FCLONE_ORIG,
				 "%s: parent's marks %#x", c.name, skb_clone_bits(skb));
		KTEST_EXPECT_MSG(t, n->hdr_len == skb_headroom(skb), "%s: hdr_len %u, want %u",
				 c.name, n->hdr_len, skb_headroom(skb));
		KTEST_EXPECT_MSG(t, !n->next && !n->prev && !skb_dst(n) && !n->sp,
				 "%s: links or references left", c.name);
		KTEST_EXPECT_MSG(t, n->head == skb->head && n->data == skb->data &&
					    n->tail == skb->tail && n->end == skb->end && n->len == 30 &&
					    !n->data_len && n->truesize == skb->truesize,
				 "%s: data area not the parent's", c.name);
		KTEST_EXPECT_MSG(t, n->priority == 7 && n->mark == 0x1234 &&
					    n->ip_summed == CHECKSUM_PARTIAL && n->dev == skb->dev,
				 "%s: header fields not copied", c.name);
		KTEST_EXPECT_MSG(t, !memcmp(n->cb + cb_own, skb->cb + cb_own, sizeof(n->cb) - cb_own),
				 "%s: control area's tail not the parent's", c.name);
		KTEST_EXPECT_EQ(t, atomic_read(&n->users), 1);
		KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&skb_shinfo(skb)->dataref), dataref + 1);

		// What the transmit stores before anything reads them.
		n->sk = NULL;
		n->destructor = NULL;
		kfree_skb(skb);
		KTEST_EXPECT(t, skb_fx_matches(n, 0));
		kfree_skb(n);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Which parents a transmit may clone as just built: only a pair's parent that was never cloned,
// its header released and nothing else of its marks set, with its companion free and no route,
// security path or user pages. Each other state takes the full clone, which tests or clears
// what the built form takes as known. A companion in use under a clear clone mark is no state
// the stack makes, but the form would overwrite the companion in flight.
static void transmit_clone_just_built_states(struct ktest *t)
{
	enum class st { fresh, plain, sent_before, companion_busy, header_kept, head_frag, peeked,
			xmit_more, route, sec_path, user_pages };
	static const struct {
		const char *name;
		st state;
		bool ok;
	} cases[] = {
		{ "just built", st::fresh, true },
		{ "not a pair", st::plain, false },
		{ "sent before", st::sent_before, false },
		{ "companion in use", st::companion_busy, false },
		{ "header not released", st::header_kept, false },
		{ "head a page fragment", st::head_frag, false },
		{ "peeked", st::peeked, false },
		{ "more to come", st::xmit_more, false },
		{ "with a route", st::route, false },
		{ "with a security path", st::sec_path, false },
		{ "user pages", st::user_pages, false },
	};

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		struct sk_buff *skb = c.state == st::plain ? alloc_skb(200, GFP_KERNEL)
							   : alloc_skb_fclone(200, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 48);
		skb_put(skb, 30);
		if (c.state != st::header_kept)
			skb_header_release(skb);
		struct sk_buff *companion = nullptr;
		static char fake_path[8];

		switch (c.state) {
		case st::sent_before:
			kfree_skb(skb_clone_companion(skb, GFP_KERNEL));
			break;
		case st::companion_busy:
			companion = skb_clone_companion(skb, GFP_KERNEL);
			KTEST_ASSERT(t, companion);
			skb->cloned = 0;
			break;
		case st::head_frag: skb->head_frag = 1; break;
		case st::peeked: skb->peeked = 1; break;
		case st::xmit_more: skb->xmit_more = 1; break;
		case st::route: skb->_skb_refdst = SKB_DST_NOREF; break;
		case st::sec_path: skb->sp = (struct sec_path *)fake_path; break;
		case st::user_pages: skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY; break;
		default: break;
		}
		KTEST_EXPECT_MSG(t, skb_clone_companion_xmit_new_ok(skb) == c.ok, "%s: %s", c.name,
				 c.ok ? "refused" : "taken as just built");

		// Back to a state the release knows.
		skb->head_frag = 0;
		skb->_skb_refdst = 0;
		skb->sp = nullptr;
		skb_shinfo(skb)->tx_flags &= (u8)~SKBTX_DEV_ZEROCOPY;
		if (companion) {
			skb->cloned = 1;
			kfree_skb(companion);
		}
		kfree_skb(skb);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void copies(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(paged);
	KTEST_ASSERT(t, skb);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 20);
	unsigned int total = skb_fx_total(paged);

	// A private linear copy: same length, head room and header offsets.
	struct sk_buff *c = skb_copy(skb, GFP_KERNEL);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, c->len, total);
	KTEST_EXPECT_EQ(t, c->data_len, 0u);
	KTEST_EXPECT_EQ(t, skb_headroom(c), skb_headroom(skb));
	KTEST_EXPECT_EQ(t, c->network_header, skb->network_header);
	KTEST_EXPECT_EQ(t, c->transport_header, skb->transport_header);
	KTEST_EXPECT(t, !c->cloned && !skb->cloned);
	KTEST_EXPECT(t, skb_fx_matches(c, 0));
	kfree_skb(c);

	// Private head, shared fragments and list.
	struct page *p0 = skb_frag_page(&skb_shinfo(skb)->frags[0]);
	struct sk_buff *m0 = skb_shinfo(skb)->frag_list;
	int pc = page_count(p0);
	c = pskb_copy(skb, GFP_KERNEL);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT(t, c->head != skb->head);
	KTEST_EXPECT_EQ(t, page_count(p0), pc + 1);
	KTEST_EXPECT(t, skb_shinfo(c)->frag_list == m0);
	KTEST_EXPECT_EQ(t, atomic_read(&m0->users), 2);
	KTEST_EXPECT_EQ(t, c->data_len, skb->data_len);
	KTEST_EXPECT(t, skb_fx_matches(c, 0));
	kfree_skb(c);
	KTEST_EXPECT_EQ(t, page_count(p0), pc);

	// A copy with more head room: the header offsets follow the data.
	c = skb_copy_expand(skb, 100, 40, GFP_KERNEL);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, skb_headroom(c), 100u);
	KTEST_EXPECT_GE(t, skb_tailroom(c), 40);
	KTEST_EXPECT(t, skb_network_header(c) == c->data);
	KTEST_EXPECT(t, skb_transport_header(c) == c->data + 20);
	KTEST_EXPECT(t, skb_fx_matches(c, 0));
	kfree_skb(c);

	// Asking for less head room than there is keeps what there is.
	c = skb_realloc_headroom(skb, 8);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, skb_headroom(c), skb_headroom(skb));
	KTEST_EXPECT(t, skb_fx_matches(c, 0));
	kfree_skb(c);
	c = skb_realloc_headroom(skb, 200);
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_GE(t, skb_headroom(c), 200u);
	KTEST_EXPECT(t, skb_network_header(c) == c->data);
	KTEST_EXPECT(t, skb_fx_matches(c, 0));
	kfree_skb(c);
	KTEST_EXPECT(t, !skb_cloned(skb));

	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void unshare(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_linear(16, 300, 0);
	KTEST_ASSERT(t, skb);

	// Not cloned: the same buffer.
	KTEST_EXPECT(t, skb_unshare(skb, GFP_KERNEL) == skb);

	struct sk_buff *n = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, n);
	struct sk_buff *u = skb_unshare(n, GFP_KERNEL); // consumes n
	KTEST_ASSERT(t, u);
	KTEST_EXPECT(t, u->head != skb->head);
	KTEST_EXPECT(t, !skb_cloned(skb) && !skb_cloned(u));
	u->data[0] ^= 0xff;
	KTEST_EXPECT(t, skb_fx_matches(skb, 0));
	kfree_skb(u);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void expand_head(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(paged);
	KTEST_ASSERT(t, skb);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, 14);
	unsigned int room = skb_headroom(skb);
	unsigned int truesize = skb->truesize;

	// Private: the old head goes, offsets follow the data.
	KTEST_EXPECT_EQ(t, pskb_expand_head(skb, 64, 128, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, skb_headroom(skb), room + 64);
	KTEST_EXPECT_GE(t, (int)(skb->end - skb->tail), 128);
	KTEST_EXPECT(t, skb_mac_header(skb) == skb->data);
	KTEST_EXPECT(t, skb_network_header(skb) == skb->data + 14);
	KTEST_EXPECT_EQ(t, skb_shinfo(skb)->nr_frags, 2);
	KTEST_EXPECT_EQ(t, skb->truesize, truesize);
	KTEST_EXPECT(t, skb_fx_matches(skb, 0));

	// Shared with a clone: the clone keeps the old area, both hold the pages.
	struct sk_buff *n = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, n);
	struct page *p0 = skb_frag_page(&skb_shinfo(skb)->frags[0]);
	int pc = page_count(p0);
	unsigned char *old_head = skb->head;
	KTEST_EXPECT_EQ(t, pskb_expand_head(skb, 0, 0, GFP_KERNEL), 0);
	KTEST_EXPECT(t, skb->head != old_head && n->head == old_head);
	KTEST_EXPECT(t, !skb->cloned);
	KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->dataref), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(n)->dataref), 1);
	KTEST_EXPECT_EQ(t, page_count(p0), pc + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->frag_list->users), 2);
	skb->data[0] ^= 0xff;
	KTEST_EXPECT(t, skb_fx_matches(n, 0));
	kfree_skb(n);
	KTEST_EXPECT_EQ(t, page_count(p0), pc);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Modules (network drivers above all) reach the buffers through the export table: each entry
// found by the loader's search names the function itself.
static void interface_is_exported(struct ktest *t)
{
	static const struct {
		const char *name;
		const void *addr;
	} exports[] = {
		{ "__alloc_skb", (const void *)__alloc_skb },
		{ "__netdev_alloc_skb", (const void *)__netdev_alloc_skb },
		{ "build_skb", (const void *)build_skb },
		{ "kfree_skb", (const void *)kfree_skb },
		{ "consume_skb", (const void *)consume_skb },
		{ "skb_clone", (const void *)skb_clone },
		{ "skb_copy", (const void *)skb_copy },
		{ "skb_put", (const void *)skb_put },
		{ "skb_push", (const void *)skb_push },
		{ "skb_pull", (const void *)skb_pull },
		{ "pskb_expand_head", (const void *)pskb_expand_head },
		{ "skb_copy_bits", (const void *)skb_copy_bits },
		{ "skb_queue_tail", (const void *)skb_queue_tail },
		{ "skb_dequeue", (const void *)skb_dequeue },
		{ "skb_add_rx_frag", (const void *)skb_add_rx_frag },
		{ "netdev_alloc_frag", (const void *)netdev_alloc_frag },
		{ "skb_checksum", (const void *)skb_checksum },
		{ "skb_copy_and_csum_dev", (const void *)skb_copy_and_csum_dev },
		{ "skb_zerocopy", (const void *)skb_zerocopy },
		{ "sock_queue_err_skb", (const void *)sock_queue_err_skb },
		{ "skb_tstamp_tx", (const void *)skb_tstamp_tx },
	};

	for (const auto &e : exports) {
		const struct kernel_symbol *sym = find_symbol(e.name, NULL, NULL, false);

		KTEST_EXPECT_MSG(t, sym && sym->value == (unsigned long)e.addr, "%s", e.name);
	}
	// Helpers of the files themselves stay private.
	KTEST_EXPECT(t, !find_symbol("skb_release_data", NULL, NULL, false));
}

// ---- The CPU's spare ----

static int spare_destructor_runs;

static void spare_destructor(struct sk_buff *) { spare_destructor_runs++; }

// After a request of another class: what `alloc` hands out for a request of the kept buffer's
// own class (`kept` bytes) is that buffer, skb with its data area head, still in its place.
// False when the request got nothing.
static bool spare_still_there(struct ktest *t, struct sk_buff *(*alloc)(unsigned int, gfp_t),
			      struct sk_buff *skb, const unsigned char *head, unsigned int kept,
			      unsigned int asked)
{
	unsigned long flags;

	local_irq_save(flags);
	struct sk_buff *again = alloc(kept, GFP_ATOMIC);
	local_irq_restore(flags);
	if (!again)
		return false;
	KTEST_EXPECT_MSG(t, again == skb && again->head == head, "kept %u, asked %u: spare lost",
			 kept, asked);
	kfree_skb(again);
	return true;
}

// The data area a fresh allocation of `size` bytes gets, no spare in the way.
static size_t fresh_area(unsigned int size)
{
	skb_spares_drain();
	struct sk_buff *skb = alloc_skb(size, GFP_ATOMIC);
	size_t ks = skb ? ksize(skb->head) : 0;

	kfree_skb(skb);
	return ks;
}

// A plain buffer a datagram reader gives back serves the CPU's next allocation exactly when a
// fresh one would come from the same size class, and then looks fresh: same data area size and
// charge, an empty header, its owner's destructor already run. Small classes, classes beyond a
// frame, and buffers another holder shares are not kept. A buffer whose owner was already
// detached (as a datagram reader's is) is kept by the same rules. The datagram build's in-line
// take serves and leaves the spare as the allocator does.
static void spare_serves_its_class(struct ktest *t)
{
	static const struct {
		const char *name;
		struct sk_buff *(*alloc)(unsigned int, gfp_t);
	} allocators[] = { { "alloc_skb", alloc_skb }, { "in-line take", alloc_skb_spare_first } };
	static const struct {
		unsigned int kept, asked;
		bool shared; // a clone of the kept buffer is still held
		bool owned = true; // its owner's destructor is still to run
	} cases[] = {
		{ 1000, 1000, false },	      { 1000, 900, false },	   { 1000, 100, false },
		{ 1000, 3000, false },	      { 100, 100, false },	   { 100, 1000, false },
		{ 10, 10, false },	      { 3000, 3000, false },	   { 1000, 1000, true },
		{ 1000, 1000, false, false }, { 1000, 100, false, false }, { 10, 10, false, false },
		{ 3000, 3000, false, false }, { 1000, 1000, true, false },
	};

	ktest_mem_take(&before);
	for (const auto &a : allocators)
	for (const auto &c : cases) {
		size_t kept_area = fresh_area(c.kept);
		size_t asked_area = fresh_area(c.asked);
		bool keepable = kept_area >= 512 && kept_area <= 2048 && !c.shared;
		bool reusable = keepable && asked_area == kept_area;
		unsigned long flags;

		struct sk_buff *skb = alloc_skb(c.kept, GFP_ATOMIC);
		KTEST_ASSERT(t, skb);
		struct sk_buff *clone = c.shared ? skb_clone(skb, GFP_ATOMIC) : NULL;
		unsigned char *head = skb->head;

		skb_put(skb, 8);
		skb->destructor = c.owned ? spare_destructor : NULL;
		spare_destructor_runs = 0;
		// Interrupts off: the spare is this CPU's, and an interrupt's allocation could take it.
		local_irq_save(flags);
		bool kept = skb_spare_keep(skb);
		if (!kept)
			kfree_skb(skb);
		struct sk_buff *got = a.alloc(c.asked, GFP_ATOMIC);
		local_irq_restore(flags);
		KTEST_EXPECT_MSG(t, kept == keepable, "kept %u: kept %d", c.kept, kept);
		KTEST_EXPECT_MSG(t, spare_destructor_runs == (c.owned ? 1 : 0),
				 "kept %u: destructor ran %d times", c.kept, spare_destructor_runs);
		KTEST_ASSERT(t, got);
		// A buffer not kept went back to kmalloc, which may hand the same area out again; a
		// kept one is held by the spare until taken.
		if (kept)
			KTEST_EXPECT_MSG(t, (got->head == head) == reusable,
					 "%s: kept %u, asked %u: reused %d", a.name, c.kept, c.asked,
					 got->head == head);
		KTEST_EXPECT_MSG(t, ksize(got->head) == asked_area, "%s: asked %u: area %zu, want %zu",
				 a.name, c.asked, ksize(got->head), asked_area);
		KTEST_EXPECT_EQ(t, got->truesize,
				(unsigned int)(asked_area + SKB_DATA_ALIGN(sizeof(struct sk_buff))));
		KTEST_EXPECT(t, got->len == 0 && got->data == got->head && got->tail == got->data);
		KTEST_EXPECT(t, !got->sk && !got->destructor && !got->_skb_refdst && !got->cloned);
		KTEST_EXPECT_EQ(t, atomic_read(&got->users), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(got)->dataref), 1);
		// A request of another class leaves the spare in its place for one of its own.
		if (kept && !reusable)
			KTEST_ASSERT(t, spare_still_there(t, a.alloc, skb, head, c.kept, c.asked));
		kfree_skb(got);
		kfree_skb(clone);
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A stream's acknowledged segment, its companion clone gone, serves the CPU's next segment of
// its size class: the same pair and data area, looking like a fresh pair (a free companion, one
// data reference, no payload-only mark, the fresh charge). Segments whose data someone else
// still holds (the companion or a further clone), paged ones, plain buffers and other size
// classes are not kept, and whatever was not kept frees as before. A segment that still has an
// owner to give up is kept by the same rules, its owner's destructor run once.
static void fclone_spare_serves_its_class(struct ktest *t)
{
	enum holder { NONE, COMPANION, PLAIN_CLONE };
	static const struct {
		unsigned int kept, asked;
		enum holder held;
		bool paged, plain;
		bool owned = false; // its owner's destructor is still to run
	} cases[] = {
		{ 1000, 1000, NONE, false, false },   { 1000, 900, NONE, false, false },
		{ 1000, 100, NONE, false, false },    { 100, 100, NONE, false, false },
		{ 3000, 3000, NONE, false, false },   { 1000, 1000, COMPANION, false, false },
		{ 1000, 1000, PLAIN_CLONE, false, false }, { 1000, 1000, NONE, true, false },
		{ 1000, 1000, NONE, false, true },    { 1000, 1000, NONE, false, false, true },
		{ 1000, 100, NONE, false, false, true }, { 1000, 1000, COMPANION, false, false, true },
	};

	ktest_mem_take(&before);
	// The send path's in-line take serves as the call does.
	for (int in_line = 0; in_line < 2; in_line++)
	for (const auto &c : cases) {
		size_t kept_area = fresh_area(c.kept);
		size_t asked_area = fresh_area(c.asked);
		bool keepable = kept_area >= 512 && kept_area <= 2048 && c.held == NONE && !c.paged &&
				!c.plain;
		unsigned long flags;

		struct sk_buff *skb = c.plain ? alloc_skb(c.kept, GFP_ATOMIC)
					      : alloc_skb_fclone(c.kept, GFP_ATOMIC);
		KTEST_ASSERT(t, skb);
		skb_put(skb, 8);
		// As a stream sends it: the header given up, the companion sent and freed.
		skb_header_release(skb);
		kfree_skb(skb_clone(skb, GFP_ATOMIC));
		struct sk_buff *holder = NULL;
		if (c.held == COMPANION) {
			holder = skb_clone(skb, GFP_ATOMIC);
		} else if (c.held == PLAIN_CLONE) {
			struct sk_buff *companion = skb_clone(skb, GFP_ATOMIC);

			holder = skb_clone(skb, GFP_ATOMIC);
			kfree_skb(companion);
		}
		struct page *page = NULL;
		if (c.paged) {
			page = skbt_add_page(skb);
			KTEST_ASSERT(t, page);
		}
		unsigned char *head = skb->head;
		skb->destructor = c.owned ? spare_destructor : NULL;
		spare_destructor_runs = 0;

		local_irq_save(flags);
		bool kept = skb_fclone_spare_keep(skb);
		if (!kept)
			__kfree_skb(skb);
		struct sk_buff *got = in_line ? alloc_skb_fclone_spare_first(c.asked, GFP_ATOMIC)
					      : alloc_skb_fclone(c.asked, GFP_ATOMIC);
		local_irq_restore(flags);
		KTEST_EXPECT_MSG(t, kept == keepable, "case %u/%u held %d paged %d plain %d: kept %d",
				 c.kept, c.asked, c.held, c.paged, c.plain, kept);
		KTEST_EXPECT_EQ(t, spare_destructor_runs, c.owned ? 1 : 0);
		KTEST_ASSERT(t, got);
		if (kept)
			KTEST_EXPECT_MSG(t, (got == skb && got->head == head) == (asked_area == kept_area),
					 "kept %u, asked %u: reused %d", c.kept, c.asked, got == skb);
		struct sk_buff_fclones *fc = container_of(got, struct sk_buff_fclones, skb1);
		KTEST_EXPECT_EQ(t, ksize(got->head), asked_area);
		KTEST_EXPECT_EQ(t, got->truesize,
				(unsigned int)(asked_area + SKB_DATA_ALIGN(sizeof(struct sk_buff))));
		KTEST_EXPECT(t, got->len == 0 && got->data == got->head && got->tail == got->data);
		KTEST_EXPECT(t, !got->nohdr && !got->cloned && !got->sk && !got->destructor);
		KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(got)->dataref), 1);
		KTEST_EXPECT_EQ(t, got->fclone, SKB_FCLONE_ORIG);
		KTEST_EXPECT_EQ(t, atomic_read(&fc->fclone_ref), 1);
		struct sk_buff *companion = skb_clone(got, GFP_ATOMIC);
		KTEST_EXPECT(t, companion == &fc->skb2);
		KTEST_EXPECT_EQ(t, companion->fclone, SKB_FCLONE_CLONE);
		kfree_skb(companion);
		// A request of another class leaves the pair in its place for one of its own.
		if (kept && asked_area != kept_area)
			KTEST_ASSERT(t, spare_still_there(t, alloc_skb_fclone, skb, head, c.kept, c.asked));
		kfree_skb(got);
		kfree_skb(holder);
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static struct {
	int calls;
	struct sk_buff *skb;
	void *location;
} drop_seen;

static void drop_probe(void *, struct sk_buff *skb, void *location)
{
	drop_seen.calls++;
	drop_seen.skb = skb;
	drop_seen.location = location;
}

// A call site of known bounds, for the location a drop is reported at.
static noinline void free_or_spare_here(struct sk_buff *skb)
{
	kfree_skb_or_spare(skb);
	barrier(); // the call stays a call, not a jump that would report our caller
}

// kfree_skb_or_spare drops a reference like kfree_skb: a buffer someone else still holds stays
// whole and is not kept; the last reference to a plain buffer of a kept class makes it the
// CPU's spare, which the next allocation of that class gets. With a probe on the drop point the
// last reference's drop is reported once, at the caller, and the buffer goes the same way.
static void free_or_spare_drops_one_reference(struct ktest *t)
{
	static const struct {
		unsigned int size;
		bool held;
	} cases[] = { { 304, false }, { 304, true }, { 10, false } };

	ktest_mem_take(&before);
	for (int probed = 0; probed < 2; probed++) {
		if (probed)
			KTEST_ASSERT(t, register_trace_kfree_skb(drop_probe, nullptr) == 0);
		for (const auto &c : cases) {
			size_t area = fresh_area(c.size);
			bool keepable = area >= 512 && area <= 2048 && !c.held;
			unsigned long flags;

			struct sk_buff *skb = alloc_skb(c.size, GFP_ATOMIC);
			KTEST_ASSERT(t, skb);
			skb_put(skb, 20);
			if (c.held)
				skb_get(skb);
			memset(&drop_seen, 0, sizeof(drop_seen));
			local_irq_save(flags);
			free_or_spare_here(skb);
			struct sk_buff *got = alloc_skb(c.size, GFP_ATOMIC);
			local_irq_restore(flags);
			KTEST_ASSERT(t, got);
			int reports = probed && !c.held;
			KTEST_EXPECT_MSG(t, drop_seen.calls == reports, "size %u%s: %d reports",
					 c.size, c.held ? ", held" : "", drop_seen.calls);
			if (reports) {
				unsigned long at = (unsigned long)drop_seen.location;
				unsigned long site = (unsigned long)free_or_spare_here;

				KTEST_EXPECT(t, drop_seen.skb == skb);
				KTEST_EXPECT_MSG(t, at > site && at < site + 64,
						 "reported at %pS, not in its caller", drop_seen.location);
			}
			// One not kept went back to the allocators, which may well hand it out again.
			if (keepable)
				KTEST_EXPECT_MSG(t, got == skb, "size %u: not reused", c.size);
			if (c.held) {
				KTEST_EXPECT_EQ(t, atomic_read(&skb->users), 1);
				KTEST_EXPECT_EQ(t, skb->len, 20U);
				kfree_skb(skb);
			}
			KTEST_EXPECT(t, got->len == 0 && atomic_read(&got->users) == 1);
			kfree_skb(got);
		}
		if (probed) {
			KTEST_EXPECT_EQ(t, unregister_trace_kfree_skb(drop_probe, nullptr), 0);
			synchronize_sched();
		}
	}
	kfree_skb_or_spare(NULL);
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The place holds one: a second buffer of the class freed while it is full is not kept (its
// caller frees it, its owner's destructor run once), and the first is the one the next
// allocation gets.
static void spare_place_holds_one(struct ktest *t)
{
	static const struct {
		bool fclone, owned;
	} cases[] = { { false, false }, { false, true }, { true, false }, { true, true } };

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		struct sk_buff *skb[2];
		unsigned long flags;

		skb_spares_drain();
		for (auto &b : skb) {
			b = c.fclone ? alloc_skb_fclone(1000, GFP_ATOMIC) : alloc_skb(1000, GFP_ATOMIC);
			KTEST_ASSERT(t, b);
			b->destructor = c.owned ? spare_destructor : NULL;
		}
		spare_destructor_runs = 0;
		local_irq_save(flags);
		bool kept[2];
		for (int i = 0; i < 2; i++) {
			kept[i] = c.fclone ? skb_fclone_spare_keep(skb[i]) : skb_spare_keep(skb[i]);
			if (!kept[i])
				__kfree_skb(skb[i]);
		}
		struct sk_buff *got = c.fclone ? alloc_skb_fclone(1000, GFP_ATOMIC)
					       : alloc_skb(1000, GFP_ATOMIC);
		local_irq_restore(flags);
		KTEST_EXPECT_MSG(t, kept[0] && !kept[1], "fclone %d owned %d: kept %d %d", c.fclone,
				 c.owned, kept[0], kept[1]);
		KTEST_EXPECT_EQ(t, spare_destructor_runs, c.owned ? 2 : 0);
		KTEST_EXPECT(t, got == skb[0]);
		kfree_skb(got);
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A pair from the caches, as a stream sends it: the header given up, the companion sent and
// freed; `held`, a companion still out.
static struct sk_buff *sent_pair(struct ktest *t, unsigned int size, struct sk_buff **held)
{
	struct sk_buff *skb = __alloc_skb(size, GFP_ATOMIC, SKB_ALLOC_FCLONE);

	if (!skb)
		return NULL;
	skb_put(skb, 8);
	skb_header_release(skb);
	struct sk_buff *companion = skb_clone(skb, GFP_ATOMIC);
	KTEST_EXPECT(t, companion == &container_of(skb, struct sk_buff_fclones, skb1)->skb2);
	if (held)
		*held = companion;
	else
		kfree_skb(companion);
	return skb;
}

// The FIN's place takes a pair by the first place's rules, holds one, and serves only
// alloc_skb_fclone, and that only where the first place has nothing: a request of its class then
// gets the pair, set up as new, one of another class a fresh pair with the kept one left in its
// place. A stream's own takes (in line, the stash's) never look at it.
static void fin_place_serves_alloc_fclone_after_the_first(struct ktest *t)
{
	static const struct {
		unsigned int kept, asked;
		bool first_full, companion_out, paged, owned;
	} cases[] = {
		{ 1000, 1000, false, false, false, false }, { 1000, 1000, true, false, false, false },
		{ 1000, 100, false, false, false, false },  { 1000, 100, true, false, false, false },
		{ 1000, 1000, true, true, false, false },   { 1000, 1000, true, false, true, false },
		{ 1000, 1000, true, false, false, true },   { 100, 100, true, false, false, false },
		{ 3000, 3000, true, false, false, false },
	};

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		size_t kept_area = fresh_area(c.kept);
		size_t asked_area = fresh_area(c.asked);
		bool keepable = kept_area >= 512 && kept_area <= 2048 && !c.companion_out && !c.paged;
		struct sk_buff *first = NULL, *held = NULL, *other = NULL, *pre = NULL;
		struct page *page = NULL;
		unsigned long flags;

		skb_spares_drain();
		struct sk_buff *skb = sent_pair(t, c.kept, c.companion_out ? &held : NULL);
		KTEST_ASSERT(t, skb);
		if (c.paged) {
			page = skbt_add_page(skb);
			KTEST_ASSERT(t, page);
		}
		unsigned char *head = skb->head;
		skb->destructor = c.owned ? spare_destructor : NULL;
		spare_destructor_runs = 0;
		if (c.first_full) {
			first = sent_pair(t, 1000, NULL);
			KTEST_ASSERT(t, first);
		}

		local_irq_save(flags);
		bool first_kept = first && skb_fclone_spare_keep(first);
		if (first && !first_kept)
			__kfree_skb(first);
		bool kept = skb_fclone_spare_keep_fin(skb);
		if (!kept)
			__kfree_skb(skb);
		// The place holds one.
		bool second = false;
		if (kept) {
			other = sent_pair(t, c.kept, NULL);
			KTEST_ASSERT(t, other);
			second = skb_fclone_spare_keep_fin(other);
			if (!second)
				__kfree_skb(other);
		}
		// The first place is served first.
		if (first)
			pre = alloc_skb_fclone(1000, GFP_ATOMIC);
		// The stream's takes pass the FIN's place by.
		struct sk_buff *in_line = alloc_skb_fclone_spare_first(c.kept, GFP_ATOMIC);
		struct sk_buff *stash = alloc_skb_fclone_stash_first(c.kept, GFP_ATOMIC);
		struct sk_buff *got = alloc_skb_fclone(c.asked, GFP_ATOMIC);
		local_irq_restore(flags);

		KTEST_EXPECT_MSG(t, kept == keepable, "case %u/%u first %d out %d paged %d: kept %d",
				 c.kept, c.asked, c.first_full, c.companion_out, c.paged, kept);
		KTEST_EXPECT(t, !second);
		KTEST_EXPECT_EQ(t, spare_destructor_runs, c.owned ? 1 : 0);
		KTEST_EXPECT(t, !first || (first_kept && pre == first));
		KTEST_ASSERT(t, in_line && stash && got);
		// A pair not kept went back to the caches, which may give its memory out again.
		if (kept) {
			KTEST_EXPECT(t, in_line != skb && stash != skb);
			KTEST_EXPECT_MSG(t, (got == skb && got->head == head) == (asked_area == kept_area),
					 "case %u/%u first %d: reused %d", c.kept, c.asked, c.first_full,
					 got == skb);
		}
		struct sk_buff_fclones *fc = container_of(got, struct sk_buff_fclones, skb1);
		KTEST_EXPECT_EQ(t, ksize(got->head), asked_area);
		KTEST_EXPECT(t, got->len == 0 && got->data_len == 0 && got->data == got->head &&
				       got->tail == got->data);
		KTEST_EXPECT(t, !got->nohdr && !got->cloned && !got->sk && !got->destructor);
		KTEST_EXPECT_EQ(t, skb_shinfo(got)->nr_frags, 0);
		KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(got)->dataref), 1);
		KTEST_EXPECT_EQ(t, got->fclone, SKB_FCLONE_ORIG);
		KTEST_EXPECT_EQ(t, atomic_read(&fc->fclone_ref), 1);
		struct sk_buff *companion = skb_clone(got, GFP_ATOMIC);
		KTEST_EXPECT(t, companion == &fc->skb2);
		kfree_skb(companion);
		if (kept && asked_area != kept_area)
			KTEST_ASSERT(t, spare_still_there(t, alloc_skb_fclone, skb, head, c.kept, c.asked));
		kfree_skb(got);
		kfree_skb(in_line);
		kfree_skb(stash);
		kfree_skb(pre);
		kfree_skb(held);
	}
	// A first place of another class is left as it is, and the FIN's place serves.
	{
		unsigned long flags;

		skb_spares_drain();
		struct sk_buff *first = sent_pair(t, 1000, NULL), *fin = sent_pair(t, 500, NULL);
		KTEST_ASSERT(t, first && fin);
		KTEST_ASSERT(t, fresh_area(1000) != fresh_area(500));
		unsigned char *first_head = first->head, *fin_head = fin->head;

		local_irq_save(flags);
		bool first_kept = skb_fclone_spare_keep(first);
		bool fin_kept = skb_fclone_spare_keep_fin(fin);
		struct sk_buff *got = alloc_skb_fclone(500, GFP_ATOMIC);
		local_irq_restore(flags);
		KTEST_ASSERT(t, first_kept && fin_kept && got);
		KTEST_EXPECT(t, got == fin && got->head == fin_head);
		KTEST_EXPECT(t, spare_still_there(t, alloc_skb_fclone, first, first_head, 1000, 500));
		kfree_skb(got);
	}
	// A kept pair goes with the drain, as the memory check sees.
	skb_spares_drain();
	struct sk_buff *skb = sent_pair(t, 1000, NULL);
	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, skb_fclone_spare_keep_fin(skb));
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

namespace {

enum route_kind { NONE, BORROWED, COUNTED };

// A buffer's route as the cases want it: none, borrowed as a received segment's is, or counted.
void skbt_set_route(struct sk_buff *skb, struct dst_entry *dst, route_kind route)
{
	if (route == BORROWED) {
		skb_dst_set_noref(skb, dst);
	} else if (route == COUNTED) {
		dst_hold(dst);
		skb_dst_set(skb, dst);
	}
}

// With the places emptied, a buffer of 40 bytes, a pair or plain, with its route as the case
// wants it.
struct sk_buff *skbt_routed(bool fclone, struct dst_entry *dst, route_kind route)
{
	skb_spares_drain();
	struct sk_buff *skb = fclone ? alloc_skb_fclone(1000, GFP_ATOMIC) : alloc_skb(1000, GFP_ATOMIC);
	if (skb) {
		skb_put(skb, 40);
		skbt_set_route(skb, dst, route);
	}
	return skb;
}

} // namespace

// A kept buffer's route: one borrowed without a reference, as a received segment's is, leaves
// the route's count alone; a counted one is given back at the keep, the in-line keep and
// __skb_spare_keep alike. Either way the buffer serves the next allocation of its class with no
// route at all.
static void spare_keeps_the_route_it_borrowed(struct ktest *t)
{
	static const struct {
		bool fclone;
		route_kind route;
	} cases[] = { { false, NONE }, { false, BORROWED }, { false, COUNTED },
		      { true, NONE },  { true, BORROWED },  { true, COUNTED } };
	struct lo_guard lo; // the route to the loopback address needs it up
	struct rtable *rt = skbt_loopback_route();
	KTEST_ASSERT(t, !IS_ERR(rt));
	struct dst_entry *dst = &rt->dst;

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		unsigned long flags;

		int dst_refs = atomic_read(&dst->__refcnt);
		struct sk_buff *skb = skbt_routed(c.fclone, dst, c.route);
		KTEST_ASSERT(t, skb);
		local_irq_save(flags);
		bool kept = c.fclone ? skb_fclone_spare_keep(skb) : skb_spare_keep(skb);
		struct sk_buff *got = NULL;
		if (kept)
			got = c.fclone ? alloc_skb_fclone(1000, GFP_ATOMIC) : alloc_skb(1000, GFP_ATOMIC);
		local_irq_restore(flags);
		KTEST_EXPECT_MSG(t, kept, "fclone %d route %d: not kept", c.fclone, c.route);
		if (!kept)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, atomic_read(&dst->__refcnt) == dst_refs,
				 "fclone %d route %d: route references %d, want %d", c.fclone, c.route,
				 atomic_read(&dst->__refcnt), dst_refs);
		if (got) {
			KTEST_EXPECT(t, got == skb && !got->_skb_refdst);
			kfree_skb(got);
		}
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	ip_rt_put(rt);
}

// A pair in the CPU's place holds no route, destructor, security path or paged length, whatever
// it held when it was kept: a taker may leave those words uncleared
// (skb_fclone_spare_word_clear), one whose request another class serves included, the pair going
// back and out again. A plain buffer in its place holds no security path or paged length
// (skb_spare_word_clear), kept in line or out of line; its taker clears the route and the
// destructor.
static void fclone_place_pairs_are_bare(struct ktest *t)
{
	static const struct {
		bool plain;
		route_kind route;
		bool owned, secpath;
		unsigned int first_asked; // a request the pair does not serve first, or 0
	} cases[] = {
		{ false, NONE, false, false, 0 },  { false, COUNTED, false, false, 0 },
		{ false, NONE, true, false, 0 },   { false, NONE, false, true, 0 },
		{ false, COUNTED, true, true, 0 }, { false, COUNTED, true, true, 100 },
		{ true, NONE, false, false, 0 },   { true, BORROWED, false, true, 0 },
		{ true, NONE, false, true, 0 },    { true, COUNTED, true, true, 0 },
		{ true, COUNTED, true, true, 100 },
	};
	struct lo_guard lo;
	struct rtable *rt = skbt_loopback_route();
	KTEST_ASSERT(t, !IS_ERR(rt));
	struct dst_entry *dst = &rt->dst;

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		unsigned long flags;

		struct sk_buff *skb = skbt_routed(!c.plain, dst, c.route);
		KTEST_ASSERT(t, skb);
		skb->destructor = c.owned ? spare_destructor : NULL;
		if (c.secpath) {
			skb->sp = secpath_dup(NULL);
			KTEST_ASSERT(t, skb->sp);
		}
		spare_destructor_runs = 0;
		local_irq_save(flags);
		bool kept = c.plain ? skb_spare_keep(skb) : skb_fclone_spare_keep(skb);
		struct sk_buff *other = NULL, *got = NULL;
		if (kept && c.first_asked)
			other = c.plain ? alloc_skb_spare_first_leaving<skb_spare_word_clear>(
						  c.first_asked, GFP_ATOMIC)
					: alloc_skb_fclone_spare_first<skb_fclone_spare_word_clear>(
						  c.first_asked, GFP_ATOMIC);
		if (kept)
			got = c.plain ? alloc_skb_spare_first_leaving<skb_spare_word_clear>(1000,
											   GFP_ATOMIC)
				      : alloc_skb_fclone_spare_first<skb_fclone_spare_word_clear>(
						1000, GFP_ATOMIC);
		local_irq_restore(flags);
		KTEST_EXPECT_MSG(t, kept, "plain %d route %d owned %d secpath %d: not kept", c.plain,
				 c.route, c.owned, c.secpath);
		if (!kept)
			kfree_skb(skb);
		KTEST_EXPECT_EQ(t, spare_destructor_runs, c.owned ? 1 : 0);
		KTEST_EXPECT(t, other != skb);
		if (got) {
			KTEST_EXPECT_MSG(t, got == skb && !got->_skb_refdst && !got->destructor &&
						    !got->sp && !got->nfct && !got->nf_bridge &&
						    !got->data_len,
					 "plain %d route %d owned %d secpath %d: reused %d, route %#lx "
					 "destructor %p sp %p",
					 c.plain, c.route, c.owned, c.secpath, got == skb, got->_skb_refdst,
					 got->destructor, got->sp);
			kfree_skb(got);
		}
		kfree_skb(other);
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	ip_rt_put(rt);
}

// A pair in the CPU's place counts one user, its keeper, whatever it held when it was kept: a
// taker may leave the count unstored (skb_fclone_spare_word_set). A pair someone else still
// holds stays out of the place, by the in-line keep and by the out-of-line one that an owner
// sends it to, and the holder's reference outlives the owner's free.
static void fclone_place_pairs_count_one_user(struct ktest *t)
{
	static const struct {
		bool held, owned;
	} cases[] = {
		{ false, false }, { false, true }, { true, false }, { true, true },
	};

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		unsigned long flags;

		skb_spares_drain();
		struct sk_buff *skb = alloc_skb_fclone(1000, GFP_ATOMIC);
		KTEST_ASSERT(t, skb);
		skb_put(skb, 40);
		skb->destructor = c.owned ? spare_destructor : NULL;
		if (c.held)
			skb_get(skb);
		local_irq_save(flags);
		bool kept = skb_fclone_spare_keep(skb);
		struct sk_buff *got = NULL;
		if (kept)
			got = alloc_skb_fclone_spare_first<skb_fclone_spare_word_set>(1000, GFP_ATOMIC);
		local_irq_restore(flags);
		KTEST_EXPECT_MSG(t, kept == !c.held, "held %d owned %d: kept %d", c.held, c.owned,
				 kept);
		if (!kept) {
			kfree_skb(skb);
			if (c.held) {
				KTEST_EXPECT_EQ(t, atomic_read(&skb->users), 1);
				kfree_skb(skb);
			}
		}
		if (got) {
			KTEST_EXPECT_MSG(t, got == skb && atomic_read(&got->users) == 1,
					 "held %d owned %d: reused %d, users %d", c.held, c.owned,
					 got == skb, atomic_read(&got->users));
			kfree_skb(got);
		}
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static int routed_destructor_runs;

static void routed_destructor(struct sk_buff *)
{
	routed_destructor_runs++;
}

// A received packet done with, by skb_spare_keep_or_free_routed: kept as the CPU's spare where
// skb_spare_keep would keep it and freed where not (the place full, a clone holding its data, a
// class beyond a frame), its route's reference given back exactly once either way and a
// borrowed route's count left alone; an owner's destructor runs once. A kept buffer serves the
// next allocation of its class with no route.
static void routed_received_kept_or_freed(struct ktest *t)
{
	static const struct {
		route_kind route;
		bool place_full, cloned, destructor;
		unsigned int size;
	} cases[] = {
		{ COUNTED, false, false, false, 1000 }, { COUNTED, true, false, false, 1000 },
		{ COUNTED, false, true, false, 1000 },	{ COUNTED, false, false, false, 3000 },
		{ COUNTED, false, false, true, 1000 },	{ COUNTED, true, false, true, 1000 },
		{ BORROWED, false, false, false, 1000 }, { BORROWED, true, false, false, 1000 },
		{ NONE, false, false, false, 1000 },	{ NONE, false, true, false, 1000 },
	};
	struct lo_guard lo;
	struct rtable *rt = skbt_loopback_route();
	KTEST_ASSERT(t, !IS_ERR(rt));
	struct dst_entry *dst = &rt->dst;

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		bool want_kept = !c.place_full && !c.cloned && c.size <= 1000;
		struct sk_buff *placed = NULL, *clone = NULL;
		unsigned long flags;

		skb_spares_drain();
		routed_destructor_runs = 0;
		struct sk_buff *skb = alloc_skb(c.size, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_put(skb, 52);
		// Placed after the allocation above, which would take it.
		if (c.place_full) {
			placed = alloc_skb(1000, GFP_KERNEL);
			KTEST_ASSERT(t, placed);
			KTEST_ASSERT(t, skb_spare_keep(placed));
		}
		int dst_refs = atomic_read(&dst->__refcnt);
		skbt_set_route(skb, dst, c.route);
		if (c.destructor)
			skb->destructor = routed_destructor;
		if (c.cloned) {
			clone = skb_clone(skb, GFP_KERNEL);
			KTEST_ASSERT(t, clone);
			// The clone's own reference, which it gives back with itself below.
			if (c.route == COUNTED)
				dst_refs++;
		}
		local_irq_save(flags);
		skb_spare_keep_or_free_routed(skb);
		// Read in the place: a freed header may come back from its cache at the same address.
		struct sk_buff *spare = this_cpu_read(skb_spare);
		struct sk_buff *got = alloc_skb(1000, GFP_ATOMIC);
		local_irq_restore(flags);
		KTEST_EXPECT_MSG(t, atomic_read(&dst->__refcnt) == dst_refs,
				 "route %d full %d cloned %d size %u: route references %d, want %d",
				 c.route, c.place_full, c.cloned, c.size, atomic_read(&dst->__refcnt),
				 dst_refs);
		KTEST_EXPECT_EQ(t, routed_destructor_runs, c.destructor ? 1 : 0);
		KTEST_EXPECT_MSG(t, spare == (want_kept ? skb : placed),
				 "route %d full %d cloned %d size %u: kept %d, want %d", c.route,
				 c.place_full, c.cloned, c.size, spare == skb, want_kept);
		KTEST_ASSERT(t, got);
		// The place's buffer is what the next allocation takes, set up afresh.
		if (spare)
			KTEST_EXPECT(t, got == spare);
		KTEST_EXPECT(t, !got->_skb_refdst && !got->destructor);
		kfree_skb(got);
		if (clone) {
			clone->destructor = NULL;
			kfree_skb(clone);
		}
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	ip_rt_put(rt);
}

// A stream's segment whose companion is the last to go (the peer's reader took the data after
// the ACK freed the segment itself): the pair and its data area serve the CPU's next segments of
// their class, set up as fresh ones, its fragments' pages given back at the free. A run of such
// frees serves as many segments after it, the last freed first. A segment whose data the
// parent still holds, or of a class beyond a frame, is freed as before; one of another class
// than the next request's does not serve it. A bulk write's take serves from them past a pair of
// a smaller class in the place, which stays there for a request of its own.
static void companion_last_serves_the_stream(struct ktest *t)
{
	enum take { CALL, IN_LINE, BULK };
	static const struct {
		unsigned int kept, asked;
		bool paged, parent_last;
		unsigned int run; // segments freed in a row before as many are asked for
	} cases[] = {
		{ 1000, 1000, false, false, 1 }, { 1000, 1000, true, false, 1 },
		{ 1000, 1000, false, true, 1 },  { 3000, 3000, false, false, 1 },
		{ 1000, 100, false, false, 1 },  { 1000, 1000, true, false, 4 },
	};

	ktest_mem_take(&before);
	// The send path's in-line take, which finds the place empty, serves as the call does.
	for (int take = CALL; take <= BULK; take++)
	for (const auto &c : cases) {
		constexpr unsigned int small = 100;
		size_t small_area = fresh_area(small);
		size_t kept_area = fresh_area(c.kept);
		size_t asked_area = fresh_area(c.asked);
		bool serves = kept_area <= 2048 && !c.parent_last && asked_area == kept_area;
		struct sk_buff *placed = NULL;
		unsigned char *placed_head = NULL;
		struct sk_buff *seg[4], *got[4];
		unsigned char *head[4];
		struct page *page[4] = {};
		unsigned long flags;

		KTEST_ASSERT(t, c.run <= 4);
		for (unsigned int i = 0; i < c.run; i++) {
			seg[i] = alloc_skb_fclone(c.kept, GFP_ATOMIC);
			KTEST_ASSERT(t, seg[i]);
			head[i] = seg[i]->head;
			skb_put(seg[i], 8);
			if (c.paged) {
				page[i] = alloc_page(GFP_ATOMIC);
				KTEST_ASSERT(t, page[i]);
				get_page(page[i]); // ours, to watch the buffer's go
				skb_fill_page_desc(seg[i], 0, page[i], 0, 100);
				seg[i]->len += 100;
				seg[i]->data_len += 100;
			}
			skb_header_release(seg[i]);
		}
		local_irq_save(flags);
		skb_spares_drain();
		if (take == BULK) {
			placed = alloc_skb_fclone(small, GFP_ATOMIC);
			KTEST_ASSERT(t, placed);
			placed_head = placed->head;
			KTEST_ASSERT(t, skb_fclone_spare_keep(placed));
		}
		for (unsigned int i = 0; i < c.run; i++) {
			// As a stream sends it: the companion leaves; the ACK frees the segment, then the
			// reader the companion, or the other way round.
			struct sk_buff *companion = skb_clone(seg[i], GFP_ATOMIC);

			KTEST_ASSERT(t, companion == &container_of(seg[i], struct sk_buff_fclones, skb1)->skb2);
			if (c.parent_last) {
				kfree_skb(companion);
				__kfree_skb(seg[i]);
			} else {
				__kfree_skb(seg[i]);
				kfree_skb(companion);
			}
		}
		// Data areas that went back to their class would be what these get first: a kept
		// one is still in use.
		void *decoy[4];
		for (unsigned int i = 0; i < c.run; i++)
			decoy[i] = kmalloc(kept_area, GFP_ATOMIC);
		for (unsigned int i = 0; i < c.run; i++)
			got[i] = take == BULK	   ? alloc_skb_fclone_stash_first(c.asked, GFP_ATOMIC)
				 : take == IN_LINE ? alloc_skb_fclone_spare_first(c.asked, GFP_ATOMIC)
						   : alloc_skb_fclone(c.asked, GFP_ATOMIC);
		// Requests of another class than the placed pair's leave it where it was.
		if (placed && asked_area != small_area)
			KTEST_EXPECT(t, spare_still_there(t, alloc_skb_fclone, placed, placed_head,
							  small, c.asked));
		local_irq_restore(flags);
		for (unsigned int i = 0; i < c.run; i++) {
			KTEST_EXPECT(t, decoy[i]);
			kfree(decoy[i]);
		}
		for (unsigned int i = 0; i < c.run; i++) {
			KTEST_ASSERT(t, got[i]);
			if (c.paged)
				KTEST_EXPECT_EQ(t, page_count(page[i]), 1);
			// Those not served went back to the allocators, which may well hand them out
			// again: only a pair that serves is known, each of the run's serving once.
			if (serves) {
				unsigned int from = 0;

				while (from < c.run && got[i] != seg[from])
					from++;
				KTEST_EXPECT_MSG(t, from < c.run && got[i]->head == head[from],
						 "kept %u asked %u run %u: segment %u not served", c.kept,
						 c.asked, c.run, i);
				if (from < c.run)
					seg[from] = NULL;
			}
			struct sk_buff_fclones *fc = container_of(got[i], struct sk_buff_fclones, skb1);
			KTEST_EXPECT_EQ(t, ksize(got[i]->head), asked_area);
			KTEST_EXPECT_EQ(t, got[i]->truesize,
					(unsigned int)(asked_area + SKB_DATA_ALIGN(sizeof(struct sk_buff))));
			KTEST_EXPECT(t, got[i]->len == 0 && got[i]->data_len == 0 &&
						got[i]->data == got[i]->head && got[i]->tail == got[i]->data);
			KTEST_EXPECT(t, !got[i]->nohdr && !got[i]->cloned && !got[i]->sk);
			KTEST_EXPECT_EQ(t, skb_shinfo(got[i])->nr_frags, 0);
			KTEST_EXPECT(t, !skb_shinfo(got[i])->frag_list);
			KTEST_EXPECT_EQ(t, atomic_read(&skb_shinfo(got[i])->dataref), 1);
			KTEST_EXPECT_EQ(t, got[i]->fclone, SKB_FCLONE_ORIG);
			KTEST_EXPECT_EQ(t, atomic_read(&fc->fclone_ref), 1);
			struct sk_buff *companion = skb_clone(got[i], GFP_ATOMIC);
			KTEST_EXPECT(t, companion == &fc->skb2);
			kfree_skb(companion);
			kfree_skb(got[i]);
			if (page[i])
				put_page(page[i]);
		}
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The control segments built in a pair just taken (a connection's SYN and FIN) store only what
// differs from a cleared header: every place a pair comes from hands it out with its checksum,
// summing state, control block and segmentation fields cleared, whatever its last use left
// there. alloc_skb_fclone serves from the caches, either place and the stash; the send path's
// in-line take from the caches, the first place and the stash.
static void pair_take_comes_cleared(struct ktest *t)
{
	enum source { CACHES, PLACE, FIN_PLACE, STASH };
	static const struct {
		const char *name;
		enum source source;
		bool in_line;
	} cases[] = {
		{ "caches", CACHES, false },	      { "first place", PLACE, false },
		{ "FIN's place", FIN_PLACE, false }, { "stash", STASH, false },
		{ "in line, caches", CACHES, true }, { "in line, first place", PLACE, true },
		{ "in line, stash", STASH, true },
	};
	static_assert(sizeof(((struct sk_buff *)0)->cb) % sizeof(u32) == 0);

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		unsigned long flags;

		skb_spares_drain();
		struct sk_buff *old = alloc_skb_fclone(1000, GFP_ATOMIC);
		KTEST_ASSERT(t, old);
		skb_put(old, 8);
		// What a sent segment's life leaves in the header and the shared information.
		memset(old->cb, 0xa5, sizeof(old->cb));
		old->csum = 0xa5a5a5a5;
		old->ip_summed = CHECKSUM_PARTIAL;
		skb_shinfo(old)->gso_size = 1448;
		skb_shinfo(old)->gso_type = SKB_GSO_TCPV4;
		skb_shinfo(old)->gso_segs = 3;
		skb_header_release(old);
		struct sk_buff *companion = skb_clone(old, GFP_ATOMIC);
		KTEST_ASSERT(t, companion);

		local_irq_save(flags);
		bool kept = true;
		switch (c.source) {
		case CACHES:
			kfree_skb(companion);
			__kfree_skb(old);
			old = NULL;
			break;
		case PLACE:
			kfree_skb(companion);
			kept = skb_fclone_spare_keep(old);
			break;
		case FIN_PLACE:
			kfree_skb(companion);
			kept = skb_fclone_spare_keep_fin(old);
			break;
		case STASH:
			// The ACK first, then the reader: the companion, the area's last holder, keeps
			// the pair in the stash.
			__kfree_skb(old);
			kfree_skb(companion);
			break;
		}
		struct sk_buff *got = c.in_line ? alloc_skb_fclone_spare_first(1000, GFP_ATOMIC)
						: alloc_skb_fclone(1000, GFP_ATOMIC);
		local_irq_restore(flags);

		KTEST_EXPECT_MSG(t, kept, "%s: not kept", c.name);
		KTEST_ASSERT(t, got);
		KTEST_EXPECT_MSG(t, !old || got == old, "%s: the kept pair did not serve", c.name);
		bool cb_clear = true;
		for (unsigned int i = 0; i < sizeof(got->cb) / sizeof(u32); i++)
			cb_clear &= ((const u32 *)got->cb)[i] == 0;
		KTEST_EXPECT_MSG(t, cb_clear, "%s: control block", c.name);
		KTEST_EXPECT_MSG(t, got->csum == 0 && got->ip_summed == CHECKSUM_NONE,
				 "%s: checksum %#x, summing %u", c.name, got->csum, got->ip_summed);
		KTEST_EXPECT_MSG(t, skb_shinfo(got)->gso_size == 0 && skb_shinfo(got)->gso_type == 0 &&
					    skb_shinfo(got)->gso_segs == 0,
				 "%s: segmentation %u/%u/%u", c.name, skb_shinfo(got)->gso_size,
				 skb_shinfo(got)->gso_type, skb_shinfo(got)->gso_segs);
		KTEST_EXPECT(t, !got->nohdr && got->fclone == SKB_FCLONE_ORIG);
		kfree_skb(got);
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A stream's acknowledged segment, the parent of its pair, freed as the ACK frees it
// (__kfree_skb_sent) with its companion and data area in each state they can be in: it leaves
// in use what __kfree_skb leaves, its owner's destructor run, and what stays goes with its
// last holder. A parent that keeps its share of the area or its place in the pair, or gives up
// a share that was the area's last without its fragments, fails it.
static void acked_parent_free(struct ktest *t)
{
	enum companion { GONE, OUT, OUT_OWN_HEAD, OUT_AND_CLONE };
	static const struct {
		const char *name;
		enum companion companion;
		bool released, destructor, pair;
	} cases[] = {
		{ "companion out", OUT, true, false, true },
		{ "companion gone", GONE, true, false, true },
		{ "companion on a head of its own", OUT_OWN_HEAD, true, false, true },
		{ "companion and a further clone out", OUT_AND_CLONE, true, false, true },
		{ "companion out, an owner's destructor", OUT, true, true, true },
		{ "companion out, header not released", OUT, false, false, true },
		{ "plain buffer", GONE, false, false, false },
	};

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		unsigned long pairs = objects(t, "skbuff_fclone_cache");
		struct sk_buff *seg = c.pair ? alloc_skb_fclone(1000, GFP_KERNEL)
					     : alloc_skb(1000, GFP_KERNEL);
		struct sk_buff *companion = NULL, *clone = NULL;

		KTEST_ASSERT(t, seg);
		skb_fx_fill(skb_put(seg, 8), 0, 8);
		KTEST_ASSERT(t, skb_fx_add_frag(seg, 100, 8));
		struct page *page = skb_frag_page(&skb_shinfo(seg)->frags[0]);
		get_page(page); // ours, to watch the area's hold on it
		if (c.released)
			skb_header_release(seg);
		if (c.pair) {
			companion = skb_clone(seg, GFP_KERNEL);
			KTEST_ASSERT(t, companion);
			KTEST_EXPECT(t, companion == &container_of(seg, struct sk_buff_fclones, skb1)->skb2);
		}
		if (c.companion == GONE && companion) {
			kfree_skb(companion);
			companion = NULL;
		} else if (c.companion == OUT_OWN_HEAD) {
			KTEST_ASSERT(t, pskb_expand_head(companion, 0, 0, GFP_KERNEL) == 0);
		} else if (c.companion == OUT_AND_CLONE) {
			clone = skb_clone(seg, GFP_KERNEL);
			KTEST_ASSERT(t, clone);
		}
		spare_destructor_runs = 0;
		if (c.destructor)
			seg->destructor = spare_destructor;

		__kfree_skb_sent(seg);

		// The segment's area is held on by the companion and the further clone, unless the
		// companion moved to an area of its own, which holds the page too.
		bool area_held = c.companion == OUT || c.companion == OUT_AND_CLONE;
		int holds = 1 + area_held + (c.companion == OUT_OWN_HEAD);

		KTEST_EXPECT_MSG(t, spare_destructor_runs == (c.destructor ? 1 : 0),
				 "%s: destructor run %d times", c.name, spare_destructor_runs);
		KTEST_EXPECT_MSG(t, page_count(page) == holds, "%s: page held %d times, not %d",
				 c.name, page_count(page), holds);
		KTEST_EXPECT_MSG(t, objects(t, "skbuff_fclone_cache") == pairs + (companion ? 1 : 0),
				 "%s: pair %s", c.name, companion ? "freed" : "kept");
		if (companion) {
			struct sk_buff_fclones *fc = container_of(companion, struct sk_buff_fclones, skb2);

			KTEST_EXPECT_MSG(t, atomic_read(&fc->fclone_ref) == 1, "%s: pair count %d",
					 c.name, atomic_read(&fc->fclone_ref));
			if (area_held)
				KTEST_EXPECT_MSG(t, atomic_read(&skb_shinfo(companion)->dataref) ==
							    (clone ? 2 : 1),
						 "%s: area shares %#x", c.name,
						 atomic_read(&skb_shinfo(companion)->dataref));
			KTEST_EXPECT_MSG(t, skb_fx_matches(companion, 0), "%s", c.name);
			kfree_skb(companion);
		}
		if (clone) {
			KTEST_EXPECT_MSG(t, skb_fx_matches(clone, 0), "%s", c.name);
			kfree_skb(clone);
		}
		KTEST_EXPECT_MSG(t, page_count(page) == 1, "%s: page held %d times at the end",
				 c.name, page_count(page));
		put_page(page);
		skb_spares_drain();
		KTEST_EXPECT_MSG(t, objects(t, "skbuff_fclone_cache") == pairs, "%s: pair leaked",
				 c.name);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(skb_alloc,
	KTEST_CASE(interface_is_exported),
	KTEST_CASE(alloc_sizes),
	KTEST_CASE(receive_buffers_from_fragments),
	KTEST_CASE(alloc_with_frags),
	KTEST_CASE(clone_bits_are_the_fields),
	KTEST_CASE(fclone_pair),
	KTEST_CASE(clone_shares_data_not_headers),
	KTEST_CASE(clone_takes_own_references_and_place),
	KTEST_CASE(clone_in_line_of_a_segment),
	KTEST_CASE(transmit_clone_of_a_segment),
	KTEST_CASE(transmit_clone_just_built_states),
	KTEST_CASE(copies),
	KTEST_CASE(unshare),
	KTEST_CASE(expand_head),
	KTEST_CASE(spare_serves_its_class),
	KTEST_CASE(fclone_spare_serves_its_class),
	KTEST_CASE(spare_place_holds_one),
	KTEST_CASE(fin_place_serves_alloc_fclone_after_the_first),
	KTEST_CASE(spare_keeps_the_route_it_borrowed),
	KTEST_CASE(fclone_place_pairs_are_bare),
	KTEST_CASE(fclone_place_pairs_count_one_user),
	KTEST_CASE(routed_received_kept_or_freed),
	KTEST_CASE(companion_last_serves_the_stream),
	KTEST_CASE(pair_take_comes_cleared),
	KTEST_CASE(acked_parent_free),
	KTEST_CASE(free_or_spare_drops_one_reference));

// ---- Room ----

static void put_push_pull(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 32);

	unsigned char *p = skb_put(skb, 50);
	KTEST_EXPECT(t, p == skb->data);
	KTEST_EXPECT_EQ(t, skb->len, 50u);
	KTEST_EXPECT(t, skb_push(skb, 32) == skb->head);
	KTEST_EXPECT_EQ(t, skb->len, 82u);
	KTEST_EXPECT_EQ(t, skb_headroom(skb), 0u);
	KTEST_EXPECT(t, skb_pull(skb, 2) == skb->head + 2);

	// Pulling everything leaves an empty buffer; one byte more changes nothing.
	unsigned char *data = skb->data;
	KTEST_EXPECT(t, !skb_pull(skb, skb->len + 1));
	KTEST_EXPECT(t, skb->data == data && skb->len == 80);
	KTEST_EXPECT(t, skb_pull(skb, 80) == skb->tail);
	KTEST_EXPECT_EQ(t, skb->len, 0u);

	// Filling to the end exactly is allowed.
	skb_put(skb, skb_tailroom(skb));
	KTEST_EXPECT(t, skb->tail == skb->end);
	skb_trim(skb, 5);
	KTEST_EXPECT(t, skb->len == 5 && skb->tail == skb->data + 5);
	skb_trim(skb, 50); // longer: nothing
	KTEST_EXPECT_EQ(t, skb->len, 5u);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Trimming paged buffers: where the new end falls decides what is kept.
static void trim_paged(struct ktest *t)
{
	static const struct {
		unsigned int len;
		unsigned int nr_frags;	  // kept
		unsigned int last_frag;	  // size of the last kept fragment
		unsigned int list_members; // kept
	} cases[] = {
		{ 150, 0, 0, 0 },	   // inside the head
		{ 200, 0, 0, 0 },	   // at the end of the head
		{ 700, 1, 500, 0 },	   // inside the first fragment
		{ 1200, 1, 1000, 0 },	   // at a fragment boundary: kept whole
		{ 1500, 2, 300, 0 },	   // at the end of the fragments
		{ 1800, 2, 300, 1 },	   // inside the first list member
		{ 2070, 2, 300, 2 },	   // inside the last one
	};

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		struct sk_buff *skb = skb_fx_make(paged);

		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, pskb_trim(skb, c.len), 0);
		KTEST_EXPECT_MSG(t, skb->len == c.len, "trim %u: len %u", c.len, skb->len);
		KTEST_EXPECT_MSG(t, skb_shinfo(skb)->nr_frags == c.nr_frags, "trim %u: %u fragments",
				 c.len, skb_shinfo(skb)->nr_frags);
		if (c.nr_frags)
			KTEST_EXPECT_MSG(t,
					 skb_frag_size(&skb_shinfo(skb)->frags[c.nr_frags - 1]) ==
						 c.last_frag,
					 "trim %u: last fragment size", c.len);
		unsigned int members = 0, list_len = 0;
		struct sk_buff *m;
		skb_walk_frags(skb, m) {
			members++;
			list_len += m->len;
		}
		KTEST_EXPECT_MSG(t, members == c.list_members, "trim %u: %u list members", c.len,
				 members);
		KTEST_EXPECT_MSG(t, skb_pagelen(skb) + list_len == c.len,
				 "trim %u: the parts do not add up", c.len);
		if (c.len <= paged.headlen)
			KTEST_EXPECT(t, skb->data_len == 0 && skb->tail == skb->data + c.len);
		KTEST_EXPECT_MSG(t, skb_fx_matches(skb, 0), "trim %u: bytes", c.len);
		kfree_skb(skb);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void pull_tail(struct ktest *t)
{
	static const unsigned int pulls[] = { 1, 1000, 1001, 1300, 1800, 2077 - 200 };

	ktest_mem_take(&before);
	for (unsigned int delta : pulls) {
		struct sk_buff *skb = skb_fx_make(paged);

		KTEST_ASSERT(t, skb);
		unsigned int len = skb->len;
		KTEST_EXPECT_MSG(t, pskb_may_pull(skb, paged.headlen + delta), "pull %u failed", delta);
		KTEST_EXPECT_MSG(t, skb_headlen(skb) == paged.headlen + delta, "pull %u: head %u",
				 delta, skb_headlen(skb));
		KTEST_EXPECT_EQ(t, skb->len, len);
		KTEST_EXPECT_MSG(t, skb_fx_matches(skb, 0), "pull %u: bytes", delta);
		kfree_skb(skb);
	}

	// A cloned buffer is made private before the pull writes, even with room to spare.
	struct sk_buff *skb = skb_fx_make(paged);
	KTEST_ASSERT(t, skb);
	struct sk_buff *n = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, n);
	unsigned char *head = skb->head;
	KTEST_EXPECT(t, __pskb_pull_tail(skb, 10) != NULL);
	KTEST_EXPECT(t, skb->head != head && n->head == head);
	KTEST_EXPECT_EQ(t, skb_headlen(n), paged.headlen);
	KTEST_EXPECT(t, skb_fx_matches(skb, 0) && skb_fx_matches(n, 0));
	kfree_skb(n);
	kfree_skb(skb);

	// More than there is.
	skb = skb_fx_make(paged);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT(t, !pskb_may_pull(skb, skb->len + 1));
	KTEST_EXPECT_EQ(t, skb_maybe_pull_tail(skb, skb->len + 1, skb->len + 1), -EPROTO);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void copy_and_store_bits(struct ktest *t)
{
	static const struct {
		int offset;
		int len;
		int ret;
	} cases[] = {
		{ 0, 2077, 0 },	   // everything
		{ 190, 20, 0 },	   // head into the first fragment
		{ 1195, 10, 0 },   // across two fragments
		{ 1490, 587, 0 },  // fragments into the list, through both members to the end
		{ 2000, 77, 0 },   // the last member alone
		{ -32, 40, 0 },	   // head room
		{ 2000, 78, -EFAULT },
		{ 2077, 1, -EFAULT },
	};
	static u8 buf[2200];
	static u8 back[2200];

	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(paged);
	KTEST_ASSERT(t, skb);
	// The head room gets a pattern too, from position -32.
	for (int i = 0; i < 32; i++)
		skb->head[i] = skb_fx_byte((unsigned int)(i - 32));

	for (const auto &c : cases) {
		memset(buf, 0, sizeof(buf));
		int ret = skb_copy_bits(skb, c.offset, buf, c.len);

		KTEST_EXPECT_MSG(t, ret == c.ret, "copy %d+%d: %d", c.offset, c.len, ret);
		if (ret)
			continue;
		bool ok = true;
		for (int i = 0; i < c.len; i++)
			ok &= buf[i] == skb_fx_byte((unsigned int)(c.offset + i));
		KTEST_EXPECT_MSG(t, ok, "copy %d+%d: bytes", c.offset, c.len);

		// Stored back inverted, read back, stored back again.
		for (int i = 0; i < c.len; i++)
			buf[i] = ~buf[i];
		KTEST_EXPECT_EQ(t, skb_store_bits(skb, c.offset, buf, c.len), 0);
		KTEST_EXPECT_EQ(t, skb_copy_bits(skb, c.offset, back, c.len), 0);
		KTEST_EXPECT_MSG(t, !memcmp(buf, back, c.len), "store %d+%d: bytes", c.offset, c.len);
		for (int i = 0; i < c.len; i++)
			buf[i] = ~buf[i];
		skb_store_bits(skb, c.offset, buf, c.len);
	}
	KTEST_EXPECT(t, skb_fx_matches(skb, 0));
	KTEST_EXPECT_EQ(t, skb_store_bits(skb, 2000, buf, 78), -EFAULT);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void pad_and_writable(struct ktest *t)
{
	ktest_mem_take(&before);
	// A paged buffer comes back linear, the pad zeroed beyond len.
	struct sk_buff *skb = skb_fx_make(paged);
	KTEST_ASSERT(t, skb);
	unsigned int len = skb->len;
	KTEST_EXPECT_EQ(t, skb_pad(skb, 60), 0);
	KTEST_EXPECT_EQ(t, skb->len, len);
	KTEST_EXPECT_EQ(t, skb->data_len, 0u);
	KTEST_EXPECT(t, !skb_shinfo(skb)->nr_frags && !skb_has_frag_list(skb));
	bool zero = true;
	for (int i = 0; i < 60; i++)
		zero &= skb->data[len + i] == 0;
	KTEST_EXPECT(t, zero);
	KTEST_EXPECT(t, skb_fx_matches(skb, 0));

	// A clone that wants to write gets its own head; the other header keeps the old bytes.
	struct sk_buff *n = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, n);
	KTEST_EXPECT_EQ(t, skb_ensure_writable(n, 40), 0);
	KTEST_EXPECT(t, n->head != skb->head);
	n->data[0] ^= 0xff;
	KTEST_EXPECT(t, skb_fx_matches(skb, 0));
	KTEST_EXPECT_EQ(t, skb_ensure_writable(n, n->len + 1), -ENOMEM);
	kfree_skb(n);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- VLAN tags ----

static const u8 ADDRS[12] = { 1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16 };
static const u8 PAYLOAD[6] = { 0x45, 0, 0, 20, 0xaa, 0xbb };

// A frame of the link-layer addresses, then `words` (types and tags), then the payload, with data
// at the link-layer header (as a switch path holds it).
static struct sk_buff *vlan_frame(const u16 *words, unsigned int n)
{
	struct sk_buff *skb = alloc_skb(64 + 12 + 2 * n + sizeof(PAYLOAD), GFP_KERNEL);

	if (!skb)
		return NULL;
	skb_reserve(skb, 64);
	skb_reset_mac_header(skb);
	memcpy(skb_put(skb, 12), ADDRS, 12);
	for (unsigned int i = 0; i < n; i++) {
		u8 *p = skb_put(skb, 2);
		p[0] = words[i] >> 8;
		p[1] = (u8)words[i];
	}
	memcpy(skb_put(skb, sizeof(PAYLOAD)), PAYLOAD, sizeof(PAYLOAD));
	skb_set_network_header(skb, 12 + 2 * n);
	skb->protocol = __builtin_bswap16(words[0]);
	return skb;
}

static bool frame_is(const struct sk_buff *skb, const u8 *at, const u16 *words, unsigned int n)
{
	if (memcmp(at, ADDRS, 12))
		return false;
	for (unsigned int i = 0; i < n; i++)
		if (at[12 + 2 * i] != words[i] >> 8 || at[13 + 2 * i] != (u8)words[i])
			return false;
	return !memcmp(at + 12 + 2 * n, PAYLOAD, sizeof(PAYLOAD)) &&
	       skb->tail == at + 12 + 2 * n + sizeof(PAYLOAD);
}

static void vlan_tags(struct ktest *t)
{
	static const u16 single[] = { 0x8100, 0x0123, 0x0800 };
	static const u16 twice[] = { 0x88a8, 0x0abc, 0x8100, 0x0123, 0x0800 };
	static const u16 untagged[] = { 0x0800 };
	static const u16 one_tag[] = { 0x8100, 0x0123, 0x0800 };

	ktest_mem_take(&before);
	// One tag in the packet: popped and gone.
	struct sk_buff *skb = vlan_frame(single, 3);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb_vlan_pop(skb), 0);
	KTEST_EXPECT(t, !skb_vlan_tag_present(skb));
	KTEST_EXPECT_EQ(t, skb->protocol, __builtin_bswap16(0x0800));
	KTEST_EXPECT(t, frame_is(skb, skb->data, untagged, 1));
	KTEST_EXPECT(t, skb_mac_header(skb) == skb->data && skb->mac_len == 14);
	kfree_skb(skb);

	// Two tags: the outer goes, the inner becomes the out-of-band tag.
	skb = vlan_frame(twice, 5);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb_vlan_pop(skb), 0);
	KTEST_EXPECT_EQ(t, skb->vlan_tci, VLAN_TAG_PRESENT | 0x0123);
	KTEST_EXPECT_EQ(t, skb->vlan_proto, __builtin_bswap16(0x8100));
	KTEST_EXPECT(t, frame_is(skb, skb->data, untagged, 1));

	// Pushing a new tag writes the present one back into the packet first.
	KTEST_EXPECT_EQ(t, skb_vlan_push(skb, __builtin_bswap16(0x88a8), 0x0777), 0);
	KTEST_EXPECT_EQ(t, skb->vlan_tci, VLAN_TAG_PRESENT | 0x0777);
	KTEST_EXPECT_EQ(t, skb->vlan_proto, __builtin_bswap16(0x88a8));
	KTEST_EXPECT_EQ(t, skb->protocol, __builtin_bswap16(0x8100));
	KTEST_EXPECT(t, frame_is(skb, skb->data, one_tag, 3));
	KTEST_EXPECT_EQ(t, skb->mac_len, 18);
	kfree_skb(skb);

	// Receive side: data behind the link-layer header, at the tag.
	skb = vlan_frame(single, 3);
	KTEST_ASSERT(t, skb);
	skb_pull(skb, 14);
	skb = skb_vlan_untag(skb);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb->vlan_tci, VLAN_TAG_PRESENT | 0x0123);
	KTEST_EXPECT_EQ(t, skb->vlan_proto, __builtin_bswap16(0x8100));
	KTEST_EXPECT_EQ(t, skb->protocol, __builtin_bswap16(0x0800));
	KTEST_EXPECT(t, skb_mac_header(skb) == skb->data - 14);
	KTEST_EXPECT(t, frame_is(skb, skb_mac_header(skb), untagged, 1));
	KTEST_EXPECT(t, skb_network_header(skb) == skb->data && skb->mac_len == 14);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(skb_data,
	KTEST_CASE(put_push_pull),
	KTEST_CASE(trim_paged),
	KTEST_CASE(pull_tail),
	KTEST_CASE(copy_and_store_bits),
	KTEST_CASE(pad_and_writable),
	KTEST_CASE(vlan_tags));

// ---- Zero-copy buffers ----

static struct {
	int calls;
	bool success;
} zc;

static void zc_callback(struct ubuf_info *, bool success)
{
	zc.calls++;
	zc.success = success;
}

static const struct skb_fx_shape zc_shape = {
	.headroom = 16, .headlen = 50, .nfrags = 2, .frag = { 100, 200 },
};

static struct sk_buff *zc_buffer(struct ubuf_info *uarg)
{
	struct sk_buff *skb = skb_fx_make(zc_shape);

	if (skb) {
		skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
		skb_shinfo(skb)->destructor_arg = uarg;
	}
	zc.calls = 0;
	return skb;
}

static void zerocopy_user_pages(struct ktest *t)
{
	struct ubuf_info uarg = { .callback = zc_callback };

	ktest_mem_take(&before);
	// Sent from the user's pages: success.
	struct sk_buff *skb = zc_buffer(&uarg);
	KTEST_ASSERT(t, skb);
	kfree_skb(skb);
	KTEST_EXPECT(t, zc.calls == 1 && zc.success);

	// A clone needs kernel copies first: the user hears its pages are free.
	skb = zc_buffer(&uarg);
	KTEST_ASSERT(t, skb);
	struct page *user_page = skb_frag_page(&skb_shinfo(skb)->frags[0]);
	get_page(user_page);
	struct sk_buff *n = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, n);
	KTEST_EXPECT(t, zc.calls == 1 && !zc.success);
	KTEST_EXPECT(t, !(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY));
	KTEST_EXPECT(t, skb_frag_page(&skb_shinfo(skb)->frags[0]) != user_page);
	KTEST_EXPECT_EQ(t, page_count(user_page), 1);
	KTEST_EXPECT(t, skb_fx_matches(skb, 0) && skb_fx_matches(n, 0));
	put_page(user_page);
	kfree_skb(n);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, zc.calls, 1);

	// A transmit error reports failure once.
	skb = zc_buffer(&uarg);
	KTEST_ASSERT(t, skb);
	skb_tx_error(skb);
	KTEST_EXPECT(t, zc.calls == 1 && !zc.success);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, zc.calls, 1);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The target copies the head it is told to and references the fragments.
static void zerocopy_references_fragments(struct ktest *t)
{
	ktest_mem_take(&before);
	struct sk_buff *from = skb_fx_make(zc_shape);
	KTEST_ASSERT(t, from);
	unsigned int hlen = skb_zerocopy_headlen(from);
	KTEST_EXPECT_EQ(t, hlen, zc_shape.headlen);
	struct sk_buff *to = alloc_skb(hlen, GFP_KERNEL);
	KTEST_ASSERT(t, to);
	struct page *p1 = skb_frag_page(&skb_shinfo(from)->frags[1]);
	int pc = page_count(p1);

	KTEST_ASSERT(t, (int)from->len > skb_tailroom(to));
	KTEST_EXPECT_EQ(t, skb_zerocopy(to, from, from->len - 20, hlen), 0);
	KTEST_EXPECT_EQ(t, to->len, from->len - 20);
	KTEST_EXPECT_EQ(t, skb_headlen(to), hlen);
	KTEST_EXPECT_EQ(t, skb_shinfo(to)->nr_frags, 2);
	KTEST_EXPECT_EQ(t, skb_frag_size(&skb_shinfo(to)->frags[1]), 180u);
	KTEST_EXPECT_EQ(t, page_count(p1), pc + 1);
	KTEST_EXPECT(t, skb_fx_matches(to, 0));
	kfree_skb(to);
	kfree_skb(from);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(skb_zerocopy,
	KTEST_CASE(zerocopy_user_pages),
	KTEST_CASE(zerocopy_references_fragments));

// ---- Queues ----

static void queue_operations(struct ktest *t)
{
	struct sk_buff_head q;
	struct sk_buff *b[4];

	ktest_mem_take(&before);
	skb_queue_head_init(&q);
	KTEST_EXPECT(t, !skb_dequeue(&q) && !skb_dequeue_tail(&q));
	KTEST_EXPECT(t, skb_queue_empty(&q));
	for (int i = 0; i < 4; i++) {
		b[i] = alloc_skb(16, GFP_KERNEL);
		KTEST_ASSERT(t, b[i]);
	}
	// Built as 1 0 2 3 out of every insertion kind.
	skb_queue_tail(&q, b[0]);
	skb_queue_head(&q, b[1]);
	skb_append(b[0], b[3], &q);
	skb_insert(b[3], b[2], &q);
	KTEST_EXPECT_EQ(t, skb_queue_len(&q), 4u);
	const int order[] = { 1, 0, 2, 3 };
	int i = 0;
	struct sk_buff *skb;
	skb_queue_walk(&q, skb)
		KTEST_EXPECT_MSG(t, skb == b[order[i++]], "position %d", i - 1);

	skb_unlink(b[0], &q);
	KTEST_EXPECT(t, !b[0]->next && !b[0]->prev);
	KTEST_EXPECT(t, skb_dequeue_tail(&q) == b[3]);
	KTEST_EXPECT(t, !b[3]->next && !b[3]->prev);
	KTEST_EXPECT(t, skb_dequeue(&q) == b[1]);
	KTEST_EXPECT_EQ(t, skb_queue_len(&q), 1u);
	kfree_skb(b[0]);
	kfree_skb(b[1]);
	kfree_skb(b[3]);

	// Purge frees what is left.
	skb_queue_tail(&q, alloc_skb(16, GFP_KERNEL));
	skb_queue_purge(&q);
	KTEST_EXPECT(t, skb_queue_empty(&q) && skb_queue_len(&q) == 0);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(skb_queue,
	KTEST_CASE(queue_operations));
