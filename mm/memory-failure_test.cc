// Tests of memory-failure handling: each kind of frame gets the outcome its row of the recovery
// table gives (free frames marked, user pages unmapped with poison entries and their owners
// signalled as their policy says, cache pages removed with the error kept for the file, kernel
// pages refused), soft offline moves data before poisoning, and unpoisoning puts the frames back.
// Every frame a case poisons is unpoisoned before it ends, so the boot's later suites have it.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_module.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/memory-failure.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/gfp.h>
#include <norvo/hugetlb.h>
#include <norvo/pagemap.h>
#include <norvo/swapops.h>
#include <norvo/rmap.h>
#include <norvo/prctl.h>
#include <norvo/signal.h>
#include <norvo/sched/signal.h>
#include <norvo/slab.h>
#include <norvo/highmem.h>
#include <norvo/writeback.h>
#include <norvo/workqueue.h>
#include <norvo/fs.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/migrate.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <asm/pgtable.h>
#include "user_mm_fixture.h"

namespace {

const unsigned long BASE = 0x10000000;

long poisoned(void) { return atomic_long_read(&num_poisoned_pages); }

// A frame just given back, and on the buddy lists rather than a CPU's cache.
unsigned long free_frame(void)
{
	struct page *page = alloc_page(GFP_KERNEL);

	if (!page)
		return 0;
	__free_page(page);
	drain_all_pages(NULL);
	return page_to_pfn(page);
}

// The test thread takes SIGBUS as a process with a handler would: queued, not acted on (a kernel
// thread never returns to user mode to run it).
void catch_sigbus(bool on)
{
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGBUS - 1].sa.sa_handler =
		on ? (__sighandler_t)0x1000 : SIG_IGN;
	spin_unlock_irq(&current->sighand->siglock);
	if (!on)
		flush_signals(current);
}

// The pending SIGBUS, if any: 0 when none.
int take_sigbus(struct siginfo *info)
{
	sigset_t mask;
	int sig;

	siginitsetinv(&mask, sigmask(SIGBUS));
	memset(info, 0, sizeof(*info));
	spin_lock_irq(&current->sighand->siglock);
	sig = dequeue_signal(current, &mask, info);
	spin_unlock_irq(&current->sighand->siglock);
	return sig;
}

} // namespace

KTEST_MODULE_IMAGE(ramblk);

// A free frame is only marked: the allocator refuses it from then on. A second report changes
// nothing, and unpoisoning gives the frame back.
static void free_frame_is_marked(struct ktest *t)
{
	struct ktest_log log;
	unsigned long pfn = free_frame();
	long before = poisoned();

	KTEST_ASSERT(t, pfn);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, 0), 0);
	KTEST_EXPECT(t, PageHWPoison(pfn_to_page(pfn)));
	KTEST_EXPECT_EQ(t, poisoned(), before + 1);
	KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, 0), 0);
	KTEST_EXPECT_EQ(t, poisoned(), before + 1);
	char want[96];
	snprintf(want, sizeof(want), "MCE %#lx: recovery action for free buddy page: Delayed", pfn);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	snprintf(want, sizeof(want), "MCE %#lx: already hardware poisoned", pfn);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);

	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT(t, !PageHWPoison(pfn_to_page(pfn)));
	KTEST_EXPECT_EQ(t, poisoned(), before);
	KTEST_EXPECT_EQ(t, memory_failure(max_mapnr + 1, 18, 0), -ENXIO);
	KTEST_EXPECT_EQ(t, unpoison_memory(max_mapnr + 1), -ENXIO);
}

// The deferred queue runs the same handling from the work item of the reporting CPU.
static void queued_report_runs_later(struct ktest *t)
{
	unsigned long pfn = free_frame();
	long before = poisoned();

	KTEST_ASSERT(t, pfn);
	memory_failure_queue(pfn, 18, 0);
	flush_scheduled_work();
	KTEST_EXPECT(t, PageHWPoison(pfn_to_page(pfn)));
	KTEST_EXPECT_EQ(t, poisoned(), before + 1);
	// A queued soft offline of a poisoned frame is refused and counts nothing.
	memory_failure_queue(pfn, 0, MFF_SOFT_OFFLINE);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, poisoned(), before + 1);
	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT_EQ(t, poisoned(), before);
}

