// Containment of corrupted page frames. A frame the hardware reports is marked poisoned first, so
// that the allocator never hands it out again whatever else happens; then the page is taken from
// the users that can lose it safely (the page cache, the LRU lists), unmapped everywhere with
// poison entries left behind, and the processes that had it mapped are told. Soft offline moves
// a suspect page's data to another frame before poisoning the old one.
#include <norvo/memory-failure.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/pagemap.h>
#include <norvo/rmap.h>
#include <norvo/swap.h>
#include <norvo/hugetlb.h>
#include <norvo/huge_mm.h>
#include <norvo/migrate.h>
#include <norvo/page-isolation.h>
#include <norvo/backing-dev.h>
#include <norvo/writeback.h>
#include <norvo/memcontrol.h>
#include <norvo/cgroup.h>
#include <norvo/kernfs.h>
#include <norvo/shrinker.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/percpu.h>
#include <norvo/sysctl.h>
#include <norvo/vmstat.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/string.h>
#include <norvo/prctl.h>
#include <norvo/panic.h>
#include <norvo/smp.h>

int sysctl_memory_failure_early_kill;
int sysctl_memory_failure_recovery = 1;
atomic_long_t num_poisoned_pages = ATOMIC_LONG_INIT(0);

u32 hwpoison_filter_enable;
u32 hwpoison_filter_dev_major = ~0U;
u32 hwpoison_filter_dev_minor = ~0U;
u64 hwpoison_filter_flags_mask;
u64 hwpoison_filter_flags_value;
u64 hwpoison_filter_memcg;
EXPORT_SYMBOL_GPL(hwpoison_filter_enable);
EXPORT_SYMBOL_GPL(hwpoison_filter_dev_major);
EXPORT_SYMBOL_GPL(hwpoison_filter_dev_minor);
EXPORT_SYMBOL_GPL(hwpoison_filter_flags_mask);
EXPORT_SYMBOL_GPL(hwpoison_filter_flags_value);
EXPORT_SYMBOL_GPL(hwpoison_filter_memcg);

extern "C" u64 stable_page_flags(struct page *page);

static inline bool get_page_unless_zero(struct page *page)
{
	return atomic_inc_not_zero(&page->_count);
}

// ---- the filter of injection tests ---------------------------------------------------------

static int hwpoison_filter_dev(struct page *p)
{
	struct address_space *mapping;
	dev_t dev;

	if (hwpoison_filter_dev_major == ~0U && hwpoison_filter_dev_minor == ~0U)
		return 0;
	if (PageSlab(p))
		return -EINVAL;
	mapping = page_mapping(p);
	if (!mapping || !mapping->host)
		return -EINVAL;
	dev = mapping->host->i_sb->s_dev;
	if (hwpoison_filter_dev_major != ~0U && hwpoison_filter_dev_major != MAJOR(dev))
		return -EINVAL;
	if (hwpoison_filter_dev_minor != ~0U && hwpoison_filter_dev_minor != MINOR(dev))
		return -EINVAL;
	return 0;
}

static int hwpoison_filter_flags(struct page *p)
{
	if (!hwpoison_filter_flags_mask)
		return 0;
	if ((stable_page_flags(p) & hwpoison_filter_flags_mask) == hwpoison_filter_flags_value)
		return 0;
	return -EINVAL;
}

static int hwpoison_filter_task(struct page *p)
{
	struct mem_cgroup *memcg;

	if (!hwpoison_filter_memcg)
		return 0;
	memcg = compound_head(p)->mem_cgroup;
	if (!memcg || !memcg->css.cgroup || !memcg->css.cgroup->kn)
		return -EINVAL;
	return memcg->css.cgroup->kn->ino == hwpoison_filter_memcg ? 0 : -EINVAL;
}

