// Page reclaim: the file LRU lists are scanned, and with swap the anonymous ones (their pages go
// out through the swap cache); clean file pages are unmapped from every user mapping through
// the reverse map and dropped from their cache, registered shrinkers give back cache memory, and
// when nothing is left the caller hears it at once so that the out-of-memory killer runs instead
// of the allocator looping.
//
// shrinker_rwsem guards the shrinker list. A page taken off its list for scanning is held by a
// reference of the scan and has PG_lru clear, so that nobody else moves or frees it.
#include <norvo/mm.h>
#include <norvo/swap.h>
#include <norvo/shrinker.h>
#include <norvo/sched.h>
#include <norvo/rwsem.h>
#include <norvo/slab.h>
#include <norvo/vmstat.h>
#include <norvo/mmzone.h>
#include <norvo/errno.h>
#include <norvo/rmap.h>
#include <norvo/pagemap.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/compaction.h>
#include <norvo/memcontrol.h>
#include <norvo/cpuset.h>
#include <norvo/kthread.h>
#include <norvo/freezer.h>
#include <norvo/wait.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/workingset.h>
#include <norvo/shmem_fs.h>
#include <norvo/huge_mm.h>
#include <norvo/mm_inline.h>
#include <norvo/vmpressure.h>

static LIST_HEAD(shrinker_list);
static DECLARE_RWSEM(shrinker_rwsem);

int register_shrinker(struct shrinker *shrinker)
{
	shrinker->nr_deferred = (atomic_long_t *)kzalloc(sizeof(*shrinker->nr_deferred), GFP_KERNEL);
	if (!shrinker->nr_deferred)
		return -ENOMEM;
	down_write(&shrinker_rwsem);
	list_add_tail(&shrinker->list, &shrinker_list);
	up_write(&shrinker_rwsem);
	return 0;
}

void unregister_shrinker(struct shrinker *shrinker)
{
	down_write(&shrinker_rwsem);
	list_del(&shrinker->list);
	up_write(&shrinker_rwsem);
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = NULL;
}

#define SHRINK_BATCH 128

// Each shrinker is asked for a share of its objects proportional to the share of LRU pages
// scanned, weighted by its seek cost; work it could not do is carried to the next call.
static unsigned long do_shrink_slab(struct shrink_control *shrinkctl, struct shrinker *shrinker,
				    unsigned long nr_scanned, unsigned long nr_eligible)
{
	unsigned long freed = 0;
	unsigned long long delta;
	long total_scan, nr;
	long batch_size = shrinker->batch ? shrinker->batch : SHRINK_BATCH;
	unsigned long freeable = shrinker->count_objects(shrinker, shrinkctl);

	if (freeable == 0)
		return 0;
	nr = atomic_xchg(shrinker->nr_deferred, 0);
	total_scan = nr;
	delta = (4ULL * nr_scanned) / (unsigned long long)(shrinker->seeks ? shrinker->seeks : 1);
	delta *= freeable;
	delta /= (unsigned long long)nr_eligible + 1;
	total_scan += (long)delta;
	if (total_scan < 0)
		total_scan = (long)freeable;
	if (total_scan > (long)freeable * 2)
		total_scan = (long)freeable * 2;

	while (total_scan >= batch_size || total_scan >= (long)freeable) {
		unsigned long ret;
		unsigned long nr_to_scan = min((unsigned long)batch_size, (unsigned long)total_scan);

		shrinkctl->nr_to_scan = nr_to_scan;
		ret = shrinker->scan_objects(shrinker, shrinkctl);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		total_scan -= (long)nr_to_scan;
		if (total_scan <= 0)
			break;
		cond_resched();
	}
	if (total_scan > 0)
		atomic_long_add(total_scan, shrinker->nr_deferred);
	return freed;
}

unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_scanned,
			  unsigned long nr_eligible)
{
	struct shrinker *shrinker;
	unsigned long freed = 0;

	if (nr_scanned == 0)
		nr_scanned = SWAP_CLUSTER_MAX;
	if (!down_read_trylock(&shrinker_rwsem))
		return 1; // another reclaimer holds the list: report progress so the caller retries
	list_for_each_entry(shrinker, &shrinker_list, list)
		freed += do_shrink_slab(shrinkctl, shrinker, nr_scanned, nr_eligible);
	up_read(&shrinker_rwsem);
	cond_resched();
	return freed;
}

// Anonymous pages count only while a swap slot is free to take them: with swap full a zone of
// anonymous memory is not reclaimable, and the allocator goes on to the OOM killer.
unsigned long zone_reclaimable_pages(struct zone *zone)
{
	unsigned long nr = zone_page_state(zone, NR_ACTIVE_FILE) +
			   zone_page_state(zone, NR_INACTIVE_FILE);

	if (get_nr_swap_pages() > 0)
		nr += zone_page_state(zone, NR_ACTIVE_ANON) + zone_page_state(zone, NR_INACTIVE_ANON);
	return nr;
}

bool zone_reclaimable(struct zone *zone)
{
	return zone_page_state(zone, NR_PAGES_SCANNED) < zone_reclaimable_pages(zone) * 6;
}