// A dirty anonymous page is unmapped, a poison entry left in its place. Who learns at once
// depends on the policy: with late kill nobody (the touch will tell), with early kill the
// process gets the advisory code, and the task that consumed the error the action-required one
// whatever its policy. The touch afterwards is a poison fault.
static void anonymous_page_owner_is_told(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long task_flags;
		int sysctl_early;
		int mf_flags;
		int code; // 0: no signal
	} cases[] = {
		{ "late kill", 0, 0, 0, 0 },
		{ "early kill by the process", PF_MCE_PROCESS | PF_MCE_EARLY, 0, 0, BUS_MCEERR_AO },
		{ "early kill by the system", 0, 1, 0, BUS_MCEERR_AO },
		{ "the process chose late", PF_MCE_PROCESS, 1, 0, 0 },
		{ "action required", 0, 0, MFF_ACTION_REQUIRED, BUS_MCEERR_AR },
	};
	unsigned long saved_flags = current->flags & (PF_MCE_PROCESS | PF_MCE_EARLY);
	int saved_early = sysctl_memory_failure_early_kill;
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	catch_sigbus(true);
	for (const auto &c : cases) {
		struct siginfo info;
		struct page *page;
		unsigned long pfn;
		long before = poisoned();

		printk("memory_failure: %s\n", c.name);
		KTEST_ASSERT(t, anon_mmap(BASE, PAGE_SIZE, RW, PRIV) == (long)BASE);
		KTEST_EXPECT_EQ(t, put_user_u32(BASE + 4, 0x5a5a5a5a), 0);
		page = user_page(BASE);
		KTEST_ASSERT(t, page);
		pfn = page_to_pfn(page);
		put_page(page);
		lru_add_drain_all();
		current->flags = (current->flags & ~(PF_MCE_PROCESS | PF_MCE_EARLY)) | c.task_flags;
		sysctl_memory_failure_early_kill = c.sysctl_early;

		KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, c.mf_flags), 0);
		KTEST_EXPECT(t, PageHWPoison(page));
		KTEST_EXPECT_EQ(t, poisoned(), before + 1);
		pte_t pte = read_pte(mm, BASE);
		KTEST_EXPECT(t, is_swap_pte(pte));
		KTEST_EXPECT_EQ(t, swp_type(pte_to_swp_entry(pte)), (unsigned)SWP_TYPE_HWPOISON);
		KTEST_EXPECT_EQ(t, swp_offset(pte_to_swp_entry(pte)), pfn);
		sync_mm_rss(mm);
		KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0UL);
		if (c.code) {
			KTEST_EXPECT_EQ(t, take_sigbus(&info), SIGBUS);
			KTEST_EXPECT_EQ(t, info.si_code, c.code);
			KTEST_EXPECT_EQ(t, (unsigned long)info.si_addr, BASE);
			KTEST_EXPECT_EQ(t, (int)info.si_addr_lsb, PAGE_SHIFT);
		}
		KTEST_EXPECT_EQ(t, take_sigbus(&info), 0);
		// The touch finds the poison entry, not a fresh zero page.
		struct vm_area_struct *vma = find_vma(mm, BASE);
		KTEST_EXPECT_EQ(t, handle_mm_fault(mm, vma, BASE, 0) & FR_HWPOISON, FR_HWPOISON);
		// Unmapping the poison entry frees nothing; the frame comes back with unpoison.
		KTEST_EXPECT_EQ(t, sys_munmap(BASE, PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, page_count(page), 1);
		KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
		KTEST_EXPECT_EQ(t, poisoned(), before);
	}
	catch_sigbus(false);
	current->flags = (current->flags & ~(PF_MCE_PROCESS | PF_MCE_EARLY)) | saved_flags;
	sysctl_memory_failure_early_kill = saved_early;
	user_mm_leave(mm);
}

