// Page-fragment caches: carving downwards, reuse of a page whose fragments are all free, moving
// on when some are still in use, and the per-CPU caches.
#include <norvo/skbuff.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/preempt.h>
#include <norvo/bottom_half.h>
#include <norvo/string.h>
#include "skb_fixture.h"
#include "page_frag_internal.h"
#include "skbuff_internal.h"
#include <norvo/shrinker.h>
#include <net/sock.h>

static struct ktest_mem before;

static constexpr unsigned int FRAGSZ = 2048;

static void free_frag(void *p)
{
	put_page(virt_to_head_page(p));
}

// Every fragment of the page is freed before the page is used up: the next carve starts the same
// page again, without an allocation.
static void reuse_when_all_free(struct ktest *t)
{
	struct netdev_alloc_cache nc = {};

	ktest_mem_take(&before);
	u8 *a = (u8 *)__alloc_page_frag(&nc, FRAGSZ, GFP_KERNEL);
	KTEST_ASSERT(t, a);
	struct page *page = virt_to_head_page(a);
	unsigned int size = nc.frag.size;
	KTEST_EXPECT(t, size == 32768 || size == PAGE_SIZE);
	KTEST_EXPECT(t, a == (u8 *)page_address(page) + size - FRAGSZ);
	free_frag(a);

	unsigned int n = size / FRAGSZ;
	for (unsigned int i = 1; i < n; i++) {
		u8 *p = (u8 *)__alloc_page_frag(&nc, FRAGSZ, GFP_KERNEL);

		KTEST_ASSERT(t, p);
		KTEST_EXPECT_MSG(t, p == (u8 *)page_address(page) + size - (i + 1) * FRAGSZ,
				 "fragment %u out of place", i);
		memset(p, 0xa5, FRAGSZ);
		free_frag(p);
	}
	unsigned long free_pages = ktest_free_pages();
	u8 *b = (u8 *)__alloc_page_frag(&nc, FRAGSZ, GFP_KERNEL);
	KTEST_EXPECT(t, virt_to_head_page(b) == page);
	KTEST_EXPECT(t, b == (u8 *)page_address(page) + size - FRAGSZ);
	KTEST_EXPECT_EQ(t, ktest_free_pages(), free_pages);
	KTEST_EXPECT_EQ(t, nc.pagecnt_bias, size - 1);
	KTEST_EXPECT_EQ(t, page_count(page), (int)size);
	free_frag(b);
	skb_fx_frag_cache_drain(&nc);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A fragment still in use when the page is used up: a new page, and the old one goes with the
// last fragment.
static void new_page_when_some_in_use(struct ktest *t)
{
	struct netdev_alloc_cache nc = {};

	ktest_mem_take(&before);
	u8 *kept = (u8 *)__alloc_page_frag(&nc, FRAGSZ, GFP_KERNEL);
	KTEST_ASSERT(t, kept);
	struct page *old = virt_to_head_page(kept);
	unsigned int n = nc.frag.size / FRAGSZ;
	for (unsigned int i = 1; i < n; i++)
		free_frag(__alloc_page_frag(&nc, FRAGSZ, GFP_KERNEL));

	u8 *b = (u8 *)__alloc_page_frag(&nc, FRAGSZ, GFP_KERNEL);
	KTEST_ASSERT(t, b);
	KTEST_EXPECT(t, virt_to_head_page(b) != old);
	KTEST_EXPECT(t, nc.frag.page != old);
	// Only the kept fragment holds the old page now.
	KTEST_EXPECT_EQ(t, page_count(old), 1);
	free_frag(kept);
	free_frag(b);
	skb_fx_frag_cache_drain(&nc);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Each entry point carves from its own cache of this CPU.
static void per_cpu_caches(struct ktest *t)
{
	ktest_mem_take(&before);
	preempt_disable();
	void *a = netdev_alloc_frag(300);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT(t, virt_to_head_page(a) == this_cpu_ptr(&netdev_alloc_cache)->frag.page);
	local_bh_disable();
	void *b = napi_alloc_frag(300);
	local_bh_enable();
	KTEST_ASSERT(t, b);
	KTEST_EXPECT(t, virt_to_head_page(b) == this_cpu_ptr(&napi_alloc_cache)->frag.page);
	KTEST_EXPECT(t, virt_to_head_page(a) != virt_to_head_page(b));
	free_frag(a);
	free_frag(b);
	skb_fx_frag_cache_drain(this_cpu_ptr(&netdev_alloc_cache));
	skb_fx_frag_cache_drain(this_cpu_ptr(&napi_alloc_cache));
	preempt_enable();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A sender's page comes back from its last put to the next allocation, as the allocator made it
// and without touching the buddy lists.
static void send_page_kept_for_reuse(struct ktest *t)
{
	ktest_mem_take(&before);
	skb_frag_stash_drain();
	struct page *page = skb_frag_page_alloc(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageHead(page));
	KTEST_EXPECT_EQ(t, compound_order(page), (unsigned int)SKB_FRAG_PAGE_ORDER);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	// The fragments' references, as a stream's buffers take and drop them.
	get_page(page + 3);
	put_page(page);
	unsigned long free_pages = ktest_free_pages();
	put_page(page + 3);
	KTEST_EXPECT_EQ(t, skb_frag_stash_pages(), 1U);
	KTEST_EXPECT_EQ(t, ktest_free_pages(), free_pages);

	struct page *again = skb_frag_page_alloc(GFP_KERNEL);
	KTEST_EXPECT(t, again == page);
	KTEST_EXPECT_EQ(t, page_count(again), 1);
	KTEST_EXPECT(t, PageHead(again) && compound_order(again) == SKB_FRAG_PAGE_ORDER);
	KTEST_EXPECT_EQ(t, skb_frag_stash_pages(), 0U);
	KTEST_EXPECT_EQ(t, ktest_free_pages(), free_pages);
	put_page(again);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Only so many are kept, the rest go back at once; reclaim takes the kept ones, and a page from
// the emergency reserves is never kept.
static void send_pages_kept_bounded(struct ktest *t)
{
	const unsigned int max = skb_frag_stash_max(), n = max + 2;
	struct page *pages[SKB_FRAG_STASH_MAX + 2];

	ktest_mem_take(&before);
	skb_frag_stash_drain();
	for (unsigned int i = 0; i < n; i++) {
		pages[i] = skb_frag_page_alloc(GFP_KERNEL);
		KTEST_ASSERT(t, pages[i]);
	}
	for (unsigned int i = 0; i < n; i++)
		put_page(pages[i]);
	KTEST_EXPECT_EQ(t, skb_frag_stash_pages(), max);
	unsigned long free_pages = ktest_free_pages();
	struct shrink_control sc = { GFP_KERNEL, 5, 0 };
	KTEST_EXPECT_EQ(t, skb_frag_stash_shrinker.count_objects(&skb_frag_stash_shrinker, &sc),
			(unsigned long)max);
	KTEST_EXPECT_EQ(t, skb_frag_stash_shrinker.scan_objects(&skb_frag_stash_shrinker, &sc), 5UL);
	KTEST_EXPECT_EQ(t, skb_frag_stash_pages(), max - 5);
	KTEST_EXPECT_EQ(t, ktest_free_pages(), free_pages + (5UL << SKB_FRAG_PAGE_ORDER));
	sc.nr_to_scan = max;
	KTEST_EXPECT_EQ(t, skb_frag_stash_shrinker.scan_objects(&skb_frag_stash_shrinker, &sc),
			(unsigned long)max - 5);
	KTEST_EXPECT_EQ(t, skb_frag_stash_shrinker.scan_objects(&skb_frag_stash_shrinker, &sc),
			SHRINK_STOP);
	KTEST_EXPECT_EQ(t, ktest_free_pages(),
			free_pages + ((unsigned long)max << SKB_FRAG_PAGE_ORDER));

	struct page *reserve = skb_frag_page_alloc(GFP_KERNEL);
	KTEST_ASSERT(t, reserve);
	set_page_pfmemalloc(reserve);
	put_page(reserve);
	KTEST_EXPECT_EQ(t, skb_frag_stash_pages(), 0U);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A sender's fragment: the in-line readiness test and the refill agree on every state of the
// page. A page only we hold starts over, a shared one is used while it has room, and only the
// refill lets go of a shared page that is full.
static void send_frag_ready_or_refilled(struct ktest *t)
{
	static const struct {
		bool shared;
		bool from_end; // offset counted back from the page's end
		unsigned int offset;
		bool ready;
	} cases[] = {
		{ false, false, 100, true },
		{ false, true, 0, true },
		{ true, false, 100, true },
		{ true, true, SK_PAGE_FRAG_MIN, true },
		{ true, true, SK_PAGE_FRAG_MIN - 1, false },
		{ true, true, 0, false },
	};

	ktest_mem_take(&before);
	struct page_frag none = {};
	KTEST_EXPECT(t, !skb_page_frag_ready(SK_PAGE_FRAG_MIN, &none));
	KTEST_EXPECT(t, none.page == nullptr);

	for (const auto &c : cases) {
		struct page_frag pf = {};

		KTEST_ASSERT(t, skb_page_frag_refill(SK_PAGE_FRAG_MIN, &pf, GFP_KERNEL));
		KTEST_ASSERT(t, pf.page && pf.offset == 0 && pf.size >= PAGE_SIZE);
		struct page *page = pf.page;
		pf.offset = c.from_end ? pf.size - c.offset : c.offset;
		if (c.shared)
			get_page(page);
		unsigned int want = c.shared ? pf.offset : 0;

		KTEST_EXPECT_EQ(t, skb_page_frag_ready(SK_PAGE_FRAG_MIN, &pf), c.ready);
		KTEST_EXPECT(t, pf.page == page);
		KTEST_EXPECT_EQ(t, pf.offset, want);
		KTEST_EXPECT_EQ(t, page_count(page), c.shared ? 2 : 1);

		// The refill succeeds in every case: it keeps a ready page as it is, and otherwise
		// drops its own reference and starts a fresh page.
		KTEST_EXPECT(t, skb_page_frag_refill(SK_PAGE_FRAG_MIN, &pf, GFP_KERNEL));
		if (c.ready) {
			KTEST_EXPECT(t, pf.page == page);
			KTEST_EXPECT_EQ(t, pf.offset, want);
		} else {
			KTEST_EXPECT(t, pf.page != page);
			KTEST_EXPECT_EQ(t, pf.offset, 0U);
			KTEST_EXPECT_EQ(t, page_count(page), 1);
		}
		if (pf.page != page)
			put_page(pf.page);
		put_page(page);
		if (c.shared && c.ready)
			put_page(page);

		// The renewal, for a fragment found not ready, does what the refill does then.
		if (c.ready)
			continue;
		pf = {};
		KTEST_ASSERT(t, skb_page_frag_refill(SK_PAGE_FRAG_MIN, &pf, GFP_KERNEL));
		page = pf.page;
		pf.offset = c.from_end ? pf.size - c.offset : c.offset;
		get_page(page);
		KTEST_EXPECT(t, !skb_page_frag_ready(SK_PAGE_FRAG_MIN, &pf));
		KTEST_EXPECT(t, skb_page_frag_renew(&pf, GFP_KERNEL));
		KTEST_EXPECT(t, pf.page && pf.page != page && pf.size >= PAGE_SIZE);
		KTEST_EXPECT_EQ(t, pf.offset, 0U);
		KTEST_EXPECT_EQ(t, page_count(page), 1);
		put_page(pf.page);
		put_page(page);
	}
	skb_frag_stash_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A sock's renewal of its full fragment: the old page's reference goes first, then a kept page
// is taken before anything is allocated, so that a page whose last reference that was comes
// straight back; with none kept, a fresh page.
static void sock_frag_renewed_kept_first(struct ktest *t)
{
	static const struct {
		bool kept;    // a page waits in the stash
		bool held;    // a buffer still holds the old page
	} cases[] = {
		{ true, true },
		{ true, false },
		{ false, true },
		{ false, false },
	};
	static struct sock sk;
	constexpr unsigned int size = PAGE_SIZE << SKB_FRAG_PAGE_ORDER;

	ktest_mem_take(&before);
	sk.sk_allocation = GFP_KERNEL;
	for (const auto &c : cases) {
		struct page *kept = nullptr;

		skb_frag_stash_drain();
		// The old page first: an allocation takes a kept page.
		struct page_frag pf = { skb_frag_page_alloc(GFP_KERNEL), size, size };
		struct page *old = pf.page;
		KTEST_ASSERT(t, old);
		if (c.kept) {
			kept = skb_frag_page_alloc(GFP_KERNEL);
			KTEST_ASSERT(t, kept);
			put_page(kept);
			KTEST_EXPECT_EQ(t, skb_frag_stash_pages(), 1U);
		}
		if (c.held)
			get_page(old);

		KTEST_EXPECT(t, sk_page_frag_renew(&sk, &pf));
		KTEST_ASSERT(t, pf.page);
		KTEST_EXPECT_EQ(t, pf.offset, 0U);
		KTEST_EXPECT_EQ(t, pf.size, size);
		KTEST_EXPECT_EQ(t, page_count(pf.page), 1);
		KTEST_EXPECT(t, PageHead(pf.page) && compound_order(pf.page) == SKB_FRAG_PAGE_ORDER);
		// The stash gives back the page put last.
		if (!c.held)
			KTEST_EXPECT(t, pf.page == old);
		else if (c.kept)
			KTEST_EXPECT(t, pf.page == kept);
		else
			KTEST_EXPECT(t, pf.page != old);
		// Only the kept page, behind an old one put there and taken, is left.
		KTEST_EXPECT_EQ(t, skb_frag_stash_pages(), (!c.kept || c.held) ? 0U : 1U);
		if (c.held) {
			KTEST_EXPECT_EQ(t, page_count(old), 1);
			put_page(old);
		}
		put_page(pf.page);
	}
	skb_frag_stash_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A stream's sent segment whose companion goes last gives up its fragments' pages: a sender's
// page whose last reference that was joins the kept pages (or, with as many kept as allowed, goes
// back to the allocator); one still held elsewhere stays; any other page goes its own way, a
// compound page's destructor or a plain page's put. The reader's free leaves interrupts as it
// found them, on or off.
static void sent_segment_pages_released(struct ktest *t)
{
	static struct page *fill[SKB_FRAG_STASH_MAX];
	const unsigned int max = skb_frag_stash_max();

	for (int full = 0; full < 2; full++)
	for (int reader_irqs_off = 0; reader_irqs_off < 2; reader_irqs_off++) {
		unsigned long flags, free_pages;

		ktest_mem_take(&before);
		skb_frag_stash_drain();
		skb_spares_drain();
		// The segment takes over the only reference of `last` and of `comp`.
		struct page *last = skb_frag_page_alloc(GFP_KERNEL);
		struct page *held = skb_frag_page_alloc(GFP_KERNEL);
		struct page *comp = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
		struct page *plain = alloc_page(GFP_KERNEL);
		struct sk_buff *seg = alloc_skb_fclone(1000, GFP_KERNEL);
		KTEST_ASSERT(t, last && held && comp && plain && seg);
		// Filled after the segment's own pages, which came from it.
		if (full) {
			for (unsigned int i = 0; i < max; i++) {
				fill[i] = skb_frag_page_alloc(GFP_KERNEL);
				KTEST_ASSERT(t, fill[i]);
			}
			for (unsigned int i = 0; i < max; i++)
				put_page(fill[i]);
			KTEST_EXPECT_EQ(t, skb_frag_stash_pages(), max);
		}
		get_page(held);
		get_page(plain);
		struct page *pages[] = { last, held, comp, plain };
		skb_put(seg, 8);
		for (int i = 0; i < 4; i++) {
			skb_fill_page_desc(seg, i, pages[i], 0, 100);
			seg->len += 100;
			seg->data_len += 100;
		}
		skb_header_release(seg);

		local_irq_save(flags);
		// As a stream sends it: the companion leaves, the ACK frees the segment, the
		// reader then the companion.
		struct sk_buff *companion = skb_clone(seg, GFP_ATOMIC);
		KTEST_ASSERT(t, companion == &container_of(seg, struct sk_buff_fclones, skb1)->skb2);
		__kfree_skb(seg);
		local_irq_restore(flags);
		free_pages = ktest_free_pages();
		if (reader_irqs_off)
			local_irq_save(flags);
		kfree_skb(companion);
		KTEST_EXPECT_MSG(t, !!irqs_disabled() == !!reader_irqs_off,
				 "interrupts %s after a free that found them %s",
				 irqs_disabled() ? "off" : "on", reader_irqs_off ? "off" : "on");
		if (!reader_irqs_off)
			local_irq_save(flags);
		// The pair itself was kept, by the companion's free.
		struct sk_buff *got = alloc_skb_fclone_stash_first(1000, GFP_ATOMIC);
		local_irq_restore(flags);
		KTEST_EXPECT(t, got == seg);
		KTEST_EXPECT_EQ(t, skb_frag_stash_pages(), full ? max : 1U);
		// The compound page's two frames back, and a sender's page that found no room.
		KTEST_EXPECT_EQ(t, ktest_free_pages(),
				free_pages + 2 + (full ? 1UL << SKB_FRAG_PAGE_ORDER : 0));
		KTEST_EXPECT_EQ(t, page_count(held), 1);
		KTEST_EXPECT_EQ(t, page_count(plain), 1);
		if (!full) {
			struct page *again = skb_frag_page_alloc(GFP_KERNEL);

			KTEST_EXPECT(t, again == last);
			if (again)
				put_page(again);
		}
		put_page(held);
		put_page(plain);
		kfree_skb(got);
		skb_spares_drain();
		skb_frag_stash_drain();
		KTEST_EXPECT_MEM_RESTORED(t, &before);
	}
}

KTEST_SUITE(skb_page_frag,
	KTEST_CASE(reuse_when_all_free),
	KTEST_CASE(new_page_when_some_in_use),
	KTEST_CASE(per_cpu_caches),
	KTEST_CASE(send_page_kept_for_reuse),
	KTEST_CASE(send_pages_kept_bounded),
	KTEST_CASE(send_frag_ready_or_refilled),
	KTEST_CASE(sock_frag_renewed_kept_first),
	KTEST_CASE(sent_segment_pages_released));
