// Tests of the background reclaim thread: woken when allocations take a zone below its low
// watermark, it reclaims until every zone is back above its high watermark and sleeps again; a
// wake-up for a zone that is balanced only records the order. And of the verdict reclaim gives a
// page from its references: a file page used once through its mapping gets one more pass, a
// second use activates it, an anonymous page in use is activated at once.
#include <norvo/ktest.h>
#include <norvo/swap.h>
#include <norvo/shrinker.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/vmstat.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include "swap_fixture.h"
#include "vmscan.h"

// Pages held by the test that a shrinker gives back: the only memory reclaim can free here.
static struct {
	spinlock_t lock;
	struct list_head pages;
	unsigned long nr;
} pool;

static unsigned long pool_count(struct shrinker *, struct shrink_control *)
{
	return READ_ONCE(pool.nr);
}

static unsigned long pool_scan(struct shrinker *, struct shrink_control *sc)
{
	unsigned long freed = 0;

	spin_lock(&pool.lock);
	while (freed < sc->nr_to_scan && !list_empty(&pool.pages)) {
		struct page *page = list_first_entry(&pool.pages, struct page, lru);

		list_del(&page->lru);
		pool.nr--;
		spin_unlock(&pool.lock);
		__free_page(page);
		freed++;
		spin_lock(&pool.lock);
	}
	spin_unlock(&pool.lock);
	return freed;
}

static struct shrinker pool_shrinker = {
	.count_objects = pool_count,
	.scan_objects = pool_scan,
	.seeks = DEFAULT_SEEKS,
};

static bool kswapd_waits(pg_data_t *pgdat)
{
	return waitqueue_active(&pgdat->kswapd_wait);
}

// Every zone above its high watermark, or one reclaim cannot help (too few LRU pages scanned
// too often, as in a small machine whose memory the test's pool holds): the thread's own test.
static bool node_balanced(pg_data_t *pgdat)
{
	for (int i = 0; i < pgdat->nr_zones; i++) {
		struct zone *zone = pgdat->node_zones + i;

		if (populated_zone(zone) && !is_highmem(zone) && zone_reclaimable(zone) &&
		    !zone_watermark_ok(zone, 0, high_wmark_pages(zone), 0, 0))
			return false;
	}
	return true;
}

// Waits up to `ticks` for the thread to sleep on its queue.
static bool kswapd_sleeps_within(pg_data_t *pgdat, int ticks)
{
	for (int i = 0; i < ticks && !kswapd_waits(pgdat); i++)
		schedule_timeout_uninterruptible(1);
	return kswapd_waits(pgdat);
}

static void kswapd_balances_the_node_and_sleeps(struct ktest *t)
{
	pg_data_t *pgdat = NODE_DATA(0);

	KTEST_ASSERT(t, pgdat->kswapd);
	KTEST_EXPECT(t, !strcmp(pgdat->kswapd->comm, "kswapd0"));
	spin_lock_init(&pool.lock);
	INIT_LIST_HEAD(&pool.pages);
	pool.nr = 0;
	KTEST_ASSERT(t, register_shrinker(&pool_shrinker) == 0);
	KTEST_EXPECT(t, kswapd_sleeps_within(pgdat, 500));
	const unsigned long runs0 = vm_event(PAGEOUTRUN);
	bool woken = false;

	// Lowmem allocations until the allocator finds the zones below their low watermarks and
	// wakes the thread (it leaves its queue). A bound: a little more than all of memory.
	for (unsigned long i = 0; i < totalram_pages && !woken; i++) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_NOWARN);

		if (!page)
			break;
		spin_lock(&pool.lock);
		list_add(&page->lru, &pool.pages);
		pool.nr++;
		spin_unlock(&pool.lock);
		woken = !kswapd_waits(pgdat);
	}
	KTEST_EXPECT_MSG(t, woken, "not woken with %lu pages taken", pool.nr);
	const unsigned long taken = pool.nr;

	// It runs, balances and goes back to sleep: first briefly, then for good.
	for (int i = 0; i < 2000 && !(kswapd_waits(pgdat) && node_balanced(pgdat)); i++)
		schedule_timeout_uninterruptible(1);
	schedule_timeout_uninterruptible(HZ / 5);
	KTEST_EXPECT(t, kswapd_sleeps_within(pgdat, 500));
	KTEST_EXPECT(t, node_balanced(pgdat));
	KTEST_EXPECT(t, vm_event(PAGEOUTRUN) > runs0);
	KTEST_EXPECT_MSG(t, READ_ONCE(pool.nr) < taken, "%lu of %lu pages given back",
			 taken - READ_ONCE(pool.nr), taken);

	// Balanced: a wake-up records the order and leaves the thread asleep.
	struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];
	const unsigned long runs1 = vm_event(PAGEOUTRUN);

	pgdat->kswapd_max_order = 0;
	if (zone_watermark_ok_safe(zone, 0, high_wmark_pages(zone), 0, 0)) {
		wakeup_kswapd(zone, 0, ZONE_NORMAL);
		KTEST_EXPECT_EQ(t, pgdat->kswapd_max_order, 0);
		KTEST_EXPECT(t, kswapd_waits(pgdat));
	}
	if (zone_watermark_ok_safe(zone, 1, high_wmark_pages(zone), 0, 0)) {
		wakeup_kswapd(zone, 1, ZONE_NORMAL);
		KTEST_EXPECT_EQ(t, pgdat->kswapd_max_order, 1);
		KTEST_EXPECT(t, kswapd_waits(pgdat));
	}
	schedule_timeout_uninterruptible(HZ / 5);
	KTEST_EXPECT_EQ(t, vm_event(PAGEOUTRUN), runs1);

	unregister_shrinker(&pool_shrinker);
	struct shrink_control sc = {};

	sc.nr_to_scan = ~0UL;
	pool_scan(&pool_shrinker, &sc);
	KTEST_EXPECT_EQ(t, pool.nr, 0UL);
}