int hwpoison_filter(struct page *p)
{
	if (!hwpoison_filter_enable)
		return 0;
	if (hwpoison_filter_dev(p) || hwpoison_filter_flags(p) || hwpoison_filter_task(p))
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(hwpoison_filter);

// ---- telling the users -----------------------------------------------------------------------

struct to_kill {
	struct list_head nd;
	struct task_struct *tsk;
	unsigned long addr;
	char addr_valid;
};

static int kill_proc(struct task_struct *t, unsigned long addr, int trapno, unsigned long pfn,
		     struct page *page, int flags)
{
	struct siginfo si;
	int ret;

	(void)trapno;
	pr_err("MCE %#lx: Killing %s:%d due to hardware memory corruption\n", pfn, t->comm, t->pid);
	memset(&si, 0, sizeof(si));
	si.si_signo = SIGBUS;
	si.si_errno = 0;
	si.si_addr = (void __user *)addr;
	si.si_addr_lsb = (short)(compound_order(compound_head(page)) + PAGE_SHIFT);
	if ((flags & MFF_ACTION_REQUIRED) && t->mm == current->mm) {
		// The task would only run into the page again: it cannot put the signal off.
		si.si_code = BUS_MCEERR_AR;
		ret = force_sig_info(SIGBUS, &si, current);
	} else {
		si.si_code = BUS_MCEERR_AO;
		ret = send_sig_info(SIGBUS, &si, t);
	}
	if (ret < 0)
		pr_info("MCE: Error sending signal to %s:%d: %d\n", t->comm, t->pid, ret);
	return ret;
}

// Called under the rmap lock and the task-list lock: nothing here may sleep.
static void add_to_kill(struct task_struct *tsk, struct page *p, struct vm_area_struct *vma,
			struct list_head *to_kill, struct to_kill **tkc)
{
	struct to_kill *tk;

	if (*tkc) {
		tk = *tkc;
		*tkc = NULL;
	} else {
		tk = (struct to_kill *)kmalloc(sizeof(*tk), GFP_ATOMIC);
		if (!tk) {
			pr_err("MCE: Out of memory while machine check handling\n");
			return;
		}
	}
	tk->addr = page_address_in_vma(p, vma);
	tk->addr_valid = 1;
	if (tk->addr == (unsigned long)-EFAULT) {
		pr_info("MCE: Unable to find user space address %lx in %s\n", page_to_pfn(p),
			tsk->comm);
		tk->addr_valid = 0;
	}
	get_task_struct(tsk);
	tk->tsk = tsk;
	list_add_tail(&tk->nd, to_kill);
}

// A thread's own choice (made through prctl) wins over the system's policy, a choice of late
// kill included: the process asked to learn of the error only when it touches the page.
static struct task_struct *find_early_kill_thread(struct task_struct *tsk)
{
	struct task_struct *t = tsk;

	do {
		if (t->flags & PF_MCE_PROCESS) {
			if (t->flags & PF_MCE_EARLY)
				return t;
		} else if (sysctl_memory_failure_early_kill) {
			return t;
		}
	} while ((t = next_thread(t)) != tsk);
	return NULL;
}

// Who of a process is told at once: the process itself when it consumed the error, else a
// thread whose policy (its own, or the system's when it chose none) is early kill.
static struct task_struct *task_early_kill(struct task_struct *tsk, bool force_early)
{
	if (!tsk->mm)
		return NULL;
	if (force_early)
		return tsk;
	return find_early_kill_thread(tsk);
}

struct collect_arg {
	struct list_head *to_kill;
	struct to_kill **tkc;
	bool force_early;
};

static int collect_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
		       void *arg)
{
	struct collect_arg *ca = (struct collect_arg *)arg;
	struct task_struct *tsk;

	(void)address;
	// An anonymous page counts only where it is really mapped; a file page wherever its
	// offset is, since the process may touch it there any time.
	if (PageAnon(page) && !page_mapped_in_vma(page, vma))
		return UNMAP_AGAIN;
	read_lock(&tasklist_lock);
	for_each_process(tsk) {
		struct task_struct *t = task_early_kill(tsk, ca->force_early);

		if (t && t->mm == vma->vm_mm)
			add_to_kill(t, page, vma, ca->to_kill, ca->tkc);
	}
	read_unlock(&tasklist_lock);
	return UNMAP_AGAIN;
}

static void collect_procs(struct page *page, struct list_head *tokill, bool force_early)
{
	struct rmap_walk_control rwc = {};
	struct to_kill *tk;
	struct collect_arg ca;

	if (!page->mapping)
		return;
	tk = (struct to_kill *)kmalloc(sizeof(*tk), GFP_NOIO);
	if (!tk)
		return;
	ca.to_kill = tokill;
	ca.tkc = &tk;
	ca.force_early = force_early;
	rwc.rmap_one = collect_one;
	rwc.arg = &ca;
	rwc.anon_lock = page_lock_anon_vma_read;
	rmap_walk(page, &rwc);
	kfree(tk);
}

static void kill_procs(struct list_head *to_kill, bool forcekill, int trapno, bool fail,
		       struct page *page, unsigned long pfn, int flags)
{
	struct to_kill *tk, *next;

	list_for_each_entry_safe(tk, next, to_kill, nd) {
		if (forcekill) {
			// Without an address, or still mapped, the process could go on using the
			// data: it cannot be allowed to.
			if (fail || !tk->addr_valid) {
				pr_err("MCE %#lx: forcibly killing %s:%d because of failure to unmap corrupted page\n",
				       pfn, tk->tsk->comm, tk->tsk->pid);
				force_sig(SIGKILL, tk->tsk);
			} else if (kill_proc(tk->tsk, tk->addr, trapno, pfn, page, flags) < 0) {
				pr_err("MCE %#lx: Cannot send advisory machine check signal to %s:%d\n",
				       pfn, tk->tsk->comm, tk->tsk->pid);
			}
		}
		list_del(&tk->nd);
		put_task_struct(tk->tsk);
		kfree(tk);
	}
}

