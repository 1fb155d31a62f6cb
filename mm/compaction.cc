// Memory compaction: within one zone a migration scanner walks page blocks upwards from the
// zone start isolating movable in-use pages, a free scanner walks down from the zone end
// isolating free pages, and migration copies the first into the second. When the scanners meet
// the zone has been compacted once. Skip bits, cached scanner positions and a per-zone back-off
// keep repeated failures cheap; all of them are hints, updated without locks.
#include <norvo/compaction.h>
#include <norvo/migrate.h>
#include <norvo/balloon_compaction.h>
#include <norvo/rmap.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/gfp.h>
#include <norvo/swap.h>
#include <norvo/vmstat.h>
#include <norvo/sysctl.h>
#include <norvo/sched.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include "internal.h"
#include <trace/events/compaction.h>

// Joins free memory into large blocks by moving pages, for an allocation (try_to_compact_pages), a
// node (compact_pgdat) or a sysctl write (compact_nodes). All three end in compact_zone, which
// loops: compact_finished decides whether to go on, isolate_migratepages collects up to 32 pages,
// and migrate_pages moves them, calling compaction_alloc for targets, which runs the free scanner
// when its list is empty. A compact_control carries positions, page lists and contention between
// these steps. Both lists must be empty when a zone run starts, and are empty again when it ends.
int sysctl_compact_memory;
int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;

const char *const compaction_status_string[] = {
	"deferred", "skipped", "continue", "partial", "complete", "no_suitable_page",
	"not_suitable_zone",
};

#define COMPACT_CLUSTER_MAX 32UL
#define COMPACT_RESCHED_PFNS 16384UL	// 32 page blocks between the scanners' abort checks
#define COMPACT_MAX_DEFER_SHIFT 6

// Isolation modes of __isolate_lru_page (reclaim reads the same bits).
#define ISOLATE_ASYNC_MIGRATE 0x4
#define ISOLATE_UNEVICTABLE 0x8

enum isolate_migrate_t { ISOLATE_ABORT = 0, ISOLATE_NONE = 1, ISOLATE_SUCCESS = 2 };

// ---- skip bits --------------------------------------------------------------------------

static bool get_pageblock_skip(struct page *page)
{
	return get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_skip, 1);
}

static void set_pageblock_skip(struct page *page, bool skip)
{
	set_pfnblock_flags_mask(page, skip, page_to_pfn(page), PB_migrate_skip, 1);
}

// The first frame of [start_pfn, end_pfn) if the whole range exists and lies in the zone.
static struct page *pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
					  struct zone *zone)
{
	struct page *start, *end;

	// end_pfn is exclusive, so the last frame is one below it. Only the two ends are tested, which
	// keeps the check cheap, and a hole in the middle goes unseen; that is why the block scanners
	// still call pfn_valid for the frames they visit.
	end_pfn--;
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
		return NULL;
	start = pfn_to_page(start_pfn);
	end = pfn_to_page(end_pfn);
	if (page_zone(start) != zone || page_zone(end) != zone)
		return NULL;
	return start;
}

// Makes the next run start afresh, with both scanners at the zone's ends and the skip bits
// cleared. A block whose first frame is missing or belongs to another zone is passed over, so a
// neighbour's hints stay as they are.
static void __reset_isolation_suitable(struct zone *zone)
{
	unsigned long start = zone->zone_start_pfn, end = zone_end_pfn(zone), pfn;

	zone->compact_cached_migrate_pfn[0] = start;
	zone->compact_cached_migrate_pfn[1] = start;
	zone->compact_cached_free_pfn = end;
	zone->compact_blockskip_flush = false;
	for (pfn = start; pfn < end; pfn += pageblock_nr_pages) {
		struct page *page;

		cond_resched();
		if (!pfn_valid(pfn))
			continue;
		page = pfn_to_page(pfn);
		if (page_zone(page) != zone)
			continue;
		set_pageblock_skip(page, false);
	}
}

// compact_blockskip_flush is raised by __compact_finished when the scanners have met outside the
// reclaim thread, so a zone without such a run keeps its hints.
void reset_isolation_suitable(struct pglist_data *pgdat)
{
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];

		if (populated_zone(zone) && zone->compact_blockskip_flush)
			__reset_isolation_suitable(zone);
	}
}

static void update_pageblock_skip(struct compact_control *cc, struct page *page,
				  unsigned long nr_isolated, bool migrate_scanner)
{
	struct zone *zone = cc->zone;
	unsigned long pfn;

	// The callers come here only after scanning to the end of the block. One page taken from it is
	// enough to leave it unmarked, since it may yield more next time.
	if (cc->ignore_skip_hint || !page || nr_isolated)
		return;
	set_pageblock_skip(page, true);
	pfn = page_to_pfn(page);
	if (migrate_scanner) {
		// An asynchronous run moves only position 0: it passes over blocks that are not movable,
		// and a synchronous run, which starts from position 1, must still visit those. A
		// synchronous run moves both.
		if (pfn > zone->compact_cached_migrate_pfn[0])
			zone->compact_cached_migrate_pfn[0] = pfn;
		if (cc->mode != MIGRATE_ASYNC && pfn > zone->compact_cached_migrate_pfn[1])
			zone->compact_cached_migrate_pfn[1] = pfn;
	} else if (pfn < zone->compact_cached_free_pfn) {
		zone->compact_cached_free_pfn = pfn;
	}
}