static bool pfmemalloc_watermark_ok(struct zonelist *zonelist)
{
	unsigned long pfmemalloc_reserve = 0, free_pages = 0;
	struct zoneref *z;
	struct zone *zone;

	for_each_zone_zonelist(zone, z, zonelist, ZONE_NORMAL) {
		pfmemalloc_reserve += min_wmark_pages(zone);
		free_pages += zone_page_state(zone, NR_FREE_PAGES);
	}
	if (!pfmemalloc_reserve)
		return true;
	return free_pages > pfmemalloc_reserve / 2;
}

// A direct reclaimer waits while the reserves run low and the background reclaimer can still
// make progress. With no zone reclaimable no one can, and the task must go on to the OOM
// killer at once rather than sleep.
static bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist)
{
	struct zoneref *z;
	struct zone *zone;
	bool any_reclaimable = false;

	if (current->flags & PF_KTHREAD)
		return false;
	if (test_tsk_thread_flag(current, THREAD_MEMDIE))
		return false;
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) {
		if (zone_reclaimable(zone)) {
			any_reclaimable = true;
			break;
		}
	}
	if (!any_reclaimable)
		return false;
	if (pfmemalloc_watermark_ok(zonelist))
		return false;
	count_vm_event(PGSCAN_DIRECT_THROTTLE);
	// The reclaim thread refills the reserves and wakes us; a second at most, then this task
	// reclaims for itself after all.
	wakeup_kswapd(zone, 0, ZONE_NORMAL);
	wait_event_interruptible_timeout(zone->zone_pgdat->pfmemalloc_wait,
					 pfmemalloc_watermark_ok(zonelist), HZ);
	return false;
}

// ---- scanning the file lists ----

static inline bool get_page_unless_zero(struct page *page)
{
	return atomic_inc_not_zero(&page->_count);
}

// Pages freed from a zone's inactive lists, by the background reclaimer or a direct one.
static void count_steal(struct zone *zone, unsigned long nr)
{
	if (current_is_kswapd())
		count_vm_events((enum vm_event_item)((int)PGSTEAL_KSWAPD_NORMAL - (int)ZONE_NORMAL +
						     (int)zone_idx(zone)), (long)nr);
	else
		count_vm_events((enum vm_event_item)((int)PGSTEAL_DIRECT_NORMAL - (int)ZONE_NORMAL +
						     (int)zone_idx(zone)), (long)nr);
}

// Takes up to nr pages from the tail of one of the vector's lists, each with a reference of the
// scan. global: the zone's reclaim, not one group's.
static unsigned long isolate_lru_pages(struct lruvec *lruvec, enum lru_list lru, unsigned long nr,
				       struct list_head *dst, bool global)
{
	struct zone *zone = lruvec_zone(lruvec);
	struct list_head *src = &lruvec->lists[lru];
	struct list_head *pos, *prev;
	unsigned long taken = 0, scanned = 0;
	unsigned long flags;

	spin_lock_irqsave(&zone->lru_lock, flags);
	for (pos = src->prev; scanned < nr && pos != src; pos = prev) {
		struct page *page = list_entry(pos, struct page, lru);

		prev = pos->prev;
		scanned++;
		// A page whose last reference is going is the freeing path's.
		if (!get_page_unless_zero(page)) {
			list_move(&page->lru, src);
			continue;
		}
		ClearPageLRU(page);
		list_move(&page->lru, dst);
		taken++;
	}
	mem_cgroup_update_lru_size(lruvec, lru, -(int)taken);
	__mod_zone_page_state(zone, lru_zone_stat(lru), -(int)taken);
	// A zone's reclaimability and the scan counters are global reclaim's measures.
	if (global) {
		__mod_zone_page_state(zone, NR_PAGES_SCANNED, (long)scanned);
		if (lru == LRU_INACTIVE_ANON || lru == LRU_INACTIVE_FILE) {
			if (current_is_kswapd())
				__count_zone_vm_events(PGSCAN_KSWAPD, zone, (long)scanned);
			else
				__count_zone_vm_events(PGSCAN_DIRECT, zone, (long)scanned);
		}
	}
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	return taken;
}

static void putback_lru_page(struct page *page, bool active)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;

	spin_lock_irqsave(&zone->lru_lock, flags);
	if (active)
		SetPageActive(page);
	else
		ClearPageActive(page);
	SetPageLRU(page);
	add_page_to_lru_list(page, mem_cgroup_page_lruvec(page, zone), page_lru(page));
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	put_page(page);
}

// Drops a clean, unmapped, locked page from its cache when nobody but the cache and the scan
// holds it; true when it went. A reclaimed file page leaves a shadow entry, unless its inode
// is going away.
static bool remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed)
{
	unsigned long flags;
	void *shadow = nullptr;

	spin_lock_irqsave(&mapping->tree_lock, flags);
	if (page->mapping != mapping || page_count(page) != 2 || PageDirty(page)) {
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
		return false;
	}
	// Exceptional entries of the shared-memory file system are its swap entries: no shadow
	// goes among them, nor for any swap-backed page.
	if (reclaimed && !PageSwapBacked(page) && !mapping_exiting(mapping) &&
	    !shmem_mapping(mapping))
		shadow = workingset_eviction(mapping, page);
	__delete_from_page_cache(page, shadow);
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	if (mapping->a_ops->freepage)
		mapping->a_ops->freepage(page);
	put_page(page); // the cache's reference
	return true;
}