KTEST_SUITE(kswapd, KTEST_CASE(kswapd_balances_the_node_and_sleeps));

// The zones' reclaim at its first priority, as a direct reclaimer starts it.
static enum page_references verdict(struct page *page)
{
	struct scan_control sc = {};
	enum page_references r;

	sc.gfp_mask = GFP_KERNEL;
	sc.priority = 12;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.may_writepage = 1;
	lock_page(page);
	r = page_check_references(page, &sc);
	unlock_page(page);
	return r;
}

// A page of a memory disk's cache mapped shared (file cache: not swap-backed) and an anonymous
// page, each followed through passes with and without a use in between.
static void references_decide_the_verdict(struct ktest *t)
{
	const unsigned long file_at = KT_ADDR, anon_at = KT_ADDR + 16 * PAGE_SIZE;
	static const struct {
		const char *what;
		bool file, use;
		enum page_references want;
		bool referenced_after;
	} steps[] = {
		{ "file, used once", true, false, PAGEREF_KEEP, true },
		{ "file, used again", true, true, PAGEREF_ACTIVATE, true },
		{ "file, marked only", true, false, PAGEREF_RECLAIM_CLEAN, false },
		{ "file, unused", true, false, PAGEREF_RECLAIM, false },
		{ "anon, used", false, true, PAGEREF_ACTIVATE, false },
		{ "anon, unused", false, false, PAGEREF_RECLAIM, false },
	};
	struct mm_struct *mm;
	long fd;

	KTEST_ASSERT(t, disks_ready(t));
	set_fs(KERNEL_DS);
	fd = sys_open(ktest_user_str(nodes[1]), O_RDWR, 0);
	KTEST_ASSERT(t, fd >= 0);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, sys_mmap_pgoff(file_at, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED,
				       (unsigned long)fd, 0) == (long)file_at);
	KTEST_ASSERT(t, anon_mmap(anon_at, PAGE_SIZE, RW, PRIV) == (long)anon_at);
	get_user_u32(file_at);
	put_user_u32(anon_at, 1);
	struct page *file = user_page(file_at), *anon = user_page(anon_at);

	KTEST_ASSERT(t, file && anon);
	KTEST_EXPECT(t, !PageSwapBacked(file) && !PageAnon(file) && page_mapped(file));
	KTEST_EXPECT(t, PageAnon(anon));
	// The fault's own use of the page is the only one so far.
	ClearPageReferenced(file);
	for (const auto &s : steps) {
		struct page *page = s.file ? file : anon;

		if (s.use)
			get_user_u32(s.file ? file_at : anon_at);
		const enum page_references got = verdict(page);

		KTEST_EXPECT_MSG(t, got == s.want, "%s: verdict %d", s.what, (int)got);
		if (s.file)
			KTEST_EXPECT_MSG(t, !!PageReferenced(page) == s.referenced_after,
					 "%s: referenced %d", s.what, !!PageReferenced(page));
	}
	put_page(file);
	put_page(anon);
	user_mm_leave(mm);
	sys_close((unsigned int)fd);
}

KTEST_SUITE(reclaim_references, KTEST_CASE(references_decide_the_verdict));
