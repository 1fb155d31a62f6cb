// Tests of the swap cache on the memory disks: pages added, found and deleted by slot, the
// read-ahead window and block, a page shared by two address spaces staying one page through
// swap-out and swap-in, read and write errors, and faults racing with reclaim.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/bio.h>
#include <norvo/kthread.h>
#include <norvo/mmzone.h>
#include <norvo/delay.h>
#include "swap_fixture.h"

KTEST_MODULE_IMAGE(ramblk);

static void add_find_delete(struct ktest *t)
{
	KTEST_ASSERT(t, disks_ready(t));
	int type = area_up(t, 0, 0);

	KTEST_ASSERT(t, type >= 0);
	const struct swap_cache_stats before = swap_cache_info;
	const unsigned long cached = total_swapcache_pages();
	struct page *page = kt_cache_page(t);

	KTEST_ASSERT(t, page);
	swp_entry_t e = { page_private(page) };

	KTEST_EXPECT(t, PageSwapCache(page) && PageDirty(page));
	KTEST_EXPECT_EQ(t, (int)swp_type(e), type);
	KTEST_EXPECT_EQ(t, map_byte(e), (unsigned char)SWAP_HAS_CACHE);
	KTEST_EXPECT_EQ(t, total_swapcache_pages(), cached + 1);
	KTEST_EXPECT(t, page_mapping(page) == swap_address_space(e));
	// The cache holds a reference of its own.
	KTEST_EXPECT_EQ(t, page_count(page), 2);
	struct page *found = lookup_swap_cache(e);

	KTEST_EXPECT(t, found == page);
	KTEST_EXPECT_EQ(t, page_count(page), 3);
	if (found)
		put_page(found);
	KTEST_EXPECT(t, !lookup_swap_cache(swp_entry((unsigned long)type, swp_offset(e) + 1)));
	KTEST_EXPECT_EQ(t, swap_cache_info.add_total - before.add_total, 1UL);
	KTEST_EXPECT_EQ(t, swap_cache_info.find_success - before.find_success, 1UL);
	KTEST_EXPECT_EQ(t, swap_cache_info.find_total - before.find_total, 2UL);

	delete_from_swap_cache(page);
	KTEST_EXPECT(t, !PageSwapCache(page) && !page_private(page));
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	KTEST_EXPECT(t, !lookup_swap_cache(e));
	KTEST_EXPECT_EQ(t, map_byte(e), (unsigned char)0);
	KTEST_EXPECT_EQ(t, total_swapcache_pages(), cached);
	KTEST_EXPECT_EQ(t, swap_cache_info.del_total - before.del_total, 1UL);
	unlock_page(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// A page whose slot nobody names is not written: the slot is freed instead.
static void unreferenced_slot_is_not_written(struct ktest *t)
{
	struct writeback_control wbc = {};

	KTEST_ASSERT(t, disks_ready(t));
	KTEST_ASSERT(t, area_up(t, 0, 0) >= 0);
	struct page *page = kt_cache_page(t);

	KTEST_ASSERT(t, page);
	swp_entry_t e = { page_private(page) };
	const unsigned long out0 = vm_event(PSWPOUT);

	wbc.sync_mode = WB_SYNC_ALL;
	KTEST_EXPECT_EQ(t, swap_writepage(page, &wbc), 0);
	KTEST_EXPECT(t, !PageLocked(page) && !PageWriteback(page) && !PageSwapCache(page));
	KTEST_EXPECT_EQ(t, map_byte(e), (unsigned char)0);
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out0);
	put_page(page);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
}

// Successive faults: hits recorded before each, the page_cluster in force, and the window.
static void readahead_window(struct ktest *t)
{
	static const struct {
		int cluster;
		int hits;
		unsigned long offset;
		unsigned long want;
	} steps[] = {
		{ 3, 5, 50, 8 },    // hits: the power of two from 4 up that holds hits + 2, capped
		{ 3, 0, 100, 4 },   // no hits: shrinks, but by half at most
		{ 3, 0, 500, 2 },
		{ 3, 0, 900, 1 },
		{ 3, 0, 901, 2 },   // next to the last miss
		{ 3, 0, 899, 1 },   // not next to 901, which the last miss moved to
		{ 3, 0, 898, 2 },   // below it counts too
		{ 3, 1, 10, 4 },
		{ 1, 5, 10, 2 },    // capped at 2^page_cluster
		{ 3, 20, 10, 8 },
		{ 0, 5, 10, 1 },    // no read-ahead at all
	};
	const int saved = page_cluster;

	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		page_cluster = steps[i].cluster;
		atomic_set(&swapin_readahead_hits, steps[i].hits);
		const unsigned long got = swapin_nr_pages(steps[i].offset);

		KTEST_EXPECT_MSG(t, got == steps[i].want, "step %u: window %lu, want %lu", i, got,
				 steps[i].want);
		// The hits are used up by the look.
		if (steps[i].cluster)
			KTEST_EXPECT_EQ(t, atomic_read(&swapin_readahead_hits), 0);
	}
	page_cluster = saved;
	atomic_set(&swapin_readahead_hits, 4);
}