// A cached page of a disk: a clean one simply leaves the cache (the disk still has the data);
// a dirty one cannot be invalidated and stays, poisoned, while the error is kept for the
// device's next write-back check, since the data it held is gone.
static void cache_pages_of_a_disk(struct ktest *t)
{
	static const struct {
		bool dirty;
		const char *outcome;
		int result;
	} cases[] = {
		{ false, "clean LRU page: Recovered", 0 },
		{ true, "dirty LRU page: Failed", -EBUSY },
	};
	struct block_device *bdev;
	dev_t dev;

	KTEST_ASSERT(t, ktest_module_load(KTEST_MODULE(ramblk)) == 0);
	dev = blk_lookup_devt("ramblk0", 0);
	KTEST_ASSERT(t, dev);
	bdev = blkdev_get_by_dev(dev, FM_READ | FM_WRITE, NULL);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	for (const auto &c : cases) {
		struct ktest_log log;
		struct page *page = read_mapping_page(mapping, 7, NULL);
		long before = poisoned();
		char want[96];

		KTEST_ASSERT(t, !IS_ERR(page));
		unsigned long pfn = page_to_pfn(page), pages = mapping->nrpages;
		if (c.dirty) {
			lock_page(page);
			set_page_dirty(page);
			unlock_page(page);
		}
		put_page(page);
		lru_add_drain_all();
		KTEST_EXPECT(t, PageLRU(page));
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, 0), c.result);
		snprintf(want, sizeof(want), "MCE %#lx: recovery action for %s", pfn, c.outcome);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
		KTEST_EXPECT_EQ(t, poisoned(), before + 1);
		struct page *found = find_get_page(mapping, 7);
		KTEST_EXPECT_EQ(t, found == page, c.dirty);
		KTEST_EXPECT_EQ(t, mapping->nrpages, c.dirty ? pages : pages - 1);
		KTEST_EXPECT_EQ(t, PageError(page), c.dirty);
		KTEST_EXPECT_EQ(t, filemap_check_errors(mapping), c.dirty ? -EIO : 0);
		if (found)
			put_page(found);
		ClearPageError(page);
		KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
		KTEST_EXPECT_EQ(t, poisoned(), before);
		// With the poison lifted the dirty page is written like any other, so that the
		// flusher finds nothing of it later.
		KTEST_EXPECT_EQ(t, filemap_write_and_wait(mapping), 0);
	}
	invalidate_mapping_pages(mapping, 0, ~0UL);
	blkdev_put(bdev, FM_READ | FM_WRITE);
}

// Kernel pages cannot be taken from their users: the handling refuses them and says why. The
// poison stays until unpoisoned (here at once, since the frames are in use).
static void kernel_pages_are_refused(struct ktest *t)
{
	struct ktest_log log;
	void *obj = kmalloc(64, GFP_KERNEL);
	struct page *slab;
	char want[96];

	KTEST_ASSERT(t, obj);
	slab = virt_to_head_page(obj);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, memory_failure(page_to_pfn(slab), 18, 0), -EBUSY);
	snprintf(want, sizeof(want), "MCE %#lx: kernel slab page still referenced by 1 users",
		 page_to_pfn(slab));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	snprintf(want, sizeof(want), "MCE %#lx: recovery action for kernel slab page: Failed",
		 page_to_pfn(slab));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT_EQ(t, page_count(slab), 2);
	KTEST_EXPECT_EQ(t, unpoison_memory(page_to_pfn(slab)), 0);
	KTEST_EXPECT_EQ(t, page_count(slab), 1);
	KTEST_EXPECT(t, !PageHWPoison(slab));
	kfree(obj);

	// A frame in use by nobody the handling knows: no reference can be kept, so it only stays
	// marked. An order-1 block's second frame has a count of zero.
	struct page *pair = alloc_pages(GFP_KERNEL, 1);
	KTEST_ASSERT(t, pair);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, memory_failure(page_to_pfn(pair + 1), 18, 0), -EBUSY);
	snprintf(want, sizeof(want), "MCE %#lx: recovery action for high-order kernel page: Ignored",
		 page_to_pfn(pair + 1));
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT_EQ(t, unpoison_memory(page_to_pfn(pair + 1)), 0);
	KTEST_EXPECT(t, !PageHWPoison(pair + 1));
	__free_pages(pair, 1);
}

