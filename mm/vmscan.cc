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
	// The background reclaimer that would wake us comes later: wait one tick.
	schedule_timeout_killable(1);
	return false;
}

// ---- scanning the file lists ----

static inline bool get_page_unless_zero(struct page *page)
{
	return atomic_inc_not_zero(&page->_count);
}

static enum lru_list file_lru(struct page *page)
{
	if (PageUnevictable(page))
		return LRU_UNEVICTABLE;
	if (PageAnon(page) || !page->mapping)
		return PageActive(page) ? LRU_ACTIVE_ANON : LRU_INACTIVE_ANON;
	return PageActive(page) ? LRU_ACTIVE_FILE : LRU_INACTIVE_FILE;
}

// Takes up to nr pages from the tail of a list, each with a reference of the scan.
static unsigned long isolate_lru_pages(struct zone *zone, enum lru_list lru, unsigned long nr,
				       struct list_head *dst)
{
	struct list_head *src = &zone->lruvec.lists[lru];
	unsigned long taken = 0, scanned = 0;
	unsigned long flags;

	spin_lock_irqsave(&zone->lru_lock, flags);
	while (scanned < nr && !list_empty(src)) {
		struct page *page = list_entry(src->prev, struct page, lru);

		scanned++;
		// A page whose last reference is going is the freeing path's.
		if (!get_page_unless_zero(page)) {
			list_move(&page->lru, src);
			continue;
		}
		ClearPageLRU(page);
		list_move(&page->lru, dst);
		__mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), -1);
		taken++;
	}
	__mod_zone_page_state(zone, NR_PAGES_SCANNED, (long)scanned);
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	return taken;
}

static void putback_lru_page(struct page *page, bool active)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;
	enum lru_list lru;

	spin_lock_irqsave(&zone->lru_lock, flags);
	if (active)
		SetPageActive(page);
	else
		ClearPageActive(page);
	SetPageLRU(page);
	lru = file_lru(page);
	list_add(&page->lru, &zone->lruvec.lists[lru]);
	__mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), 1);
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	put_page(page);
}

// Drops a clean, unmapped, locked page from its cache when nobody but the cache and the scan
// holds it; true when it went.
static bool remove_mapping(struct address_space *mapping, struct page *page)
{
	unsigned long flags;

	spin_lock_irqsave(&mapping->tree_lock, flags);
	if (page->mapping != mapping || page_count(page) != 2 || PageDirty(page)) {
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
		return false;
	}
	__delete_from_page_cache(page);
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	if (mapping->a_ops->freepage)
		mapping->a_ops->freepage(page);
	put_page(page); // the cache's reference
	return true;
}

// Inactive file pages: referenced ones go back to the active list; the others leave every user
// mapping (the reverse map finds them) and, when clean, their cache. Returns the pages freed.
static unsigned long shrink_inactive_file(struct zone *zone, unsigned long nr_to_scan)
{
	LIST_HEAD(page_list);
	unsigned long nr_reclaimed = 0;

	isolate_lru_pages(zone, LRU_INACTIVE_FILE, nr_to_scan, &page_list);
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
		if (!remove_mapping(mapping, page))
			goto keep_locked;
		unlock_page(page);
		put_page(page); // the scan's reference: the page is free now
		nr_reclaimed++;
		continue;
keep_locked:
		unlock_page(page);
keep:
		putback_lru_page(page, activate);
	}
	return nr_reclaimed;
}

// Active pages age onto the inactive list unless a mapping referenced them since the last
// pass: any reference keeps an anonymous page, only one through an executable mapping keeps a
// file page (text in use); everything else gets one more chance.
static void shrink_active_list(struct zone *zone, enum lru_list lru, unsigned long nr_to_scan)
{
	const bool file = lru == LRU_ACTIVE_FILE;
	LIST_HEAD(page_list);

	isolate_lru_pages(zone, lru, nr_to_scan, &page_list);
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

unsigned long shrink_zone_file(struct zone *zone, unsigned long nr_to_scan)
{
	// Pages still waiting in this CPU's LRU vector are on no list yet: list them first.
	lru_add_drain();
	// The per-CPU differences count: a few pages are all a small list has.
	if (zone_page_state_snapshot(zone, NR_INACTIVE_FILE) <
	    zone_page_state_snapshot(zone, NR_ACTIVE_FILE))
		shrink_active_list(zone, LRU_ACTIVE_FILE, nr_to_scan);
	return shrink_inactive_file(zone, nr_to_scan);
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
	__delete_from_swap_cache(page);
	spin_unlock_irqrestore(&space->tree_lock, flags);
	swapcache_free(entry);
	put_page(page); // the cache's reference
	return true;
}

enum anon_verdict { ANON_KEEP, ANON_ACTIVATE, ANON_WRITING, ANON_FREE };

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
static unsigned long shrink_inactive_anon(struct zone *zone, unsigned long nr_to_scan)
{
	LIST_HEAD(page_list);
	LIST_HEAD(writing);
	unsigned long nr_reclaimed = 0;

	isolate_lru_pages(zone, LRU_INACTIVE_ANON, nr_to_scan, &page_list);
	while (!list_empty(&page_list)) {
		struct page *page = list_entry(page_list.next, struct page, lru);
		enum anon_verdict verdict;

		list_del(&page->lru);
		if (!trylock_page(page)) {
			putback_lru_page(page, false);
			continue;
		}
		verdict = shrink_anon_page(page);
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
	return nr_reclaimed;
}

unsigned long shrink_zone_anon(struct zone *zone, unsigned long nr_to_scan)
{
	if (get_nr_swap_pages() <= 0)
		return 0;
	lru_add_drain();
	if (zone_page_state_snapshot(zone, NR_INACTIVE_ANON) <
	    zone_page_state_snapshot(zone, NR_ACTIVE_ANON))
		shrink_active_list(zone, LRU_ACTIVE_ANON, nr_to_scan);
	return shrink_inactive_anon(zone, nr_to_scan);
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				void *nodemask)
{
	struct shrink_control shrink = {};
	unsigned long lru_pages = 0, nr_reclaimed;
	struct zoneref *z;
	struct zone *zone;

	(void)order;
	(void)nodemask;
	if (throttle_direct_reclaim(gfp_mask, zonelist))
		return 1;
	count_vm_event(ALLOCSTALL);
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
		lru_pages += zone_reclaimable_pages(zone);
	nr_reclaimed = 0;
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) {
		nr_reclaimed += shrink_zone_file(zone, SWAP_CLUSTER_MAX);
		// Writing anonymous pages out needs I/O, and must not recurse into a file
		// system.
		if ((gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS) &&
		    nr_reclaimed < SWAP_CLUSTER_MAX)
			nr_reclaimed += shrink_zone_anon(zone, SWAP_CLUSTER_MAX);
	}
	shrink.gfp_mask = gfp_mask;
	nr_reclaimed += shrink_slab(&shrink, SWAP_CLUSTER_MAX, lru_pages);
	return nr_reclaimed;
}