// ---- deferral ---------------------------------------------------------------------------

void defer_compaction(struct zone *zone, int order)
{
	// Each failure doubles the number of requests to be counted before the next try: after three
	// failures from zero the shift is 3 and the limit 8, and the cap of 6 makes the longest wait
	// 64. The failed order can only fall here, so requests below it are not held back.
	zone->compact_considered = 0;
	zone->compact_defer_shift++;
	if (order < zone->compact_order_failed)
		zone->compact_order_failed = order;
	if (zone->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT)
		zone->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;
	trace_mm_compaction_defer_compaction(zone, order);
}

bool compaction_deferred(struct zone *zone, int order)
{
	unsigned long defer_limit = 1UL << zone->compact_defer_shift;

	if (order < zone->compact_order_failed)
		return false;
	// Counts this request, capped at the limit. With shift 3, requests 1 to 7 are deferred and the
	// eighth goes ahead; with shift 0 the first one does. The count then stays at the limit, so
	// later requests go ahead too until a failure sets it back to 0.
	if (++zone->compact_considered > defer_limit)
		zone->compact_considered = defer_limit;
	if (zone->compact_considered >= defer_limit)
		return false;
	trace_mm_compaction_deferred(zone, order);
	return true;
}

void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
	// Only a successful allocation clears the back-off; with false just the failed order moves.
	// After order 3 works out, compact_order_failed is at least 4, and order 3 is no longer
	// deferred.
	if (alloc_success) {
		zone->compact_considered = 0;
		zone->compact_defer_shift = 0;
	}
	if (order >= zone->compact_order_failed)
		zone->compact_order_failed = order + 1;
	trace_mm_compaction_defer_reset(zone, order);
}

// True once the back-off is at its longest and 64 requests have been counted. The skip hints are
// old by then, and compact_zone throws them away. compaction_deferred does the counting, so it has
// to be asked first.
bool compaction_restarting(struct zone *zone, int order)
{
	if (order < zone->compact_order_failed)
		return false;
	return zone->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
	       zone->compact_considered >= 1UL << zone->compact_defer_shift;
}

// ---- lock and abort checks --------------------------------------------------------------

// Drops a held lock every 32 pfns and decides whether the scan goes on: false stops it.
static bool compact_unlock_should_abort(spinlock_t *lock, unsigned long flags, bool *locked,
					struct compact_control *cc)
{
	// The lock is held with interrupts off, so keeping it for a whole block would hold up this
	// CPU. The cleared *locked tells the caller to take the lock again and repeat the tests that
	// depend on it.
	if (*locked) {
		spin_unlock_irqrestore(lock, flags);
		*locked = false;
	}
	if (fatal_signal_pending(current)) {
		cc->contended = COMPACT_CONTENDED_SCHED;
		return true;
	}
	// An asynchronous run ends here rather than give up the CPU and go on. A synchronous one may
	// reschedule, because the lock was dropped above.
	if (need_resched()) {
		if (cc->mode == MIGRATE_ASYNC) {
			cc->contended = COMPACT_CONTENDED_SCHED;
			return true;
		}
		cond_resched();
	}
	return false;
}

// For places where no lock is held. Fatal signals are not looked at here; __compact_finished
// catches them between batches.
static bool compact_should_abort(struct compact_control *cc)
{
	if (need_resched()) {
		if (cc->mode == MIGRATE_ASYNC) {
			cc->contended = COMPACT_CONTENDED_SCHED;
			return true;
		}
		cond_resched();
	}
	return false;
}

// Takes the lock if not held: asynchronous runs only try, and give up on contention.
static bool compact_trylock_irqsave(spinlock_t *lock, unsigned long *flags,
				    struct compact_control *cc)
{
	if (cc->mode == MIGRATE_ASYNC) {
		if (!spin_trylock_irqsave(lock, *flags)) {
			cc->contended = COMPACT_CONTENDED_LOCK;
			return false;
		}
	} else {
		spin_lock_irqsave(lock, *flags);
	}
	return true;
}

// ---- the free scanner -------------------------------------------------------------------

static unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long *start_pfn,
					     unsigned long end_pfn, struct list_head *freelist,
					     bool strict)
{
	unsigned long nr_scanned = 0, total_isolated = 0, flags = 0;
	unsigned long blockpfn = *start_pfn, first_pfn = *start_pfn;
	struct page *valid_page = NULL;
	bool locked = false;

	for (; blockpfn < end_pfn; blockpfn++) {
		struct page *page;
		int isolated;

		if (!(blockpfn % COMPACT_CLUSTER_MAX) &&
		    compact_unlock_should_abort(&cc->zone->lock, flags, &locked, cc))
			break;
		nr_scanned++;
		if (!pfn_valid(blockpfn))
			continue;
		page = pfn_to_page(blockpfn);
		if (!valid_page)
			valid_page = page;
		if (!PageBuddy(page))
			continue;
		if (!locked) {
			if (!compact_trylock_irqsave(&cc->zone->lock, &flags, cc))
				break;
			locked = true;
			// Read without the lock, the buddy state was only a hint.
			if (!PageBuddy(page))
				continue;
		}
		isolated = split_free_page(page);
		total_isolated += (unsigned long)isolated;
		for (int i = 0; i < isolated; i++) {
			list_add(&page[i].lru, freelist);
		}
		if (!isolated) {
			if (strict)
				break;
			continue;
		}
		cc->nr_freepages += (unsigned long)isolated;
		// Enough targets for the waiting pages: stop at the first frame after this free block.
		// Eight pages taken at frame 1024 put blockpfn at 1032, where the next call resumes.
		// Without the break the loop's own increment makes the last step: 1024 + 7, then 1032.
		if (cc->nr_freepages >= cc->nr_migratepages) {
			blockpfn += (unsigned long)isolated;
			break;
		}
		blockpfn += (unsigned long)isolated - 1;
	}
	// A free block may reach past end_pfn. Without the clamp the test for a fully scanned block
	// below would miss, and the caller would resume in the wrong block.
	if (blockpfn > end_pfn)
		blockpfn = end_pfn;
	*start_pfn = blockpfn;
	if (locked)
		spin_unlock_irqrestore(&cc->zone->lock, flags);
	if (blockpfn == end_pfn)
		update_pageblock_skip(cc, valid_page, total_isolated, false);
	trace_mm_compaction_isolate_freepages(first_pfn, blockpfn, nr_scanned, total_isolated);
	count_compact_events(COMPACTFREE_SCANNED, nr_scanned);
	if (total_isolated)
		count_compact_events(COMPACTISOLATED, total_isolated);
	return total_isolated;
}

// A block is a target only if it is movable and does not already start a whole free block.
static bool suitable_migration_target(struct page *page)
{
	// Filling a block that is wholly free would break up just what compaction is trying to make.
	// The order is read without the zone lock, so the answer is only a hint.
	if (PageBuddy(page) && page_order(page) >= pageblock_order)
		return false;
	return get_pageblock_migratetype(page) == MIGRATE_MOVABLE;
}

static void isolate_freepages(struct compact_control *cc)
{
	struct zone *zone = cc->zone;
	struct list_head *freelist = &cc->freepages;
	unsigned long block_start_pfn, block_end_pfn, isolate_start_pfn, low_pfn;

	isolate_start_pfn = cc->free_pfn;
	block_start_pfn = cc->free_pfn & ~(pageblock_nr_pages - 1);
	block_end_pfn = min(block_start_pfn + pageblock_nr_pages, zone_end_pfn(zone));
	// The free scanner may go no lower than the block after the migration scanner's: with 512-page
	// blocks, migrate_pfn 1000 gives 1024, and migrate_pfn 1024 gives 1536.
	low_pfn = ALIGN(cc->migrate_pfn + 1, pageblock_nr_pages);

	for (; block_start_pfn >= low_pfn && cc->nr_migratepages > cc->nr_freepages;
	     block_end_pfn = block_start_pfn, block_start_pfn -= pageblock_nr_pages,
	     isolate_start_pfn = block_start_pfn) {
		struct page *page;

		// Runs before the block is touched, so free_pfn keeps its last value and contended tells
		// compaction_alloc to start no further scan.
		if (!(block_start_pfn % COMPACT_RESCHED_PFNS) && compact_should_abort(cc))
			break;
		page = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone);
		if (!page)
			continue;
		if (!suitable_migration_target(page))
			continue;
		if (!cc->ignore_skip_hint && get_pageblock_skip(page))
			continue;
		isolate_freepages_block(cc, &isolate_start_pfn, block_end_pfn, freelist, false);
		// Where to go on next time: inside this block if it was left early.
		if (isolate_start_pfn < block_end_pfn)
			cc->free_pfn = isolate_start_pfn;
		else
			cc->free_pfn = block_start_pfn - pageblock_nr_pages;
		if (cc->contended)
			break;
	}
	// The free scanner went below the migration scanner's block: they meet.
	if (block_start_pfn < low_pfn)
		cc->free_pfn = cc->migrate_pfn;
}

// Called by migrate_pages when it needs a target page. Free pages are isolated only once the list
// has run dry, and not at all after contention, though targets already isolated are still handed
// out. NULL makes the migration fail with -ENOMEM, which compact_zone deals with.
static struct page *compaction_alloc(struct page *migratepage, unsigned long data, int **result)
{
	struct compact_control *cc = (struct compact_control *)data;
	struct page *freepage;

