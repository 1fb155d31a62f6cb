// Page reclaim for a system without swap: the LRU lists are scanned (anonymous pages cannot be
// written anywhere and stay), registered shrinkers give back cache memory, and when nothing is
// left the caller hears it at once so that the out-of-memory killer runs instead of the
// allocator looping.
//
// shrinker_rwsem guards the shrinker list.
#include <norvo/mm.h>
#include <norvo/swap.h>
#include <norvo/shrinker.h>
#include <norvo/sched.h>
#include <norvo/rwsem.h>
#include <norvo/slab.h>
#include <norvo/vmstat.h>
#include <norvo/mmzone.h>
#include <norvo/errno.h>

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

// Without swap only file pages can be reclaimed from the lists.
unsigned long zone_reclaimable_pages(struct zone *zone)
{
	unsigned long nr = zone_page_state(zone, NR_ACTIVE_FILE) +
			   zone_page_state(zone, NR_INACTIVE_FILE);

	if (total_swap_pages)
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
	shrink.gfp_mask = gfp_mask;
	nr_reclaimed = shrink_slab(&shrink, SWAP_CLUSTER_MAX, lru_pages);
	return nr_reclaimed;
}