// Inactive file pages: referenced ones go back to the active list; the others leave every user
// mapping (the reverse map finds them) and, when clean, their cache. Returns the pages freed.
static unsigned long shrink_inactive_file(struct lruvec *lruvec, unsigned long nr_to_scan,
					  bool global)
{
	LIST_HEAD(page_list);
	unsigned long nr_reclaimed = 0;

	isolate_lru_pages(lruvec, LRU_INACTIVE_FILE, nr_to_scan, &page_list, global);
	while (!list_empty(&page_list)) {
		struct page *page = list_entry(page_list.next, struct page, lru);
		struct address_space *mapping;
		unsigned long vm_flags;
		bool activate = false;

		list_del(&page->lru);
		if (!trylock_page(page))
			goto keep;
		mapping = page_mapping(page);
		if (!mapping || PageWriteback(page) || PageDirty(page))
			goto keep_locked;
		if (page_referenced(page, 1, NULL, &vm_flags)) {
			activate = true;
			goto keep_locked;
		}
		if (page_mapped(page) && try_to_unmap(page, TTU_UNMAP) != UNMAP_SUCCESS)
			goto keep_locked;
		// The unmap may have moved a dirty bit from an entry to the page.
		if (PageDirty(page))
			goto keep_locked;
		if (!remove_mapping(mapping, page, true))
			goto keep_locked;
		unlock_page(page);
		put_page(page); // the scan's reference: the page is free now
		nr_reclaimed++;
		continue;
keep_locked:
		unlock_page(page);
keep:
		// An activation moves the inactive list as an eviction does.
		if (activate)
			workingset_activation(page);
		putback_lru_page(page, activate);
	}
	count_steal(lruvec_zone(lruvec), nr_reclaimed);
	return nr_reclaimed;
}

// Active pages age onto the inactive list unless a mapping referenced them since the last
// pass: any reference keeps an anonymous page, only one through an executable mapping keeps a
// file page (text in use); everything else gets one more chance.
static void shrink_active_list(struct lruvec *lruvec, enum lru_list lru, unsigned long nr_to_scan,
			       bool global)
{
	const bool file = lru == LRU_ACTIVE_FILE;
	LIST_HEAD(page_list);

	isolate_lru_pages(lruvec, lru, nr_to_scan, &page_list, global);
	while (!list_empty(&page_list)) {
		struct page *page = list_entry(page_list.next, struct page, lru);
		unsigned long vm_flags;
		bool referenced = false;

		list_del(&page->lru);
		if (page_mapped(page) && trylock_page(page)) {
			referenced = page_referenced(page, 1, NULL, &vm_flags) &&
				     (!file || (vm_flags & VMF_EXEC));
			unlock_page(page);
		}
		putback_lru_page(page, referenced);
	}
}

// A list's size in the vector; the zone's per-CPU differences count when the vector is the
// zone's own: a few pages are all a small list has.
static unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
	if (mem_cgroup_disabled())
		return zone_page_state_snapshot(lruvec_zone(lruvec), lru_zone_stat(lru));
	return mem_cgroup_get_lru_size(lruvec, lru);
}

static unsigned long lruvec_shrink_file(struct lruvec *lruvec, unsigned long nr_to_scan,
					bool global)
{
	// Pages still waiting in this CPU's LRU vector are on no list yet: list them first.
	lru_add_drain();
	if (lruvec_lru_size(lruvec, LRU_INACTIVE_FILE) < lruvec_lru_size(lruvec, LRU_ACTIVE_FILE))
		shrink_active_list(lruvec, LRU_ACTIVE_FILE, nr_to_scan, global);
	return shrink_inactive_file(lruvec, nr_to_scan, global);
}

// Every group's vector of the zone in turn: the zone's own alone with the controller off.
#define for_each_zone_lruvec(zone, memcg, lruvec)                                                   \
	for (memcg = mem_cgroup_iter(NULL, NULL, NULL), lruvec = mem_cgroup_zone_lruvec(zone, memcg); \
	     lruvec; memcg ? (memcg = mem_cgroup_iter(NULL, memcg, NULL),                               \
			      lruvec = memcg ? mem_cgroup_zone_lruvec(zone, memcg) : NULL)          \
			   : (lruvec = NULL))

unsigned long shrink_zone_file(struct zone *zone, unsigned long nr_to_scan)
{
	struct mem_cgroup *memcg;
	struct lruvec *lruvec;
	unsigned long nr_reclaimed = 0;

	for_each_zone_lruvec(zone, memcg, lruvec)
		nr_reclaimed += lruvec_shrink_file(lruvec, nr_to_scan, true);
	return nr_reclaimed;
}

// ---- scanning the anonymous lists ----

