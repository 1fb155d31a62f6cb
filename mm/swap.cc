// The LRU lists: pages that user mappings and caches hold are kept on the lists of their zone's
// vector (their memory group's vector for the zone), active or unevictable (mlocked), so that
// reclaim can find them; a page leaves its list when its last reference goes. Pages on their way
// to a list wait in a small per-CPU vector (lru_add_pvec) so that the zone's lru_lock is taken
// once per vector rather than once per page.
//
// zone->lru_lock (taken with interrupts off) protects the lists of every vector of the zone,
// PG_lru, PG_active and PG_unevictable of listed pages, the list-size counters and the vectors'
// reclaim statistics. A CPU's lru_add_pvec is touched
// only by that CPU in process context (the kernel does not preempt), or by whoever drains a CPU
// that is dead. A queued page holds one reference, taken when it was queued, so it cannot be freed
// while it waits; PG_lru is still clear then.
#include <norvo/mm.h>
#include <norvo/swap.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/vmstat.h>
#include <norvo/page-flags.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/cpu.h>
#include <norvo/mutex.h>
#include <norvo/workqueue.h>
#include <norvo/init.h>
#include <norvo/pagemap.h>
#include <norvo/backing-dev.h>
#include <norvo/workingset.h>
#include <norvo/mm_inline.h>
#include "internal.h"
#define CREATE_TRACE_POINTS
#include <trace/events/pagemap.h>

int vm_swappiness = 60;

DEFINE_PER_CPU(struct pagevec, lru_add_pvec);
// Filled at the end of writeback, from interrupts too: touched only with interrupts off.
static DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
static DEFINE_PER_CPU(struct pagevec, lru_deactivate_file_pvecs);
static DEFINE_PER_CPU(struct pagevec, activate_page_pvecs);
static DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);

// put_page for each, a single page's in line: most still have other references (their
// mappings, the page cache) and only lose this one.
static __always_inline void put_pages(struct page **pages, int nr)
{
	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];

		if (unlikely(PageCompound(page)))
			put_page(page);
		else if (put_page_testzero(page))
			__put_single_page(page);
	}
}

// The list-size changes of a run of pages, five bits a list (a vector holds fewer than 32
// pages): one word in a register, where an array of counts would sit on the stack under the
// stack-protector check. A run of new anonymous pages touches one list.
#define LRU_ADD_BITS 5
static_assert(PAGEVEC_SIZE < (1 << LRU_ADD_BITS) && NR_LRU_LISTS * LRU_ADD_BITS <= 32);

// Every page entering an evictable list counts as scanned for its type, as found in use when it
// enters active: the balance between the types reads these.
static __always_inline void lru_count_entry(struct lruvec *lruvec, enum lru_list lru, int n)
{
	if (lru == LRU_UNEVICTABLE)
		return;
	const int type = is_file_lru(lru);

	lruvec->reclaim_stat.recent_scanned[type] += (unsigned long)n;
	if (is_active_lru(lru))
		lruvec->reclaim_stat.recent_rotated[type] += (unsigned long)n;
}

// Adds a run's counts to the zone's counters, under its lru_lock.
static __always_inline void lru_add_count(struct zone *zone, u32 added)
{
	for (int lru = 0; added; lru++, added >>= LRU_ADD_BITS) {
		const int n = (int)(added & ((1U << LRU_ADD_BITS) - 1));

		if (n) {
			zone_stat_diff_add(zone, lru_zone_stat((enum lru_list)lru), n);
			lru_count_entry(&zone->lruvec, (enum lru_list)lru, n);
		}
	}
}

// Runs move_fn on each page of the vector under its zone's lru_lock, taken once for a run of
// pages of one zone, then drops the vector's references.
void pagevec_lru_move_fn(struct pagevec *pvec,
			 void (*move_fn)(struct page *page, struct lruvec *lruvec, void *arg),
			 void *arg)
{
	struct zone *zone = NULL;
	unsigned long flags = 0;

	for (unsigned long i = 0; i < pvec->nr; i++) {
		struct page *page = pvec->pages[i];
		struct zone *pagezone = page_zone(page);

		if (pagezone != zone) {
			if (zone)
				spin_unlock_irqrestore(&zone->lru_lock, flags);
			zone = pagezone;
			spin_lock_irqsave(&zone->lru_lock, flags);
		}
		move_fn(page, mem_cgroup_page_lruvec(page, zone), arg);
	}
	if (zone)
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	put_pages(pvec->pages, (int)pvec->nr);
	pvec->nr = 0;
}

