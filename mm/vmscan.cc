// Page reclaim: passes of rising pressure over the LRU vectors of every memory group in each
// zone (or of one group's sub-tree, for its limit), each vector's four evictable lists scanned
// in interleaved batches by counts that balance file against anonymous pages by swappiness and
// by how often each type was found in use. Clean file pages are unmapped through the reverse map
// and dropped from their cache, anonymous ones go out through the swap cache, registered
// shrinkers give back cache memory, and when nothing is left the caller hears it so that the
// out-of-memory killer runs instead of the allocator looping.
//
// shrinker_rwsem guards the shrinker list. A page taken off its list for scanning is held by a
// reference of the scan and has PG_lru clear, so that nobody else moves or frees it; the zone
// counts it isolated until it goes back.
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
#include <norvo/blkdev.h>
#include <norvo/math64.h>
#include "vmscan.h"
#include <trace/events/vmscan.h>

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
	trace_mm_shrink_slab_start(shrinker, shrinkctl, nr, nr_scanned, nr_eligible, freeable, delta,
				   (unsigned long)total_scan);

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
	long new_nr = total_scan > 0 ? atomic_long_add_return(total_scan, shrinker->nr_deferred)
				     : atomic_long_read(shrinker->nr_deferred);

	trace_mm_shrink_slab_end(shrinker, shrinkctl->nid, (int)freed, nr, new_nr, total_scan);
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

// The node's emergency reserves are the min marks of its low zones, where the allocations that
// free memory (a swap write's request, a network buffer of a swap device) come from. Below half
// of them the background reclaimer is asked to refill them.
static bool pfmemalloc_watermark_ok(pg_data_t *pgdat)
{
	unsigned long pfmemalloc_reserve = 0, free_pages = 0;

	for (int i = 0; i <= ZONE_NORMAL; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		long nr_free;

		if (!populated_zone(zone))
			continue;
		pfmemalloc_reserve += min_wmark_pages(zone);
		nr_free = (long)zone_page_state(zone, NR_FREE_PAGES);
		free_pages += nr_free > 0 ? (unsigned long)nr_free : 0;
	}
	if (!pfmemalloc_reserve || free_pages > pfmemalloc_reserve / 2)
		return true;
	if (waitqueue_active(&pgdat->kswapd_wait)) {
		pgdat->classzone_idx = min(pgdat->classzone_idx, (enum zone_type)ZONE_NORMAL);
		wake_up_interruptible(&pgdat->kswapd_wait);
	}
	return false;
}

// A direct reclaimer of a node whose reserves run low waits for the background reclaimer to
// refill them, so that the reclaimers do not take the last pages the writes of reclaim need.
// One that may call into a file system waits as long as it takes: the reclaimer it waits for can
// write. One that may not could be holding what that write needs (a file system's lock), and
// reclaims for itself after a second. Returns true if the task was killed meanwhile: it leaves
// at once, without reclaiming, to exit and free its memory.
static bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist, void *nodemask)
{
	struct zoneref *z;
	struct zone *zone;
	pg_data_t *pgdat = NULL;

	if (current->flags & PF_KTHREAD)
		return false;
	if (fatal_signal_pending(current))
		return false;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
		if (zone_idx(zone) > ZONE_NORMAL)
			continue;
		pgdat = zone->zone_pgdat;
		break;
	}
	if (!pgdat || pfmemalloc_watermark_ok(pgdat))
		return false;
	count_vm_event(PGSCAN_DIRECT_THROTTLE);
	if (!(gfp_mask & __GFP_FS))
		wait_event_interruptible_timeout(pgdat->pfmemalloc_wait,
						 pfmemalloc_watermark_ok(pgdat), HZ);
	else
		wait_event_killable(pgdat->pfmemalloc_wait, pfmemalloc_watermark_ok(pgdat));
	return fatal_signal_pending(current);
}

// ---- isolating pages ----

static inline bool get_page_unless_zero(struct page *page)
{
	return atomic_inc_not_zero(&page->_count);
}

static inline bool global_reclaim(const struct scan_control *sc)
{
	return !sc->target_mem_cgroup;
}

static inline struct page *lru_to_page(struct list_head *head)
{
	return list_entry(head->prev, struct page, lru);
}

#define ISOLMODE_CLEAN 0x1
#define ISOLMODE_UNMAPPED 0x2
#define ISOLMODE_ASYNC_MIGRATE 0x4
#define ISOLMODE_UNEVICTABLE 0x8
typedef unsigned int isolate_mode_t;

// Under the zone's lru_lock: 0 when the page is taken (a reference of the caller's, PG_lru clear;
// the caller unlinks it), -EBUSY for a page to look at again later, -EINVAL for one not listed.
static int __isolate_lru_page(struct page *page, isolate_mode_t mode)
{
	if (!PageLRU(page))
		return -EINVAL;
	if (PageUnevictable(page) && !(mode & ISOLMODE_UNEVICTABLE))
		return -EINVAL;
	if (mode & (ISOLMODE_CLEAN | ISOLMODE_ASYNC_MIGRATE)) {
		if (PageWriteback(page))
			return -EBUSY;
		if (PageDirty(page)) {
			struct address_space *mapping;

			if (mode & ISOLMODE_CLEAN)
				return -EBUSY;
			mapping = page_mapping(page);
			if (mapping && !mapping->a_ops->migratepage)
				return -EBUSY;
		}
	}
	if ((mode & ISOLMODE_UNMAPPED) && page_mapped(page))
		return -EBUSY;
	// A page whose last reference is going is the freeing path's.
	if (!get_page_unless_zero(page))
		return -EBUSY;
	ClearPageLRU(page);
	return 0;
}

// Under the zone's lru_lock: takes up to nr_to_scan pages from the tail of one list of the
// vector onto dst; a busy page goes to the head of its list, to be looked at after the rest.
// The caller adjusts the zone's counters.
static unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec,
				       struct list_head *dst, unsigned long *nr_scanned,
				       struct scan_control *sc, isolate_mode_t mode, enum lru_list lru)
{
	struct list_head *src = &lruvec->lists[lru];
	unsigned long nr_taken = 0, scan;

