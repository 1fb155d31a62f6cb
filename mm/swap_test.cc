// Tests of the LRU lists' per-CPU add vector: pages wait off the lists, holding a reference, until
// the vector fills or is drained; then they enter the list their flags choose.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/swap.h>
#include <norvo/vmstat.h>
#include <norvo/page-flags.h>
#include <norvo/mm_inline.h>
#include <norvo/writeback.h>
#include <norvo/kthread.h>
#include <norvo/cpumask.h>
#include "user_mm_fixture.h"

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

// Over every zone: the allocator takes its pages from each zone in turn, so that a test's pages
// can come from more than one at any memory size.
static unsigned long lru_size_all(enum lru_list lru)
{
	struct zone *zone;
	unsigned long n = 0;

	for_each_populated_zone(zone)
		n += lru_size(zone, lru);
	return n;
}

// Pages of the anonymous kind: swap-backed.
static int alloc_test_pages(struct page **pages, int n)
{
	for (int i = 0; i < n; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		if (!pages[i])
			return i;
		__SetPageSwapBacked(pages[i]);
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

// ---- list placement and the moves queued per CPU ----

// Stands for a file's cache: the paths tested never look inside it.
static struct address_space lru_test_file;

static unsigned long vm_event_now(enum vm_event_item item)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];

	all_vm_events(events);
	return events[item];
}

static void list_page(struct page *page, unsigned long flags, struct address_space *mapping)
{
	page->flags |= flags;
	page->mapping = mapping;
	lru_cache_add(page);
	lru_add_drain();
}

// A page listed on the list its flags name (on no list if the allocation failed).
static struct page *listed_page(unsigned long flags, struct address_space *mapping)
{
	struct page *page = alloc_page(GFP_KERNEL);

	if (page)
		list_page(page, flags, mapping);
	return page;
}

// Two pages of one zone, so that they can share a list. The allocator gives each zone a request
// may use a batch of pages in turn, and two pages taken one after the other come from two zones
// whenever a batch runs out between them: where that falls depends on every allocation since
// boot. Of one page more than there are zones, two share a zone; the others go back.
static bool alloc_pages_of_one_zone(struct page **first, struct page **second)
{
	struct page *spare[MAX_NR_ZONES + 1];
	int nr_spare = 0;

	*first = *second = NULL;
	for (int taken = 0; taken < MAX_NR_ZONES + 1 && !*second; taken++) {
		struct page *page = alloc_page(GFP_KERNEL);

		if (!page)
			break;
		for (int i = 0; i < nr_spare; i++) {
			if (page_zone(spare[i]) == page_zone(page)) {
				*first = spare[i];
				*second = page;
				spare[i] = spare[--nr_spare];
				break;
			}
		}
		if (!*second)
			spare[nr_spare++] = page;
	}
	for (int i = 0; i < nr_spare; i++)
		__free_page(spare[i]);
	return *second != NULL;
}

static void free_listed_page(struct page *page)
{
	atomic_set(&page->_mapcount, -1);
	ClearPageDirty(page);
	page->mapping = NULL;
	put_page(page);
}

// The type is PG_swapbacked's, whatever the mapping says; and a page keeps its type when its
// file lets it go while it is listed, so that it leaves the count it entered.
static void list_type_is_the_swapbacked_flag(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long flags;
		bool file_mapping;
		enum lru_list lru;
	} cases[] = {
		{ "anonymous", 1UL << PG_swapbacked, false, LRU_INACTIVE_ANON },
		{ "anonymous in use", (1UL << PG_swapbacked) | (1UL << PG_active), false,
		  LRU_ACTIVE_ANON },
		{ "tmpfs", 1UL << PG_swapbacked, true, LRU_INACTIVE_ANON },
		{ "file cache", 0, true, LRU_INACTIVE_FILE },
		{ "file cache in use", 1UL << PG_active, true, LRU_ACTIVE_FILE },
		// Its file dropped it before the add vector drained.
		{ "file cache let go", 0, false, LRU_INACTIVE_FILE },
	};

	for (const auto &c : cases) {
		struct page *page = listed_page(c.flags, c.file_mapping ? &lru_test_file : NULL);

		KTEST_ASSERT(t, page);
		struct zone *zone = page_zone(page);
		KTEST_EXPECT_MSG(t, on_list(page, &zone->lruvec.lists[c.lru]), "%s", c.name);
		KTEST_EXPECT_MSG(t, page_lru(page) == c.lru, "%s: %d", c.name, page_lru(page));
		KTEST_EXPECT_EQ(t, page_is_file_cache(page), is_file_lru(c.lru));

		// Truncation clears the mapping of a page still listed; the last reference then
		// takes it off the list it is on.
		unsigned long before[NR_LRU_LISTS];
		for (int l = 0; l < NR_LRU_LISTS; l++)
			before[l] = lru_size(zone, (enum lru_list)l);
		page->mapping = NULL;
		free_listed_page(page);
		for (int l = 0; l < NR_LRU_LISTS; l++)
			KTEST_EXPECT_MSG(t, lru_size(zone, (enum lru_list)l) ==
						    before[l] - (l == c.lru ? 1 : 0),
					 "%s: list %d", c.name, l);
	}
}