static void __pagevec_lru_add_fn(struct page *page, struct lruvec *lruvec, void *)
{
	if (!PageLRU(page)) {
		const enum lru_list lru = page_lru(page);

		SetPageLRU(page);
		add_page_to_lru_list(page, lruvec, lru);
		lru_count_entry(lruvec, lru, 1);
		trace_mm_lru_insertion(page, (int)lru);
	}
}

// Lists every page of the vector, taking each zone's lock once for a run of pages of that zone
// and counting the run's pages once per list, then drops the vector's references. A page that
// mlock put on the unevictable list while it waited is already listed and stays where it is.
// With the controller on, each page goes to its group's vector, looked up one by one.
void __pagevec_lru_add(struct pagevec *pvec)
{
	struct zone *zone = NULL;
	struct list_head *lists = NULL;
	int zid = -1;
	unsigned long flags = 0;
	u32 added = 0;

	if (static_key_false(&memcg_enabled_key)) {
		pagevec_lru_move_fn(pvec, __pagevec_lru_add_fn, NULL);
		return;
	}
	for (unsigned long i = 0; i < pvec->nr; i++) {
		struct page *page = pvec->pages[i];

		// The zone number in the flags tells a new run without finding the zone of every page.
		if ((int)page_zonenum(page) != zid) {
			if (zone) {
				lru_add_count(zone, added);
				added = 0;
				spin_unlock_irqrestore(&zone->lru_lock, flags);
			}
			zone = page_zone(page);
			zid = (int)page_zonenum(page);
			lists = zone->lruvec.lists;
			spin_lock_irqsave(&zone->lru_lock, flags);
		}
		if (!PageLRU(page)) {
			enum lru_list lru = page_lru(page);

			SetPageLRU(page);
			// Unchecked: a page added twice cannot get here, PG_lru is tested first under
			// the same lock.
			list_add_unchecked(&page->lru, &lists[lru]);
			added += 1U << (LRU_ADD_BITS * (unsigned int)lru);
			trace_mm_lru_insertion(page, (int)lru);
		}
	}
	if (zone) {
		lru_add_count(zone, added);
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	}
	put_pages(pvec->pages, (int)pvec->nr);
	pvec->nr = 0;
}

// The page enters the list its flags name: the page cache leaves a new page inactive, and marks
// active one that refaulted within the working set.
void lru_cache_add(struct page *page)
{
	__lru_cache_queue(page);
}

void add_page_to_unevictable_list(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;

	spin_lock_irqsave(&zone->lru_lock, flags);
	if (!PageLRU(page)) {
		SetPageUnevictable(page);
		ClearPageActive(page);
		SetPageLRU(page);
		add_page_to_lru_list(page, mem_cgroup_page_lruvec(page, zone), LRU_UNEVICTABLE);
	}
	spin_unlock_irqrestore(&zone->lru_lock, flags);
}

// A locked page goes straight to the unevictable list; reclaim never looks at it, so batching it
// would gain nothing.
void lru_cache_add_active_or_unevictable_page(struct page *page, bool locked)
{
	if (locked)
		add_page_to_unevictable_list(page);
	else
		__lru_cache_add(page);
}

// Moves a page between the evictable and the unevictable list (after mlock or munlock). A page
// on no list (waiting in a CPU's vector, or isolated by reclaim or migration) only changes its
// mark: whoever lists it puts it on the list the mark names. Listing it here would list it
// twice once its holder puts it back.
void lru_move_page(struct page *page, bool unevictable)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;

	spin_lock_irqsave(&zone->lru_lock, flags);
	const bool listed = PageLRU(page);
	struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);

	if (listed)
		del_page_from_lru_list(page, lruvec, page_lru(page));
	if (unevictable) {
		SetPageUnevictable(page);
		ClearPageActive(page);
	} else {
		ClearPageUnevictable(page);
		SetPageActive(page);
	}
	if (listed)
		add_page_to_lru_list(page, lruvec, page_lru(page));
	spin_unlock_irqrestore(&zone->lru_lock, flags);
}