// A free huge page leaves the pool for good; unpoisoning it returns it to the pool.
static void free_huge_page_leaves_the_pool(struct ktest *t)
{
	struct hstate *h = &default_hstate;
	unsigned long max = h->max_huge_pages;
	struct ktest_log log;
	long before = poisoned();

	h->max_huge_pages = set_max_huge_pages(h, max + 1);
	if (h->free_huge_pages == 0) {
		ktest_fail(t, __FILE__, __LINE__, "no huge page could be had");
		h->max_huge_pages = set_max_huge_pages(h, max);
		return;
	}
	struct page *hpage = list_first_entry(&h->hugepage_freelists[0], struct page, lru);
	unsigned long free = h->free_huge_pages, pfn = page_to_pfn(hpage) + 3;
	char want[96];

	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, 0), 0);
	snprintf(want, sizeof(want), "MCE %#lx: recovery action for free huge page: Delayed", pfn);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, free - 1);
	KTEST_EXPECT_EQ(t, poisoned(), before + (1L << huge_page_order(h)));
	KTEST_EXPECT(t, PageHWPoison(hpage) && PageHWPoison(hpage + (1 << huge_page_order(h)) - 1));
	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT_EQ(t, poisoned(), before);
	KTEST_EXPECT(t, !PageHWPoison(hpage) && !PageHWPoison(hpage + 3));
	KTEST_EXPECT_EQ(t, h->free_huge_pages, free);
	h->max_huge_pages = set_max_huge_pages(h, max);
}

// Soft offline of an in-use page moves its data to a new frame that every mapping then uses,
// and poisons the old one; of a free frame it only marks it.
static void soft_offline_moves_the_data(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();
	struct page *page, *now;
	unsigned long old_pfn;
	long before = poisoned();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(BASE, PAGE_SIZE, RW, PRIV) == (long)BASE);
	KTEST_EXPECT_EQ(t, put_user_u32(BASE + 12, 0xfeedf00d), 0);
	page = user_page(BASE);
	KTEST_ASSERT(t, page);
	old_pfn = page_to_pfn(page);
	lru_add_drain_all();
	KTEST_EXPECT_EQ(t, soft_offline_page(page, MFF_COUNT_INCREASED), 0);
	KTEST_EXPECT(t, PageHWPoison(page));
	KTEST_EXPECT_EQ(t, poisoned(), before + 1);
	now = user_page(BASE);
	KTEST_ASSERT(t, now);
	KTEST_EXPECT_NE(t, page_to_pfn(now), old_pfn);
	KTEST_EXPECT(t, !PageHWPoison(now));
	put_page(now);
	KTEST_EXPECT_EQ(t, get_user_u32(BASE + 12), 0xfeedf00dU);
	KTEST_EXPECT_EQ(t, put_user_u32(BASE, 1), 0);
	// A second request for the poisoned frame is refused.
	KTEST_EXPECT_EQ(t, soft_offline_page(page, 0), -EBUSY);
	KTEST_EXPECT_EQ(t, sys_munmap(BASE, PAGE_SIZE), 0);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, unpoison_memory(old_pfn), 0);
	KTEST_EXPECT_EQ(t, poisoned(), before);

	unsigned long pfn = free_frame();
	KTEST_ASSERT(t, pfn);
	KTEST_EXPECT_EQ(t, soft_offline_page(pfn_to_page(pfn), 0), 0);
	KTEST_EXPECT(t, PageHWPoison(pfn_to_page(pfn)));
	KTEST_EXPECT_EQ(t, poisoned(), before + 1);
	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT_EQ(t, poisoned(), before);
}

namespace {

// A pool of exactly n free persistent huge pages, no overcommit; the old size comes back with
// huge_pool_end.
bool huge_pool_begin(struct ktest *t, unsigned long n, unsigned long *saved)
{
	struct hstate *h = &default_hstate;

	*saved = h->max_huge_pages;
	h->nr_overcommit_huge_pages = 0;
	h->max_huge_pages = set_max_huge_pages(h, n);
	if (h->free_huge_pages == n && !h->resv_huge_pages)
		return true;
	ktest_fail(t, __FILE__, __LINE__, "pool of %lu: %lu free, %lu reserved", n,
		   h->free_huge_pages, h->resv_huge_pages);
	h->max_huge_pages = set_max_huge_pages(h, *saved);
	return false;
}

void huge_pool_end(unsigned long saved)
{
	default_hstate.max_huge_pages = set_max_huge_pages(&default_hstate, saved);
}

// A huge mapping with a mark at each end, the pool's page behind it.
long huge_mapping(struct ktest *t, unsigned long flags, u32 mark)
{
	long a = anon_mmap(0, HPAGE_SIZE, RW, flags | MAP_HUGE_PAGES);

	if (IS_ERR_VALUE((unsigned long)a) || (a & (HPAGE_SIZE - 1))) {
		ktest_fail(t, __FILE__, __LINE__, "huge mmap: %lx", (unsigned long)a);
		return 0;
	}
	if (put_user_u32(a, mark) || put_user_u32(a + HPAGE_SIZE - 4, ~mark)) {
		ktest_fail(t, __FILE__, __LINE__, "huge mapping not written");
		return 0;
	}
	return a;
}

// The head of the huge page at a, without a reference.
struct page *huge_page_at(unsigned long a)
{
	struct page *page = user_page(a);