// ---- the recovery table ------------------------------------------------------------------------

enum mf_outcome { IGNORED, FAILED, DELAYED, RECOVERED };

static const char *const action_name[] = { "Ignored", "Failed", "Delayed", "Recovered" };

enum action_page_type {
	MSG_KERNEL,
	MSG_KERNEL_HIGH_ORDER,
	MSG_SLAB,
	MSG_DIFFERENT_COMPOUND,
	MSG_POISONED_HUGE,
	MSG_HUGE,
	MSG_FREE_HUGE,
	MSG_UNMAP_FAILED,
	MSG_DIRTY_SWAPCACHE,
	MSG_CLEAN_SWAPCACHE,
	MSG_DIRTY_MLOCKED_LRU,
	MSG_CLEAN_MLOCKED_LRU,
	MSG_DIRTY_UNEVICTABLE_LRU,
	MSG_CLEAN_UNEVICTABLE_LRU,
	MSG_DIRTY_LRU,
	MSG_CLEAN_LRU,
	MSG_TRUNCATED_LRU,
	MSG_BUDDY,
	MSG_BUDDY_2ND,
	MSG_UNKNOWN,
};

static const char *const action_page_types[] = {
	"reserved kernel page",
	"high-order kernel page",
	"kernel slab page",
	"different compound page after locking",
	"huge page already hardware poisoned",
	"huge page",
	"free huge page",
	"unmapping failed page",
	"dirty swapcache page",
	"clean swapcache page",
	"dirty mlocked LRU page",
	"clean mlocked LRU page",
	"dirty unevictable LRU page",
	"clean unevictable LRU page",
	"dirty LRU page",
	"clean LRU page",
	"already truncated LRU page",
	"free buddy page",
	"free buddy page (2nd try)",
	"unknown page",
};
static_assert(ARRAY_SIZE(action_page_types) == MSG_UNKNOWN + 1);

static void action_result(unsigned long pfn, enum action_page_type type, int result)
{
	pr_err("MCE %#lx: recovery action for %s: %s\n", pfn, action_page_types[type],
	       action_name[result]);
}

static int me_kernel(struct page *, unsigned long) { return IGNORED; }

static int me_unknown(struct page *, unsigned long pfn)
{
	pr_err("MCE %#lx: Unknown page state\n", pfn);
	return FAILED;
}

static int delete_from_lru_cache(struct page *p)
{
	if (!isolate_lru_page(p)) {
		ClearPageActive(p);
		ClearPageUnevictable(p);
		put_page(p);
		return 0;
	}
	return -EIO;
}

static int me_pagecache_clean(struct page *p, unsigned long pfn)
{
	struct address_space *mapping;
	int err;

	delete_from_lru_cache(p);
	// Unmapped, an anonymous page has nobody left who could read it.
	if (PageAnon(p))
		return RECOVERED;
	mapping = page_mapping(p);
	if (!mapping)
		return FAILED;
	if (mapping->a_ops->error_remove_page) {
		err = mapping->a_ops->error_remove_page(mapping, p);
		if (err) {
			pr_info("MCE %#lx: Failed to punch page: %d\n", pfn, err);
			return FAILED;
		}
		if (PagePrivate(p) && !(mapping->a_ops->releasepage &&
					mapping->a_ops->releasepage(p, GFP_NOIO))) {
			pr_info("MCE %#lx: failed to release buffers\n", pfn);
			return FAILED;
		}
		return RECOVERED;
	}
	if (invalidate_inode_page(p))
		return RECOVERED;
	pr_info("MCE %#lx: Failed to invalidate\n", pfn);
	return FAILED;
}

// The data is lost: the file's next write-back check says so.
static int me_pagecache_dirty(struct page *p, unsigned long pfn)
{
	struct address_space *mapping = page_mapping(p);

	SetPageError(p);
	if (mapping)
		set_bit(AS_EIO, &mapping->flags);
	return me_pagecache_clean(p, pfn);
}

// Shared-memory readers of the slot must see an I/O error, not a page that looks up to date.
static int me_swapcache_dirty(struct page *p, unsigned long)
{
	ClearPageDirty(p);
	ClearPageUptodate(p);
	return delete_from_lru_cache(p) ? FAILED : DELAYED;
}

// A clean copy is still in its slot: the page leaves the swap cache, and a later fault reads the
// slot again.
static int me_swapcache_clean(struct page *p, unsigned long)
{
	delete_from_swap_cache(p);
	return delete_from_lru_cache(p) ? FAILED : RECOVERED;
}