// A tail of a huge page being split, under the zone's lru_lock: it goes next to its head when the
// head is listed, so that the pages keep the head's place; onto the caller's list with a
// reference of its own when reclaim has the head isolated; else onto the list its flags name, at
// the end, so that the tails keep their order.
void lru_add_page_tail(struct page *page, struct page *page_tail, struct lruvec *lruvec,
		       struct list_head *list)
{
	const enum lru_list lru = page_lru(page_tail);

	if (!list)
		SetPageLRU(page_tail);
	if (likely(PageLRU(page))) {
		SetPageLRU(page_tail);
		list_add_tail(&page_tail->lru, &page->lru);
		mem_cgroup_update_lru_size(lruvec, lru, 1);
		__mod_zone_page_state(lruvec_zone(lruvec), lru_zone_stat(lru), 1);
	} else if (list) {
		get_page(page_tail);
		list_add_tail(&page_tail->lru, list);
	} else {
		add_page_to_lru_list(page_tail, lruvec, lru);
		list_move_tail(&page_tail->lru, &lruvec->lists[lru]);
	}
	if (!PageUnevictable(page))
		lru_count_entry(lruvec, lru, 1);
}

// ---- activation ----

static void __activate_page(struct page *page, struct lruvec *lruvec, void *)
{
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		const enum lru_list lru = page_lru_base_type(page);

		del_page_from_lru_list(page, lruvec, lru);
		SetPageActive(page);
		add_page_to_lru_list(page, lruvec, (enum lru_list)(lru + 1));
		trace_mm_lru_activate(page);
		__count_vm_event(PGACTIVATE);
		lru_count_entry(lruvec, (enum lru_list)(lru + 1), 1);
	}
}

// Queued, so that pages used again in a burst (a file read through) take the zone's lock once
// per vector; the move checks again, under the lock, what the queueing saw without it.
void activate_page(struct page *page)
{
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		struct pagevec *pvec;

		get_page(page);
		preempt_disable();
		pvec = this_cpu_ptr(&activate_page_pvecs);
		if (!pagevec_add(pvec, page))
			pagevec_lru_move_fn(pvec, __activate_page, NULL);
		preempt_enable();
	}
}

// ---- moves toward reclaim ----

static void pagevec_move_tail_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		list_move_tail(&page->lru, &lruvec->lists[page_lru_base_type(page)]);
		(*(int *)arg)++;
	}
}

// With interrupts off: the end of a write can queue onto the same vector.
static void pagevec_move_tail(struct pagevec *pvec)
{
	int moved = 0;

	pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &moved);
	__count_vm_events(PGROTATED, moved);
}

// A page reclaim wanted while it was being written is the next one to take once clean: the
// tail of its inactive list, where reclaim looks first. One it meanwhile dirtied, locked or
// found in use again stays where it is.
void rotate_reclaimable_page(struct page *page)
{
	if (!PageLocked(page) && !PageDirty(page) && !PageActive(page) && !PageUnevictable(page) &&
	    PageLRU(page)) {
		struct pagevec *pvec;
		unsigned long flags;

		get_page(page);
		local_irq_save(flags);
		pvec = this_cpu_ptr(&lru_rotate_pvecs);
		if (!pagevec_add(pvec, page))
			pagevec_move_tail(pvec);
		local_irq_restore(flags);
	}
}

// A page some process maps is in use whatever its file wants: it stays. A clean one goes where
// reclaim takes it next; a dirty one, or one being written, waits at the head of the inactive
// list, marked so that the end of its write moves it to the tail.
static void lru_deactivate_file_fn(struct page *page, struct lruvec *lruvec, void *)
{
	if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page))
		return;
	const bool active = PageActive(page);
	const enum lru_list lru = page_lru_base_type(page);

	del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + active));
	ClearPageActive(page);
	ClearPageReferenced(page);
	add_page_to_lru_list(page, lruvec, lru);
	if (PageWriteback(page) || PageDirty(page)) {
		SetPageReclaim(page);
	} else {
		list_move_tail(&page->lru, &lruvec->lists[lru]);
		__count_vm_event(PGROTATED);
	}
	if (active)
		__count_vm_event(PGDEACTIVATE);
	lruvec->reclaim_stat.recent_scanned[is_file_lru(lru)]++;
}