	(void)migratepage;
	(void)result;
	if (list_empty(&cc->freepages)) {
		if (!cc->contended)
			isolate_freepages(cc);
		if (list_empty(&cc->freepages))
			return NULL;
	}
	freepage = list_entry(cc->freepages.next, struct page, lru);
	list_del(&freepage->lru);
	cc->nr_freepages--;
	return freepage;
}

static void compaction_free(struct page *page, unsigned long data)
{
	struct compact_control *cc = (struct compact_control *)data;

	// Migration returns a target it could not use. It goes to the head of the list and is the next
	// one handed out.
	list_add(&page->lru, &cc->freepages);
	cc->nr_freepages++;
}

// Frees the targets a run did not use; the highest block start among them is where the free
// scanner goes on next time.
static unsigned long release_freepages(struct list_head *freelist)
{
	struct page *page, *next;
	unsigned long high_pfn = 0;

	list_for_each_entry_safe(page, next, freelist, lru) {
		unsigned long pfn = page_to_pfn(page);

		list_del(&page->lru);
		__free_page(page);
		if (pfn > high_pfn)
			high_pfn = pfn;
	}
	return high_pfn;
}

// ---- the migration scanner --------------------------------------------------------------

static void acct_isolated(struct zone *zone, struct compact_control *cc)
{
	struct page *page;
	long anon = 0, file = 0;

	// Counts the whole list, so it must run once per batch, on a list that started empty;
	// compact_zone puts leftovers back before the next round. The counters are the ones
	// too_many_isolated reads.
	list_for_each_entry(page, &cc->migratepages, lru) {
		if (PageSwapBacked(page))
			anon++;
		else
			file++;
	}
	mod_zone_page_state(zone, NR_ISOLATED_ANON, anon);
	mod_zone_page_state(zone, NR_ISOLATED_FILE, file);
}

static bool too_many_isolated(struct zone *zone)
{
	unsigned long active, inactive, isolated;

	inactive = zone_page_state(zone, NR_INACTIVE_FILE) +
		   zone_page_state(zone, NR_INACTIVE_ANON);
	active = zone_page_state(zone, NR_ACTIVE_FILE) + zone_page_state(zone, NR_ACTIVE_ANON);
	isolated = zone_page_state(zone, NR_ISOLATED_FILE) +
		   zone_page_state(zone, NR_ISOLATED_ANON);
	// With 5000 active and 3000 inactive pages, up to 4000 may be isolated before new scans have
	// to wait.
	return isolated > (inactive + active) / 2;
}

static unsigned long isolate_migratepages_block(struct compact_control *cc, unsigned long low_pfn,
						unsigned long end_pfn, int isolate_mode)
{
	struct zone *zone = cc->zone;
	unsigned long nr_scanned = 0, nr_isolated = 0, flags = 0, start_pfn = low_pfn;
	struct page *valid_page = NULL;
	bool locked = false;

	// Waits, a tenth of a second at a time, for others to put their pages back; asynchronous runs
	// do not wait. The returned 0 is not a position: isolate_migratepages takes it as an abort.
	while (unlikely(too_many_isolated(zone))) {
		if (cc->mode == MIGRATE_ASYNC)
			return 0;
		schedule_timeout_uninterruptible(HZ / 10);
		if (fatal_signal_pending(current))
			return 0;
	}
	if (compact_should_abort(cc))
		return 0;

	for (; low_pfn < end_pfn; low_pfn++) {
		struct page *page;

		if (!(low_pfn % COMPACT_CLUSTER_MAX) &&
		    compact_unlock_should_abort(&zone->lru_lock, flags, &locked, cc))
			break;
		if (!pfn_valid(low_pfn))
			continue;
		nr_scanned++;
		page = pfn_to_page(low_pfn);
		if (!valid_page)
			valid_page = page;

		// A free block, order read without the lock: skip it whole if the order is sane.
		if (PageBuddy(page)) {
			unsigned long order = page_order(page);

			// The order can change while it is being read, and a wild value would send the scan
			// far off or overflow the shift. An order-9 block at frame 1024 moves low_pfn to 1535,
			// and the loop goes on at 1536. An order outside the range just means stepping one
			// frame.
			if (order > 0 && order < MAX_ORDER)
				low_pfn += (1UL << order) - 1;
			continue;
		}

		if (!PageLRU(page)) {
			// Balloon pages are on no LRU list but can be moved all the same. balloon_page_isolate
			// takes its own reference and locks, so they go straight to isolate_success without
			// the LRU tests.
			if (unlikely(balloon_page_movable(page))) {
				if (balloon_page_isolate(page))
					goto isolate_success;
			}
			continue;
		}

		if (PageCompound(page)) {
			// Compound pages are stepped over. Without the lock the size may be changing, so the
			// rest of the page block is skipped: from frame 5000 to 5119, and on at 5120. With the
			// lock held, the page's own order is used.
			if (!locked)
				low_pfn = ALIGN(low_pfn + 1, pageblock_nr_pages) - 1;
			else
				low_pfn += (1UL << compound_order(page)) - 1;
			continue;
		}

		// An anonymous page with references beyond its mappings is pinned (direct I/O,
		// a kernel user): migration could not finish it.
		if (!page_mapping(page) && page_count(page) > page_mapcount(page))
			continue;

		if (!locked) {
			if (!compact_trylock_irqsave(&zone->lru_lock, &flags, cc))
				break;
			locked = true;
			// The tests above may have run without the lock, and since then the page may have left
			// the LRU or become part of a compound page. Pages reached while the lock stays held
			// need no second look.
			if (!PageLRU(page) || PageCompound(page))
				continue;
		}

		if (PageUnevictable(page) && !(isolate_mode & ISOLATE_UNEVICTABLE))
			continue;
		if (__isolate_lru_page_locked(zone, page))
			continue;

isolate_success:
		list_add(&page->lru, &cc->migratepages);
		cc->nr_migratepages++;
		nr_isolated++;
		if (cc->nr_migratepages == COMPACT_CLUSTER_MAX) {
			// The break skips the loop's increment, so low_pfn is moved past the page just taken;
			// otherwise the next scan would begin on a page already isolated.
			++low_pfn;
			break;
		}
	}
	if (unlikely(low_pfn > end_pfn))
		low_pfn = end_pfn;
	if (locked)
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	if (low_pfn == end_pfn)
		update_pageblock_skip(cc, valid_page, nr_isolated, true);
	trace_mm_compaction_isolate_migratepages(start_pfn, low_pfn, nr_scanned, nr_isolated);
	count_compact_events(COMPACTMIGRATE_SCANNED, nr_scanned);
	if (nr_isolated)
		count_compact_events(COMPACTISOLATED, nr_isolated);
	return low_pfn;
}