static int me_huge_page(struct page *p, unsigned long)
{
	struct page *hpage = compound_head(p);

	if (!hpage->mapping && !PageAnon(hpage))
		return dequeue_hwpoisoned_huge_page(hpage) ? DELAYED : RECOVERED;
	return DELAYED;
}

#define F(bit) (1UL << PG_##bit)

struct page_state {
	unsigned long mask;
	unsigned long res;
	enum action_page_type type;
	int (*action)(struct page *p, unsigned long pfn);
};

static const struct page_state error_states[] = {
	{ F(reserved), F(reserved), MSG_KERNEL, me_kernel },
	{ F(slab), F(slab), MSG_SLAB, me_kernel },
	{ F(head), F(head), MSG_HUGE, me_huge_page },
	{ F(tail), F(tail), MSG_HUGE, me_huge_page },
	{ F(swapcache) | F(dirty), F(swapcache) | F(dirty), MSG_DIRTY_SWAPCACHE, me_swapcache_dirty },
	{ F(swapcache) | F(dirty), F(swapcache), MSG_CLEAN_SWAPCACHE, me_swapcache_clean },
	{ F(mlocked) | F(dirty), F(mlocked) | F(dirty), MSG_DIRTY_MLOCKED_LRU, me_pagecache_dirty },
	{ F(mlocked) | F(dirty), F(mlocked), MSG_CLEAN_MLOCKED_LRU, me_pagecache_clean },
	{ F(unevictable) | F(dirty), F(unevictable) | F(dirty), MSG_DIRTY_UNEVICTABLE_LRU,
	  me_pagecache_dirty },
	{ F(unevictable) | F(dirty), F(unevictable), MSG_CLEAN_UNEVICTABLE_LRU, me_pagecache_clean },
	{ F(lru) | F(dirty), F(lru) | F(dirty), MSG_DIRTY_LRU, me_pagecache_dirty },
	{ F(lru) | F(dirty), F(lru), MSG_CLEAN_LRU, me_pagecache_clean },
	{ 0, 0, MSG_UNKNOWN, me_unknown },
};

#undef F

static const struct page_state *find_state(unsigned long flags)
{
	const struct page_state *ps = error_states;

	while ((flags & ps->mask) != ps->res)
		ps++;
	return ps;
}

static int page_action(const struct page_state *ps, struct page *p, unsigned long pfn)
{
	int result = ps->action(p, pfn);
	int count = page_count(p) - 1;

	// The swap cache keeps its own reference on a page it is left with.
	if (ps->action == me_swapcache_dirty && result == DELAYED)
		count--;
	if (count != 0) {
		pr_err("MCE %#lx: %s still referenced by %d users\n", pfn,
		       action_page_types[ps->type], count);
		result = FAILED;
	}
	action_result(pfn, ps->type, result);
	return (result == RECOVERED || result == DELAYED) ? 0 : -EBUSY;
}

// ---- the failure itself ----------------------------------------------------------------------

void shake_page(struct page *p, int access)
{
	if (!PageSlab(p)) {
		lru_add_drain_all();
		if (PageLRU(p))
			return;
		drain_all_pages(page_zone(p));
		if (PageLRU(p) || is_free_buddy_page(p))
			return;
	}
	if (access)
		drop_slab();
}
EXPORT_SYMBOL_GPL(shake_page);

static void set_huge_poison(struct page *hpage)
{
	unsigned long nr = 1UL << compound_order(hpage);

	for (unsigned long i = 0; i < nr; i++)
		SetPageHWPoison(hpage + i);
}

static void clear_huge_poison(struct page *hpage)
{
	unsigned long nr = 1UL << compound_order(hpage);

	for (unsigned long i = 0; i < nr; i++)
		ClearPageHWPoison(hpage + i);
}

static bool hwpoison_user_mappings(struct page *p, unsigned long pfn, int trapno, int flags,
				   struct page **hpagep)
{
	enum ttu_flags ttu = (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS);
	struct page *hpage = *hpagep;
	struct address_space *mapping;
	LIST_HEAD(tokill);
	bool kill = true, forcekill;
	int ret;

