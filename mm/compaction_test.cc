// Tests of page-block isolation, balloon pages and compaction: isolated blocks keep their free
// frames out of circulation and give them back whole; balloon pages move through their
// driver; compaction turns memory fragmented by user pages into free order-9 blocks while the
// pages keep their data.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/migrate.h>
#include <norvo/compaction.h>
#include <norvo/page-isolation.h>
#include <norvo/balloon_compaction.h>
#include <norvo/pagemap.h>
#include <norvo/swap.h>
#include <norvo/vmstat.h>
#include <norvo/shrinker.h>
#include <norvo/syscalls.h>
#include <norvo/stop_machine.h>
#include <norvo/smp.h>
#include "user_mm_fixture.h"
#include "internal.h"

namespace {

const unsigned long BASE_FILL = 0x10000000;
// Order-9 requests that neither wait nor reclaim, from any zone.
const gfp_t ORDER9_GFP = GFP_NOWAIT | __GFP_NOWARN | __GFP_HIGHMEM | __GFP_MOVABLE;

long zone_free(struct zone *zone)
{
	return (long)zone_page_state_snapshot(zone, NR_FREE_PAGES);
}

unsigned long events(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[item];
}

} // namespace

namespace {

// Takes free order-9 blocks onto `held` until a request fails; returns how many.
unsigned long take_order9_blocks(struct list_head *held)
{
	unsigned long n = 0;
	struct page *block;

	while ((block = alloc_pages(ORDER9_GFP, pageblock_order))) {
		list_add(&block->lru, held);
		n++;
	}
	return n;
}

void give_back_blocks(struct list_head *held, unsigned long n)
{
	for (; n && !list_empty(held); n--) {
		struct page *block = list_first_entry(held, struct page, lru);

		list_del(&block->lru);
		__free_pages(block, pageblock_order);
	}
}

} // namespace

namespace {

// Two buddy page blocks (an order-10 block) taken as single pages, each block given `type`.
// They are found among the free order-9 blocks, which need no high-order watermark; compaction
// makes a pair where memory has none.
struct page *two_blocks(int type)
{
	struct page *page = NULL, *b, *c;

	for (int attempt = 0; attempt < 2 && !page; attempt++) {
		LIST_HEAD(held);

		if (attempt)
			compact_nodes();
		take_order9_blocks(&held);
		list_for_each_entry(b, &held, lru) {
			list_for_each_entry(c, &held, lru) {
				if (page_to_pfn(c) == (page_to_pfn(b) ^ pageblock_nr_pages) &&
				    b < c)
					page = b;
			}
			if (page)
				break;
		}
		if (page) {
			list_del(&page->lru);
			list_del(&page[pageblock_nr_pages].lru);
		}
		give_back_blocks(&held, ~0UL);
	}
	if (!page)
		return NULL;
	split_page(page, pageblock_order);
	split_page(page + pageblock_nr_pages, pageblock_order);
	set_pageblock_migratetype(page, type);
	set_pageblock_migratetype(page + pageblock_nr_pages, type);
	return page;
}

void free_range(struct page *page, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		__free_page(page + i);
}

} // namespace