// A hint from invalidation that the page is not wanted: a page already being freed (no
// references left) is not taken back.
void deactivate_file_page(struct page *page)
{
	if (PageUnevictable(page))
		return;
	if (likely(atomic_inc_not_zero(&page->_count))) {
		struct pagevec *pvec;

		preempt_disable();
		pvec = this_cpu_ptr(&lru_deactivate_file_pvecs);
		if (!pagevec_add(pvec, page))
			pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, NULL);
		preempt_enable();
	}
}

// A page still waiting in this CPU's vector enters the active list when the vector drains.
static bool lru_cache_activate_page(struct page *page)
{
	struct pagevec *pvec;
	bool found = false;

	preempt_disable();
	pvec = this_cpu_ptr(&lru_add_pvec);
	for (int i = (int)pvec->nr - 1; i >= 0; i--) {
		if (pvec->pages[i] == page) {
			SetPageActive(page);
			found = true;
			break;
		}
	}
	preempt_enable();
	return found;
}

static noinline void activate_accessed_page(struct page *page, unsigned long flags)
{
	if (flags & (1UL << PG_lru))
		activate_page(page);
	else if (!lru_cache_activate_page(page))
		return;
	ClearPageReferenced(page);
	if (!(flags & (1UL << PG_swapbacked)))
		workingset_activation(page);
}

// Two steps: the first use marks the page referenced, the second activates it. A file page's
// activation moves the inactive list on as an eviction does: the working-set clock counts it.
// Pages of the RAM file systems never enter a list: they stay referenced, and nothing counts.
// Every read of a cached page passes here: one read of the flags decides the common cases.
notrace void mark_page_accessed(struct page *page)
{
	const unsigned long flags = READ_ONCE(page->flags);

	if (!(flags & (1UL << PG_referenced))) {
		SetPageReferenced(page);
		return;
	}
	if (flags & ((1UL << PG_active) | (1UL << PG_unevictable)))
		return;
	if (!(flags & (1UL << PG_lru))) {
		struct address_space *mapping = page->mapping;

		// The RAM file systems' pages never enter a list (the page cache lists only what
		// can be written back).
		if (mapping && !((unsigned long)mapping & PAGE_MAPPING_ANON) &&
		    !mapping_cap_writeback_dirty(mapping))
			return;
		// Neither listed nor possibly waiting to be. A vector filled on this CPU
		// meanwhile only delays the activation to the next use.
		if (!__this_cpu_read(lru_add_pvec.nr))
			return;
	}
	activate_accessed_page(page, flags);
}

notrace void __page_cache_release(struct page *page)
{
	if (PageLRU(page)) {
		struct zone *zone = page_zone(page);
		unsigned long flags;

		spin_lock_irqsave(&zone->lru_lock, flags);
		del_page_from_zone_lru(page, zone, page_lru(page));
		// The lock guards the three bits (a test of PG_lru without it is made again under
		// it): they are cleared in one atomic step.
		__atomic_fetch_and(&page->flags,
				   ~((1UL << PG_lru) | (1UL << PG_active) | (1UL << PG_unevictable)),
				   __ATOMIC_SEQ_CST);
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	}
}

// ---- isolation for migration ---------------------------------------------------------------

// Takes a listed page off its LRU list with a reference of the caller's, under the zone's
// lru_lock held by the caller; -EBUSY for a page not listed or whose last reference is going.
int __isolate_lru_page_locked(struct zone *zone, struct page *page)
{
	if (!PageLRU(page) || !atomic_inc_not_zero(&page->_count))
		return -EBUSY;
	ClearPageLRU(page);
	del_page_from_lru_list(page, mem_cgroup_page_lruvec(page, zone), page_lru(page));
	return 0;
}

int isolate_lru_page(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&zone->lru_lock, flags);
	ret = __isolate_lru_page_locked(zone, page);
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	return ret;
}