// Drops a clean, unmapped, locked swap-cache page when nobody but the cache and the scan holds
// it; true when it went. A reference taken meanwhile (a fault found the page, a pin) keeps it.
static bool remove_swap_page(struct page *page)
{
	struct address_space *space;
	swp_entry_t entry;
	unsigned long flags;

	// Under the page lock the page stays in the cache or out of it; while it waited unlocked
	// for its write, a fault or an unmap may have taken it out.
	if (!PageSwapCache(page))
		return false;
	space = page_mapping(page);
	spin_lock_irqsave(&space->tree_lock, flags);
	if (page_count(page) != 2 || PageDirty(page) || page_mapped(page)) {
		spin_unlock_irqrestore(&space->tree_lock, flags);
		return false;
	}
	entry.val = page_private(page);
	mem_cgroup_swapout(page, entry);
	__delete_from_swap_cache(page);
	spin_unlock_irqrestore(&space->tree_lock, flags);
	swapcache_free(entry);
	put_page(page); // the cache's reference
	return true;
}

enum anon_verdict { ANON_KEEP, ANON_ACTIVATE, ANON_WRITING, ANON_FREE, ANON_CULL };

// A tmpfs page, locked and isolated: out of its mappings, then its file moves it to swap.
// Pages of a locked file go to the unevictable list until it is unlocked.
static enum anon_verdict shrink_shmem_page(struct page *page)
{
	struct address_space *mapping = page->mapping;
	struct writeback_control wbc = {};

	if (mapping_unevictable(mapping))
		return ANON_CULL;
	if (page_mapped(page) && try_to_unmap(page, TTU_UNMAP) != UNMAP_SUCCESS)
		return ANON_KEEP;
	// Someone beyond the file and this scan holds it (a pin, a read in progress).
	if (page_count(page) != 2)
		return ANON_KEEP;
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = SWAP_CLUSTER_MAX;
	wbc.for_reclaim = 1;
	// Its copy on swap is the clean one once written; a page the file keeps is dirtied again.
	clear_page_dirty_for_io(page);
	SetPageReclaim(page);
	if (mapping->a_ops->writepage(page, &wbc) == AOP_WRITEPAGE_ACTIVATE) {
		ClearPageReclaim(page);
		return ANON_ACTIVATE;
	}
	// In the swap cache and being written (or failed and dirty again): either way it is
	// unlocked now, and freed or kept like an anonymous page once the write is done.
	return ANON_WRITING;
}

// One inactive anonymous page, locked and isolated: it gets a slot and a place in the swap
// cache, leaves its mappings (their entries name the slot; a fault finds the page in the cache
// until it goes), and is written. Returns with the page unlocked only for ANON_WRITING.
static enum anon_verdict shrink_anon_page(struct page *page)
{
	struct writeback_control wbc = {};
	unsigned long vm_flags;

	if (PageWriteback(page))
		return ANON_KEEP;
	if (page_mapped(page) && page_referenced(page, 1, NULL, &vm_flags))
		return ANON_ACTIVATE;
	if (!PageSwapCache(page) && !PageAnon(page) && page->mapping && PageSwapBacked(page))
		return shrink_shmem_page(page);
	// A huge page goes out as small ones: swap slots and the swap cache hold single pages.
	if (unlikely(PageCompound(page)) && PageAnon(page) && page_mapped(page) &&
	    split_huge_page(page))
		return ANON_KEEP;
	if (!PageSwapCache(page)) {
		// An unmapped page is on its way to being freed by its last holder.
		if (!PageAnon(page) || PageCompound(page) || !page_mapped(page))
			return ANON_KEEP;
		// Swap is full: the page stays in use.
		if (!add_to_swap(page, NULL))
			return ANON_ACTIVATE;
	}
	if (page_mapped(page) && try_to_unmap(page, TTU_UNMAP) != UNMAP_SUCCESS)
		return ANON_KEEP;
	if (!PageDirty(page))
		return ANON_FREE;
	if (!clear_page_dirty_for_io(page))
		return ANON_FREE;
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = SWAP_CLUSTER_MAX;
	SetPageReclaim(page);
	if (swap_writepage(page, &wbc)) {
		ClearPageReclaim(page);
		lock_page(page);
		return ANON_KEEP;
	}
	return ANON_WRITING;
}

// Inactive anonymous pages: referenced ones go back to the active list, the others out to swap.
// The writes of a pass go out together and are waited for at its end: until the background
// reclaimer takes the load, this pass is what frees memory for the allocation that asked.
static unsigned long shrink_inactive_anon(struct lruvec *lruvec, unsigned long nr_to_scan,
					  bool global)
{
	LIST_HEAD(page_list);
	LIST_HEAD(writing);
	unsigned long nr_reclaimed = 0;

	isolate_lru_pages(lruvec, LRU_INACTIVE_ANON, nr_to_scan, &page_list, global);
	while (!list_empty(&page_list)) {
		struct page *page = list_entry(page_list.next, struct page, lru);
		enum anon_verdict verdict;

		list_del(&page->lru);
		if (!trylock_page(page)) {
			putback_lru_page(page, false);
			continue;
		}
		verdict = shrink_anon_page(page);
		if (verdict == ANON_CULL)
			SetPageUnevictable(page);
		if (verdict == ANON_WRITING) {
			list_add_tail(&page->lru, &writing);
			continue;
		}
		if (verdict == ANON_FREE && remove_swap_page(page)) {
			ClearPageActive(page);
			unlock_page(page);
			put_page(page); // the scan's reference: the page is free now
			nr_reclaimed++;
			continue;
		}
		unlock_page(page);
		putback_lru_page(page, verdict == ANON_ACTIVATE);
	}
	while (!list_empty(&writing)) {
		struct page *page = list_entry(writing.next, struct page, lru);

		list_del(&page->lru);
		wait_on_page_writeback(page);
		if (trylock_page(page)) {
			if (remove_swap_page(page)) {
				ClearPageActive(page);
				unlock_page(page);
				put_page(page);
				nr_reclaimed++;
				continue;
			}
			unlock_page(page);
		}
		putback_lru_page(page, false);
	}
	count_steal(lruvec_zone(lruvec), nr_reclaimed);
	return nr_reclaimed;
}