	if (PageReserved(p) || PageSlab(p))
		return true;
	if (!(PageLRU(hpage) || PageHuge(p)))
		return true;
	if (!page_mapped(hpage))
		return true;
	if (((unsigned long)hpage->mapping & 3) == 3) {
		pr_err("MCE %#lx: can't handle KSM pages.\n", pfn);
		return false;
	}
	// A swap-cache page keeps its data in the slot: its users get the slot back, and reading
	// it gives them an error.
	if (PageSwapCache(p)) {
		pr_err("MCE %#lx: keeping poisoned page in swap cache\n", pfn);
		ttu = (enum ttu_flags)(ttu | TTU_IGNORE_HWPOISON);
	}
	// A clean page of a file that is written back is still on the disk: it can simply go, and
	// the next touch reads it again.
	mapping = page_mapping(hpage);
	if (!(flags & MFF_MUST_KILL) && !PageDirty(hpage) && mapping &&
	    mapping_cap_writeback_dirty(mapping)) {
		if (page_mkclean(hpage)) {
			SetPageDirty(hpage);
		} else {
			kill = false;
			ttu = (enum ttu_flags)(ttu | TTU_IGNORE_HWPOISON);
			pr_info("MCE %#lx: corrupted page was clean: dropped without side effects\n",
				pfn);
		}
	}
	// A huge page loses only the poisoned frame: split, the other 511 stay mapped. The split
	// leaves every reference on the head, so ours moves to the frame, with the page lock.
	if (PageTransHuge(hpage) && PageAnon(hpage)) {
		if (split_huge_page(hpage)) {
			pr_info("MCE %#lx: failed to split THP\n", pfn);
			return false;
		}
		if (hpage != p) {
			get_page(p);
			put_page(hpage);
			lock_page(p);
			unlock_page(hpage);
			hpage = p;
			*hpagep = p;
		}
	}
	if (kill)
		collect_procs(hpage, &tokill, flags & MFF_ACTION_REQUIRED);
	ret = try_to_unmap(hpage, ttu);
	if (ret != UNMAP_SUCCESS)
		pr_err("MCE %#lx: failed to unmap page (mapcount=%d)\n", pfn, page_mapcount(hpage));
	forcekill = PageDirty(hpage) || (flags & MFF_MUST_KILL);
	kill_procs(&tokill, forcekill, trapno, ret != UNMAP_SUCCESS, hpage, pfn, flags);
	return ret == UNMAP_SUCCESS;
}

int memory_failure(unsigned long pfn, int trapno, int flags)
{
	const struct page_state *ps;
	struct page *p, *hpage;
	unsigned long page_flags;
	unsigned int nr_pages;
	int res;

	if (!sysctl_memory_failure_recovery)
		panic("Memory failure from trap %d on page %lx", trapno, pfn);
	if (!pfn_valid(pfn)) {
		pr_err("MCE %#lx: memory outside kernel control\n", pfn);
		return -ENXIO;
	}
	p = pfn_to_page(pfn);
	hpage = compound_head(p);
	if (TestSetPageHWPoison(p)) {
		pr_err("MCE %#lx: already hardware poisoned\n", pfn);
		return 0;
	}
	nr_pages = PageHuge(p) ? 1U << compound_order(hpage) : 1;
	atomic_long_add(nr_pages, &num_poisoned_pages);

	// A free frame only needs its mark: the allocator refuses poisoned frames.
	if (!(flags & MFF_COUNT_INCREASED) && !get_page_unless_zero(hpage)) {
		if (is_free_buddy_page(p)) {
			action_result(pfn, MSG_BUDDY, DELAYED);
			return 0;
		}
		if (PageHuge(hpage)) {
			lock_page(hpage);
			if (PageHWPoison(hpage) &&
			    ((hwpoison_filter(p) && TestClearPageHWPoison(p)) ||
			     (p != hpage && TestSetPageHWPoison(hpage)))) {
				atomic_long_sub(nr_pages, &num_poisoned_pages);
				unlock_page(hpage);
				return 0;
			}
			set_huge_poison(hpage);
			res = dequeue_hwpoisoned_huge_page(hpage);
			action_result(pfn, MSG_FREE_HUGE, res ? IGNORED : DELAYED);
			unlock_page(hpage);
			return res;
		}
		action_result(pfn, MSG_KERNEL_HIGH_ORDER, IGNORED);
		return -EBUSY;
	}

	// A page on its way to an LRU list or to the free lists gets there first.
	if (!PageHuge(p) && !PageLRU(p)) {
		shake_page(p, 0);
		if (!PageLRU(p) && is_free_buddy_page(p)) {
			action_result(pfn, (flags & MFF_COUNT_INCREASED) ? MSG_BUDDY : MSG_BUDDY_2ND,
				      DELAYED);
			return 0;
		}
	}

	lock_page(hpage);
	if (compound_head(p) != hpage) {
		action_result(pfn, MSG_DIFFERENT_COMPOUND, IGNORED);
		res = -EBUSY;
		goto out;
	}
	page_flags = p->flags;
	if (!PageHWPoison(p)) {
		pr_err("MCE %#lx: just unpoisoned\n", pfn);
		atomic_long_sub(nr_pages, &num_poisoned_pages);
		put_page(hpage);
		res = 0;
		goto out;
	}
	if (hwpoison_filter(p)) {
		if (TestClearPageHWPoison(p))
			atomic_long_sub(nr_pages, &num_poisoned_pages);
		unlock_page(hpage);
		put_page(hpage);
		return 0;
	}
	if (!PageHuge(p) && !PageTail(p) && !PageLRU(p))
		goto identify;
	if (PageHuge(p) && PageTail(p) && TestSetPageHWPoison(hpage)) {
		action_result(pfn, MSG_POISONED_HUGE, IGNORED);
		unlock_page(hpage);
		put_page(hpage);
		return 0;
	}
	if (PageHuge(p))
		set_huge_poison(hpage);
	wait_on_page_writeback(p);
	if (!hwpoison_user_mappings(p, pfn, trapno, flags, &hpage)) {
		action_result(pfn, MSG_UNMAP_FAILED, IGNORED);
		res = -EBUSY;
		goto out;
	}
	// Truncated while the lock was being taken: the file no longer has it.
	if (PageLRU(p) && !PageSwapCache(p) && !p->mapping) {
		action_result(pfn, MSG_TRUNCATED_LRU, IGNORED);
		res = -EBUSY;
		goto out;
	}
identify:
	ps = find_state(p->flags);
	if (ps->type == MSG_UNKNOWN)
		ps = find_state(page_flags | (p->flags & (1UL << PG_dirty)));
	res = page_action(ps, p, pfn);
out:
	unlock_page(hpage);
	return res;
}
EXPORT_SYMBOL_GPL(memory_failure);