static enum isolate_migrate_t isolate_migratepages(struct zone *zone, struct compact_control *cc)
{
	unsigned long low_pfn, end_pfn;
	int isolate_mode = (cc->mode == MIGRATE_ASYNC ? ISOLATE_ASYNC_MIGRATE : 0) |
			   (sysctl_compact_unevictable_allowed ? ISOLATE_UNEVICTABLE : 0);

	low_pfn = cc->migrate_pfn;
	// The last call may have stopped in mid-block, so the first range can be short: 1000 gives an
	// end of 1024. The + 1 matters on a boundary: 1024 gives 1536, not an empty range.
	end_pfn = ALIGN(low_pfn + 1, pageblock_nr_pages);
	for (; end_pfn <= cc->free_pfn; low_pfn = end_pfn, end_pfn += pageblock_nr_pages) {
		struct page *page;

		if (!(low_pfn % COMPACT_RESCHED_PFNS) && compact_should_abort(cc))
			break;
		page = pageblock_pfn_to_page(low_pfn, end_pfn, zone);
		if (!page)
			continue;
		if (!cc->ignore_skip_hint && get_pageblock_skip(page))
			continue;
		// Asynchronous runs keep to movable blocks, where the effort is most likely to pay;
		// synchronous runs try the other types too.
		if (cc->mode == MIGRATE_ASYNC &&
		    get_pageblock_migratetype(page) != MIGRATE_MOVABLE)
			continue;
		low_pfn = isolate_migratepages_block(cc, low_pfn, end_pfn, isolate_mode);
		// Either the block scan gave up before it began or it met contention on the way. The pages
		// are still accounted, because putback_movable_pages takes them off the isolated counters
		// again. migrate_pfn is left where it was.
		if (!low_pfn || cc->contended) {
			acct_isolated(zone, cc);
			return ISOLATE_ABORT;
		}
		// One scanned block per call, even if it yielded nothing, so that compact_finished is
		// asked again before the next.
		break;
	}
	acct_isolated(zone, cc);
	// If the next block would cross the free scanner, the position is set to free_pfn itself,
	// which __compact_finished reads as the scanners having met.
	cc->migrate_pfn = end_pfn <= cc->free_pfn ? low_pfn : cc->free_pfn;
	return cc->nr_migratepages ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

// ---- a zone run -------------------------------------------------------------------------

static int __compact_finished(struct zone *zone, struct compact_control *cc, int migratetype)
{
	// Tested before the scanners' positions, so that a run cut short is not reported as complete;
	// try_to_compact_pages would defer the zone for that.
	if (cc->contended || fatal_signal_pending(current))
		return COMPACT_PARTIAL;
	if (cc->free_pfn <= cc->migrate_pfn) {
		zone->compact_cached_migrate_pfn[0] = zone->zone_start_pfn;
		zone->compact_cached_migrate_pfn[1] = zone->zone_start_pfn;
		zone->compact_cached_free_pfn = zone_end_pfn(zone);
		// The skip bits are cleared when the reclaim thread next sleeps; its own runs
		// leave them for the direct compactors.
		if (!current_is_kswapd())
			zone->compact_blockskip_flush = true;
		return COMPACT_COMPLETE;
	}
	// Order -1 wants the whole zone compacted, so neither watermark nor free lists end the run.
	if (cc->order == -1)
		return COMPACT_CONTINUE;
	if (!zone_watermark_ok(zone, (unsigned)cc->order, low_wmark_pages(zone), cc->classzone_idx,
			       cc->alloc_flags))
		return COMPACT_CONTINUE;
	for (unsigned order = (unsigned)cc->order; order < MAX_ORDER; order++) {
		struct free_area *area = &zone->free_area[order];

		if (!list_empty(&area->free_list[migratetype]))
			return COMPACT_PARTIAL;
		// A free block of at least page-block size will do whatever its type, since the allocator
		// can turn it over to the wanted one. Smaller blocks must already be on the right list.
		if (order >= pageblock_order && area->nr_free)
			return COMPACT_PARTIAL;
	}
	return COMPACT_NO_SUITABLE_PAGE;
}

// The trace tells a watermark met without a block of the wanted type from a plain "continue".
static int compact_finished(struct zone *zone, struct compact_control *cc, int migratetype)
{
	int ret = __compact_finished(zone, cc, migratetype);

	trace_mm_compaction_finished(zone, cc->order, ret);
	return ret == COMPACT_NO_SUITABLE_PAGE ? COMPACT_CONTINUE : ret;
}

static int __compaction_suitable(struct zone *zone, int order, int alloc_flags,
				 int classzone_idx)
{
	unsigned long watermark;
	int fragindex;

	if (order == -1)
		return COMPACT_CONTINUE;
	watermark = low_wmark_pages(zone);
	if (zone_watermark_ok(zone, (unsigned)order, watermark, classzone_idx, alloc_flags))
		return COMPACT_PARTIAL;
	// Room for the copies: migration needs free pages before it frees any.
	watermark += 2UL << order;
	// For order 9 the margin is 2 << 9 = 1024 pages, twice the block wanted, because targets are
	// held while the originals are still in use.
	if (!zone_watermark_ok(zone, 0, watermark, classzone_idx, alloc_flags))
		return COMPACT_SKIPPED;
	fragindex = fragmentation_index(zone, (unsigned)order);
	// An index near 0 blames the failure on too little memory, one near 1000 on fragmentation; a
	// negative one means a block is available. With the threshold at 500, an index of 500 is
	// refused and 501 is compacted.
	if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold)
		return COMPACT_NOT_SUITABLE_ZONE;
	return COMPACT_CONTINUE;
}