// A page cached and cleanly unmapped: slot `e` holds its data, only the page table names it.
static bool kt_only_on_disk(struct mm_struct *mm, unsigned long addr, int type, swp_entry_t *e)
{
	*e = kt_swap_out(mm, addr, type);
	return e->val && !lookup_swap_cache(*e);
}

// A fault on slot 1 with a window of 8 reads slots 1 to 7 (slot 0 is the header); the others
// carry the read-ahead mark until a lookup finds them, which counts a hit.
static void readahead_block_skips_the_header(struct ktest *t)
{
	const unsigned int n = 9;
	swp_entry_t e[9];
	struct ktest_log log;

	struct mm_struct *mm;

	ktest_log_start(&log);
	int type = kt_swap_setup(t, n, 0x9000, &mm);

	KTEST_ASSERT(t, type >= 0);
	// Slots from the start of the area, in order: with the clusters past the header's held,
	// only the first cluster's slots are left to scan for.
	static swp_entry_t others[AREA_PAGES];
	unsigned int nr_others = 0;
	swp_entry_t o;

	while (nr_others < AREA_PAGES && (o = get_swap_page_of_type(type)).val) {
		if (swp_offset(o) < SWAPFILE_CLUSTER) {
			swap_free(o);
			break;
		}
		others[nr_others++] = o;
	}
	swap_info[type]->cluster_next = 1;
	for (unsigned int i = 0; i < n; i++)
		KTEST_ASSERT(t, kt_only_on_disk(mm, KT_ADDR + i * PAGE_SIZE, type, &e[i]));
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, swp_offset(e[i]), (unsigned long)i + 1);
	const int saved = page_cluster;
	const unsigned long in0 = vm_event(PSWPIN);

	page_cluster = 3;
	atomic_set(&swapin_readahead_hits, 6);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0x9000U);
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN) - in0, 7UL);
	for (unsigned int i = 1; i < n; i++) {
		struct page *page = find_get_page(swap_address_space(e[i]), e[i].val);

		KTEST_EXPECT_MSG(t, !!page == (i < 7), "slot %u %s", i + 1,
				 page ? "read" : "not read");
		if (page) {
			KTEST_EXPECT(t, PageReclaim(page));
			put_page(page);
		}
	}
	atomic_set(&swapin_readahead_hits, 0);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR + PAGE_SIZE), 0x9000U + 1000);
	KTEST_EXPECT_EQ(t, atomic_read(&swapin_readahead_hits), 1);
	page_cluster = saved;
	atomic_set(&swapin_readahead_hits, 4);
	KTEST_EXPECT(t, pages_hold(mm, KT_ADDR, 2, 0x9000));
	for (unsigned int i = 0; i < nr_others; i++)
		swap_free(others[i]);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT(t, pages_hold(mm, KT_ADDR, n, 0x9000));
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
}