// ---- the queue of reporters that cannot sleep ---------------------------------------------------

#define MEMORY_FAILURE_FIFO_SIZE 16

struct memory_failure_entry {
	unsigned long pfn;
	int trapno;
	int flags;
};

struct memory_failure_cpu {
	struct memory_failure_entry fifo[MEMORY_FAILURE_FIFO_SIZE];
	unsigned int head, count;
	spinlock_t lock;
	struct work_struct work;
};

static DEFINE_PER_CPU(struct memory_failure_cpu, memory_failure_cpu);

void memory_failure_queue(unsigned long pfn, int trapno, int flags)
{
	int cpu = get_cpu();
	struct memory_failure_cpu *mf_cpu = &per_cpu(memory_failure_cpu, cpu);
	unsigned long irqflags;

	spin_lock_irqsave(&mf_cpu->lock, irqflags);
	if (mf_cpu->count < MEMORY_FAILURE_FIFO_SIZE) {
		struct memory_failure_entry *e =
			&mf_cpu->fifo[(mf_cpu->head + mf_cpu->count) % MEMORY_FAILURE_FIFO_SIZE];

		e->pfn = pfn;
		e->trapno = trapno;
		e->flags = flags;
		mf_cpu->count++;
		schedule_work_on(cpu, &mf_cpu->work);
	} else {
		pr_err("Memory failure: buffer overflow when queuing memory failure at %#lx\n", pfn);
	}
	spin_unlock_irqrestore(&mf_cpu->lock, irqflags);
	put_cpu();
}
EXPORT_SYMBOL_GPL(memory_failure_queue);

static void memory_failure_work_func(struct work_struct *work)
{
	struct memory_failure_cpu *mf_cpu = container_of(work, struct memory_failure_cpu, work);
	struct memory_failure_entry entry;
	unsigned long irqflags;

	for (;;) {
		spin_lock_irqsave(&mf_cpu->lock, irqflags);
		if (!mf_cpu->count) {
			spin_unlock_irqrestore(&mf_cpu->lock, irqflags);
			break;
		}
		entry = mf_cpu->fifo[mf_cpu->head];
		mf_cpu->head = (mf_cpu->head + 1) % MEMORY_FAILURE_FIFO_SIZE;
		mf_cpu->count--;
		spin_unlock_irqrestore(&mf_cpu->lock, irqflags);
		if (entry.flags & MFF_SOFT_OFFLINE)
			soft_offline_page(pfn_to_page(entry.pfn), entry.flags);
		else
			memory_failure(entry.pfn, entry.trapno, entry.flags);
	}
}

static int __init memory_failure_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct memory_failure_cpu *mf_cpu = &per_cpu(memory_failure_cpu, cpu);

		spin_lock_init(&mf_cpu->lock);
		INIT_WORK(&mf_cpu->work, memory_failure_work_func);
	}
	return 0;
}
core_initcall(memory_failure_init);

// ---- unpoisoning, for tests ---------------------------------------------------------------------