// Pages that user faults make carry PG_swapbacked and enter the anonymous lists: a written
// page, and the copy that replaces the zero page at the first write after a read.
static void faulted_anonymous_pages_are_swap_backed(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	const unsigned long addr = 0x20000000UL;

	KTEST_ASSERT(t, mm);
	KTEST_EXPECT_EQ(t, anon_mmap(addr, 2 * PAGE_SIZE, RW, PRIV), (long)addr);
	KTEST_EXPECT_EQ(t, put_user_u32(addr, 1), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(addr + PAGE_SIZE), 0U);
	KTEST_EXPECT_EQ(t, put_user_u32(addr + PAGE_SIZE, 2), 0);
	lru_add_drain();
	for (unsigned long a = addr; a < addr + 2 * PAGE_SIZE; a += PAGE_SIZE) {
		struct page *page = user_page(a);

		KTEST_EXPECT(t, page);
		if (!page)
			continue;
		KTEST_EXPECT(t, PageAnon(page) && PageSwapBacked(page));
		KTEST_EXPECT(t, PageLRU(page) && !page_is_file_cache(page));
		KTEST_EXPECT(t, on_list(page, &page_zone(page)->lruvec.lists[LRU_ACTIVE_ANON]));
		put_page(page);
	}
	user_mm_leave(mm);
}

enum lru_place { HEAD, TAIL, ACTIVE_LIST };

// Invalidation's hint: a page some process maps is left alone; a clean one goes to the tail of
// the inactive list, counted rotated; a dirty one or one being written stays at the head,
// marked for the end of its write to rotate it.
static void deactivation_follows_the_page_state(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long flags;
		bool mapped;
		enum lru_place place;
		bool reclaim;
	} cases[] = {
		{ "clean", 1UL << PG_active, false, TAIL, false },
		{ "clean inactive", 0, false, TAIL, false },
		{ "dirty", (1UL << PG_active) | (1UL << PG_dirty), false, HEAD, true },
		{ "mapped", 1UL << PG_active, true, ACTIVE_LIST, false },
	};

	for (const auto &c : cases) {
		struct page *page = listed_page(c.flags | (1UL << PG_referenced), &lru_test_file);

		KTEST_ASSERT(t, page);
		if (c.mapped)
			atomic_set(&page->_mapcount, 0);
		struct lruvec *lruvec = &page_zone(page)->lruvec;
		const unsigned long rotated = vm_event_now(PGROTATED);
		const unsigned long deactivated = vm_event_now(PGDEACTIVATE);

		deactivate_file_page(page);
		// Queued with a reference of its own until the drain.
		KTEST_EXPECT_EQ(t, page_count(page), 2);
		lru_add_drain();
		KTEST_EXPECT_EQ(t, page_count(page), 1);

		struct list_head *inactive = &lruvec->lists[LRU_INACTIVE_FILE];
		switch (c.place) {
		case HEAD:
			KTEST_EXPECT_MSG(t, inactive->next == &page->lru, "%s", c.name);
			break;
		case TAIL:
			KTEST_EXPECT_MSG(t, inactive->prev == &page->lru, "%s", c.name);
			break;
		case ACTIVE_LIST:
			KTEST_EXPECT_MSG(t, on_list(page, &lruvec->lists[LRU_ACTIVE_FILE]), "%s",
					 c.name);
			break;
		}
		KTEST_EXPECT_MSG(t, !!PageReclaim(page) == c.reclaim, "%s", c.name);
		KTEST_EXPECT_EQ(t, !!PageReferenced(page), c.mapped);
		KTEST_EXPECT_EQ(t, vm_event_now(PGROTATED) - rotated,
				(unsigned long)(c.place == TAIL));
		KTEST_EXPECT_EQ(t, vm_event_now(PGDEACTIVATE) - deactivated,
				(unsigned long)(!c.mapped && (c.flags & (1UL << PG_active))));
		ClearPageReclaim(page);
		free_listed_page(page);
	}
}