	for (scan = 0; scan < nr_to_scan && !list_empty(src); scan++) {
		struct page *page = lru_to_page(src);

		switch (__isolate_lru_page(page, mode)) {
		case 0:
			list_move(&page->lru, dst);
			nr_taken++;
			break;
		case -EBUSY:
			list_move(&page->lru, src);
			break;
		default:
			BUG();
		}
	}
	mem_cgroup_update_lru_size(lruvec, lru, -(int)nr_taken);
	*nr_scanned = scan;
	trace_mm_vmscan_lru_isolate(sc->order, nr_to_scan, scan, nr_taken, mode, is_file_lru(lru));
	return nr_taken;
}

static isolate_mode_t reclaim_isolate_mode(const struct scan_control *sc)
{
	isolate_mode_t mode = 0;

	if (!sc->may_unmap)
		mode |= ISOLMODE_UNMAPPED;
	if (!sc->may_writepage)
		mode |= ISOLMODE_CLEAN;
	return mode;
}

static enum zone_stat_item isolated_stat(bool file)
{
	return file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON;
}

// Pages freed from a zone's inactive lists, by the background reclaimer or a direct one.
static void count_steal(struct zone *zone, unsigned long nr)
{
	if (current_is_kswapd())
		__count_zone_vm_events(PGSTEAL_KSWAPD, zone, (long)nr);
	else
		__count_zone_vm_events(PGSTEAL_DIRECT, zone, (long)nr);
}

// Under the zone's lru_lock, which it drops to give up the isolation's references a vector at a
// time (a page whose last reference that was leaves its list and is freed by the usual path):
// every page of the list goes back onto the list of its flags in its own vector. With
// count_rotated, pages that go back active count as found in use in `counted`'s statistics.
static void putback_pages(struct lruvec *counted, struct list_head *page_list, bool count_rotated,
			  unsigned long *flags)
{
	struct zone *zone = lruvec_zone(counted);
	struct pagevec pvec;

	pagevec_init(&pvec, 1);
	while (!list_empty(page_list)) {
		struct page *page = lru_to_page(page_list);
		enum lru_list lru;

		list_del(&page->lru);
		SetPageLRU(page);
		lru = page_lru(page);
		add_page_to_lru_list(page, mem_cgroup_page_lruvec(page, zone), lru);
		if (count_rotated && is_active_lru(lru))
			counted->reclaim_stat.recent_rotated[is_file_lru(lru)]++;
		if (!pagevec_add(&pvec, page) || list_empty(page_list)) {
			spin_unlock_irqrestore(&zone->lru_lock, *flags);
			release_pages(pvec.pages, (int)pagevec_count(&pvec), true);
			pvec.nr = 0;
			spin_lock_irqsave(&zone->lru_lock, *flags);
		}
	}
}

// ---- deciding a page's fate ----

enum page_references page_check_references(struct page *page, struct scan_control *sc)
{
	unsigned long vm_flags;
	const int referenced_ptes = page_referenced(page, 1, sc->target_mem_cgroup, &vm_flags);
	const bool referenced_page = TestClearPageReferenced(page);

	// Unmapping moves it to the unevictable list.
	if (vm_flags & VMF_LOCKED)
		return PAGEREF_RECLAIM;
	if (referenced_ptes) {
		if (!page_is_file_cache(page))
			return PAGEREF_ACTIVATE;
		// A file page used once through its mappings gets one more pass: only a second use
		// (or one by two mappings, or executable text) activates it.
		SetPageReferenced(page);
		if (referenced_page || referenced_ptes > 1)
			return PAGEREF_ACTIVATE;
		if (vm_flags & VMF_EXEC)
			return PAGEREF_ACTIVATE;
		return PAGEREF_KEEP;
	}
	if (referenced_page && page_is_file_cache(page))
		return PAGEREF_RECLAIM_CLEAN;
	return PAGEREF_RECLAIM;
}

