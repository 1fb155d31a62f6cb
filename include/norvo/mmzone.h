// The memory node, its zones, their buddy free lists and the per-CPU page lists in front of them.
// One node (contig_page_data), four zones, orders 0-10, page blocks of 512 frames.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/numa.h>
#include <norvo/cpumask.h>
#include <norvo/page-flags.h>
#include <norvo/wait_types.h>
#include <asm/atomic.h>
#include <asm/percpu.h>
#include <asm/page.h>
#include <norvo/config.h>
#include <asm/cache.h>

// Lays out physical memory as one node holding an array of zones, each with its own free lists,
// LRU vector and counters, and gives the helpers that walk and test them. An allocation-style walk
// starts at a zonelist, drops entries above the highest zone index the request may use, and goes
// on until it meets a null zone; whole-system walks step through the node's array instead. A
// zone's place in that array is its type, so the enum order, the zone index and the limit test
// have to agree. Per-CPU pagesets stand beside the shared zone state, whose free-list and LRU
// parts have separate locks.
#define MAX_ORDER_NR_PAGES (1 << (MAX_ORDER - 1))
// A block of the highest order, 10, has 1024 frames and so covers two page blocks of 512.
#define pageblock_order 9
#define pageblock_nr_pages (1UL << pageblock_order)
// Orders at and below this are "costly" to satisfy without reclaim; the slow path retries them.
#define PAGE_ALLOC_COSTLY_ORDER 3

enum {
	MIGRATE_UNMOVABLE = 0,
	MIGRATE_RECLAIMABLE = 1,
	MIGRATE_MOVABLE = 2,
	MIGRATE_PCPTYPES = 3,
	// Shares the value 3 with MIGRATE_PCPTYPES: types 0 to 2 have per-CPU lists, while reserve and
	// isolate do not and must not be used to index them.
	MIGRATE_RESERVE = MIGRATE_PCPTYPES,
	MIGRATE_ISOLATE = 4,
	MIGRATE_TYPES = 5,
};

extern "C" {
extern const char *const migratetype_names[MIGRATE_TYPES];
extern int page_group_by_mobility_disabled;
}

static inline bool is_migrate_isolate(int migratetype) { return migratetype == MIGRATE_ISOLATE; }

// Expands to two nested loops, so a break in the body leaves only the type loop and the walk goes
// on with the next order.
#define for_each_migratetype_order(order, type)              \
	for (order = 0; order < MAX_ORDER; order++)          \
		for (type = 0; type < MIGRATE_TYPES; type++)

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	// One count for the lists of all five types, so a non-zero value does not tell which type has
	// a block.
	unsigned long nr_free;
};

enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ALLOC_BATCH,
	// Takes no slot of its own: it equals NR_INACTIVE_ANON, both 2. lru_zone_stat adds a list
	// number to it, so the five counters from here must keep the order of enum lru_list; list 3,
	// for example, is counted in slot 5, NR_ACTIVE_FILE.
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_MLOCK,
	NR_ANON_PAGES,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_PAGETABLE,
	NR_KERNEL_STACK,
	NR_UNSTABLE_NFS,
	NR_BOUNCE,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_WRITEBACK_TEMP,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	NR_SHMEM,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_PAGES_SCANNED,
	WORKINGSET_REFAULT,
	WORKINGSET_ACTIVATE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_TRANSPARENT_HUGEPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 33);

#define NR_LRU_LISTS 5

// Index 0 anonymous, 1 file: how many pages entered the lists, and how many of those were
// found in use (listed active or activated), since reclaim last aged the counts.
struct zone_reclaim_stat {
	unsigned long recent_rotated[2];
	unsigned long recent_scanned[2];
};

struct zone;

// The lists of one zone's pages of one memory group (the zone's own vector serves the root
// group and a disabled controller); all vectors of a zone share its lru_lock.
struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	struct zone_reclaim_stat reclaim_stat;
	// Leads from a vector back to its zone. lruvec_zoneinfo compares the vector's address with
	// that zone's own lruvec and otherwise applies container_of, so a vector must be embedded in a
	// zone or in a mem_cgroup_per_zone.
	struct zone *zone;
};

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	NR_WMARK
};