static bool inactive_anon_is_low(struct lruvec *lruvec)
{
	if (mem_cgroup_disabled())
		return lruvec_lru_size(lruvec, LRU_INACTIVE_ANON) <
		       lruvec_lru_size(lruvec, LRU_ACTIVE_ANON);
	return mem_cgroup_inactive_anon_is_low(lruvec);
}

static unsigned long lruvec_shrink_anon(struct lruvec *lruvec, unsigned long nr_to_scan,
					bool global)
{
	if (get_nr_swap_pages() <= 0)
		return 0;
	lru_add_drain();
	if (inactive_anon_is_low(lruvec))
		shrink_active_list(lruvec, LRU_ACTIVE_ANON, nr_to_scan, global);
	return shrink_inactive_anon(lruvec, nr_to_scan, global);
}

unsigned long shrink_zone_anon(struct zone *zone, unsigned long nr_to_scan)
{
	struct mem_cgroup *memcg;
	struct lruvec *lruvec;
	unsigned long nr_reclaimed = 0;

	for_each_zone_lruvec(zone, memcg, lruvec)
		nr_reclaimed += lruvec_shrink_anon(lruvec, nr_to_scan, true);
	return nr_reclaimed;
}

#define DEF_PRIORITY 12

// One vector's lists at a priority: each list is scanned by its size shifted by the priority (a
// batch at least), in batches, until nr_to_reclaim pages are freed. Adds the pages scanned to
// *nr_scanned; returns the pages freed.
static unsigned long shrink_lruvec_lists(struct lruvec *lruvec, int priority,
					 unsigned long nr_to_reclaim, bool may_swap, bool global,
					 unsigned long *nr_scanned)
{
	const unsigned long file = mem_cgroup_get_lru_size(lruvec, LRU_ACTIVE_FILE) +
				   mem_cgroup_get_lru_size(lruvec, LRU_INACTIVE_FILE);
	const unsigned long anon = may_swap && total_swap_pages
					   ? mem_cgroup_get_lru_size(lruvec, LRU_ACTIVE_ANON) +
						     mem_cgroup_get_lru_size(lruvec, LRU_INACTIVE_ANON)
					   : 0;
	unsigned long nr_file = file ? max(file >> priority, SWAP_CLUSTER_MAX) : 0;
	unsigned long nr_anon = anon ? max(anon >> priority, SWAP_CLUSTER_MAX) : 0;
	unsigned long nr_reclaimed = 0;

	while ((nr_file || nr_anon) && nr_reclaimed < nr_to_reclaim) {
		if (nr_file) {
			const unsigned long batch = min(nr_file, SWAP_CLUSTER_MAX);

			nr_reclaimed += lruvec_shrink_file(lruvec, batch, global);
			*nr_scanned += batch;
			nr_file -= batch;
		}
		if (nr_anon) {
			const unsigned long batch = min(nr_anon, SWAP_CLUSTER_MAX);

			nr_reclaimed += lruvec_shrink_anon(lruvec, batch, global);
			*nr_scanned += batch;
			nr_anon -= batch;
		}
		cond_resched();
	}
	return nr_reclaimed;
}

// One zone's lists at a priority, every group's vector of it in turn: each gets the whole
// target, so that the first groups of the walk are not the only ones to give.
static unsigned long shrink_zone_lists(struct zone *zone, int priority, unsigned long nr_to_reclaim,
				       bool may_swap, unsigned long *nr_scanned)
{
	struct mem_cgroup *memcg;
	struct lruvec *lruvec;
	unsigned long nr_reclaimed = 0;

	for_each_zone_lruvec(zone, memcg, lruvec)
		nr_reclaimed += shrink_lruvec_lists(lruvec, priority, nr_to_reclaim, may_swap, true,
						    nr_scanned);
	return nr_reclaimed;
}

unsigned long mem_cgroup_shrink_node_zone(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
					  struct zone *zone, unsigned long *nr_scanned)
{
	const bool may_swap = !noswap && (gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS);

	return shrink_lruvec_lists(mem_cgroup_zone_lruvec(zone, memcg), 0, SWAP_CLUSTER_MAX,
				   may_swap, false, nr_scanned);
}