// Gives an isolated page back to the list its state chooses and drops the isolation's reference
// (a migrated page's last one, which frees it). A page found unevictable can be unlocked (munlock
// clearing PG_mlocked, or its mapping unlocked) between the test and its listing, by someone
// who found it off the lists and so left it alone: the test is made again once it is listed,
// after a barrier that pairs with the unlocker's, and a page that became evictable is taken off
// again and put back once more, so that nothing strands it on the unevictable list.
void putback_lru_page(struct page *page)
{
	const bool was_unevictable = PageUnevictable(page);
	bool is_unevictable;

	for (;;) {
		ClearPageUnevictable(page);
		if (page_evictable(page)) {
			struct zone *zone = page_zone(page);
			unsigned long flags;

			is_unevictable = false;
			spin_lock_irqsave(&zone->lru_lock, flags);
			SetPageLRU(page);
			add_page_to_lru_list(page, mem_cgroup_page_lruvec(page, zone), page_lru(page));
			spin_unlock_irqrestore(&zone->lru_lock, flags);
			break;
		}
		is_unevictable = true;
		add_page_to_unevictable_list(page);
		smp_mb();
		if (!page_evictable(page) || isolate_lru_page(page))
			break;
		// The second isolation's reference: the first one is still ours.
		put_page(page);
	}
	if (was_unevictable && !is_unevictable)
		count_vm_event(UNEVICTABLE_PGRESCUED);
	else if (!was_unevictable && is_unevictable)
		count_vm_event(UNEVICTABLE_PGCULLED);
	put_page(page);
}

void release_pages(struct page **pages, int nr, bool cold)
{
	(void)cold;
	put_pages(pages, nr);
}

void __pagevec_release(struct pagevec *pvec)
{
	lru_add_drain();
	release_pages(pvec->pages, (int)pagevec_count(pvec), pvec->cold);
	pvec->nr = 0;
}

// ---- draining ----------------------------------------------------------------------------------

// Called by the CPU itself, or for a CPU that is dead and can no longer touch its vector.
void lru_add_drain_cpu(int cpu)
{
	struct pagevec *pvec = &per_cpu(lru_add_pvec, cpu);

	if (pagevec_count(pvec))
		__pagevec_lru_add(pvec);
	pvec = &per_cpu(lru_rotate_pvecs, cpu);
	if (pagevec_count(pvec)) {
		unsigned long flags;

		local_irq_save(flags);
		pagevec_move_tail(pvec);
		local_irq_restore(flags);
	}
	pvec = &per_cpu(lru_deactivate_file_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, NULL);
	pvec = &per_cpu(activate_page_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, __activate_page, NULL);
}

static bool lru_pvecs_empty(int cpu)
{
	return !pagevec_count(&per_cpu(lru_add_pvec, cpu)) &&
	       !pagevec_count(&per_cpu(lru_rotate_pvecs, cpu)) &&
	       !pagevec_count(&per_cpu(lru_deactivate_file_pvecs, cpu)) &&
	       !pagevec_count(&per_cpu(activate_page_pvecs, cpu));
}

notrace void lru_add_drain(void)
{
	lru_add_drain_cpu((int)smp_processor_id());
}

static void lru_add_drain_per_cpu(struct work_struct *)
{
	lru_add_drain();
}

// Each CPU drains its own vectors in work queued on it; the caller waits for all of them.
void lru_add_drain_all(void)
{
	static DEFINE_MUTEX(lock);
	static struct cpumask has_work;
	int cpu;

	mutex_lock(&lock);
	get_online_cpus();
	cpumask_clear(&has_work);
	for_each_online_cpu(cpu) {
		struct work_struct *work = &per_cpu(lru_add_drain_work, cpu);

		if (!lru_pvecs_empty(cpu)) {
			INIT_WORK(work, lru_add_drain_per_cpu);
			schedule_work_on(cpu, work);
			cpumask_set_cpu(cpu, &has_work);
		}
	}
	for_each_cpu(cpu, &has_work)
		flush_work(&per_cpu(lru_add_drain_work, cpu));
	put_online_cpus();
	mutex_unlock(&lock);
}