#define min_wmark_pages(z) (z->watermark[WMARK_MIN])
#define low_wmark_pages(z) (z->watermark[WMARK_LOW])
#define high_wmark_pages(z) (z->watermark[WMARK_HIGH])

struct per_cpu_pages {
	int count;
	int high;
	int batch;
	struct list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
	struct per_cpu_pages pcp;
	s8 stat_threshold;
	// Signed bytes hold only -128 to 127, so a pending difference has to be moved to a wider
	// counter before it leaves that range.
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

// The order carries meaning: a request limited to index 1 may use ZONE_NORMAL and ZONE_DMA, but
// neither zone above them.
enum zone_type {
	ZONE_DMA,
	ZONE_NORMAL,
	ZONE_HIGHMEM,
	ZONE_MOVABLE,
	__MAX_NR_ZONES
};
#define MAX_NR_ZONES __MAX_NR_ZONES
#define ZONES_SHIFT 2
// The zone index sits in the top two bits of the 32-bit page flags: ZONE_HIGHMEM, 2, is stored as
// 0x80000000. A fifth zone would not fit.
#define ZONES_PGSHIFT 30
#define ZONES_MASK 3UL

// Bit numbers, not masks: the helpers below shift by them, so ZONE_DIRTY, 3, stands for mask 8.
enum zone_flags {
	ZONE_RECLAIM_LOCKED,
	ZONE_OOM_LOCKED,
	ZONE_CONGESTED,
	ZONE_DIRTY,
	ZONE_WRITEBACK,
	ZONE_FAIR_DEPLETED,
};

struct pglist_data;
struct __wait_queue_head;

struct zone {
	unsigned long watermark[NR_WMARK];
	long lowmem_reserve[MAX_NR_ZONES];
	unsigned int inactive_ratio;
	struct pglist_data *zone_pgdat;
	struct per_cpu_pageset __percpu *pageset;
	unsigned long dirty_balance_reserve;
	unsigned long *pageblock_flags;
	unsigned long zone_start_pfn;
	unsigned long managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	int nr_migrate_reserve_block;
	int nr_isolate_pageblock;
	struct __wait_queue_head *wait_table;
	unsigned long wait_table_hash_nr_entries;
	unsigned long wait_table_bits;

	struct free_area free_area[MAX_ORDER] ____cacheline_aligned;
	unsigned long flags;
	spinlock_t lock;

	// Starts a new cache line, which keeps traffic on this lock off the line that holds the
	// free-list lock.
	spinlock_t lru_lock ____cacheline_aligned;
	struct lruvec lruvec;
	atomic_t inactive_age;
	unsigned long percpu_drift_mark;
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;

	atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS] ____cacheline_aligned;
};

struct zoneref {
	struct zone *zone;
	// A copy of the zone's index, so the limit test in first_zones_zonelist need not touch the
	// zone itself.
	int zone_idx;
};

#define MAX_ZONES_PER_ZONELIST (MAX_NUMNODES * MAX_NR_ZONES)

struct zonelist {
	void *zlcache_ptr;
	// The extra slot leaves room for an entry with a null zone, on which the zonelist loops stop,
	// even when every zone is listed.
	struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};

struct task_struct;

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[1];
	int nr_zones;
	struct page *node_mem_map;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	wait_queue_head_t kswapd_wait;		// the reclaim thread sleeps here
	wait_queue_head_t pfmemalloc_wait;	// direct reclaimers throttled on the reserves
	struct task_struct *kswapd;
	int kswapd_max_order;
	enum zone_type classzone_idx;
} pg_data_t;

extern "C" {
extern struct pglist_data contig_page_data;
extern const char *const zone_names[MAX_NR_ZONES];
extern int movable_zone;
extern struct page *mem_map;

struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				    void *nodes);
void lruvec_init(struct lruvec *lruvec);
}