// Drops a clean, unmapped, locked page from its cache (the swap cache's or a file's) when nobody
// but the cache and the scan holds it; true when it went, with the scan's reference left. A
// reclaimed file page leaves a shadow entry, unless its inode is going away.
static bool __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed)
{
	unsigned long flags;

	// Under the page lock the page stays in the cache or out of it; while it waited unlocked
	// for its write, a fault or an unmap may have taken it out.
	if (PageSwapCache(page)) {
		struct address_space *space = page_mapping(page);
		swp_entry_t entry;

		spin_lock_irqsave(&space->tree_lock, flags);
		if (!PageSwapCache(page) || page_count(page) != 2 || PageDirty(page) ||
		    page_mapped(page)) {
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
	if (!mapping)
		return false;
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

typedef enum {
	PAGE_KEEP,
	PAGE_ACTIVATE,
	PAGE_SUCCESS,
	PAGE_CLEAN,
} pageout_t;

// Nobody but the cache and the scan holds the page.
static bool is_page_cache_freeable(struct page *page)
{
	return page_count(compound_head(page)) == 2;
}

// Starts the write of a dirty, unmapped, locked page through its mapping; on PAGE_SUCCESS the
// write path has unlocked it.
static pageout_t pageout(struct page *page, struct address_space *mapping, struct scan_control *sc)
{
	(void)sc;
	if (!is_page_cache_freeable(page))
		return PAGE_KEEP;
	if (!mapping)
		return PAGE_KEEP;
	if (!mapping->a_ops->writepage)
		return PAGE_ACTIVATE;
	if (clear_page_dirty_for_io(page)) {
		struct writeback_control wbc = {};
		int res;

		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = SWAP_CLUSTER_MAX;
		wbc.range_start = 0;
		wbc.range_end = LLONG_MAX;
		wbc.for_reclaim = 1;
		SetPageReclaim(page);
		res = mapping->a_ops->writepage(page, &wbc);
		if (res < 0) {
			// The write path unlocked the page; the mapping keeps the error for its users.
			lock_page(page);
			if (page_mapping(page) == mapping)
				set_bit(res == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
			unlock_page(page);
		}
		if (res == AOP_WRITEPAGE_ACTIVATE) {
			ClearPageReclaim(page);
			return PAGE_ACTIVATE;
		}
		if (!PageWriteback(page))
			ClearPageReclaim(page);
		trace_mm_vmscan_writepage(page, trace_reclaim_flags(page_is_file_cache(page)) |
						      RECLAIM_WB_ASYNC);
		inc_zone_page_state(page, NR_VMSCAN_WRITE);
		return PAGE_SUCCESS;
	}
	return PAGE_CLEAN;
}

// What the pages of one batch were found doing, for the zone's flags and the caller's waits.
struct batch_state {
	unsigned long nr_dirty, nr_unqueued_dirty, nr_congested, nr_writeback, nr_immediate;
};

// The unevictable list takes the page until it is unlocked (munlock, or its file unlocked,
// moves it back).
static void cull_page(struct page *page)
{
	ClearPageActive(page);
	SetPageUnevictable(page);
}

// Frees what it can of an isolated list, leaving the rest on it.
static unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone,
				      struct scan_control *sc, enum ttu_flags ttu_flags,
				      struct batch_state *bs, bool force_reclaim)
{
	LIST_HEAD(ret_pages);
	unsigned long nr_reclaimed = 0, pgactivate = 0;

	while (!list_empty(page_list)) {
		struct page *page;
		struct address_space *mapping;
		enum page_references references = PAGEREF_RECLAIM_CLEAN;
		bool dirty, writeback, may_enter_fs;

		cond_resched();
		page = lru_to_page(page_list);
		list_del(&page->lru);
		if (!trylock_page(page))
			goto keep;
		sc->nr_scanned++;
		if (unlikely(!page_evictable(page)))
			goto cull_mlocked;
		if (!sc->may_unmap && page_mapped(page))
			goto keep_locked;
		// Mapped and swap-cache pages count double for the shrinkers' share.
		if (page_mapped(page) || PageSwapCache(page))
			sc->nr_scanned++;
		may_enter_fs = (sc->gfp_mask & __GFP_FS) ||
			       (PageSwapCache(page) && (sc->gfp_mask & __GFP_IO));
		// Swap-backed pages count as neither: their writes are reclaim's own.
		dirty = page_is_file_cache(page) && PageDirty(page);
		writeback = page_is_file_cache(page) && PageWriteback(page);
		if (dirty || writeback)
			bs->nr_dirty++;
		if (dirty && !writeback)
			bs->nr_unqueued_dirty++;
		mapping = page_mapping(page);
		if (((dirty || writeback) && mapping &&
		     bdi_write_congested(inode_to_bdi(mapping->host))) ||
		    (writeback && PageReclaim(page)))
			bs->nr_congested++;

		if (PageWriteback(page)) {
			if (current_is_kswapd() && PageReclaim(page) &&
			    test_bit(ZONE_WRITEBACK, &zone->flags)) {
				bs->nr_immediate++;
				goto keep_locked;
			} else if (global_reclaim(sc) || !PageReclaim(page) || !may_enter_fs) {
				// PG_reclaim doubles as the read-ahead mark of file pages: only
				// swap-backed pages take it here.
				if (!page_is_file_cache(page))
					SetPageReclaim(page);
				bs->nr_writeback++;
				goto keep_locked;
			}
			wait_on_page_writeback(page);
		}

		if (!force_reclaim)
			references = page_check_references(page, sc);
		switch (references) {
		case PAGEREF_ACTIVATE:
			goto activate_locked;
		case PAGEREF_KEEP:
			goto keep_locked;
		case PAGEREF_RECLAIM:
		case PAGEREF_RECLAIM_CLEAN:
			break;
		}

		if (PageAnon(page) && !PageSwapCache(page)) {
			if (!(sc->gfp_mask & __GFP_IO))
				goto keep_locked;
			// A huge page goes out as small ones: swap slots and the swap cache hold
			// single pages.
			if (unlikely(PageCompound(page)) && page_mapped(page) && split_huge_page(page))
				goto keep_locked;
			// An unmapped page is on its way to being freed by its last holder.
			if (PageCompound(page) || !page_mapped(page))
				goto keep_locked;
			// Swap is full: the page stays in use.
			if (!add_to_swap(page, NULL))
				goto activate_locked;
			may_enter_fs = true;
			mapping = page_mapping(page);
		} else if (PageSwapBacked(page) && !PageSwapCache(page) && mapping &&
			   !PageAnon(page)) {
			// A shared-memory page has no copy anywhere else: it is written to swap by its
			// file whatever its dirty bit says.
			SetPageDirty(page);
		}

		if (page_mapped(page) && mapping) {
			switch (try_to_unmap(page, ttu_flags)) {
			case UNMAP_FAIL:
				goto activate_locked;
			case UNMAP_AGAIN:
				goto keep_locked;
			case UNMAP_MLOCK:
				goto cull_mlocked;
			case UNMAP_SUCCESS:
				break;
			}
		}

		if (PageDirty(page)) {
			// File pages are the flushers' to write: a reclaimer's writes would come in
			// the order of the list, one page at a time. Only the reclaim thread writes
			// them, once the zone's inactive tail is all pages the flushers have not
			// queued; the rest are marked so that the end of their write rotates
			// them to the tail.
			if (page_is_file_cache(page) &&
			    (!current_is_kswapd() || !test_bit(ZONE_DIRTY, &zone->flags))) {
				inc_zone_page_state(page, NR_VMSCAN_IMMEDIATE);
				SetPageReclaim(page);
				goto keep_locked;
			}
			if (references == PAGEREF_RECLAIM_CLEAN || !may_enter_fs || !sc->may_writepage)
				goto keep_locked;
			switch (pageout(page, mapping, sc)) {
			case PAGE_KEEP:
				goto keep_locked;
			case PAGE_ACTIVATE:
				goto activate_locked;
			case PAGE_SUCCESS:
				// Unlocked by the write path. A write still running, or a page
				// dirtied again, waits for a later pass (the end of the write puts
				// the page at the tail, where the next pass finds it first); one that
				// is done already goes now.
				if (PageWriteback(page) || PageDirty(page))
					goto keep;
				if (!trylock_page(page))
					goto keep;
				if (PageDirty(page) || PageWriteback(page))
					goto keep_locked;
				mapping = page_mapping(page);
				break;
			case PAGE_CLEAN:
				break;
			}
		}

		if (!__remove_mapping(mapping, page, true))
			goto keep_locked;
		ClearPageActive(page);
		unlock_page(page);
		put_page(page); // the scan's reference: the page is free now
		nr_reclaimed++;
		continue;

cull_mlocked:
		// A slot of a swap-cache page goes back to the area.
		if (PageSwapCache(page))
			try_to_free_swap(page);
		cull_page(page);
		unlock_page(page);
		list_add(&page->lru, &ret_pages);
		continue;
activate_locked:
		// Swap more than half full: the slot of a page in use is better given back.
		if (PageSwapCache(page) && vm_swap_full())
			try_to_free_swap(page);
		SetPageActive(page);
		pgactivate++;
keep_locked:
		unlock_page(page);
keep:
		list_add(&page->lru, &ret_pages);
	}

	list_splice(&ret_pages, page_list);
	count_vm_events(PGACTIVATE, (long)pgactivate);
	return nr_reclaimed;
}

// ---- scanning the lists ----

// A list's size in the vector; the zone's per-CPU differences count when the vector is the
// zone's own: a few pages are all a small list has.
static unsigned long get_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
	if (mem_cgroup_disabled())
		return zone_page_state_snapshot(lruvec_zone(lruvec), lru_zone_stat(lru));
	return mem_cgroup_get_lru_size(lruvec, lru);
}

static bool inactive_anon_is_low(struct lruvec *lruvec)
{
	if (!total_swap_pages)
		return false;
	if (!mem_cgroup_disabled())
		return mem_cgroup_inactive_anon_is_low(lruvec);
	return get_lru_size(lruvec, LRU_INACTIVE_ANON) * lruvec_zone(lruvec)->inactive_ratio <
	       get_lru_size(lruvec, LRU_ACTIVE_ANON);
}

static bool inactive_file_is_low(struct lruvec *lruvec)
{
	return get_lru_size(lruvec, LRU_ACTIVE_FILE) > get_lru_size(lruvec, LRU_INACTIVE_FILE);
}

static bool inactive_list_is_low(struct lruvec *lruvec, enum lru_list lru)
{
	return is_file_lru(lru) ? inactive_file_is_low(lruvec) : inactive_anon_is_low(lruvec);
}

// A task that writes for others (a flusher of a loop device's file) is not held back, unless its
// own device is congested too.
static bool current_may_throttle(void)
{
	return !(current->flags & PF_LESS_THROTTLE) || !current->backing_dev_info ||
	       bdi_write_congested(current->backing_dev_info);
}

// Direct reclaimers of one zone, each holding a batch privately, could otherwise isolate the
// whole list between them.
static bool too_many_isolated(struct zone *zone, bool file, struct scan_control *sc)
{
	long inactive, isolated;

	if (current_is_kswapd() || !global_reclaim(sc))
		return false;
	inactive = (long)zone_page_state(zone, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
	isolated = (long)zone_page_state(zone, isolated_stat(file));
	if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
		inactive >>= 3;
	return isolated > inactive;
}

static unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec,
					  struct scan_control *sc, enum lru_list lru)
{
	LIST_HEAD(page_list);
	struct zone *zone = lruvec_zone(lruvec);
	const bool file = is_file_lru(lru);
	struct batch_state bs = {};
	unsigned long nr_scanned, nr_reclaimed, nr_taken, flags;

	while (unlikely(too_many_isolated(zone, file, sc))) {
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
		// Let a task that is being killed go quickly.
		if (fatal_signal_pending(current))
			return SWAP_CLUSTER_MAX;
	}
	lru_add_drain();
	spin_lock_irqsave(&zone->lru_lock, flags);
	nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &page_list, &nr_scanned, sc,
				     reclaim_isolate_mode(sc), lru);
	__mod_zone_page_state(zone, lru_zone_stat(lru), -(int)nr_taken);
	__mod_zone_page_state(zone, isolated_stat(file), (int)nr_taken);
	// A zone's reclaimability and the scan counters are global reclaim's measures.
	if (global_reclaim(sc)) {
		__mod_zone_page_state(zone, NR_PAGES_SCANNED, (int)nr_scanned);
		if (current_is_kswapd())
			__count_zone_vm_events(PGSCAN_KSWAPD, zone, (long)nr_scanned);
		else
			__count_zone_vm_events(PGSCAN_DIRECT, zone, (long)nr_scanned);
	}
	spin_unlock_irqrestore(&zone->lru_lock, flags);
	if (!nr_taken)
		return 0;

	nr_reclaimed = shrink_page_list(&page_list, zone, sc, TTU_UNMAP, &bs, false);

	spin_lock_irqsave(&zone->lru_lock, flags);
	lruvec->reclaim_stat.recent_scanned[file] += nr_taken;
	if (global_reclaim(sc))
		count_steal(zone, nr_reclaimed);
	putback_pages(lruvec, &page_list, true, &flags);
	__mod_zone_page_state(zone, isolated_stat(file), -(int)nr_taken);
	spin_unlock_irqrestore(&zone->lru_lock, flags);

	if (bs.nr_writeback && bs.nr_writeback == nr_taken)
		set_bit(ZONE_WRITEBACK, &zone->flags);
	if (global_reclaim(sc)) {
		if (bs.nr_dirty && bs.nr_dirty == bs.nr_congested)
			set_bit(ZONE_CONGESTED, &zone->flags);
		if (bs.nr_unqueued_dirty == nr_taken)
			set_bit(ZONE_DIRTY, &zone->flags);
		// The reclaim thread met its own marked pages still being written: they come
		// faster than the devices take them, and another pass would only meet them again.
		if (bs.nr_immediate && current_may_throttle())
			congestion_wait(BLK_RW_ASYNC, HZ / 10);
	}
	// A direct reclaimer of a zone whose dirty pages wait on congested devices gives the
	// writes time to end (only while some device is congested).
	if (!sc->hibernation_mode && !current_is_kswapd() && current_may_throttle() &&
	    test_bit(ZONE_CONGESTED, &zone->flags))
		wait_iff_congested(zone, BLK_RW_ASYNC, HZ / 10);
	trace_mm_vmscan_lru_shrink_inactive(zone, nr_scanned, nr_reclaimed, sc->priority,
					    (int)(trace_reclaim_flags(file) | RECLAIM_WB_ASYNC));
	return nr_reclaimed;
}

// Active pages age onto the inactive list; a file page referenced through an executable
// mapping (text in use) stays. Every referenced page counts as found in use, for the balance
// between the types.
static void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec,
			       struct scan_control *sc, enum lru_list lru)
{
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	struct zone *zone = lruvec_zone(lruvec);
	const bool file = is_file_lru(lru);
	unsigned long nr_taken, nr_scanned, nr_rotated = 0, nr_deactivated = 0, flags;