int unpoison_memory(unsigned long pfn)
{
	struct page *page, *p;
	unsigned int nr_pages;
	bool freeit = false;

	if (!pfn_valid(pfn))
		return -ENXIO;
	p = pfn_to_page(pfn);
	page = compound_head(p);
	if (!PageHWPoison(p)) {
		pr_info("MCE: Page was already unpoisoned %#lx\n", pfn);
		return 0;
	}
	// Poisoned inside a huge page that could not be split: the failure handling still owns it.
	if (PageTransHuge(page)) {
		pr_info("MCE: Memory failure is now running on %#lx\n", pfn);
		return 0;
	}
	nr_pages = 1U << compound_order(page);
	if (!get_page_unless_zero(page)) {
		if (PageHuge(page)) {
			pr_info("MCE: Memory failure is now running on free hugepage %#lx\n", pfn);
			return 0;
		}
		if (TestClearPageHWPoison(p))
			atomic_long_dec(&num_poisoned_pages);
		pr_info("MCE: Software-unpoisoned free page %#lx\n", pfn);
		return 0;
	}
	lock_page(page);
	// The failure handling kept the reference it took, so that the frame stayed out of use;
	// the shared zero page is never freed and kept none.
	if (TestClearPageHWPoison(page)) {
		pr_info("MCE: Software-unpoisoned page %#lx\n", pfn);
		atomic_long_sub(nr_pages, &num_poisoned_pages);
		freeit = true;
		if (PageHuge(page))
			clear_huge_poison(page);
	}
	unlock_page(page);
	put_page(page);
	if (freeit && !(pfn == zero_pfn && page_count(p) == 1))
		put_page(page);
	return 0;
}
EXPORT_SYMBOL(unpoison_memory);

// ---- soft offline -----------------------------------------------------------------------------