// A page shared copy-on-write by a parent and its child is written once and read once: both
// fault in the same page, which stays shared until a write copies it.
static void shared_page_stays_shared(struct ktest *t)
{
	struct ktest_log log;
	struct task_struct *child;
	struct page *page = NULL;

	struct mm_struct *parent;

	ktest_log_start(&log);
	const int type = kt_swap_setup(t, 1, 0x3000, &parent);

	KTEST_ASSERT(t, type >= 0);
	struct mm_struct *cmm = kt_fork(t, &child);

	KTEST_ASSERT(t, cmm);
	const unsigned long pfn0 = kt_pfn(parent, KT_ADDR);

	KTEST_EXPECT_EQ(t, kt_pfn(cmm, KT_ADDR), pfn0);
	const unsigned long out0 = vm_event(PSWPOUT), in0 = vm_event(PSWPIN);
	const int saved_cluster = page_cluster;

	reclaim_range(parent, 1);
	KTEST_ASSERT(t, swapents(parent) == 1 && swapents(cmm) == 1);
	// Reclaim may have written tmpfs pages too; without read-ahead only this page is read.
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT) - out0 - shmem_slots(type), 1UL);
	page_cluster = 0;
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0x3000U);
	KTEST_EXPECT_EQ(t, get_user_pages_unlocked(NULL, cmm, KT_ADDR, 1, 0, 0, &page), 1L);
	if (page)
		put_page(page);
	page_cluster = saved_cluster;
	KTEST_EXPECT_EQ(t, vm_event(PSWPIN) - in0, 1UL);
	const unsigned long pfn = kt_pfn(parent, KT_ADDR);

	KTEST_EXPECT(t, pfn != 0);
	KTEST_EXPECT_EQ(t, kt_pfn(cmm, KT_ADDR), pfn);
	KTEST_EXPECT_EQ(t, page_mapcount(pfn_to_page(pfn)), 2);
	// The slot went with the last entry; the page stays shared until the parent writes.
	KTEST_EXPECT_EQ(t, swapents(parent) + swapents(cmm), 0L);
	KTEST_EXPECT_EQ(t, put_user_u32(KT_ADDR, 5), 0);
	KTEST_EXPECT(t, kt_pfn(parent, KT_ADDR) != pfn);
	KTEST_EXPECT_EQ(t, kt_peek(cmm, KT_ADDR), 0x3000U);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 5U);
	mmput(cmm);
	kfree(child);
	user_mm_leave(parent);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Bad rss-counter"), 0);
}

// A read that fails leaves the page unlocked, with PG_error and without PG_uptodate; the
// fault that finds it gets SIGBUS, and once the page is gone the slot reads again.
static void read_error_fails_the_fault(struct ktest *t)
{
	struct ktest_log log;
	swp_entry_t e;

	struct mm_struct *mm;

	ktest_log_start(&log);
	int type = kt_swap_setup(t, 1, 0x6000, &mm);

	KTEST_ASSERT(t, type >= 0);
	KTEST_ASSERT(t, kt_only_on_disk(mm, KT_ADDR, type, &e));
	// The device fails the read.
	struct page *page = kt_failed_read(t, e);

	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, !PageLocked(page) && PageError(page) && !PageUptodate(page));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Read-error on swap-device"), 1);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, swapents(mm), 1L);
	kt_drop_cached(page);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0x6000U);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
}