// A group's reclaim: passes of rising pressure over the vectors of its sub-tree in every zone,
// until nr_pages (a batch at least) are freed; each pass is reported to the group's pressure
// state. Other groups' pages are never looked at.
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages,
					   gfp_t gfp_mask, bool may_swap)
{
	const unsigned long nr_to_reclaim = max(nr_pages, SWAP_CLUSTER_MAX);
	unsigned long nr_reclaimed = 0;

	// Writing pages to swap needs I/O and must not recurse into a file system.
	if ((gfp_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS))
		may_swap = false;
	for (int priority = DEF_PRIORITY; priority >= 0 && nr_reclaimed < nr_to_reclaim;
	     priority--) {
		unsigned long scanned = 0, freed = 0;

		vmpressure_prio(gfp_mask, memcg, priority);
		for (int z = 0; z < MAX_NR_ZONES && nr_reclaimed + freed < nr_to_reclaim; z++) {
			struct zone *zone = &contig_page_data.node_zones[z];
			struct mem_cgroup *pos = NULL;

			if (!populated_zone(zone))
				continue;
			while ((pos = mem_cgroup_iter(memcg, pos, NULL))) {
				freed += shrink_lruvec_lists(mem_cgroup_zone_lruvec(zone, pos), priority,
							     nr_to_reclaim - min(nr_reclaimed + freed,
										 nr_to_reclaim),
							     may_swap, false, &scanned);
				if (nr_reclaimed + freed >= nr_to_reclaim) {
					mem_cgroup_iter_break(memcg, pos);
					break;
				}
			}
		}
		vmpressure(gfp_mask, memcg, scanned, freed);
		nr_reclaimed += freed;
	}
	return nr_reclaimed;
}

// Passes of rising pressure over the zones until a batch is freed: the first pass looks at a
// small share of each list, the last at all of it, so that pages referenced once are aged onto
// the inactive lists and out before the allocation gives up and calls the OOM killer.
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				void *nodemask)
{
	struct shrink_control shrink = {};
	unsigned long lru_pages = 0, nr_reclaimed = 0, nr_scanned = 0;
	// Writing anonymous pages out needs I/O, and must not recurse into a file system.
	const bool may_swap = (gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS);
	struct zoneref *z;
	struct zone *zone;

	(void)order;
	(void)nodemask;
	if (throttle_direct_reclaim(gfp_mask, zonelist))
		return 1;
	count_vm_event(ALLOCSTALL);
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
		lru_pages += zone_reclaimable_pages(zone);
	for (int priority = DEF_PRIORITY; priority >= 0 && nr_reclaimed < SWAP_CLUSTER_MAX;
	     priority--) {
		for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) {
			if (priority != DEF_PRIORITY && !zone_reclaimable(zone))
				continue;
			nr_reclaimed += shrink_zone_lists(zone, priority,
							  SWAP_CLUSTER_MAX - min(nr_reclaimed,
										 SWAP_CLUSTER_MAX),
							  may_swap, &nr_scanned);
			if (nr_reclaimed >= SWAP_CLUSTER_MAX)
				break;
		}
		if (fatal_signal_pending(current))
			break;
	}
	shrink.gfp_mask = gfp_mask;
	nr_reclaimed += shrink_slab(&shrink, nr_scanned, lru_pages);
	return nr_reclaimed;
}

// Hibernation makes room for its image: passes of rising pressure over every zone, anonymous
// pages to swap included, until nr_to_reclaim pages are freed or nothing more comes.
unsigned long shrink_all_memory(unsigned long nr_to_reclaim)
{
	struct shrink_control shrink = { .gfp_mask = GFP_HIGHUSER_MOVABLE };
	unsigned long lru_pages = 0, nr_reclaimed = 0, nr_scanned = 0;
	const bool was_memalloc = current->flags & PF_MEMALLOC;
	struct zone *zone;

	current->flags |= PF_MEMALLOC;
	for_each_populated_zone(zone)
		lru_pages += zone_reclaimable_pages(zone);
	for (int priority = DEF_PRIORITY; priority >= 0 && nr_reclaimed < nr_to_reclaim;
	     priority--) {
		for_each_populated_zone(zone) {
			nr_reclaimed += shrink_zone_lists(zone, priority, nr_to_reclaim - nr_reclaimed,
							  true, &nr_scanned);
			if (nr_reclaimed >= nr_to_reclaim)
				break;
		}
	}
	nr_reclaimed += shrink_slab(&shrink, nr_scanned ? nr_scanned : 1, lru_pages ? lru_pages : 1);
	if (!was_memalloc)
		current->flags &= ~PF_MEMALLOC;
	return nr_reclaimed;
}

// ---- the background reclaim thread ----------------------------------------------------------
//
// One thread for the node keeps its zones above their high watermarks, so that allocations
// rarely reclaim for themselves. The allocator wakes it below the low watermark; it reclaims
// in passes of rising pressure (falling priority) until the node is balanced, then sleeps:
// briefly, to see whether it was woken again too soon, then until the next wake-up.

// What one balancing run asked for and got.
struct kswapd_control {
	int order;
	int priority;
	unsigned long nr_to_reclaim;
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
};

static bool zone_balanced(struct zone *zone, int order, unsigned long balance_gap,
			  int classzone_idx)
{
	if (!zone_watermark_ok_safe(zone, (unsigned int)order, high_wmark_pages(zone) + balance_gap,
				    classzone_idx, 0))
		return false;
	// A free block of the order may still be missing where compaction cannot make one.
	if (order && compaction_suitable(zone, order, 0, classzone_idx) == COMPACT_SKIPPED)
		return false;
	return true;
}