static struct page *new_page(struct page *p, unsigned long, int **)
{
	(void)p;
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

// 1 with a reference on an in-use page, 0 for a free one, or a negative error.
static int __get_any_page(struct page *p, unsigned long pfn, int flags)
{
	if (flags & MFF_COUNT_INCREASED)
		return 1;
	if (!get_page_unless_zero(compound_head(p))) {
		if (PageHuge(p)) {
			pr_info("%s: %#lx free huge page\n", "__get_any_page", pfn);
			return 0;
		}
		if (is_free_buddy_page(p)) {
			pr_info("%s: %#lx free buddy page\n", "__get_any_page", pfn);
			return 0;
		}
		pr_info("%s: %#lx: unknown zero refcount page type %lx\n", "__get_any_page", pfn,
			p->flags);
		return -EIO;
	}
	return 1;
}

static int get_any_page(struct page *page, unsigned long pfn, int flags)
{
	int ret = __get_any_page(page, pfn, flags);

	if (ret == 1 && !PageHuge(page) && !PageLRU(page)) {
		// A page on its way to a list, or a cache's: shaken once, harder.
		put_page(page);
		shake_page(page, 1);
		ret = __get_any_page(page, pfn, 0);
		if (ret == 1 && !PageLRU(page)) {
			put_page(page);
			pr_info("soft_offline: %#lx: unknown non LRU page type %lx\n", pfn,
				page->flags);
			return -EIO;
		}
	}
	return ret;
}

static struct page *new_huge_page(struct page *p, unsigned long, int **)
{
	return alloc_huge_page_node(size_to_hstate(PAGE_SIZE << compound_order(compound_head(p))),
				    0);
}

static int soft_offline_huge_page(struct page *page, int flags)
{
	struct page *hpage = compound_head(page);
	unsigned long pfn = page_to_pfn(page);
	LIST_HEAD(pagelist);
	int ret;

	(void)flags;
	lock_page(hpage);
	if (PageHWPoison(hpage)) {
		unlock_page(hpage);
		put_page(hpage);
		pr_info("soft offline: %#lx hugepage already poisoned\n", pfn);
		return -EBUSY;
	}
	unlock_page(hpage);
	ret = isolate_huge_page(hpage, &pagelist);
	// The isolation holds the page from here; the lookup's reference would stop the move.
	put_page(hpage);
	if (!ret) {
		pr_info("soft offline: %#lx hugepage failed to isolate\n", pfn);
		return -EBUSY;
	}
	ret = migrate_pages(&pagelist, new_huge_page, NULL, 0, MIGRATE_SYNC, MR_MEMORY_FAILURE);
	if (ret) {
		pr_info("soft offline: %#lx: migration failed %d, type %lx\n", pfn, ret,
			page->flags);
		if (!list_empty(&pagelist))
			putback_movable_pages(&pagelist);
		if (ret > 0)
			ret = -EIO;
		return ret;
	}
	// The old page went back to the pool's free list when its last user left it.
	set_huge_poison(hpage);
	dequeue_hwpoisoned_huge_page(hpage);
	atomic_long_add(1L << compound_order(hpage), &num_poisoned_pages);
	return 0;
}

static int __soft_offline_page(struct page *page, int flags)
{
	unsigned long pfn = page_to_pfn(page);
	LIST_HEAD(pagelist);
	int ret;

	(void)flags;
	lock_page(page);
	wait_on_page_writeback(page);
	if (PageHWPoison(page)) {
		unlock_page(page);
		put_page(page);
		pr_info("soft offline: %#lx page already poisoned\n", pfn);
		return -EBUSY;
	}
	// A clean cached page needs no copy: the file still has its data.
	ret = invalidate_inode_page(page);
	unlock_page(page);
	if (ret == 1) {
		put_page(page);
		pr_info("soft_offline: %#lx: invalidated\n", pfn);
		SetPageHWPoison(page);
		atomic_long_inc(&num_poisoned_pages);
		return 0;
	}
	ret = isolate_lru_page(page);
	// The lookup's reference goes; the isolation holds the page from here.
	put_page(page);
	if (ret) {
		pr_info("soft offline: %#lx: isolation failed: %d, page count %d, type %lx\n", pfn,
			ret, page_count(page), page->flags);
		return ret;
	}
	mod_zone_page_state(page_zone(page), PageSwapBacked(page) ? NR_ISOLATED_ANON :
				     NR_ISOLATED_FILE, 1);
	list_add(&page->lru, &pagelist);
	ret = migrate_pages(&pagelist, new_page, NULL, 0, MIGRATE_SYNC, MR_MEMORY_FAILURE);
	if (ret) {
		if (!list_empty(&pagelist))
			putback_movable_pages(&pagelist);
		pr_info("soft offline: %#lx: migration failed %d, type %lx\n", pfn, ret,
			page->flags);
		if (ret > 0)
			ret = -EIO;
		return ret;
	}
	if (!is_free_buddy_page(page))
		drain_all_pages(page_zone(page));
	SetPageHWPoison(page);
	if (!is_free_buddy_page(page))
		pr_info("soft offline: %#lx: page leaked\n", pfn);
	atomic_long_inc(&num_poisoned_pages);
	return 0;
}

// Only the frame asked about moves: its huge page is split first. The split needs the one
// reference besides the mappings' (the caller's, or one taken for it), and leaves every
// reference on the head: the caller's moves to the frame, which it names.
static int soft_offline_split_thp(struct page *page, unsigned long pfn, int flags)
{
	struct page *hpage = compound_head(page);
	int ret;

	if (!(flags & MFF_COUNT_INCREASED) && !get_page_unless_zero(hpage))
		return 0;
	ret = split_huge_page(hpage);
	if (ret) {
		pr_info("soft offline: %#lx: failed to split THP\n", pfn);
		put_page(hpage);
		return -EBUSY;
	}
	if (flags & MFF_COUNT_INCREASED)
		get_page(page);
	put_page(hpage);
	return 0;
}

int soft_offline_page(struct page *page, int flags)
{
	unsigned long pfn = page_to_pfn(page);
	struct page *hpage = compound_head(page);
	int ret;

	if (PageHWPoison(page)) {
		pr_info("soft offline: %#lx page already poisoned\n", pfn);
		if (flags & MFF_COUNT_INCREASED)
			put_page(page);
		return -EBUSY;
	}
	if (PageTransHuge(hpage) && PageAnon(hpage)) {
		ret = soft_offline_split_thp(page, pfn, flags);
		if (ret)
			return ret;
		hpage = page;
	}
	// A free frame must not be handed out while it is looked at.
	bool isolated = get_pageblock_migratetype(page) != MIGRATE_ISOLATE &&
			!set_migratetype_isolate(page, true);
	ret = get_any_page(page, pfn, flags);
	if (ret > 0) {
		if (PageHuge(page))
			ret = soft_offline_huge_page(page, flags);
		else
			ret = __soft_offline_page(page, flags);
	} else if (ret == 0) {
		if (PageHuge(page)) {
			set_huge_poison(hpage);
			if (!dequeue_hwpoisoned_huge_page(hpage))
				atomic_long_add(1L << compound_order(hpage), &num_poisoned_pages);
		} else if (!TestSetPageHWPoison(page)) {
			atomic_long_inc(&num_poisoned_pages);
		}
	}
	if (isolated)
		unset_migratetype_isolate(page, MIGRATE_MOVABLE);
	return ret;
}

// ---- the sysctls -----------------------------------------------------------------------------

static int zero;
static int one = 1;

static struct ctl_table memory_failure_table[] = {
	{ .procname = "memory_failure_early_kill", .data = &sysctl_memory_failure_early_kill,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero, .extra2 = &one },
	{ .procname = "memory_failure_recovery", .data = &sysctl_memory_failure_recovery,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero, .extra2 = &one },
	{},
};

static const struct ctl_path vm_path[] = { { "vm" }, {} };

static int __init memory_failure_sysctl_init(void)
{
	return register_sysctl_paths(vm_path, memory_failure_table) ? 0 : -ENOMEM;
}
device_initcall(memory_failure_sysctl_init);