	lru_add_drain();
	spin_lock_irqsave(&zone->lru_lock, flags);
	nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &l_hold, &nr_scanned, sc,
				     reclaim_isolate_mode(sc), lru);
	if (global_reclaim(sc))
		__mod_zone_page_state(zone, NR_PAGES_SCANNED, (int)nr_scanned);
	lruvec->reclaim_stat.recent_scanned[file] += nr_taken;
	__count_zone_vm_events(PGREFILL, zone, (long)nr_scanned);
	__mod_zone_page_state(zone, lru_zone_stat(lru), -(int)nr_taken);
	__mod_zone_page_state(zone, isolated_stat(file), (int)nr_taken);
	spin_unlock_irqrestore(&zone->lru_lock, flags);

	while (!list_empty(&l_hold)) {
		struct page *page = lru_to_page(&l_hold);
		unsigned long vm_flags;

		cond_resched();
		list_del(&page->lru);
		if (unlikely(!page_evictable(page))) {
			cull_page(page);
			list_add(&page->lru, &l_inactive);
			continue;
		}
		if (page_referenced(page, 0, sc->target_mem_cgroup, &vm_flags)) {
			nr_rotated++;
			if ((vm_flags & VMF_EXEC) && page_is_file_cache(page)) {
				list_add(&page->lru, &l_active);
				continue;
			}
		}
		ClearPageActive(page);
		nr_deactivated++;
		list_add(&page->lru, &l_inactive);
	}

	spin_lock_irqsave(&zone->lru_lock, flags);
	lruvec->reclaim_stat.recent_rotated[file] += nr_rotated;
	putback_pages(lruvec, &l_active, false, &flags);
	putback_pages(lruvec, &l_inactive, false, &flags);
	__count_vm_events(PGDEACTIVATE, (long)nr_deactivated);
	__mod_zone_page_state(zone, isolated_stat(file), -(int)nr_taken);
	spin_unlock_irqrestore(&zone->lru_lock, flags);
}