	if (!page)
		return NULL;
	put_page(page);
	return compound_head(page);
}

} // namespace

// Soft offline of a huge page in use moves its data to another pool page, which the mapping
// then uses at the same address, and takes the old page out of the pool poisoned. Private
// pages are found through their anon_vma, shared ones through the file's cache.
static void soft_offline_moves_a_huge_page(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long flags;
	} cases[] = {
		{ "private", MAP_PRIVATE },
		{ "shared", MAP_SHARED },
	};
	struct hstate *h = &default_hstate;
	const long nr = 1L << huge_page_order(h);

	for (const auto &c : cases) {
		unsigned long saved;
		long before = poisoned();

		printk("memory_failure: huge %s\n", c.name);
		if (!huge_pool_begin(t, 2, &saved))
			return;
		struct mm_struct *mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		long a = huge_mapping(t, c.flags, 0xc0ffee00);
		struct page *old = a ? huge_page_at(a) : NULL;
		if (old) {
			unsigned long old_pfn = page_to_pfn(old);

			KTEST_EXPECT_EQ(t, h->free_huge_pages, 1UL);
			// Any frame of the page names all of it.
			KTEST_EXPECT_EQ(t, soft_offline_page(old + 7, 0), 0);
			KTEST_EXPECT(t, PageHWPoison(old) && PageHWPoison(old + nr - 1));
			KTEST_EXPECT_EQ(t, poisoned(), before + nr);
			// The spare page is in use now and the old one is on no list: the total stays.
			KTEST_EXPECT_EQ(t, h->free_huge_pages, 0UL);
			KTEST_EXPECT_EQ(t, h->nr_huge_pages, 2UL);
			KTEST_EXPECT_EQ(t, page_count(old), 1);
			struct page *now = huge_page_at(a);
			KTEST_ASSERT(t, now);
			KTEST_EXPECT(t, now != old && PageHuge(now) && !PageHWPoison(now));
			KTEST_EXPECT(t, page_huge_active(now));
			KTEST_EXPECT_EQ(t, page_mapcount(now), 1);
			KTEST_EXPECT_EQ(t, get_user_u32(a), 0xc0ffee00U);
			KTEST_EXPECT_EQ(t, get_user_u32(a + HPAGE_SIZE - 4), ~0xc0ffee00U);
			KTEST_EXPECT_EQ(t, put_user_u32(a + 8, 3), 0);
			KTEST_EXPECT_EQ(t, get_user_u32(a + 8), 3U);
			KTEST_EXPECT(t, huge_page_at(a) == now);
			KTEST_EXPECT_EQ(t, soft_offline_page(old, 0), -EBUSY);
			KTEST_EXPECT_EQ(t, sys_munmap((unsigned long)a, HPAGE_SIZE), 0L);
			user_mm_leave(mm);
			mm = NULL;
			// A shared page goes with the file, whose last release may be deferred.
			flush_delayed_fput();
			// Unpoisoning gives the page back to the pool.
			KTEST_EXPECT_EQ(t, unpoison_memory(old_pfn), 0);
			KTEST_EXPECT_EQ(t, poisoned(), before);
			KTEST_EXPECT_EQ(t, h->free_huge_pages, 2UL);
		}
		if (mm)
			user_mm_leave(mm);
		flush_delayed_fput();
		huge_pool_end(saved);
	}

	// A free page has nothing to move: it only leaves the free list, poisoned.
	unsigned long saved;
	long before = poisoned();

	if (!huge_pool_begin(t, 1, &saved))
		return;
	struct page *free = list_first_entry(&h->hugepage_freelists[0], struct page, lru);
	KTEST_EXPECT_EQ(t, soft_offline_page(free + 1, 0), 0);
	KTEST_EXPECT(t, PageHWPoison(free) && PageHWPoison(free + nr - 1));
	KTEST_EXPECT_EQ(t, poisoned(), before + nr);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 0UL);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 1UL);
	KTEST_EXPECT_EQ(t, unpoison_memory(page_to_pfn(free)), 0);
	KTEST_EXPECT_EQ(t, poisoned(), before);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, 1UL);
	huge_pool_end(saved);
}