// A zone refused for its fragmentation index is traced apart from one short of free pages.
int compaction_suitable(struct zone *zone, int order, int alloc_flags, int classzone_idx)
{
	int ret = __compaction_suitable(zone, order, alloc_flags, classzone_idx);

	trace_mm_compaction_suitable(zone, order, ret);
	return ret == COMPACT_NOT_SUITABLE_ZONE ? COMPACT_SKIPPED : ret;
}

int compact_zone(struct zone *zone, struct compact_control *cc)
{
	int ret;
	unsigned long start_pfn = zone->zone_start_pfn, end_pfn = zone_end_pfn(zone);
	const int migratetype = gfpflags_to_migratetype(cc->gfp_mask);
	const bool sync = cc->mode != MIGRATE_ASYNC;
	unsigned long last_migrated_pfn = 0;

	ret = compaction_suitable(zone, cc->order, cc->alloc_flags, cc->classzone_idx);
	if (ret == COMPACT_PARTIAL || ret == COMPACT_SKIPPED)
		return ret;
	// Has to come before the cached positions are read below, or this run would still start from
	// the old ones.
	if (compaction_restarting(zone, cc->order))
		__reset_isolation_suitable(zone);

	cc->migrate_pfn = zone->compact_cached_migrate_pfn[sync];
	cc->free_pfn = zone->compact_cached_free_pfn;
	// The cached positions let a run go on where an earlier one stopped. Being unlocked hints they
	// may lie outside the zone, and are then replaced by its ends, the upper one rounded down to a
	// block start.
	if (cc->free_pfn < start_pfn || cc->free_pfn > end_pfn) {
		cc->free_pfn = end_pfn & ~(pageblock_nr_pages - 1);
		zone->compact_cached_free_pfn = cc->free_pfn;
	}
	if (cc->migrate_pfn < start_pfn || cc->migrate_pfn > end_pfn) {
		cc->migrate_pfn = start_pfn;
		zone->compact_cached_migrate_pfn[0] = cc->migrate_pfn;
		zone->compact_cached_migrate_pfn[1] = cc->migrate_pfn;
	}
	trace_mm_compaction_begin(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn, sync);
	migrate_prep_local();

	while ((ret = compact_finished(zone, cc, migratetype)) == COMPACT_CONTINUE) {
		unsigned long isolate_start_pfn = cc->migrate_pfn;
		int err;

		switch (isolate_migratepages(zone, cc)) {
		case ISOLATE_ABORT:
			ret = COMPACT_PARTIAL;
			putback_movable_pages(&cc->migratepages);
			cc->nr_migratepages = 0;
			goto out;
		case ISOLATE_NONE:
			// Nothing to move this time, but the scanner has advanced, so pages migrated earlier
			// may now be due for the drain.
			goto check_drain;
		case ISOLATE_SUCCESS:
			break;
		}
		err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free,
				    (unsigned long)cc, cc->mode, MR_COMPACTION);
		trace_mm_compaction_migratepages(cc->nr_migratepages, err, &cc->migratepages);
		// Must be 0 before the next scan, which stops when the count equals 32 and would run past
		// that if it started higher.
		cc->nr_migratepages = 0;
		if (err) {
			putback_movable_pages(&cc->migratepages);
			// Leftovers go back whatever the error. No target pages while the scanners are still
			// apart ends the run as partial. If they have met, the loop goes round once more, so
			// that compact_finished can report COMPACT_COMPLETE and reset the cached positions.
			if (err == -ENOMEM && cc->free_pfn > cc->migrate_pfn) {
				ret = COMPACT_PARTIAL;
				goto out;
			}
		}
		if (!last_migrated_pfn)
			last_migrated_pfn = isolate_start_pfn;
check_drain:
		// Freed pages merge only once they leave this CPU's lists.
		if (cc->order > 0 && last_migrated_pfn) {
			// The start of the order-sized block the scanner is in: for order 9 and migrate_pfn
			// 5000 it is 4608. Pages migrated from 4500 on lie in a block already left behind, so
			// draining may complete it; with 4700 the block is still being worked on and the drain
			// waits.
			unsigned long current_block_start =
				cc->migrate_pfn & ~((1UL << cc->order) - 1);

			if (last_migrated_pfn < current_block_start) {
				lru_add_drain();
				drain_local_pages(zone);
				last_migrated_pfn = 0;
			}
		}
	}