// ---- how much of which list ----

#define DEF_PRIORITY 12

// A pass from the first priority that may unmap, swap and (outside laptop mode) write.
static struct scan_control reclaim_pass(unsigned long nr_to_reclaim, gfp_t gfp_mask)
{
	struct scan_control sc = {};

	sc.nr_to_reclaim = nr_to_reclaim;
	sc.gfp_mask = gfp_mask;
	sc.priority = DEF_PRIORITY;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	return sc;
}

void get_scan_count(struct lruvec *lruvec, int swappiness, struct scan_control *sc,
		    unsigned long *nr, unsigned long *lru_pages)
{
	struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
	struct zone *zone = lruvec_zone(lruvec);
	u64 fraction[2] = {}, denominator = 0;
	enum scan_balance scan_balance;
	bool force_scan = false;

	if (current_is_kswapd() && (!zone_reclaimable(zone) || !mem_cgroup_lruvec_online(lruvec)))
		force_scan = true;
	if (!global_reclaim(sc))
		force_scan = true;

	if (!sc->may_swap || get_nr_swap_pages() <= 0) {
		scan_balance = SCAN_FILE;
		goto out;
	}
	if (!global_reclaim(sc) && !swappiness) {
		scan_balance = SCAN_FILE;
		goto out;
	}
	if (!sc->priority && swappiness) {
		scan_balance = SCAN_EQUAL;
		goto out;
	}
	// The file cache is nearly gone: what is left of it is what the system runs on.
	if (global_reclaim(sc)) {
		const unsigned long zonefile = zone_page_state(zone, NR_ACTIVE_FILE) +
					       zone_page_state(zone, NR_INACTIVE_FILE);

		if (unlikely(zonefile + zone_page_state(zone, NR_FREE_PAGES) <=
			     high_wmark_pages(zone))) {
			scan_balance = SCAN_ANON;
			goto out;
		}
	}
	// Enough inactive file pages: they go first, the anonymous ones are left alone.
	if (!inactive_file_is_low(lruvec)) {
		scan_balance = SCAN_FILE;
		goto out;
	}
	scan_balance = SCAN_FRACT;
	{
		const unsigned long anon_prio = (unsigned long)swappiness;
		const unsigned long file_prio = 200 - anon_prio;
		const unsigned long anon = get_lru_size(lruvec, LRU_ACTIVE_ANON) +
					   get_lru_size(lruvec, LRU_INACTIVE_ANON);
		const unsigned long file = get_lru_size(lruvec, LRU_ACTIVE_FILE) +
					   get_lru_size(lruvec, LRU_INACTIVE_FILE);
		unsigned long ap, fp, flags;

		// A type whose pages were found in use on reclaim's passes is worth less to scan;
		// the counts decay, so that the recent past weighs most.
		spin_lock_irqsave(&zone->lru_lock, flags);
		if (unlikely(reclaim_stat->recent_scanned[0] > anon / 4)) {
			reclaim_stat->recent_scanned[0] /= 2;
			reclaim_stat->recent_rotated[0] /= 2;
		}
		if (unlikely(reclaim_stat->recent_scanned[1] > file / 4)) {
			reclaim_stat->recent_scanned[1] /= 2;
			reclaim_stat->recent_rotated[1] /= 2;
		}
		ap = anon_prio * (reclaim_stat->recent_scanned[0] + 1);
		ap /= reclaim_stat->recent_rotated[0] + 1;
		fp = file_prio * (reclaim_stat->recent_scanned[1] + 1);
		fp /= reclaim_stat->recent_rotated[1] + 1;
		spin_unlock_irqrestore(&zone->lru_lock, flags);
		fraction[0] = ap;
		fraction[1] = fp;
		denominator = (u64)ap + fp + 1;
	}
out:
	for (int pass = 0; pass < 2; pass++) {
		bool some_scanned = false;

		*lru_pages = 0;
		for (int l = 0; l < NR_EVICTABLE_LRU; l++) {
			const enum lru_list lru = (enum lru_list)l;
			const int file = is_file_lru(lru);
			unsigned long size = get_lru_size(lruvec, lru);
			unsigned long scan = size >> sc->priority;

			if (pass && !scan && force_scan)
				scan = min(size, SWAP_CLUSTER_MAX);
			switch (scan_balance) {
			case SCAN_EQUAL:
				break;
			case SCAN_FRACT:
				scan = (unsigned long)div64_u64((u64)scan * fraction[file], denominator);
				break;
			case SCAN_FILE:
			case SCAN_ANON:
				if ((scan_balance == SCAN_FILE) != (bool)file) {
					size = 0;
					scan = 0;
				}
				break;
			}
			*lru_pages += size;
			nr[l] = scan;
			some_scanned |= !!scan;
		}
		if (some_scanned)
			break;
	}
}