// A swap-in that finds its page locked follows the fault's retry flags: with retry it gives up
// with FR_RETRY, releasing mmap_sem for the wait unless asked not to wait, and leaves the entry
// and the page's count as they were; without retry it waits for the lock and maps the page.
static void locked_page_makes_the_fault_retry(struct ktest *t)
{
	static const struct {
		unsigned int flags;
		int want;
		bool sem_held, locked, mapped; // afterwards
	} cases[] = {
		{ FF_ALLOW_RETRY, FR_RETRY, false, false, false },
		{ FF_ALLOW_RETRY | FF_KILLABLE, FR_RETRY, false, false, false },
		{ FF_ALLOW_RETRY | FF_RETRY_NOWAIT, FR_RETRY, true, true, false },
		{ FF_KILLABLE, 0, true, false, true },
	};
	struct ktest_log log;
	struct mm_struct *mm;
	swp_entry_t e;

	ktest_log_start(&log);
	const int type = kt_swap_setup(t, 1, 0x7100, &mm);

	KTEST_ASSERT(t, type >= 0);
	KTEST_ASSERT(t, kt_only_on_disk(mm, KT_ADDR, type, &e));
	struct vm_area_struct *vma = find_vma(mm, KT_ADDR);
	struct page *page = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, vma, KT_ADDR);

	KTEST_ASSERT(t, page);
	wait_on_page_locked(page);
	KTEST_ASSERT(t, PageUptodate(page));
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const int count = page_count(page);
		const unsigned int flags = cases[i].flags;
		const auto fault = [&] { return handle_mm_fault(mm, vma, KT_ADDR, flags); };
		const int got = call_on_locked_page(t, i, mm, page, !(flags & FF_RETRY_NOWAIT),
						    cases[i].sem_held, cases[i].locked, fault);

		KTEST_EXPECT_MSG(t, got == cases[i].want, "case %u: %#x", i, got);
		KTEST_EXPECT_MSG(t, (kt_pfn(mm, KT_ADDR) == page_to_pfn(page)) == cases[i].mapped,
				 "case %u: %smapped", i, cases[i].mapped ? "not " : "");
		if (!cases[i].mapped) {
			// No reference kept by the fault that gave up, and the slot still mapped.
			KTEST_EXPECT_MSG(t, page_count(page) == count, "case %u: count %d, was %d",
					 i, page_count(page), count);
			KTEST_EXPECT_EQ(t, swapents(mm), 1L);
		}
	}
	KTEST_EXPECT_EQ(t, swapents(mm), 0L);
	KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR), 0x7100U);
	put_page(page);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
}

static int reclaimer(void *arg)
{
	atomic_t *passes = (atomic_t *)arg;

	while (!kthread_should_stop()) {
		struct zone *zone;

		for_each_populated_zone(zone)
			shrink_zone_anon(zone, 8);
		atomic_inc(passes);
		cond_resched();
	}
	return 0;
}

// A reclaimer swaps pages out while the owner faults them back and writes them: every read
// sees the last value written, on one CPU or several.
static void faults_race_with_swap_out(struct ktest *t)
{
	const unsigned int n = 16, rounds = 60;
	struct ktest_log log;
	atomic_t passes = ATOMIC_INIT(0);
	bool intact = true;

	KTEST_ASSERT(t, disks_ready(t));
	KTEST_ASSERT(t, area_up(t, 0, 0) >= 0);
	ktest_log_start(&log);
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, n * PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	for (unsigned int i = 0; i < n; i++)
		put_user_u32(KT_ADDR + i * PAGE_SIZE, i);
	const unsigned long out0 = vm_event(PSWPOUT);
	struct task_struct *k = kthread_run(reclaimer, &passes, "kt-reclaimer");

	KTEST_ASSERT(t, !IS_ERR(k));
	for (unsigned int r = 1; r <= rounds && intact; r++) {
		for (unsigned int i = 0; i < n; i++) {
			const unsigned long addr = KT_ADDR + i * PAGE_SIZE;

			if (get_user_u32(addr) != (r - 1) * 100 + i) {
				KTEST_EXPECT_MSG(t, false, "round %u page %u: %x", r, i,
						 get_user_u32(addr));
				intact = false;
				break;
			}
			put_user_u32(addr, r * 100 + i);
		}
		// Give the reclaimer its turn on one CPU.
		schedule_timeout_uninterruptible(1);
	}
	kthread_stop(k);
	KTEST_EXPECT(t, atomic_read(&passes) > 0);
	KTEST_EXPECT_MSG(t, vm_event(PSWPOUT) > out0, "no page went out");
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, get_user_u32(KT_ADDR + i * PAGE_SIZE), rounds * 100 + i);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Bad rss-counter"), 0);
}

KTEST_SUITE(swap_cache, KTEST_CASE(add_find_delete), KTEST_CASE(unreferenced_slot_is_not_written),
	    KTEST_CASE(readahead_window), KTEST_CASE(readahead_block_skips_the_header),
	    KTEST_CASE(shared_page_stays_shared), KTEST_CASE(read_error_fails_the_fault),
	    KTEST_CASE(faults_race_with_swap_out), KTEST_CASE(locked_page_makes_the_fault_retry));