// A page whose last reference is already going is not taken back by the hint.
static void deactivation_of_a_page_being_freed_does_nothing(struct ktest *t)
{
	struct page *page = listed_page(0, &lru_test_file);

	KTEST_ASSERT(t, page);
	atomic_set(&page->_count, 0);
	deactivate_file_page(page);
	KTEST_EXPECT_EQ(t, page_count(page), 0);
	atomic_set(&page->_count, 1);
	lru_add_drain();
	KTEST_EXPECT(t, on_list(page, &page_zone(page)->lruvec.lists[LRU_INACTIVE_FILE]));
	free_listed_page(page);
}

// The end of a write that reclaim waited for moves a clean inactive page to the tail; a page
// dirtied again or found in use meanwhile stays where it is.
static void end_of_reclaim_write_rotates(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long flags;
		bool rotated;
	} cases[] = {
		{ "clean", 0, true },
		{ "dirtied again", 1UL << PG_dirty, false },
		{ "in use again", 1UL << PG_active, false },
	};

	for (const auto &c : cases) {
		// The older page is behind the page on its zone's list, so that a page left in place
		// is not at the tail already. No mapping: the end of the write has no file to tell.
		struct page *older, *page;

		KTEST_ASSERT(t, alloc_pages_of_one_zone(&older, &page));
		list_page(older, 0, NULL);
		list_page(page, c.flags, NULL);
		struct lruvec *lruvec = &page_zone(page)->lruvec;
		const unsigned long rotated = vm_event_now(PGROTATED);

		KTEST_ASSERT(t, lruvec->lists[LRU_INACTIVE_FILE].prev != &page->lru);

		SetPageWriteback(page);
		inc_zone_page_state(page, NR_WRITEBACK);
		SetPageReclaim(page);
		end_page_writeback(page);
		lru_add_drain();
		KTEST_EXPECT(t, !PageReclaim(page) && !PageWriteback(page));
		KTEST_EXPECT_MSG(t, (lruvec->lists[LRU_INACTIVE_FILE].prev == &page->lru) == c.rotated,
				 "%s", c.name);
		KTEST_EXPECT_EQ(t, vm_event_now(PGROTATED) - rotated, (unsigned long)c.rotated);
		dec_zone_page_state(page, NR_WRITTEN);
		free_listed_page(older);
		free_listed_page(page);
	}
}

// Activation waits in this CPU's vector: the page moves at the drain, once.
static void activation_is_queued(struct ktest *t)
{
	struct page *page = listed_page(0, &lru_test_file);

	KTEST_ASSERT(t, page);
	struct lruvec *lruvec = &page_zone(page)->lruvec;
	const unsigned long activated = vm_event_now(PGACTIVATE);

	activate_page(page);
	activate_page(page);
	KTEST_EXPECT(t, !PageActive(page));
	KTEST_EXPECT_EQ(t, page_count(page), 3);
	lru_add_drain();
	KTEST_EXPECT(t, PageActive(page) && on_list(page, &lruvec->lists[LRU_ACTIVE_FILE]));
	KTEST_EXPECT_EQ(t, vm_event_now(PGACTIVATE) - activated, 1UL);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	free_listed_page(page);
}

// Every CPU's vectors are drained by the system-wide drain, not only the add vector.
static void drain_all_runs_every_move(struct ktest *t)
{
	struct page *page = listed_page(1UL << PG_active, &lru_test_file);

	KTEST_ASSERT(t, page);
	deactivate_file_page(page);
	lru_add_drain_all();
	KTEST_EXPECT(t, !PageActive(page));
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	free_listed_page(page);
}