static unsigned long shrink_list(enum lru_list lru, unsigned long nr_to_scan,
				 struct lruvec *lruvec, struct scan_control *sc)
{
	if (is_active_lru(lru)) {
		if (inactive_list_is_low(lruvec, lru))
			shrink_active_list(nr_to_scan, lruvec, sc, lru);
		return 0;
	}
	return shrink_inactive_list(nr_to_scan, lruvec, sc, lru);
}

// One pass over one vector: the lists in slices of a batch, interleaved, until the targets are
// scanned; once the pass has freed enough, the type with less left stops and the other is cut
// to the share of its target the stopped one had reached.
static void shrink_lruvec(struct lruvec *lruvec, int swappiness, struct scan_control *sc,
			  unsigned long *lru_pages)
{
	unsigned long nr[NR_EVICTABLE_LRU], targets[NR_EVICTABLE_LRU];
	unsigned long nr_reclaimed = 0;
	const unsigned long nr_to_reclaim = sc->nr_to_reclaim;
	struct blk_plug plug;
	bool scan_adjusted;

	get_scan_count(lruvec, swappiness, sc, nr, lru_pages);
	memcpy(targets, nr, sizeof(nr));
	// A direct reclaimer's first pass does the full batch.
	scan_adjusted = global_reclaim(sc) && !current_is_kswapd() && sc->priority == DEF_PRIORITY;
	blk_start_plug(&plug);
	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		unsigned long nr_anon, nr_file, percentage, nr_scanned;

		for (int l = 0; l < NR_EVICTABLE_LRU; l++) {
			if (nr[l]) {
				const unsigned long n = min(nr[l], SWAP_CLUSTER_MAX);

				nr[l] -= n;
				nr_reclaimed += shrink_list((enum lru_list)l, n, lruvec, sc);
			}
		}
		cond_resched();
		if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
			continue;
		nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
		nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
		if (!nr_file || !nr_anon)
			break;
		int stop, other; // the inactive list of each type
		if (nr_file > nr_anon) {
			stop = LRU_INACTIVE_ANON;
			other = LRU_INACTIVE_FILE;
			percentage = nr_anon * 100 / (targets[LRU_INACTIVE_ANON] +
						      targets[LRU_ACTIVE_ANON] + 1);
		} else {
			stop = LRU_INACTIVE_FILE;
			other = LRU_INACTIVE_ANON;
			percentage = nr_file * 100 / (targets[LRU_INACTIVE_FILE] +
						      targets[LRU_ACTIVE_FILE] + 1);
		}
		nr[stop] = nr[stop + 1] = 0;
		for (int l = other; l <= other + 1; l++) {
			nr_scanned = targets[l] - nr[l];
			nr[l] = targets[l] * (100 - percentage) / 100;
			nr[l] -= min(nr[l], nr_scanned);
		}
		scan_adjusted = true;
	}
	blk_finish_plug(&plug);
	sc->nr_reclaimed += nr_reclaimed;
	// The anonymous lists are rebalanced even when no anonymous page was scanned.
	if (inactive_anon_is_low(lruvec))
		shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
}

static bool in_reclaim_compaction(struct scan_control *sc)
{
	return sc->order && (sc->order > PAGE_ALLOC_COSTLY_ORDER || sc->priority < DEF_PRIORITY - 2);
}

// A high-order request goes on reclaiming until compaction can form its block.
static bool should_continue_reclaim(struct zone *zone, unsigned long nr_reclaimed,
				    unsigned long nr_scanned, struct scan_control *sc)
{
	unsigned long pages_for_compaction, inactive_lru_pages;

	if (!in_reclaim_compaction(sc))
		return false;
	if (sc->gfp_mask & __GFP_REPEAT) {
		if (!nr_reclaimed && !nr_scanned)
			return false;
	} else if (!nr_reclaimed) {
		return false;
	}
	pages_for_compaction = 2UL << sc->order;
	inactive_lru_pages = zone_page_state(zone, NR_INACTIVE_FILE);
	if (get_nr_swap_pages() > 0)
		inactive_lru_pages += zone_page_state(zone, NR_INACTIVE_ANON);
	if (sc->nr_reclaimed < pages_for_compaction && inactive_lru_pages > pages_for_compaction)
		return true;
	switch (compaction_suitable(zone, sc->order, 0, 0)) {
	case COMPACT_PARTIAL:
	case COMPACT_CONTINUE:
		return false;
	default:
		return true;
	}
}