// The node number is ignored, as there is one node.
#define NODE_DATA(nid) (&contig_page_data)
#define pgdat_end_pfn(pgdat) ((pgdat)->node_start_pfn + (pgdat)->node_spanned_pages)
// Pointer subtraction, valid only for a zone that lies in its node's node_zones array and whose
// zone_pgdat is set; a copy of a zone elsewhere gives a meaningless index.
#define zone_idx(zone) ((zone) - (zone)->zone_pgdat->node_zones)
#define for_each_online_pgdat(pgdat) \
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))
// The caller's body becomes the else branch, so an else written after the loop cannot attach
// itself to the hidden if.
#define for_each_populated_zone(zone)                                       \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone)) \
		if (!populated_zone(zone))                                          \
			; /* do nothing */                                          \
		else

// The end is exclusive: a zone starting at frame 4096 and spanning 1000 frames ends at 5096, which
// is no longer in it.
static inline unsigned long zone_end_pfn(const struct zone *zone)
{
	return zone->zone_start_pfn + zone->spanned_pages;
}
// Tests the span only, so a frame in a hole of the zone passes too. An empty zone spans nothing,
// since its start equals its end.
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline bool zone_is_initialized(struct zone *zone) { return !!zone->wait_table || zone->spanned_pages; }
static inline bool zone_is_empty(struct zone *zone) { return zone->spanned_pages == 0; }
// Looks at present pages, not the span: a zone can span frames and still be unpopulated.
static inline int populated_zone(struct zone *zone) { return !!zone->present_pages; }
static inline int zone_movable_is_highmem(void) { return movable_zone == ZONE_HIGHMEM; }
// ZONE_MOVABLE has no fixed kind: it counts as high memory only while movable_zone says its frames
// come from ZONE_HIGHMEM.
static inline int is_highmem_idx(enum zone_type idx)
{
	return idx == ZONE_HIGHMEM || (idx == ZONE_MOVABLE && zone_movable_is_highmem());
}
static inline int is_highmem(struct zone *zone) { return is_highmem_idx((enum zone_type)zone_idx(zone)); }
static inline bool zone_test_flag(struct zone *zone, enum zone_flags f)
{
	return (READ_ONCE(zone->flags) >> f) & 1;
}
// Atomic because all flags share one word, and a plain read and write could lose another CPU's
// change to a neighbouring bit. The old value is not returned, so the caller cannot learn here
// whether it was the one to set the flag.
static inline void zone_set_flag(struct zone *zone, enum zone_flags f)
{
	__atomic_fetch_or(&zone->flags, 1UL << f, __ATOMIC_SEQ_CST);
}
static inline void zone_clear_flag(struct zone *zone, enum zone_flags f)
{
	__atomic_fetch_and(&zone->flags, ~(1UL << f), __ATOMIC_SEQ_CST);
}

static inline struct zone *zonelist_zone(struct zoneref *zoneref) { return zoneref->zone; }
static inline int zonelist_zone_idx(struct zoneref *zoneref) { return zoneref->zone_idx; }

// Returns the first usable entry and stores its zone, null if none qualifies. With zones 2, 1, 0
// listed and a limit of 1, the first entry fails the test and the walk moves on to zone 1; with a
// limit of 2 the first entry is taken at once, without a look at nodes.
static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
						   enum zone_type highest_zoneidx, void *nodes,
						   struct zone **zone)
{
	struct zoneref *z = zonelist->_zonerefs;

	// Most requests may use the list's first zone: the walk is called only when they may not.
	if (zonelist_zone_idx(z) > (int)highest_zoneidx)
		z = next_zones_zonelist(z, highest_zoneidx, nodes);
	*zone = zonelist_zone(z);
	return z;
}

// next_zones_zonelist may return the very entry it is given, hence the ++z, without which the loop
// would stay on one zone. After a full walk zone is null; after a break it is the zone stopped at.
#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)            \
	for (z = first_zones_zonelist(zlist, highidx, nodemask, &zone); zone;         \
	     z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))
#define for_each_zone_zonelist(zone, z, zlist, highidx) \
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, NULL)