// A mapped huge page loses its whole entry: a poison entry naming the page takes its place in
// every mapping, so that a touch, a pin or a fork meets the poison rather than a fresh page. A
// private page is only the process's and can be left to its last reference; a shared one is
// also the file's, which still holds it.
static void mapped_huge_page_gets_a_poison_entry(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long flags;
		int result;
	} cases[] = {
		{ "private", MAP_PRIVATE, 0 },
		{ "shared", MAP_SHARED, -EBUSY },
	};
	struct hstate *h = &default_hstate;
	const long nr = 1L << huge_page_order(h);

	catch_sigbus(true);
	for (const auto &c : cases) {
		unsigned long saved;
		long before = poisoned();
		struct siginfo info;

		printk("memory_failure: mapped huge %s\n", c.name);
		if (!huge_pool_begin(t, 1, &saved))
			break;
		struct mm_struct *mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		long a = huge_mapping(t, c.flags, 0x0dead000);
		struct page *hpage = a ? huge_page_at(a) : NULL;
		if (hpage) {
			unsigned long pfn = page_to_pfn(hpage);
			struct page *pinned[2] = {};

			// Any frame of the page poisons all of it.
			KTEST_EXPECT_EQ(t, memory_failure(pfn + 5, 18, 0), c.result);
			KTEST_EXPECT(t, PageHWPoison(hpage) && PageHWPoison(hpage + nr - 1));
			KTEST_EXPECT_EQ(t, poisoned(), before + nr);
			KTEST_EXPECT_EQ(t, page_mapcount(hpage), 0);
			pte_t pte = *huge_pte_offset(mm, a);
			KTEST_EXPECT(t, is_swap_pte(pte));
			KTEST_EXPECT_EQ(t, swp_type(pte_to_swp_entry(pte)), (unsigned)SWP_TYPE_HWPOISON);
			KTEST_EXPECT_EQ(t, swp_offset(pte_to_swp_entry(pte)), pfn);
			// Late kill: nobody is told until the touch.
			KTEST_EXPECT_EQ(t, take_sigbus(&info), 0);
			struct vm_area_struct *vma = find_vma(mm, a + 3 * PAGE_SIZE);
			int fault = handle_mm_fault(mm, vma, a + 3 * PAGE_SIZE, FF_WRITE);
			KTEST_EXPECT_EQ(t, fault & (FR_ERROR | 0xf000),
					FR_HWPOISON_LARGE | (int)((h - hstates) << 12));
			// A pin fails rather than faulting the entry for ever; the lockless walk
			// leaves it to the slow one.
			KTEST_EXPECT_EQ(t, __get_user_pages_fast(a, 1, 0, pinned), 0);
			KTEST_EXPECT_EQ(t, get_user_pages_fast(a + PAGE_SIZE, 2, 0, pinned), -EFAULT);
			KTEST_EXPECT(t, !pinned[0] && !pinned[1]);
			// A child inherits the poison, not a page.
			struct mm_struct *child = dup_mm(current);
			KTEST_ASSERT(t, child);
			pte_t *cptep = huge_pte_offset(child, a);
			KTEST_EXPECT(t, cptep && pte_val(*cptep) == pte_val(pte));
			mmput(child);
			// A protection change leaves the poison as it is.
			KTEST_EXPECT_EQ(t, sys_mprotect((unsigned long)a, HPAGE_SIZE, PROT_READ), 0L);
			KTEST_EXPECT_EQ(t, pte_val(*huge_pte_offset(mm, a)), pte_val(pte));
			KTEST_EXPECT_EQ(t, sys_munmap((unsigned long)a, HPAGE_SIZE), 0L);
			user_mm_leave(mm);
			mm = NULL;
			flush_delayed_fput();
			// Only the failure handling's reference is left; unpoisoning drops it and the
			// page goes back to the pool.
			KTEST_EXPECT_EQ(t, page_count(hpage), 1);
			KTEST_EXPECT_EQ(t, h->free_huge_pages, 0UL);
			KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
			KTEST_EXPECT_EQ(t, poisoned(), before);
			KTEST_EXPECT_EQ(t, h->free_huge_pages, 1UL);
		}
		if (mm)
			user_mm_leave(mm);
		flush_delayed_fput();
		huge_pool_end(saved);
	}
	catch_sigbus(false);
}