// The zone's vectors of every group under the target (all groups for the zones' reclaim), then
// the shrinkers in proportion. True when anything was freed.
static bool shrink_zone(struct zone *zone, struct scan_control *sc, bool is_classzone)
{
	bool reclaimable = false;
	unsigned long nr_reclaimed, nr_scanned;

	do {
		struct mem_cgroup *root = sc->target_mem_cgroup;
		struct mem_cgroup_reclaim_cookie reclaim = { zone, sc->priority, 0 };
		unsigned long zone_lru_pages = 0;
		struct mem_cgroup *memcg;

		nr_reclaimed = sc->nr_reclaimed;
		nr_scanned = sc->nr_scanned;
		memcg = mem_cgroup_iter(root, NULL, &reclaim);
		do {
			unsigned long lru_pages;
			struct lruvec *lruvec;

			if (mem_cgroup_low(root, memcg)) {
				if (!sc->may_thrash)
					continue;
				mem_cgroup_events(memcg, MEMCG_LOW, 1);
			}
			lruvec = mem_cgroup_zone_lruvec(zone, memcg);
			shrink_lruvec(lruvec, mem_cgroup_swappiness(memcg), sc, &lru_pages);
			zone_lru_pages += lru_pages;
			// A group's limit wants its batch, not every group's share.
			if (!global_reclaim(sc) && sc->nr_reclaimed >= sc->nr_to_reclaim) {
				mem_cgroup_iter_break(root, memcg);
				break;
			}
		} while (memcg && (memcg = mem_cgroup_iter(root, memcg, &reclaim)));

		if (global_reclaim(sc) && is_classzone) {
			struct shrink_control shrink = {};

			shrink.gfp_mask = sc->gfp_mask;
			sc->nr_reclaimed += shrink_slab(&shrink, sc->nr_scanned - nr_scanned,
							zone_lru_pages);
		}
		vmpressure(sc->gfp_mask, sc->target_mem_cgroup, sc->nr_scanned - nr_scanned,
			   sc->nr_reclaimed - nr_reclaimed);
		if (sc->nr_reclaimed - nr_reclaimed)
			reclaimable = true;
	} while (should_continue_reclaim(zone, sc->nr_reclaimed - nr_reclaimed,
					 sc->nr_scanned - nr_scanned, sc));
	return reclaimable;
}

// Enough free beyond the high watermark for compaction to form the block.
static bool compaction_ready(struct zone *zone, int order)
{
	const unsigned long balance_gap = min(low_wmark_pages(zone),
					      DIV_ROUND_UP(zone->managed_pages, 100UL));
	const unsigned long watermark = high_wmark_pages(zone) + balance_gap + (2UL << order);
	const bool watermark_ok = zone_watermark_ok_safe(zone, 0, watermark, 0, 0);

	if (compaction_deferred(zone, order))
		return watermark_ok;
	if (compaction_suitable(zone, order, 0, 0) == COMPACT_SKIPPED)
		return false;
	return watermark_ok;
}

// One pass over the zones a request may use: true while any is still reclaimable.
static bool shrink_zones(struct zonelist *zonelist, struct scan_control *sc)
{
	const enum zone_type requested_highidx = gfp_zone(sc->gfp_mask);
	bool reclaimable = false;
	struct zoneref *z;
	struct zone *zone;

	for_each_zone_zonelist(zone, z, zonelist, requested_highidx) {
		enum zone_type classzone_idx = requested_highidx;

		if (!populated_zone(zone))
			continue;
		while (!populated_zone(zone->zone_pgdat->node_zones + classzone_idx))
			classzone_idx = (enum zone_type)((int)classzone_idx - 1);
		if (global_reclaim(sc)) {
			unsigned long nr_soft_scanned = 0, nr_soft_reclaimed;

			if (!cpuset_zone_allowed(zone, GFP_KERNEL | __GFP_HARDWALL))
				continue;
			if (sc->priority != DEF_PRIORITY && !zone_reclaimable(zone))
				continue;
			if (sc->order > PAGE_ALLOC_COSTLY_ORDER && zone_idx(zone) <= requested_highidx &&
			    compaction_ready(zone, sc->order)) {
				sc->compaction_ready = true;
				continue;
			}
			nr_soft_reclaimed = mem_cgroup_soft_limit_reclaim(zone, sc->order, sc->gfp_mask,
									  &nr_soft_scanned);
			sc->nr_reclaimed += nr_soft_reclaimed;
			sc->nr_scanned += nr_soft_scanned;
			if (nr_soft_reclaimed)
				reclaimable = true;
		}
		if (shrink_zone(zone, sc, zone_idx(zone) == classzone_idx))
			reclaimable = true;
		if (global_reclaim(sc) && zone_reclaimable(zone))
			reclaimable = true;
	}
	return reclaimable;
}

// Passes of rising pressure (falling priority) until a batch is freed: the first pass looks at
// a small share of each list, the last at all of it, so that pages referenced once are aged onto
// the inactive lists and out before the allocation gives up and calls the OOM killer.
static unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc)
{
	const int initial_priority = sc->priority;
	unsigned long total_scanned = 0;
	bool zones_reclaimable;

	// One stall per call, however many series of passes it takes.
	if (global_reclaim(sc))
		count_vm_event(ALLOCSTALL);
retry:
	do {
		vmpressure_prio(sc->gfp_mask, sc->target_mem_cgroup, sc->priority);
		sc->nr_scanned = 0;
		zones_reclaimable = shrink_zones(zonelist, sc);
		total_scanned += sc->nr_scanned;
		if (sc->nr_reclaimed >= sc->nr_to_reclaim || sc->compaction_ready)
			break;
		if (sc->priority < DEF_PRIORITY - 2)
			sc->may_writepage = 1;
		// Dirty pages are holding the scan up: the flusher threads write them.
		const unsigned long writeback_threshold = sc->nr_to_reclaim + sc->nr_to_reclaim / 2;

		if (total_scanned > writeback_threshold) {
			wakeup_flusher_threads(laptop_mode ? 0 : (long)total_scanned,
					       WB_REASON_TRY_TO_FREE_PAGES);
			sc->may_writepage = 1;
		}
		if (fatal_signal_pending(current))
			break;
	} while (--sc->priority >= 0);

	if (sc->nr_reclaimed)
		return sc->nr_reclaimed;
	// Compaction may form the block: no OOM killer yet.
	if (sc->compaction_ready)
		return 1;
	// Groups below their low boundary give too before nothing is left.
	if (!sc->may_thrash && !fatal_signal_pending(current)) {
		sc->priority = initial_priority;
		sc->may_thrash = 1;
		goto retry;
	}
	return zones_reclaimable ? 1 : 0;
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				void *nodemask)
{
	if (current->flags & PF_MEMALLOC_NOIO)
		gfp_mask &= ~(__GFP_IO | __GFP_FS);
	struct scan_control sc = reclaim_pass(SWAP_CLUSTER_MAX, gfp_mask);

	sc.order = order;
	sc.nodemask = nodemask;
	// Progress, though nothing was freed: the allocation is retried, by a task no longer
	// throttled, rather than taken for a failure that starts the OOM killer.
	if (throttle_direct_reclaim(gfp_mask, zonelist, nodemask))
		return 1;
	trace_mm_vmscan_direct_reclaim_begin(order, sc.may_writepage, gfp_mask);
	unsigned long nr_reclaimed = do_try_to_free_pages(zonelist, &sc);
	trace_mm_vmscan_direct_reclaim_end(nr_reclaimed);
	return nr_reclaimed;
}