// A movable block isolates whatever it holds; its free frames stop counting as free, frames
// freed into it later stay out too, and restoring gives them all back. An unmovable block
// holding a page in kernel use is refused and left as it was.
static void isolation_counts_and_refusal(struct ktest *t)
{
	static const struct {
		int type;
		int result;
	} cases[] = {
		{ MIGRATE_MOVABLE, 0 },
		{ MIGRATE_UNMOVABLE, -EBUSY },
	};
	const unsigned long half = pageblock_nr_pages / 2;

	for (const auto &c : cases) {
		struct page *page = two_blocks(c.type);
		struct zone *zone;
		long free0;

		KTEST_ASSERT(t, page);
		zone = page_zone(page);
		// Half of the first block free, the rest (and the second block) held.
		free_range(page + half, half);
		drain_all_pages(zone);
		free0 = zone_free(zone);
		KTEST_EXPECT_EQ(t, set_migratetype_isolate(page + 3, false), c.result);
		if (c.result) {
			KTEST_EXPECT_EQ(t, get_pageblock_migratetype(page), c.type);
			KTEST_EXPECT_EQ(t, zone_free(zone), free0);
			free_range(page, half);
			free_range(page + pageblock_nr_pages, pageblock_nr_pages);
			continue;
		}
		KTEST_EXPECT_EQ(t, get_pageblock_migratetype(page), MIGRATE_ISOLATE);
		KTEST_EXPECT_EQ(t, zone_free(zone), free0 - (long)half);
		// Freed into the isolated block: still not free memory.
		free_range(page + 1, half - 1);
		drain_all_pages(zone);
		KTEST_EXPECT_EQ(t, zone_free(zone), free0 - (long)half);
		unset_migratetype_isolate(page, MIGRATE_MOVABLE);
		KTEST_EXPECT_EQ(t, get_pageblock_migratetype(page), MIGRATE_MOVABLE);
		KTEST_EXPECT_EQ(t, zone_free(zone), free0 + (long)half - 1);
		// Restoring a block that is not isolated does nothing.
		unset_migratetype_isolate(page, MIGRATE_UNMOVABLE);
		KTEST_EXPECT_EQ(t, get_pageblock_migratetype(page), MIGRATE_MOVABLE);
		__free_page(page);
		free_range(page + pageblock_nr_pages, pageblock_nr_pages);
	}
}

namespace {

struct buddy_frees {
	struct page *page, *buddy;
	bool buddy_first;
	long free0, isolated_free, restored_free;
	bool both_whole; // both blocks free and unmerged before the isolation ends
	int isolated_type;
	bool merged; // one free order-10 block after the isolation ends
};

// Frees both blocks and ends the isolation with every other CPU stopped: the zone's free count
// then moves only by this case's frames. Frames other CPUs free meanwhile (and drain_all_pages
// would pull from their lists) made the count drift by a page now and then.
int free_blocks_and_restore(void *arg)
{
	struct buddy_frees *b = (struct buddy_frees *)arg;
	struct zone *zone = page_zone(b->page);

	drain_local_pages(zone);
	b->free0 = zone_free(zone);
	for (int step = 0; step < 2; step++) {
		// Off this CPU's lists before the other block's frames come.
		free_range(step == (int)b->buddy_first ? b->page : b->buddy, pageblock_nr_pages);
		drain_local_pages(zone);
	}
	b->both_whole = PageBuddy(b->page) && page_order(b->page) == pageblock_order &&
			PageBuddy(b->buddy) && page_order(b->buddy) == pageblock_order;
	b->isolated_type = get_pageblock_migratetype(b->page);
	b->isolated_free = zone_free(zone);
	unset_migratetype_isolate(b->page, MIGRATE_MOVABLE);
	b->restored_free = zone_free(zone);
	b->merged = PageBuddy(b->page) && page_order(b->page) == pageblock_order + 1;
	return 0;
}

} // namespace

// Free blocks of an isolated page block never merge with a neighbour's, whichever is freed
// first; when the isolation ends a whole free block merges with its free buddy: one free
// order-10 block.
static void restoring_merges_with_the_buddy(struct ktest *t)
{
	for (int c = 0; c < 2; c++) {
		struct buddy_frees b = {};

		b.buddy_first = c == 0;
		b.page = two_blocks(MIGRATE_MOVABLE);
		KTEST_ASSERT(t, b.page);
		b.buddy = b.page + pageblock_nr_pages;
		KTEST_ASSERT(t, set_migratetype_isolate(b.page, false) == 0);
		KTEST_ASSERT(t, stop_machine(free_blocks_and_restore, &b,
					     cpumask_of(raw_smp_processor_id())) == 0);
		KTEST_EXPECT(t, b.both_whole);
		KTEST_EXPECT_EQ(t, b.isolated_type, MIGRATE_ISOLATE);
		// Only the neighbour's frames count as free.
		KTEST_EXPECT_EQ(t, b.isolated_free, b.free0 + (long)pageblock_nr_pages);
		KTEST_EXPECT(t, b.merged);
		KTEST_EXPECT_EQ(t, b.restored_free, b.free0 + 2 * (long)pageblock_nr_pages);
	}
}

