// Tests of the LRU lists' per-CPU add vector: pages wait off the lists, holding a reference, until
// the vector fills or is drained; then they enter the list their flags choose.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/swap.h>
#include <norvo/vmstat.h>
#include <norvo/page-flags.h>

#define LRU_TEST_PAGES (PAGEVEC_SIZE + 1)

static bool on_list(struct page *page, struct list_head *head)
{
	struct list_head *pos;

	list_for_each(pos, head)
		if (pos == &page->lru)
			return true;
	return false;
}

static unsigned long lru_size(struct zone *zone, enum lru_list lru)
{
	return zone_page_state_snapshot(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru));
}

// Over every zone: with little memory the test's pages come from more than one.
static unsigned long lru_size_all(enum lru_list lru)
{
	struct zone *zone;
	unsigned long n = 0;

	for_each_populated_zone(zone)
		n += lru_size(zone, lru);
	return n;
}

static int alloc_test_pages(struct page **pages, int n)
{
	for (int i = 0; i < n; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		if (!pages[i])
			return i;
	}
	return n;
}

// The vector holds PAGEVEC_SIZE pages; the next add lists those first and then waits itself.
static void lru_add_waits_until_the_vector_is_full(struct ktest *t)
{
	struct page *pages[LRU_TEST_PAGES];
	unsigned long before;

	lru_add_drain();
	KTEST_ASSERT(t, alloc_test_pages(pages, LRU_TEST_PAGES) == LRU_TEST_PAGES);
	before = lru_size_all(LRU_INACTIVE_ANON);

	static const struct {
		int added;  // pages given to lru_cache_add so far
		int listed; // of those, the ones on a list
	} steps[] = {
		{ 1, 0 },
		{ PAGEVEC_SIZE, 0 },
		{ PAGEVEC_SIZE + 1, PAGEVEC_SIZE },
	};
	int added = 0;
	for (const auto &s : steps) {
		for (; added < s.added; added++)
			lru_cache_add(pages[added]);
		for (int i = 0; i < added; i++) {
			bool listed = i < s.listed;
			KTEST_EXPECT_EQ(t, !!PageLRU(pages[i]), listed);
			// The vector's reference while waiting; only the owner's once listed.
			KTEST_EXPECT_EQ(t, page_count(pages[i]), listed ? 1 : 2);
		}
		KTEST_EXPECT_EQ(t, lru_size_all(LRU_INACTIVE_ANON) - before, (unsigned long)s.listed);
	}

	lru_add_drain();
	for (int i = 0; i < LRU_TEST_PAGES; i++) {
		KTEST_EXPECT(t, PageLRU(pages[i]) && !PageActive(pages[i]));
		KTEST_EXPECT(t, on_list(pages[i], &page_zone(pages[i])->lruvec.lists[LRU_INACTIVE_ANON]));
		KTEST_EXPECT_EQ(t, page_count(pages[i]), 1);
	}
	KTEST_EXPECT_EQ(t, lru_size_all(LRU_INACTIVE_ANON) - before, (unsigned long)LRU_TEST_PAGES);

	// The last reference takes each page off its list on its way back to the allocator.
	for (int i = 0; i < LRU_TEST_PAGES; i++)
		put_page(pages[i]);
	KTEST_EXPECT_EQ(t, lru_size_all(LRU_INACTIVE_ANON), before);
}

// A page dropped by its owner while it waits stays allocated until the drain, which lists it
// and then frees it: it ends on no list.
static void page_released_while_waiting_is_freed_by_the_drain(struct ktest *t)
{
	struct page *page;
	struct zone *zone;
	unsigned long before;

	lru_add_drain();
	page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	zone = page_zone(page);
	before = lru_size(zone, LRU_INACTIVE_ANON);
	lru_cache_add(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	lru_add_drain();
	KTEST_EXPECT_EQ(t, page_count(page), 0);
	KTEST_EXPECT(t, !PageLRU(page) && !PageActive(page));
	KTEST_EXPECT_EQ(t, lru_size(zone, LRU_INACTIVE_ANON), before);
}

// mlock can put a waiting page on the unevictable list directly; the drain leaves it there.
static void page_made_unevictable_while_waiting_stays_unevictable(struct ktest *t)
{
	struct page *page;
	struct zone *zone;
	unsigned long inactive, unevictable;

	lru_add_drain();
	page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	zone = page_zone(page);
	inactive = lru_size(zone, LRU_INACTIVE_ANON);
	unevictable = lru_size(zone, LRU_UNEVICTABLE);
	lru_cache_add(page);
	add_page_to_unevictable_list(page);
	lru_add_drain();
	KTEST_EXPECT(t, on_list(page, &zone->lruvec.lists[LRU_UNEVICTABLE]));
	KTEST_EXPECT(t, PageUnevictable(page) && !PageActive(page));
	KTEST_EXPECT_EQ(t, lru_size(zone, LRU_UNEVICTABLE), unevictable + 1);
	KTEST_EXPECT_EQ(t, lru_size(zone, LRU_INACTIVE_ANON), inactive);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	put_page(page);
	KTEST_EXPECT_EQ(t, lru_size(zone, LRU_UNEVICTABLE), unevictable);
}

// Every online CPU's vector is emptied by the system-wide drain.
static void drain_all_lists_pages_of_this_cpu(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	lru_cache_add(page);
	KTEST_EXPECT(t, !PageLRU(page));
	lru_add_drain_all();
	KTEST_EXPECT(t, PageLRU(page));
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	put_page(page);
}

KTEST_SUITE(lru_add, KTEST_CASE(lru_add_waits_until_the_vector_is_full),
	    KTEST_CASE(page_released_while_waiting_is_freed_by_the_drain),
	    KTEST_CASE(page_made_unevictable_while_waiting_stays_unevictable),
	    KTEST_CASE(drain_all_lists_pages_of_this_cpu));