// The mask a group's reclaim runs with: the caller's way of waiting, any zone.
static gfp_t memcg_reclaim_mask(gfp_t gfp_mask)
{
	const gfp_t kept = __GFP_WAIT | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
			   __GFP_REPEAT | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
			   __GFP_NOMEMALLOC;

	return (gfp_mask & kept) | __GFP_HIGHMEM | __GFP_MOVABLE | __GFP_HARDWALL;
}

unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages,
					   gfp_t gfp_mask, bool may_swap)
{
	struct scan_control sc = reclaim_pass(max(nr_pages, SWAP_CLUSTER_MAX),
					      memcg_reclaim_mask(gfp_mask));

	sc.target_mem_cgroup = memcg;
	sc.may_swap = may_swap;
	// Writing pages to swap needs I/O and must not recurse into a file system.
	if ((gfp_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS))
		sc.may_swap = 0;
	trace_mm_vmscan_memcg_reclaim_begin(0, sc.may_writepage, sc.gfp_mask);
	unsigned long nr_reclaimed = do_try_to_free_pages(
		&NODE_DATA(mem_cgroup_select_victim_node(memcg))->node_zonelists[0], &sc);
	trace_mm_vmscan_memcg_reclaim_end(nr_reclaimed);
	return nr_reclaimed;
}

unsigned long mem_cgroup_shrink_node_zone(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
					  struct zone *zone, unsigned long *nr_scanned)
{
	struct scan_control sc = reclaim_pass(SWAP_CLUSTER_MAX, memcg_reclaim_mask(gfp_mask));
	unsigned long lru_pages;

	sc.target_mem_cgroup = memcg;
	sc.may_swap = !noswap;
	sc.priority = 0;
	trace_mm_vmscan_memcg_softlimit_reclaim_begin(0, sc.may_writepage, sc.gfp_mask);
	shrink_lruvec(mem_cgroup_zone_lruvec(zone, memcg), mem_cgroup_swappiness(memcg), &sc,
		      &lru_pages);
	trace_mm_vmscan_memcg_softlimit_reclaim_end(sc.nr_reclaimed);
	*nr_scanned += sc.nr_scanned;
	return sc.nr_reclaimed;
}

// Hibernation makes room for its image: passes over every zone, anonymous pages to swap
// included, until nr_to_reclaim pages are freed or nothing more comes.
unsigned long shrink_all_memory(unsigned long nr_to_reclaim)
{
	struct scan_control sc = reclaim_pass(nr_to_reclaim, GFP_HIGHUSER_MOVABLE);
	const bool was_memalloc = current->flags & PF_MEMALLOC;
	unsigned long nr_reclaimed;

	sc.may_writepage = 1;
	sc.hibernation_mode = 1;
	current->flags |= PF_MEMALLOC;
	nr_reclaimed = do_try_to_free_pages(&NODE_DATA(0)->node_zonelists[0], &sc);
	if (!was_memalloc)
		current->flags &= ~PF_MEMALLOC;
	return nr_reclaimed;
}

// ---- single lists, for the suites ----

// A scan of every group's vector of the zone, as the zones' reclaim would make it.
static unsigned long shrink_zone_type(struct zone *zone, unsigned long nr_to_scan, bool file)
{
	struct scan_control sc = reclaim_pass(nr_to_scan, GFP_KERNEL);
	const enum lru_list inactive = file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
	struct mem_cgroup *memcg = mem_cgroup_iter(NULL, NULL, NULL);
	unsigned long nr_reclaimed = 0;

	sc.may_writepage = 1;
	do {
		struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, memcg);

		lru_add_drain();
		if (inactive_list_is_low(lruvec, inactive))
			shrink_active_list(nr_to_scan, lruvec, &sc,
					   (enum lru_list)((int)inactive + 1));
		nr_reclaimed += shrink_inactive_list(nr_to_scan, lruvec, &sc, inactive);
	} while (memcg && (memcg = mem_cgroup_iter(NULL, memcg, NULL)));
	return nr_reclaimed;
}

unsigned long shrink_zone_file(struct zone *zone, unsigned long nr_to_scan)
{
	return shrink_zone_type(zone, nr_to_scan, true);
}

unsigned long shrink_zone_anon(struct zone *zone, unsigned long nr_to_scan)
{
	if (get_nr_swap_pages() <= 0)
		return 0;
	return shrink_zone_type(zone, nr_to_scan, false);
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

// One zone's lists of every group at the run's priority, then the shrinkers in proportion.
static void kswapd_shrink_lists(struct zone *zone, struct kswapd_control *kc)
{
	struct scan_control sc = reclaim_pass(kc->nr_to_reclaim, GFP_KERNEL);

	sc.order = kc->order;
	sc.priority = kc->priority;
	shrink_zone(zone, &sc, true);
	kc->nr_scanned += sc.nr_scanned;
	kc->nr_reclaimed += sc.nr_reclaimed;
}

// The anonymous lists age even in a zone that needs no reclaim, so that reclaim finds inactive
// pages when it comes.
static void age_active_anon(struct zone *zone, int priority)
{
	struct scan_control sc = reclaim_pass(0, GFP_KERNEL);
	struct mem_cgroup *memcg;

	if (!total_swap_pages)
		return;
	sc.priority = priority;
	memcg = mem_cgroup_iter(NULL, NULL, NULL);
	do {
		struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, memcg);

		if (inactive_anon_is_low(lruvec))
			shrink_active_list(SWAP_CLUSTER_MAX, lruvec, &sc, LRU_ACTIVE_ANON);
	} while (memcg && (memcg = mem_cgroup_iter(NULL, memcg, NULL)));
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
			age_active_anon(zone, kc.priority);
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
		if (waitqueue_active(&pgdat->pfmemalloc_wait) && pfmemalloc_watermark_ok(pgdat))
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
		trace_mm_vmscan_kswapd_sleep(pgdat->node_id);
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
			trace_mm_vmscan_kswapd_wake(pgdat->node_id, order);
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
	trace_mm_vmscan_wakeup_kswapd(pgdat->node_id, (int)zone_idx(zone), order);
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