// ---- balloon pages --------------------------------------------------------------------------

namespace {

struct test_balloon {
	struct balloon_dev_info info;
	int migrated;
	bool refuse; // the host turns the exchange down
};

// The test kernel's balloon driver: the exchange a host would be told about is only counted.
int test_balloon_migrate(struct balloon_dev_info *b, struct page *newpage, struct page *page,
			 enum migrate_mode mode)
{
	struct test_balloon *tb = container_of(b, struct test_balloon, info);
	unsigned long flags;

	(void)mode;
	if (tb->refuse)
		return -EBUSY;
	// The balloon's reference to its new page.
	get_page(newpage);
	spin_lock_irqsave(&b->pages_lock, flags);
	__SetPageBalloon(newpage);
	SetPagePrivate(newpage);
	set_page_private(newpage, (unsigned long)b);
	list_add(&newpage->lru, &b->pages);
	b->isolated_pages--;
	__ClearPageBalloon(page);
	set_page_private(page, 0);
	spin_unlock_irqrestore(&b->pages_lock, flags);
	put_page(page);
	count_vm_event(BALLOON_MIGRATE);
	tb->migrated++;
	return MIGRATEPAGE_SUCCESS;
}

struct page *alloc_target(struct page *page, unsigned long private_, int **result)
{
	(void)page;
	(void)private_;
	(void)result;
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

} // namespace

// Enqueue, isolation (once only, never of a page being freed), migration through the driver
// (or back to the balloon without a callback), dequeue of what is not isolated.
static void balloon_pages_move_and_return(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static struct test_balloon tb;
	struct page *p1, *p2, *moved;
	unsigned long inflate = events(BALLOON_INFLATE), deflate = events(BALLOON_DEFLATE);

	ktest_mem_take(&before);
	balloon_devinfo_init(&tb.info);
	tb.migrated = 0;
	tb.refuse = false;
	p1 = balloon_page_enqueue(&tb.info);
	p2 = balloon_page_enqueue(&tb.info);
	KTEST_ASSERT(t, p1 && p2);
	KTEST_EXPECT_EQ(t, events(BALLOON_INFLATE) - inflate, 2UL);
	KTEST_EXPECT(t, balloon_page_movable(p1) && balloon_page_device(p1) == &tb.info);

	KTEST_EXPECT(t, balloon_page_isolate(p1));
	KTEST_EXPECT(t, !balloon_page_isolate(p1));
	KTEST_EXPECT_EQ(t, tb.info.isolated_pages, 1UL);
	KTEST_EXPECT(t, isolated_balloon_page(p1));

	// Without a callback every pass fails and the caller gives the page back; a driver that
	// refuses fails it for good, and migration itself returns it to the balloon (never to an
	// LRU list); then the driver moves it.
	static const struct {
		bool callback, refuse;
		int result;
		bool left_on_list;
		int migrated;
	} passes[] = {
		{ false, false, 1, true, 0 },
		{ true, true, 1, false, 0 },
		{ true, false, 0, false, 1 },
	};
	for (const auto &c : passes) {
		LIST_HEAD(list);
		int rc;

		if (&c != passes)
			KTEST_EXPECT(t, balloon_page_isolate(p1));
		tb.info.migratepage = c.callback ? test_balloon_migrate : NULL;
		tb.refuse = c.refuse;
		list_add(&p1->lru, &list);
		mod_zone_page_state(page_zone(p1), NR_ISOLATED_FILE, 1);
		rc = migrate_pages(&list, alloc_target, NULL, 0, MIGRATE_SYNC, MR_COMPACTION);
		KTEST_EXPECT_EQ(t, rc, c.result);
		KTEST_EXPECT_EQ(t, tb.migrated, c.migrated);
		KTEST_EXPECT_EQ(t, !list_empty(&list), c.left_on_list);
		putback_movable_pages(&list);
		KTEST_EXPECT_EQ(t, tb.info.isolated_pages, 0UL);
		if (!c.migrated) {
			KTEST_EXPECT(t, balloon_page_movable(p1) && !PageLRU(p1));
			KTEST_EXPECT_EQ(t, page_count(p1), 1);
		}
	}
	KTEST_EXPECT(t, !PageBalloon(p1));
	moved = list_first_entry(&tb.info.pages, struct page, lru);
	KTEST_EXPECT(t, moved != p1 && moved != p2 && balloon_page_movable(moved));
	KTEST_EXPECT_EQ(t, page_count(moved), 1);

	// A page on its way to the free lists is not taken.
	KTEST_EXPECT(t, balloon_page_isolate(p2));
	const int count = page_count(p2);
	atomic_set(&p2->_count, 0);
	KTEST_EXPECT(t, !balloon_page_isolate(p2));
	KTEST_EXPECT_EQ(t, page_count(p2), 0);
	atomic_set(&p2->_count, count);
	// Dequeue skips the isolated page, then finds none it may take.
	KTEST_EXPECT(t, balloon_page_dequeue(&tb.info) == moved);
	KTEST_EXPECT(t, balloon_page_dequeue(&tb.info) == NULL);
	KTEST_EXPECT_EQ(t, events(BALLOON_DEFLATE) - deflate, 1UL);
	__free_page(moved);
	balloon_page_putback(p2);
	KTEST_EXPECT_EQ(t, tb.info.isolated_pages, 0UL);
	KTEST_EXPECT(t, balloon_page_dequeue(&tb.info) == p2);
	KTEST_EXPECT_EQ(t, page_count(p2), 1);
	__free_page(p2);
	KTEST_EXPECT(t, list_empty(&tb.info.pages));
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- compaction ---------------------------------------------------------------------------

static void deferral_backs_off(struct ktest *t)
{
	// Only the deferral fields are used; a zone is too large for the stack.
	static struct zone z;
	int skipped = 0;

	memset(&z, 0, sizeof(z));

	z.compact_order_failed = 10;
	for (int i = 0; i < 3; i++)
		defer_compaction(&z, 4);
	KTEST_EXPECT_EQ(t, z.compact_defer_shift, 3U);
	KTEST_EXPECT_EQ(t, z.compact_order_failed, 4);
	// Lower orders are never deferred; 7 requests of the order skip the zone, the 8th runs.
	KTEST_EXPECT(t, !compaction_deferred(&z, 3));
	while (compaction_deferred(&z, 4))
		skipped++;
	KTEST_EXPECT_EQ(t, skipped, 7);
	for (int i = 0; i < 10; i++)
		defer_compaction(&z, 4);
	KTEST_EXPECT_EQ(t, z.compact_defer_shift, 6U);
	for (int i = 0; i < 64; i++)
		compaction_deferred(&z, 4);
	KTEST_EXPECT(t, compaction_restarting(&z, 4));
	compaction_defer_reset(&z, 4, true);
	KTEST_EXPECT_EQ(t, z.compact_defer_shift, 0U);
	KTEST_EXPECT_EQ(t, z.compact_order_failed, 5);
	KTEST_EXPECT(t, !compaction_restarting(&z, 4));
}

static unsigned long free_blocks_from(unsigned int order)
{
	struct zone *zone;
	unsigned long n = 0;

	for_each_populated_zone(zone)
		for (unsigned int o = order; o < MAX_ORDER; o++)
			n += zone->free_area[o].nr_free;
	return n;
}


// The free order-9 blocks are taken but for a few; user pages fill the free memory, then all
// but one page in 16 go, so that the free memory is fragmented: an order-9 request that may not
// wait fails. Compacting every zone (as "compact_memory" does), or a request that may wait and
// so compacts for itself, moves the survivors together: the request then succeeds, the
// counters show the work, and every survivor still holds its data.
static void fragmented_then_compacted(struct ktest *t, bool direct)
{
	KTEST_MEM_SNAPSHOT(before);
	const unsigned long keep_every = 16, max_blocks = 16;
	unsigned long free_now, wmarks = 0, nr, migrated, scanned, stalls, blocks, fragmented;
	unsigned long map_pages;
	struct mm_struct *mm;
	struct zone *zone;
	struct page *block;
	LIST_HEAD(held);

	// The run takes memory down to the watermarks, where reclaim may ask the shrinkers for
	// unused dentries and inodes: those go first, so that what the run frees is its own.
	drop_slab();
	// Pages whose last holder is a CPU's LRU vector (tmpfs pages of files already gone) are
	// freed by the drain: before the count, not inside it.
	lru_add_drain_all();
	ktest_mem_take(&before, KTEST_MEM_OTHERS_MOVE);
	for_each_populated_zone(zone)
		wmarks += high_wmark_pages(zone);
	// Mapped while memory is free: the commit check would refuse it once the blocks are held.
	map_pages = (unsigned long)ktest_free_pages() / 2;
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(BASE_FILL, map_pages * PAGE_SIZE, RW, PRIV) == (long)BASE_FILL);
	blocks = take_order9_blocks(&held);
	give_back_blocks(&held, min(blocks / 2, max_blocks));
	free_now = (unsigned long)ktest_free_pages();
	// Room for the page tables and the copies on top of the watermarks.
	KTEST_ASSERT(t, free_now > 2 * wmarks + 1024);
	nr = (free_now - 2 * wmarks - 256) & ~(keep_every - 1);
	KTEST_ASSERT(t, nr <= map_pages);
	for (unsigned long i = 0; i < nr; i++)
		KTEST_ASSERT(t, put_user_u32(BASE_FILL + i * PAGE_SIZE, (u32)i * 2654435761U) == 0);
	for (unsigned long i = 0; i < nr; i += keep_every)
		KTEST_ASSERT(t, sys_munmap(BASE_FILL + (i + 1) * PAGE_SIZE,
					   (keep_every - 1) * PAGE_SIZE) == 0);
	lru_add_drain_all();
	fragmented = (unsigned long)ktest_free_pages();
	// What the fill left whole is taken too: at most a small part of the free memory.
	blocks = take_order9_blocks(&held);
	KTEST_EXPECT_LE(t, blocks * pageblock_nr_pages, fragmented / 4);
	KTEST_EXPECT(t, !alloc_pages(ORDER9_GFP, pageblock_order));

	migrated = events(PGMIGRATE_SUCCESS);
	scanned = events(COMPACTMIGRATE_SCANNED);
	stalls = events(COMPACTSTALL);
	if (direct) {
		block = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NORETRY | __GFP_NOWARN,
				    pageblock_order);
		KTEST_EXPECT_GT(t, events(COMPACTSTALL), stalls);
	} else {
		compact_nodes();
		KTEST_EXPECT_GT(t, free_blocks_from(pageblock_order), 0UL);
		block = alloc_pages(ORDER9_GFP, pageblock_order);
	}
	KTEST_EXPECT_GT(t, events(PGMIGRATE_SUCCESS), migrated);
	KTEST_EXPECT_GT(t, events(COMPACTMIGRATE_SCANNED), scanned);
	KTEST_EXPECT(t, block);
	if (block)
		__free_pages(block, pageblock_order);
	give_back_blocks(&held, ~0UL);
	for (unsigned long i = 0; i < nr; i += keep_every)
		KTEST_EXPECT_EQ(t, get_user_u32(BASE_FILL + i * PAGE_SIZE), (u32)i * 2654435761U);
	user_mm_leave(mm);
	lru_add_drain_all();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void compaction_makes_order9_blocks(struct ktest *t)
{
	fragmented_then_compacted(t, false);
}

static void direct_compaction_serves_order9_request(struct ktest *t)
{
	fragmented_then_compacted(t, true);
}

KTEST_SUITE(compaction, KTEST_CASE(isolation_counts_and_refusal),
	    KTEST_CASE(restoring_merges_with_the_buddy), KTEST_CASE(balloon_pages_move_and_return),
	    KTEST_CASE(deferral_backs_off), KTEST_CASE(compaction_makes_order9_blocks),
	    KTEST_CASE(direct_compaction_serves_order9_request));