// Order 0 needs every zone balanced; a higher order a quarter of the node's pages in balanced
// zones (the requester compacts for itself). Zones reclaim cannot help count as balanced.
static bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx)
{
	unsigned long managed = 0, balanced = 0;

	for (int i = 0; i <= classzone_idx; i++) {
		struct zone *zone = pgdat->node_zones + i;

		if (!populated_zone(zone))
			continue;
		managed += zone->managed_pages;
		if (!zone_reclaimable(zone)) {
			balanced += zone->managed_pages;
			continue;
		}
		if (zone_balanced(zone, order, 0, i))
			balanced += zone->managed_pages;
		else if (!order)
			return false;
	}
	return order ? balanced >= managed >> 2 : true;
}

static void wake_throttled_reclaimers(pg_data_t *pgdat)
{
	if (waitqueue_active(&pgdat->pfmemalloc_wait))
		wake_up_all(&pgdat->pfmemalloc_wait);
}

static bool prepare_kswapd_sleep(pg_data_t *pgdat, int order, long remaining, int classzone_idx)
{
	if (remaining)
		return false;
	// Throttled direct reclaimers must not sleep on a thread that is going to sleep itself.
	wake_throttled_reclaimers(pgdat);
	return pgdat_balanced(pgdat, order, classzone_idx);
}

// One zone's lists at the run's priority, then the shrinkers in proportion.
static void kswapd_shrink_lists(struct zone *zone, struct kswapd_control *kc)
{
	struct shrink_control shrink = {};
	const unsigned long scanned0 = kc->nr_scanned;

	kc->nr_reclaimed += shrink_zone_lists(zone, kc->priority, kc->nr_to_reclaim, true,
					      &kc->nr_scanned);
	shrink.gfp_mask = GFP_KERNEL;
	kc->nr_reclaimed += shrink_slab(&shrink, kc->nr_scanned - scanned0,
					zone_reclaimable_pages(zone));
}

// True when the zone made enough scanning progress, or needed none.
static bool kswapd_shrink_zone(struct zone *zone, int classzone_idx, struct kswapd_control *kc,
			       unsigned long *nr_attempted)
{
	int testorder = kc->order;
	unsigned long balance_gap;

	kc->nr_to_reclaim = max(SWAP_CLUSTER_MAX, high_wmark_pages(zone));
	// Compaction can form the block: reclaim only for order 0.
	if (kc->order && compaction_suitable(zone, kc->order, 0, classzone_idx) != COMPACT_SKIPPED)
		testorder = 0;
	balance_gap = min(low_wmark_pages(zone), DIV_ROUND_UP(zone->managed_pages, 100UL));
	if (zone_balanced(zone, testorder, balance_gap, classzone_idx))
		return true;
	kc->nr_scanned = 0;
	kswapd_shrink_lists(zone, kc);
	*nr_attempted += kc->nr_to_reclaim;
	clear_bit(ZONE_WRITEBACK, &zone->flags);
	if (zone_reclaimable(zone) && zone_balanced(zone, testorder, 0, classzone_idx)) {
		clear_bit(ZONE_CONGESTED, &zone->flags);
		clear_bit(ZONE_DIRTY, &zone->flags);
	}
	return kc->nr_scanned >= kc->nr_to_reclaim;
}

// Returns the order it ended with; the last end zone goes to *classzone_idx.
static int balance_pgdat(pg_data_t *pgdat, int order, int *classzone_idx)
{
	struct kswapd_control kc = {};
	int end_zone = 0;

	kc.order = order;
	kc.priority = DEF_PRIORITY;
	count_vm_event(PAGEOUTRUN);
	do {
		unsigned long nr_attempted = 0;
		bool raise_priority = true;
		bool needs_compaction = order > 0;
		bool found = false;

		kc.nr_reclaimed = 0;
		for (int i = pgdat->nr_zones - 1; i >= 0; i--) {
			struct zone *zone = pgdat->node_zones + i;

			if (!populated_zone(zone))
				continue;
			if (kc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
				continue;
			if (total_swap_pages) {
				struct mem_cgroup *memcg;
				struct lruvec *lruvec;

				for_each_zone_lruvec(zone, memcg, lruvec) {
					if (mem_cgroup_get_lru_size(lruvec, LRU_INACTIVE_ANON) <
					    mem_cgroup_get_lru_size(lruvec, LRU_ACTIVE_ANON))
						shrink_active_list(lruvec, LRU_ACTIVE_ANON,
								   SWAP_CLUSTER_MAX, true);
				}
			}
			if (!zone_balanced(zone, order, 0, 0)) {
				end_zone = i;
				found = true;
				break;
			}
			clear_bit(ZONE_CONGESTED, &zone->flags);
			clear_bit(ZONE_DIRTY, &zone->flags);
		}
		if (!found)
			break;
		if (needs_compaction) {
			for (int i = 0; i <= end_zone; i++) {
				struct zone *zone = pgdat->node_zones + i;

				if (populated_zone(zone) &&
				    zone_watermark_ok(zone, (unsigned int)order, low_wmark_pages(zone),
						      *classzone_idx, 0)) {
					needs_compaction = false;
					break;
				}
			}
		}
		for (int i = 0; i <= end_zone; i++) {
			struct zone *zone = pgdat->node_zones + i;
			unsigned long nr_soft_scanned = 0;

			if (!populated_zone(zone))
				continue;
			if (kc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
				continue;
			kc.nr_reclaimed += mem_cgroup_soft_limit_reclaim(zone, order, GFP_KERNEL,
									&nr_soft_scanned);
			if (kswapd_shrink_zone(zone, end_zone, &kc, &nr_attempted))
				raise_priority = false;
		}
		if (waitqueue_active(&pgdat->pfmemalloc_wait) &&
		    pfmemalloc_watermark_ok(&pgdat->node_zonelists[0]))
			wake_up_all(&pgdat->pfmemalloc_wait);
		// Enough was freed: the high-order requester can compact for itself.
		if (order && kc.nr_reclaimed >= 2UL << order)
			order = kc.order = 0;
		if (try_to_freeze() || kthread_should_stop())
			break;
		if (needs_compaction && kc.nr_reclaimed > nr_attempted)
			compact_pgdat(pgdat, order);
		if (raise_priority || !kc.nr_reclaimed)
			kc.priority--;
	} while (kc.priority >= 1 && !pgdat_balanced(pgdat, order, *classzone_idx));

	*classzone_idx = end_zone;
	return order;
}

static void kswapd_try_to_sleep(pg_data_t *pgdat, int order, int classzone_idx)
{
	long remaining = 0;
	DEFINE_WAIT(wait);

	if (freezing(current) || kthread_should_stop())
		return;
	prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	// A short sleep first: a wake-up within it means the thread went to sleep too soon.
	if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
		remaining = schedule_timeout(HZ / 10);
		finish_wait(&pgdat->kswapd_wait, &wait);
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	}
	if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
		// Precise counters while nobody watches the watermarks; tight ones while awake.
		set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
		reset_isolation_suitable(pgdat);
		if (!kthread_should_stop())
			schedule();
		set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	} else if (remaining) {
		count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
	} else {
		count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
	}
	finish_wait(&pgdat->kswapd_wait, &wait);
}