out:
	if (cc->nr_freepages > 0) {
		unsigned long free_pfn = release_freepages(&cc->freepages);

		cc->nr_freepages = 0;
		// These pages lie in blocks the free scanner has already passed. If the highest is frame
		// 5000, a cached position below 4608 is raised to 4608, so the next run can find them
		// again.
		free_pfn &= ~(pageblock_nr_pages - 1);
		if (free_pfn > zone->compact_cached_free_pfn)
			zone->compact_cached_free_pfn = free_pfn;
	}
	trace_mm_compaction_end(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn, sync, ret);
	return ret;
}

static int compact_zone_order(struct zone *zone, int order, gfp_t gfp_mask,
			      enum migrate_mode mode, int *contended, int alloc_flags,
			      int classzone_idx)
{
	// Zeroed, so contended starts clear and the skip hints are obeyed.
	struct compact_control cc = {};
	int ret;

	INIT_LIST_HEAD(&cc.freepages);
	INIT_LIST_HEAD(&cc.migratepages);
	cc.order = order;
	cc.gfp_mask = gfp_mask;
	cc.zone = zone;
	cc.mode = mode;
	cc.alloc_flags = alloc_flags;
	cc.classzone_idx = classzone_idx;
	ret = compact_zone(zone, &cc);
	*contended = cc.contended;
	return ret;
}

int try_to_compact_pages(gfp_t gfp_mask, unsigned int order, int alloc_flags,
			 const struct alloc_context *ac, enum migrate_mode mode, int *contended)
{
	int may_enter_fs = gfp_mask & __GFP_FS, may_perform_io = gfp_mask & __GFP_IO;
	struct zoneref *z;
	struct zone *zone;
	int rc = COMPACT_DEFERRED;
	int all_zones_contended = COMPACT_CONTENDED_LOCK;

	*contended = COMPACT_CONTENDED_NONE;
	// Migration may wait for I/O or call into a file system, so a caller that must do neither is
	// turned away. Order 0 has nothing to gain from compaction.
	if (!order || !may_enter_fs || !may_perform_io)
		return COMPACT_SKIPPED;
	trace_mm_compaction_try_to_compact_pages((int)order, gfp_mask, mode);

	for_each_zone_zonelist(zone, z, ac->zonelist, ac->high_zoneidx) {
		int status, zone_contended;

		if (compaction_deferred(zone, (int)order))
			continue;
		status = compact_zone_order(zone, (int)order, gfp_mask, mode, &zone_contended,
					    alloc_flags, ac->classzone_idx);
		rc = max(status, rc);
		// Keeps the lock value only while each zone tried reports lock contention; a zone with
		// another result clears it.
		all_zones_contended &= zone_contended;
		if (zone_watermark_ok(zone, order, low_wmark_pages(zone), ac->classzone_idx,
				      alloc_flags)) {
			// The watermark says the allocation should now succeed, but nothing has been allocated
			// yet, so the back-off itself is kept.
			compaction_defer_reset(zone, (int)order, false);
			if (zone_contended == COMPACT_CONTENDED_SCHED)
				*contended = COMPACT_CONTENDED_SCHED;
			goto break_loop;
		}
		// Reached when the watermark is still not met. Only a complete synchronous run counts as a
		// failure: an asynchronous one passes over blocks, and a partial one stopped early.
		if (mode != MIGRATE_ASYNC && status == COMPACT_COMPLETE)
			defer_compaction(zone, (int)order);
		if (zone_contended == COMPACT_CONTENDED_SCHED || fatal_signal_pending(current)) {
			*contended = COMPACT_CONTENDED_SCHED;
			goto break_loop;
		}
		continue;
break_loop:
		// Leaving early may leave zones untried, so contention in all of them cannot be claimed.
		all_zones_contended = 0;
		break;
	}
	// The test of rc demands that some zone was really run. With every zone deferred, the starting
	// value of all_zones_contended would otherwise be reported as contention.
	if (rc > COMPACT_SKIPPED && all_zones_contended)
		*contended = COMPACT_CONTENDED_LOCK;
	return rc;
}

