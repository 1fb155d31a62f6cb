// Fixtures of the address-space suites: a fresh user address space that the running test
// thread enters (as a process would run in it) and leaves, and typed calls of the mapping
// system calls with their results as addresses or errors.
#pragma once
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/sched.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>
#include <norvo/vmstat.h>
#include <norvo/mmzone.h>
#include <norvo/syscalls.h>
#include <norvo/highmem.h>
#include <norvo/swap.h>
#include <norvo/pagemap.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <norvo/backing-dev.h>
#include <asm/pgtable.h>

// The layout every fixture starts with: top-down below the stack gap, no randomisation, and the
// user limit of a process (the test thread otherwise runs with the kernel limit).
static inline struct mm_struct *user_mm_enter(void)
{
	struct mm_struct *mm = mm_alloc();

	if (!mm)
		return NULL;
	arch_pick_mmap_layout(mm);
	mm->start_brk = mm->brk = 0x08100000;
	use_mm(mm);
	set_fs(USER_DS);
	return mm;
}

static inline void user_mm_leave(struct mm_struct *mm)
{
	set_fs(KERNEL_DS);
	unuse_mm(mm);
	mmput(mm);
}

// A zone counter summed with the per-CPU differences not yet folded into it.
static inline long page_state_sum(enum zone_stat_item item)
{
	struct zone *zone;
	long sum = 0;

	for_each_zone(zone)
		sum += (long)zone_page_state_snapshot(zone, item);
	return sum;
}

static inline long anon_mmap(unsigned long addr, unsigned long len, unsigned long prot,
			     unsigned long flags)
{
	return sys_mmap_pgoff(addr, len, prot, flags | MAP_ANONYMOUS, (unsigned long)-1, 0);
}

#define RW (PROT_READ | PROT_WRITE)
#define PRIV (MAP_PRIVATE | MAP_FIXED)

static inline int put_user_u32(unsigned long addr, u32 v)
{
	return copy_to_user((void __user *)addr, &v, sizeof(v)) ? -EFAULT : 0;
}

// The value at addr, or 0xdeadbeef when the read faults.
static inline u32 get_user_u32(unsigned long addr)
{
	u32 v;

	if (copy_from_user(&v, (const void __user *)addr, sizeof(v)))
		return 0xdeadbeef;
	return v;
}

// The page mapped at addr, with a reference; null if none.
static inline struct page *user_page(unsigned long addr)
{
	struct page *page;

	if (get_user_pages_fast(addr, 1, 0, &page) != 1)
		return NULL;
	return page;
}

// The entry for addr in mm's tables, read under no lock (the test thread is the only user).
static inline pte_t read_pte(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	pte_t *ptep, pte;

	if (!pmd || pmd_none(*pmd))
		return __pte(0);
	ptep = (pte_t *)kmap_atomic(pfn_to_page(pmd_pfn(*pmd))) + pte_index(addr);
	pte = *ptep;
	kunmap_atomic(ptep);
	return pte;
}

// Takes a listed page off its LRU list onto `list`, counted isolated as compaction counts it: by
// its list type, the flag migration reads when it uncounts the page. A count by any other rule
// stays behind in the zone, and direct reclaim of a zone with few inactive pages then waits
// for ever for the isolated pages to come back.
static inline bool isolate_for_migration(struct page *page, struct list_head *list)
{
	lru_add_drain();
	if (isolate_lru_page(page))
		return false;
	list_add(&page->lru, list);
	mod_zone_page_state(page_zone(page),
			    PageSwapBacked(page) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, 1);
	return true;
}

// A page the case locked, unlocked by a thread of its own after a delay: for waits on the lock
// that the case's own thread makes.
struct unlock_later {
	struct page *page;
	unsigned int delay_ms;
};

static inline int unlock_page_later(void *arg)
{
	struct unlock_later *u = (struct unlock_later *)arg;

	msleep(u->delay_ms);
	unlock_page(u->page);
	// Stopped by the case, which then knows the task is still there.
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

// Whether mmap_sem is still held (for reading): a writer cannot take it then.
static inline bool mmap_sem_held(struct mm_struct *mm)
{
	if (!down_write_trylock(&mm->mmap_sem))
		return true;
	up_write(&mm->mmap_sem);
	return false;
}

// One call that may wait on a page lock, made with the page locked by the case and mmap_sem
// held for reading as a fault holds it; a thread unlocks the page after a while when the call
// is to wait. What the call left (mmap_sem still held, the page still locked) is checked
// against the case and then let go; the call's result comes back.
template <typename Call>
static inline int call_on_locked_page(struct ktest *t, unsigned int i, struct mm_struct *mm,
				      struct page *page, bool waits, bool sem_held, bool locked,
				      Call call)
{
	struct unlock_later u = { page, 20 };

	down_read(&mm->mmap_sem);
	lock_page(page);
	struct task_struct *tsk = waits ? kthread_run(unlock_page_later, &u, "kt-unlock%u", i)
					: nullptr;

	if (IS_ERR(tsk)) {
		KTEST_EXPECT_MSG(t, false, "case %u: no unlocking thread", i);
		unlock_page(page);
		up_read(&mm->mmap_sem);
		return -1;
	}
	const int got = call();
	const bool held = mmap_sem_held(mm);

	KTEST_EXPECT_MSG(t, held == sem_held, "case %u: mmap_sem %s", i,
			 held ? "held" : "released");
	if (tsk)
		kthread_stop(tsk);
	KTEST_EXPECT_MSG(t, !!PageLocked(page) == locked, "case %u: page %s", i,
			 PageLocked(page) ? "locked" : "unlocked");
	if (PageLocked(page))
		unlock_page(page);
	if (held)
		up_read(&mm->mmap_sem);
	return got;
}

// A file's cache of its own, on a device that writes back (its pages go on the file lists) and
// with no migration operation; reading a page only marks it up to date.
struct private_cache {
	struct address_space mapping;
	struct backing_dev_info bdi;
};

static inline int private_cache_readpage(struct file *, struct page *page)
{
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

static const struct address_space_operations private_cache_aops = {
	.readpage = private_cache_readpage,
};

static inline int private_cache_init(struct private_cache *c, gfp_t gfp)
{
	memset(c, 0, sizeof(*c));
	address_space_init_once(&c->mapping);
	c->mapping.a_ops = &private_cache_aops;
	mapping_set_gfp_mask(&c->mapping, gfp);
	c->mapping.backing_dev_info = &c->bdi;
	return bdi_init(&c->bdi);
}

// Its pages leave the cache, the lists and the counters (this CPU's share folded in too).
static inline void private_cache_destroy(struct private_cache *c)
{
	truncate_inode_pages_final(&c->mapping);
	bdi_destroy(&c->bdi);
	lru_add_drain();
	refresh_cpu_vm_stats();
}

// Reclaim's scan counts of the zones, put back after a case's passes: they would otherwise stay
// until the zone next frees a page, into later cases' memory snapshots.
static inline void scanned_save(unsigned long *scanned)
{
	struct zone *zone;

	for_each_zone(zone)
		scanned[zone_idx(zone)] = zone_page_state_snapshot(zone, NR_PAGES_SCANNED);
}

static inline void scanned_restore(const unsigned long *scanned)
{
	struct zone *zone;

	for_each_zone(zone)
		mod_zone_page_state(zone, NR_PAGES_SCANNED,
				    (long)scanned[zone_idx(zone)] -
					    (long)zone_page_state_snapshot(zone, NR_PAGES_SCANNED));
}