// An isolated page goes back to the list its state names now, not the one it left: an mlocked
// page to the unevictable list, a page no longer locked back among the evictable ones.
static void putback_follows_evictability(struct ktest *t)
{
	static const struct {
		const char *name;
		bool was_unevictable;
		bool mlocked;
		enum lru_list lru;
		enum vm_event_item counted;
	} cases[] = {
		{ "culled", false, true, LRU_UNEVICTABLE, UNEVICTABLE_PGCULLED },
		{ "rescued", true, false, LRU_INACTIVE_ANON, UNEVICTABLE_PGRESCUED },
		{ "stays unevictable", true, true, LRU_UNEVICTABLE, NR_VM_EVENT_ITEMS },
		{ "stays evictable", false, false, LRU_INACTIVE_ANON, NR_VM_EVENT_ITEMS },
	};

	for (const auto &c : cases) {
		struct page *page = listed_page(1UL << PG_swapbacked, NULL);

		KTEST_ASSERT(t, page);
		KTEST_ASSERT(t, isolate_lru_page(page) == 0);
		if (c.was_unevictable)
			SetPageUnevictable(page);
		if (c.mlocked)
			SetPageMlocked(page);
		const unsigned long culled = vm_event_now(UNEVICTABLE_PGCULLED);
		const unsigned long rescued = vm_event_now(UNEVICTABLE_PGRESCUED);

		putback_lru_page(page);
		KTEST_EXPECT_MSG(t, on_list(page, &page_zone(page)->lruvec.lists[c.lru]), "%s",
				 c.name);
		KTEST_EXPECT_EQ(t, page_count(page), 1);
		KTEST_EXPECT_EQ(t, vm_event_now(UNEVICTABLE_PGCULLED) - culled,
				(unsigned long)(c.counted == UNEVICTABLE_PGCULLED));
		KTEST_EXPECT_EQ(t, vm_event_now(UNEVICTABLE_PGRESCUED) - rescued,
				(unsigned long)(c.counted == UNEVICTABLE_PGRESCUED));
		ClearPageMlocked(page);
		free_listed_page(page);
	}
}

// munlock clears PG_mlocked and moves the page only if it is listed; a page being put back
// meanwhile must not stay on the unevictable list. Another CPU unlocks the page at varying
// moments of each putback.
struct lru_unlocker {
	struct page *page;
	atomic_t round;
	atomic_t done;
};

static int lru_unlocker_fn(void *arg)
{
	auto *u = (struct lru_unlocker *)arg;
	int seen = 0;

	while (!kthread_should_stop()) {
		const int r = atomic_read(&u->round);

		if (r == seen) {
			// Both CPUs spin for the whole case: let the watchdog and RCU threads run here
			// while no round is posted, or a slow host turns the race into a soft lockup.
			cond_resched();
			cpu_relax();
			continue;
		}
		seen = r;
		for (int d = r % 128; d > 0; d--)
			cpu_relax();
		if (TestClearPageMlocked(u->page))
			lru_move_page(u->page, false);
		atomic_set(&u->done, r);
	}
	return 0;
}

static void putback_racing_munlock_ends_evictable(struct ktest *t)
{
	const unsigned int here = smp_processor_id();
	const int other = cpumask_any_but(cpu_online_mask, here);
	struct lru_unlocker u = {};
	int stranded = 0;

	if (other >= nr_cpu_ids)
		return; // needs a second CPU
	u.page = listed_page(1UL << PG_swapbacked, NULL);
	KTEST_ASSERT(t, u.page);
	struct task_struct *k = kthread_create(lru_unlocker_fn, &u, "ktest_unlock");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, (unsigned int)other);
	wake_up_process(k);
	for (int r = 1; r <= 100000; r++) {
		if (isolate_lru_page(u.page)) {
			KTEST_EXPECT_MSG(t, false, "round %d: not listed", r);
			break;
		}
		SetPageMlocked(u.page);
		atomic_set(&u.round, r);
		putback_lru_page(u.page);
		while (atomic_read(&u.done) != r)
			cpu_relax();
		if (PageUnevictable(u.page)) {
			stranded++;
			lru_move_page(u.page, false);
		}
		cond_resched();
	}
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, stranded, 0);
	KTEST_EXPECT(t, PageLRU(u.page) && !PageUnevictable(u.page));
	free_listed_page(u.page);
}

KTEST_SUITE(lru_move, KTEST_CASE(list_type_is_the_swapbacked_flag),
	    KTEST_CASE(faulted_anonymous_pages_are_swap_backed),
	    KTEST_CASE(deactivation_follows_the_page_state),
	    KTEST_CASE(deactivation_of_a_page_being_freed_does_nothing),
	    KTEST_CASE(end_of_reclaim_write_rotates), KTEST_CASE(activation_is_queued),
	    KTEST_CASE(drain_all_runs_every_move), KTEST_CASE(putback_follows_evictability),
	    KTEST_CASE(putback_racing_munlock_ends_evictable));