// ---- whole-node compaction ----------------------------------------------------------------

static void __compact_pgdat(struct pglist_data *pgdat, struct compact_control *cc)
{
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];

		if (!populated_zone(zone))
			continue;
		cc->nr_freepages = 0;
		cc->nr_migratepages = 0;
		cc->zone = zone;
		INIT_LIST_HEAD(&cc->freepages);
		INIT_LIST_HEAD(&cc->migratepages);
		if (cc->order == -1)
			__reset_isolation_suitable(zone);
		// Order -1 takes no part in the back-off: such a run is not deferred, and its outcome is
		// not recorded.
		if (cc->order < 0 || !compaction_deferred(zone, cc->order))
			compact_zone(zone, cc);
		if (cc->order > 0 &&
		    zone_watermark_ok(zone, (unsigned)cc->order, low_wmark_pages(zone), 0, 0))
			compaction_defer_reset(zone, cc->order, false);
	}
}

void compact_pgdat(struct pglist_data *pgdat, int order)
{
	struct compact_control cc = {};

	// Also keeps -1 out, so a full compaction cannot be started from here.
	if (order <= 0)
		return;
	cc.order = order;
	cc.mode = MIGRATE_ASYNC;
	__compact_pgdat(pgdat, &cc);
}

static void compact_node(int nid [[maybe_unused]])
{
	struct compact_control cc = {};

	// With no order to satisfy, each zone runs until the scanners meet or the run is cut short.
	// Skip bits are ignored and migration may wait, so this can take long.
	cc.order = -1;
	cc.mode = MIGRATE_SYNC;
	cc.ignore_skip_hint = true;
	__compact_pgdat(NODE_DATA(nid), &cc);
}

void compact_nodes(void)
{
	// Pages waiting in a CPU's add vector are off every list and could not be isolated.
	lru_add_drain_all();
	compact_node(0);
}

int sysctl_compaction_handler(struct ctl_table *table, int write, void __user *buffer,
			      size_t *length, loff_t *ppos)
{
	(void)table;
	(void)buffer;
	(void)length;
	(void)ppos;
	// Any write starts the run, whatever its value: the buffer is not read and
	// sysctl_compact_memory does not change. The writer waits until the run is over.
	if (write)
		compact_nodes();
	return 0;
}

int sysctl_extfrag_handler(struct ctl_table *table, int write, void __user *buffer,
			   size_t *length, loff_t *ppos)
{
	// A refused value leaves the threshold as it was; the write still reports success.
	proc_dointvec_minmax(table, write, buffer, length, ppos);
	return 0;
}

static int zero;
static int one = 1;
static int thousand = 1000;

// The handlers get their limits through extra1 and extra2: 0 to 1000 for the threshold, the range
// of the fragmentation index, and 0 or 1 for the switch. The empty entry ends the table.
static struct ctl_table compaction_table[] = {
	{ .procname = "compact_memory", .data = &sysctl_compact_memory, .maxlen = sizeof(int),
	  .mode = 0200, .proc_handler = sysctl_compaction_handler },
	{ .procname = "extfrag_threshold", .data = &sysctl_extfrag_threshold,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = sysctl_extfrag_handler,
	  .extra1 = &zero, .extra2 = &thousand },
	{ .procname = "compact_unevictable_allowed", .data = &sysctl_compact_unevictable_allowed,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &zero, .extra2 = &one },
	{},
};

static const struct ctl_path vm_path[] = { { "vm" }, {} };

static int __init compaction_sysctl_init(void)
{
	return register_sysctl_paths(vm_path, compaction_table) ? 0 : -ENOMEM;
}
device_initcall(compaction_sysctl_init);