// With no free page to move to, the page stays where it is, unpoisoned and in use. A page
// another mapping has reserved is not free for this.
static void soft_offline_of_a_huge_page_needs_a_spare(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long pool;
		bool reserved_by_another;
	} cases[] = {
		{ "pool of one", 1, false },
		{ "spare page reserved", 2, true },
	};
	struct hstate *h = &default_hstate;

	for (const auto &c : cases) {
		unsigned long saved;
		long before = poisoned();
		struct ktest_log log;

		printk("memory_failure: huge %s\n", c.name);
		if (!huge_pool_begin(t, c.pool, &saved))
			return;
		struct mm_struct *mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		long a = huge_mapping(t, MAP_PRIVATE, 0x600d0000);
		if (c.reserved_by_another)
			KTEST_EXPECT(t, !IS_ERR_VALUE((unsigned long)anon_mmap(
						0, HPAGE_SIZE, RW, MAP_PRIVATE | MAP_HUGE_PAGES)));
		struct page *old = a ? huge_page_at(a) : NULL;
		if (old) {
			char want[80];

			ktest_log_start(&log);
			KTEST_EXPECT_EQ(t, soft_offline_page(old, 0), -ENOMEM);
			snprintf(want, sizeof(want), "soft offline: %#lx: migration failed -12",
				 page_to_pfn(old));
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
			KTEST_EXPECT(t, !PageHWPoison(old));
			KTEST_EXPECT_EQ(t, poisoned(), before);
			KTEST_EXPECT(t, page_huge_active(old));
			KTEST_EXPECT(t, huge_page_at(a) == old);
			KTEST_EXPECT_EQ(t, get_user_u32(a + HPAGE_SIZE - 4), ~0x600d0000U);
			KTEST_EXPECT_EQ(t, h->free_huge_pages, c.pool - 1);
			KTEST_EXPECT_EQ(t, h->resv_huge_pages, c.reserved_by_another ? 1UL : 0UL);
		}
		user_mm_leave(mm);
		KTEST_EXPECT_EQ(t, h->free_huge_pages, c.pool);
		KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0UL);
		huge_pool_end(saved);
	}
}

namespace {

struct huge_reader {
	struct mm_struct *mm;
	unsigned long addr;
	u32 value;
	struct completion started, done;
};

int huge_reader_fn(void *arg)
{
	struct huge_reader *r = (struct huge_reader *)arg;

	use_mm(r->mm);
	set_fs(USER_DS);
	complete(&r->started);
	r->value = get_user_u32(r->addr);
	set_fs(KERNEL_DS);
	unuse_mm(r->mm);
	complete(&r->done);
	return 0;
}

} // namespace