// The pending request, reset: no order, the highest zone.
static void kswapd_take_request(pg_data_t *pgdat, int *order, int *classzone_idx)
{
	*order = READ_ONCE(pgdat->kswapd_max_order);
	*classzone_idx = (int)READ_ONCE(pgdat->classzone_idx);
	pgdat->kswapd_max_order = 0;
	pgdat->classzone_idx = (enum zone_type)(pgdat->nr_zones - 1);
}

static int kswapd(void *p)
{
	pg_data_t *pgdat = (pg_data_t *)p;
	struct task_struct *tsk = current;
	int order = 0, balanced_order = 0, new_order, classzone_idx, balanced_classzone_idx;
	int new_classzone_idx;

	tsk->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
	set_freezable();
	classzone_idx = balanced_classzone_idx = pgdat->nr_zones - 1;
	for (;;) {
		if (balanced_classzone_idx >= classzone_idx && balanced_order == order) {
			kswapd_take_request(pgdat, &new_order, &new_classzone_idx);
		} else {
			new_order = order;
			new_classzone_idx = classzone_idx;
		}
		if (order < new_order || classzone_idx > new_classzone_idx) {
			// A harder request came in while the last run went on: no sleep.
			order = new_order;
			classzone_idx = new_classzone_idx;
		} else {
			kswapd_try_to_sleep(pgdat, balanced_order, balanced_classzone_idx);
			kswapd_take_request(pgdat, &order, &classzone_idx);
			new_order = order;
			new_classzone_idx = classzone_idx;
		}
		const bool was_frozen = try_to_freeze();

		if (kthread_should_stop())
			break;
		if (!was_frozen) {
			balanced_classzone_idx = classzone_idx;
			balanced_order = balance_pgdat(pgdat, order, &balanced_classzone_idx);
		}
	}
	tsk->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
	return 0;
}

void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx)
{
	pg_data_t *pgdat;

	if (!populated_zone(zone))
		return;
	if (!cpuset_zone_allowed(zone, GFP_KERNEL | __GFP_HARDWALL))
		return;
	pgdat = zone->zone_pgdat;
	if (pgdat->kswapd_max_order < order) {
		pgdat->kswapd_max_order = order;
		pgdat->classzone_idx = min(pgdat->classzone_idx, classzone_idx);
	}
	if (!waitqueue_active(&pgdat->kswapd_wait))
		return;
	if (zone_balanced(zone, order, 0, 0))
		return;
	wake_up_interruptible(&pgdat->kswapd_wait);
}

int kswapd_run(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	int ret = 0;

	if (pgdat->kswapd)
		return 0;
	pgdat->kswapd = kthread_create_on_node(kswapd, pgdat, NUMA_NO_NODE, "kswapd%d", nid);
	if (IS_ERR(pgdat->kswapd)) {
		BUG_ON(system_state == SYSTEM_BOOTING);
		pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
		ret = (int)PTR_ERR(pgdat->kswapd);
		pgdat->kswapd = NULL;
		return ret;
	}
	wake_up_process(pgdat->kswapd);
	return 0;
}

void kswapd_stop(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	struct task_struct *kswapd = pgdat->kswapd;

	(void)nid; // one node

	if (kswapd) {
		kthread_stop(kswapd);
		pgdat->kswapd = NULL;
	}
}

static int __init kswapd_init(void)
{
	kswapd_run(0);
	return 0;
}
module_init(kswapd_init);