// A task touching a huge page while it moves meets its migration entry and sleeps until the
// page is unlocked; it then reads through the new page, or the old one if the move gave up.
static void huge_fault_waits_for_the_move(struct ktest *t)
{
	static struct huge_reader r;
	struct hstate *h = &default_hstate;

	for (int moved = 0; moved < 2; moved++) {
		unsigned long saved;
		LIST_HEAD(list);

		if (!huge_pool_begin(t, 2, &saved))
			return;
		struct mm_struct *mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		long a = huge_mapping(t, MAP_PRIVATE, 0xabc00000U + moved);
		struct page *old = a ? huge_page_at(a) : NULL, *newpage = NULL;
		if (!old) {
			user_mm_leave(mm);
			huge_pool_end(saved);
			return;
		}
		KTEST_ASSERT(t, isolate_huge_page(old, &list));
		lock_page(old);
		KTEST_EXPECT(t, try_to_unmap_huge_migration(old));
		KTEST_EXPECT(t, is_hugetlb_entry_migration(*huge_pte_offset(mm, a)));
		// A fork meanwhile copies the entry, and neither side may write the page after.
		struct mm_struct *child = dup_mm(current);
		KTEST_ASSERT(t, child);
		pte_t *cptep = huge_pte_offset(child, a);
		KTEST_EXPECT(t, cptep && is_hugetlb_entry_migration(*cptep));
		KTEST_EXPECT(t, !is_write_migration_entry(pte_to_swp_entry(*huge_pte_offset(mm, a))));
		if (moved) {
			// What migration does between unmapping and putting the mappings back; a
			// task already waiting would hold a reference that makes this try fail.
			newpage = alloc_huge_page_node(h, 0);
			KTEST_ASSERT(t, newpage);
			KTEST_ASSERT(t, trylock_page(newpage));
			newpage->index = old->index;
			newpage->mapping = old->mapping;
			hugetlb_move_state(old, newpage);
			KTEST_EXPECT_EQ(t, migrate_page(NULL, newpage, old, MIGRATE_SYNC), 0);
		}
		r.mm = mm;
		r.addr = a;
		r.value = 0;
		init_completion(&r.started);
		init_completion(&r.done);
		atomic_inc(&mm->mm_users);
		struct task_struct *task = kthread_run(huge_reader_fn, &r, "kthugeread");
		KTEST_ASSERT(t, !IS_ERR(task));
		wait_for_completion(&r.started);
		msleep(20);
		KTEST_EXPECT(t, !completion_done(&r.done));
		if (moved) {
			remove_migration_ptes(old, newpage);
			old->mapping = NULL;
			unlock_page(newpage);
		} else {
			remove_migration_ptes(old, old);
		}
		unlock_page(old);
		wait_for_completion(&r.done);
		mmput(mm);
		KTEST_EXPECT_EQ(t, r.value, 0xabc00000U + moved);
		KTEST_EXPECT_EQ(t, get_user_u32(a + HPAGE_SIZE - 4), ~(0xabc00000U + moved));
		KTEST_EXPECT(t, huge_page_at(a) == (moved ? newpage : old));
		pte_t cpte = cptep ? *cptep : __pte(0);
		KTEST_EXPECT(t, pte_present(cpte) && !pte_write(cpte));
		KTEST_EXPECT_EQ(t, pte_pfn(cpte), page_to_pfn(moved ? newpage : old));
		KTEST_EXPECT_EQ(t, page_mapcount(moved ? newpage : old), 2);
		mmput(child);
		putback_active_hugepage(old);
		if (newpage)
			putback_active_hugepage(newpage);
		KTEST_EXPECT_EQ(t, h->free_huge_pages, 1UL);
		KTEST_EXPECT_EQ(t, sys_munmap((unsigned long)a, HPAGE_SIZE), 0L);
		KTEST_EXPECT_EQ(t, h->free_huge_pages, 2UL);
		user_mm_leave(mm);
		huge_pool_end(saved);
	}
}

// The injection filter: with a flags criterion only matching frames are handled; the others
// lose the mark at once.
static void filter_restricts_handling(struct ktest *t)
{
	unsigned long pfn = free_frame();
	long before = poisoned();

	KTEST_ASSERT(t, pfn);
	hwpoison_filter_enable = 1;
	hwpoison_filter_flags_mask = 1ULL << 5; // KPF_LRU: a free frame is not on a list
	hwpoison_filter_flags_value = 1ULL << 5;
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, hwpoison_filter(page), -EINVAL);
	KTEST_EXPECT_EQ(t, memory_failure(page_to_pfn(page), 18, 0), 0);
	KTEST_EXPECT(t, !PageHWPoison(page));
	KTEST_EXPECT_EQ(t, poisoned(), before);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	hwpoison_filter_flags_value = 0;
	KTEST_EXPECT_EQ(t, hwpoison_filter(page), 0);
	hwpoison_filter_enable = 0;
	hwpoison_filter_flags_mask = 0;
	__free_page(page);
}

KTEST_SUITE(memory_failure, KTEST_CASE(free_frame_is_marked), KTEST_CASE(queued_report_runs_later),
	    KTEST_CASE(anonymous_page_owner_is_told), KTEST_CASE(cache_pages_of_a_disk),
	    KTEST_CASE(kernel_pages_are_refused), KTEST_CASE(free_huge_page_leaves_the_pool),
	    KTEST_CASE(soft_offline_moves_the_data), KTEST_CASE(soft_offline_moves_a_huge_page),
	    KTEST_CASE(soft_offline_of_a_huge_page_needs_a_spare),
	    KTEST_CASE(mapped_huge_page_gets_a_poison_entry),
	    KTEST_CASE(huge_fault_waits_for_the_move), KTEST_CASE(filter_restricts_handling));
