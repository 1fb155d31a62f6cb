// Zone set-up at start-up: zone extents from the architecture's limits, the descriptor array,
// the zone list, and the sizing of per-CPU lists, watermarks, lowmem reserves and reserve page
// blocks; the memory-management part of start-up (mm_init) and the boot memory report.
//
// zonelists_mutex serialises watermark recomputation with zone-list builds; at start-up only
// the boot CPU runs.
#include <norvo/export.h>
#include <norvo/memtest.h>
#include <norvo/kernel.h>
#include <norvo/mutex.h>
#include <norvo/cmdline.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/mm.h>
#include <norvo/vmstat.h>
#include <norvo/memblock.h>
#include <norvo/bootmem.h>
#include <norvo/percpu.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/ktest.h>
#include <norvo/int_sqrt.h>
#include <norvo/lockdep.h>
#include <norvo/lock_guard.h>
#include <norvo/wait.h>
#include <asm/setup.h>
#include <asm/sections.h>
#include <asm/pgalloc.h>
#include <norvo/kobject.h>
#include "internal.h"

// The sets that zones share from free_area_init_core until setup_per_cpu_pageset gives each
// populated zone its own. build_all_zonelists initialises them.
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);

int min_free_kbytes = 1024;
// The value -1 is below any computed minimum, so init_per_zone_wmark_min uses its own result
// unless this has been set.
int user_min_free_kbytes = -1;
// Entry i divides the pages of the zones above zone i to give what zone i holds back from
// allocations that could have used those zones. The top zone has none above it, hence one entry
// fewer than there are zones.
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = { 256, 32, 32 };
int percpu_pagelist_fraction;
// The zone that ZONE_MOVABLE takes its memory from; -1 until find_zone_movable_pfns_for_nodes has
// run.
int movable_zone = -1;
EXPORT_SYMBOL(movable_zone);
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
unsigned long dma_reserve;
unsigned long highest_memmap_pfn;
unsigned long vm_total_pages;
int hashdist;

static const char *const zonelist_order_name[3] = { "Default", "Node", "Zone" };
// An index into zonelist_order_name; 2 prints as "Zone", the order build_zonelists produces.
static int current_zonelist_order = 2;

// Each pair of entries is a half-open range of frames, [lowest, highest), and equal ends mean an
// empty zone.
static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long zone_movable_pfn[MAX_NUMNODES] __initdata;
// Both sizes are in pages, set by the early parameters; 0 means not given.
static unsigned long required_kernelcore __initdata;
static unsigned long required_movablecore __initdata;

// ---- iteration helpers -------------------------------------------------------------------------

struct pglist_data *first_online_pgdat(void) { return &contig_page_data; }
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat) { (void)pgdat; return NULL; }

struct zone *next_zone(struct zone *zone)
{
	// A zone whose zone_pgdat is not yet set still finds its array, as there is one node.
	pg_data_t *pgdat = zone->zone_pgdat ? zone->zone_pgdat : &contig_page_data;

	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	return NULL;
}

// The terminating entry has index 0 and so always ends the walk.
notrace struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes)
{
	(void)nodes;
	// build_zonelists sorts the entries from the highest zone index down, so skipping from the
	// front reaches the first zone the caller may use.
	while (zonelist_zone_idx(z) > (int)highest_zoneidx)
		z++;
	return z;
}

void lruvec_init(struct lruvec *lruvec)
{
	memset(lruvec, 0, sizeof(struct lruvec));
	for (int lru = 0; lru < NR_LRU_LISTS; lru++)
		INIT_LIST_HEAD(&lruvec->lists[lru]);
}

// ---- per-CPU list sizing --------------------------------------------------------------------

static unsigned long rounddown_pow_of_two_ul(unsigned long n)
{
	// The highest set bit of a 32-bit long: for 48, 26 leading zeros give 1 << 5, which is 32.
	// Zero is handled apart because __builtin_clzl(0) is undefined.
	return n ? 1UL << (31 - __builtin_clzl(n)) : 0;
}

int zone_batchsize(struct zone *zone)
{
	int batch;

	// About a quarter of a megabyte of pages, scaled down for small zones.
	batch = zone->managed_pages / 1024;
	if (batch * PAGE_SIZE > 512 * 1024)
		batch = (512 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		batch = 1;
	// A zone of 225280 pages of 4 KiB gives 220, capped to 128, then 32 after the division. Adding
	// half makes 48, which rounds down to 32, so the batch is 31. A small zone with batch 1 ends
	// at 0, which pageset_set_batch raises to 1.
	batch = rounddown_pow_of_two_ul(batch + batch / 2) - 1;
	return batch;
}

// A CPU reading concurrently must never see a batch larger than the high mark it pairs with.
static void pageset_update(struct per_cpu_pages *pcp, unsigned long high, unsigned long batch)
{
	// The batch drops to 1 before the high mark moves, and takes its new value after it. The
	// release fences keep the three stores in that order, so an intermediate state pairs either
	// high mark with a batch of 1.
	WRITE_ONCE(pcp->batch, 1);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(pcp->high, (int)high);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(pcp->batch, (int)batch);
}

void pageset_set_batch(struct per_cpu_pageset *p, unsigned long batch)
{
	// A batch of 31 gives a high mark of 186. A batch of 0, used for the boot sets, gives a high
	// mark of 0 and a batch of 1.
	pageset_update(&p->pcp, 6 * batch, max(1UL, 1 * batch));
}

static void pageset_set_high(struct per_cpu_pageset *p, unsigned long high)
{
	// The batch is a quarter of the high mark, at least 1 and at most PAGE_SHIFT * 8. With 4 KiB
	// pages the cap is 96: a high mark of 1000 would give 250 and is cut to 96.
	unsigned long batch = max(1UL, high / 4);
	if ((high / 4) > (PAGE_SHIFT * 8))
		batch = PAGE_SHIFT * 8;
	pageset_update(&p->pcp, high, batch);
}

void pageset_init(struct per_cpu_pageset *p)
{
	// The memset also clears the list heads, so they are set up after it; a zeroed head is not a
	// valid empty list.
	memset(p, 0, sizeof(*p));
	for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
		INIT_LIST_HEAD(&p->pcp.lists[mt]);
}

void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp)
{
	// A non-zero fraction fixes the high mark as a share of the zone and derives the batch from
	// it; otherwise the zone's size picks the batch and the high mark follows.
	if (percpu_pagelist_fraction)
		pageset_set_high(pcp, zone->managed_pages / percpu_pagelist_fraction);
	else
		pageset_set_batch(pcp, zone_batchsize(zone));
}

// Moves each populated zone from the shared boot sets to its own. It needs a working per-CPU
// allocator, and sizes the sets from managed_pages, so that count must be settled by now. Zones
// without pages keep the boot sets.
void __init setup_per_cpu_pageset(void)
{
	struct zone *zone;
	int cpu;

	for_each_populated_zone(zone) {
		zone->pageset = alloc_percpu(struct per_cpu_pageset);
		BUG_ON(!zone->pageset);
		// Possible CPUs rather than online ones, so a CPU brought up later finds its set ready.
		for_each_possible_cpu(cpu) {
			struct per_cpu_pageset *pcp = per_cpu_ptr(zone->pageset, cpu);
			pageset_init(pcp);
			pageset_set_high_and_batch(zone, pcp);
		}
	}
	// The counters gathered on the boot sets stay with the zones: boot sets fold at once.
}

// ---- zone extents ------------------------------------------------------------------------------

static unsigned long __init find_min_pfn_with_active_regions(void)
{
	// ULONG_MAX marks that no range was seen; it is returned as 0, so callers get a usable frame
	// number.
	unsigned long min_pfn = ULONG_MAX;
	unsigned long start_pfn;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, NULL, NULL)
		min_pfn = min(min_pfn, start_pfn);
	return min_pfn == ULONG_MAX ? 0 : min_pfn;
}

static unsigned long __init absent_pages_in_range(unsigned long range_start_pfn,
						  unsigned long range_end_pfn)
{
	// Starts with the full span and takes away what each memory range covers. For [0, 4096) with
	// memory at [1, 159) and [256, 262144), 4096 - 158 - 3840 leaves 98 absent pages.
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, NULL) {
		// Clamping both ends makes a memory range outside the span empty, so it subtracts 0.
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

// With kernelcore= or movablecore=, ZONE_MOVABLE takes the top of movable_zone.
static void __init find_zone_movable_pfns_for_nodes(void)
{
	unsigned long totalpages = 0, usable_startpfn, kernelcore_remaining;
	unsigned long start_pfn, end_pfn;
	int i;

	// Finds the highest zone that has any extent. This happens even without the parameters, as
	// is_highmem checks and later code may consult movable_zone.
	for (i = ZONE_HIGHMEM; i >= 0; i--) {
		if (arch_zone_highest_possible_pfn[i] > arch_zone_lowest_possible_pfn[i]) {
			movable_zone = i;
			break;
		}
	}

	if (!required_kernelcore && !required_movablecore)
		return;

	// movablecore is turned into the kernelcore that would leave that much movable memory. If both
	// were given, the larger kernel share wins. Asking for more than all memory yields 0 core
	// pages instead of wrapping.
	if (required_movablecore) {
		unsigned long corepages;

		required_movablecore = roundup(required_movablecore, MAX_ORDER_NR_PAGES);
		for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, NULL)
			totalpages += end_pfn - start_pfn;
		corepages = totalpages > required_movablecore ? totalpages - required_movablecore : 0;
		required_kernelcore = max(required_kernelcore, corepages);
	}
	if (!required_kernelcore)
		return;

	// Memory below this frame belongs to lower zones. It counts towards kernelcore, but
	// ZONE_MOVABLE cannot start there.
	usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
	kernelcore_remaining = required_kernelcore;

	for_each_mem_pfn_range(i, 0, &start_pfn, &end_pfn, NULL) {
		unsigned long size_pages;

		start_pfn = max(start_pfn, zone_movable_pfn[0]);
		if (start_pfn >= end_pfn)
			continue;

		// Takes the part below movable_zone off the kernel's share. With usable_startpfn 4096,
		// 65536 core pages and memory at [1, 159) and [256, 262144), the first range uses 158 and
		// the second 3840 before frame 4096, leaving 61538 to find.
		if (start_pfn < usable_startpfn) {
			unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;

			kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
			if (end_pfn <= usable_startpfn) {
				zone_movable_pfn[0] = end_pfn;
				continue;
			}
			start_pfn = usable_startpfn;
		}

		// In the same example the remaining 61538 pages run from frame 4096 to 65634, where the
		// movable part begins. If the lower zones already met the request, size_pages is 0 and the
		// boundary is usable_startpfn.
		size_pages = min(end_pfn - start_pfn, kernelcore_remaining);
		zone_movable_pfn[0] = start_pfn + size_pages;
		kernelcore_remaining -= size_pages;
		if (!kernelcore_remaining)
			break;
	}
	// Rounded up so that the boundary does not cut through a largest-order block; with 1024-frame
	// blocks, 65634 becomes 66560. The kernel's part can so be a little larger than asked for.
	zone_movable_pfn[0] = roundup(zone_movable_pfn[0], MAX_ORDER_NR_PAGES);
}

static void __init adjust_zone_range_for_zone_movable(unsigned long zone_type,
						      unsigned long node_end_pfn,
						      unsigned long *zone_start_pfn,
						      unsigned long *zone_end_pfn)
{
	unsigned long movable = zone_movable_pfn[0];

	// A boundary of 0 means there is no ZONE_MOVABLE, and its extents stay empty.
	if (!movable)
		return;
	// Three cases: ZONE_MOVABLE runs from the boundary to the end of movable_zone, a zone that
	// straddles the boundary is cut there, and a zone wholly above it becomes empty. A zone that
	// ends at or below the boundary is left as it is.
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = movable;
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (*zone_start_pfn < movable && *zone_end_pfn > movable) {
		*zone_end_pfn = movable;
	} else if (*zone_start_pfn >= movable) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

// Gives the part of a zone that lies in the node, as a half-open range. free_area_init_node and
// free_area_init_core both call it, so the node totals and the zone sizes agree. An empty result
// has equal start and end.
static void __init zone_range_in_node(unsigned long zone_type, unsigned long node_start_pfn,
				      unsigned long node_end_pfn, unsigned long *start,
				      unsigned long *end)
{
	*start = arch_zone_lowest_possible_pfn[zone_type];
	*end = arch_zone_highest_possible_pfn[zone_type];
	// The movable boundary is applied before clipping to the node, as it can empty a zone or fill
	// ZONE_MOVABLE, whose architecture limits are both 0.
	adjust_zone_range_for_zone_movable(zone_type, node_end_pfn, start, end);
	if (*end < node_start_pfn || *start > node_end_pfn) {
		*start = *end = 0;
		return;
	}
	*end = min(*end, node_end_pfn);
	*start = max(*start, node_start_pfn);
	// Rounding the movable boundary up can put its start beyond the end; the range is then made
	// empty so that end - start does not wrap.
	if (*end < *start)
		*end = *start;
}

static int __init cmdline_parse_core(char *p, unsigned long *core)
{
	unsigned long long coremem;

	if (!p)
		return -EINVAL;
	// memparse accepts size suffixes and returns bytes: with 4 KiB pages, 512M becomes 131072
	// pages. The 64-bit type holds sizes above 4 GiB until the shift.
	coremem = memparse(p, &p);
	WARN_ON((coremem >> PAGE_SHIFT) > ULONG_MAX);
	*core = coremem >> PAGE_SHIFT;
	return 0;
}

static int __init cmdline_parse_kernelcore(char *p)
{
	return cmdline_parse_core(p, &required_kernelcore);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore);
}
early_param("movablecore", cmdline_parse_movablecore);

void __init set_dma_reserve(unsigned long new_dma_reserve)
{
	dma_reserve = new_dma_reserve;
}

// ---- node and zone structures -----------------------------------------------------------------

// Runs once per frame of memory: a pass of plain stores per descriptor, then the page-block marks
// (one in 512 frames).
static void __init memmap_init_zone(unsigned long size, unsigned long zone, unsigned long start_pfn)
{
	struct zone *z = &contig_page_data.node_zones[zone];
	unsigned long end_pfn = start_pfn + size;
	const unsigned long zone_bits = (unsigned long)zone << ZONES_PGSHIFT;
	struct page *page = pfn_to_page(start_pfn), *end = page + size;

	// Zones are set up one after another, so this keeps the highest frame that has an initialised
	// descriptor.
	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;

	for (; page < end; page++) {
		// The zone index and the reservation; every other flag bit is kept.
		page->flags = (page->flags & ~(ZONES_MASK << ZONES_PGSHIFT)) | zone_bits |
			      (1UL << PG_reserved);
		init_page_count(page);
		page_mapcount_reset(page);
		INIT_LIST_HEAD(&page->lru);
	}

	// Every descriptor got the same zone bits, at its pfn's place in mem_map: the links of the
	// first and the last stand for all of them.
	if (size) {
		mminit_verify_page_links(pfn_to_page(start_pfn), (enum zone_type)zone, 0, start_pfn);
		mminit_verify_page_links(pfn_to_page(end_pfn - 1), (enum zone_type)zone, 0,
					 end_pfn - 1);
	}

	// Blocks start movable; the reserve and stealing logic reclassifies them.
	for (unsigned long pfn = ALIGN(start_pfn, pageblock_nr_pages); pfn < end_pfn;
	     pfn += pageblock_nr_pages)
		if (zone_spans_pfn(z, pfn))
			set_pageblock_migratetype(pfn_to_page(pfn), MIGRATE_MOVABLE);
}

// Hashed page and bit wait queues: one table of heads per zone, for the words its pages hold.
static void __init zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages)
{
	unsigned long size = 1;

	// One queue per 256 pages, rounded up to a power of two and held between 4 and 4096. A zone of
	// 225280 pages gives 880, so 1024 queues and 10 hash bits.
	zone_size_pages /= 256;
	while (size < zone_size_pages)
		size <<= 1;
	size = min(size, 4096UL);
	size = max(size, 4UL);
	zone->wait_table_hash_nr_entries = size;
	zone->wait_table_bits = __builtin_ctzl(size);
	zone->wait_table = (wait_queue_head_t *)memblock_virt_alloc(size * sizeof(wait_queue_head_t), 0);
	for (unsigned long i = 0; i < size; i++)
		init_waitqueue_head(&zone->wait_table[i]);
}

static void __init setup_usemap(struct zone *zone, unsigned long zone_start_pfn,
				unsigned long zonesize)
{
	unsigned long usemapsize;

	// The zone may start inside a page block, whose bits still need room. With 512-frame blocks, a
	// zone at frame 1 with 4095 pages is counted as 4096, so 8 blocks.
	zonesize += zone_start_pfn & (pageblock_nr_pages - 1);
	usemapsize = roundup(zonesize, pageblock_nr_pages);
	usemapsize = usemapsize >> pageblock_order;
	usemapsize *= NR_PAGEBLOCK_BITS;
	// Rounded to whole longs because the bitmap is accessed as an array of unsigned long; the
	// division by 8 below turns bits into bytes.
	usemapsize = roundup(usemapsize, 8 * sizeof(unsigned long));
	zone->pageblock_flags = (unsigned long *)memblock_virt_alloc(usemapsize / 8, 0);
}

static void __init alloc_node_mem_map(struct pglist_data *pgdat)
{
	if (!pgdat->node_spanned_pages)
		return;

	if (!pgdat->node_mem_map) {
		unsigned long size, start, end;
		struct page *map;

		// The array covers whole 1024-frame areas, so that every buddy the allocator
		// looks at has a descriptor.
		start = pgdat->node_start_pfn & ~(MAX_ORDER_NR_PAGES - 1);
		end = ALIGN(pgdat_end_pfn(pgdat), (unsigned long)MAX_ORDER_NR_PAGES);
		size = (end - start) * sizeof(struct page);
		map = (struct page *)memblock_virt_alloc_node_nopanic(size, pgdat->node_id);
		if (!map)
			panic("Failed to allocate the page descriptor array");
		// The array begins at the rounded-down start, so the node's first frame sits some entries
		// in. For a node starting at frame 1, node_mem_map is map + 1.
		pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
	}
	// Shifted back by the node's first frame so that mem_map can be indexed by frame number
	// directly.
	mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
}

static void __init free_area_init_core(struct pglist_data *pgdat, unsigned long node_start_pfn,
				       unsigned long node_end_pfn)
{
	// Fills in every zone, even empty ones, because walks over node_zones visit them too: they
	// need a name, locks, a page set and valid lists. What depends on the zone's size comes after
	// the test for an empty zone.
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long zstart, zend, size, realsize, freesize, memmap_pages;

		zone_range_in_node(j, node_start_pfn, node_end_pfn, &zstart, &zend);
		size = zend - zstart;
		realsize = freesize = size - absent_pages_in_range(zstart, zend);

		memmap_pages = PAGE_ALIGN(size * sizeof(struct page)) >> PAGE_SHIFT;
		// Descriptors for all zones live in kernel-addressable memory, so a low zone's free
		// estimate is reduced by its own array. If the array is larger than the zone, the estimate
		// is kept and a warning printed.
		if (!is_highmem_idx((enum zone_type)j)) {
			if (freesize >= memmap_pages) {
				freesize -= memmap_pages;
				if (memmap_pages)
					printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n",
					       zone_names[j], memmap_pages);
			} else {
				printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n",
				       zone_names[j], memmap_pages, freesize);
			}
		}

		if (j == 0 && freesize > dma_reserve) {
			freesize -= dma_reserve;
			printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}

		// nr_kernel_pages estimates usable low memory, which alloc_large_system_hash sizes tables
		// from. High memory adds nothing to it, but its descriptors are taken off when enough low
		// memory is left.
		if (!is_highmem_idx((enum zone_type)j))
			nr_kernel_pages += freesize;
		else if (nr_kernel_pages > memmap_pages * 2)
			nr_kernel_pages -= memmap_pages;
		nr_all_pages += freesize;

		// Spanned counts the whole extent, present leaves out the holes, and managed starts as the
		// estimate of what the allocator will own.
		zone->spanned_pages = size;
		zone->present_pages = realsize;
		zone->managed_pages = is_highmem_idx((enum zone_type)j) ? realsize : freesize;
		zone->name = zone_names[j];
		spin_lock_init(&zone->lock);
		spin_lock_init(&zone->lru_lock);
		zone->zone_pgdat = pgdat;
		zone->pageset = &boot_pageset;
		if (populated_zone(zone))
			printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone->name,
			       zone->present_pages, zone_batchsize(zone));
		mod_zone_page_state(zone, NR_ALLOC_BATCH, zone->managed_pages);
		lruvec_init(&zone->lruvec);
		// Set after lruvec_init, whose memset would clear it.
		zone->lruvec.zone = zone;
		if (!size)
			continue;

		// The start frame and the block bitmap must be in place before memmap_init_zone below,
		// which checks that the zone spans each block and then writes the block's type.
		zone->zone_start_pfn = zstart;
		setup_usemap(zone, zstart, size);
		zone_wait_table_init(zone, size);
		// Ends as one more than the index of the highest zone with an extent; empty zones below it
		// are still counted.
		pgdat->nr_zones = j + 1;
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			for (int t = 0; t < MIGRATE_TYPES; t++)
				INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
			zone->free_area[order].nr_free = 0;
		}
		memmap_init_zone(size, j, zstart);
	}
}

static void __init free_area_init_node(int nid, unsigned long node_start_pfn)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0, end_pfn = 0;
	unsigned long totalpages = 0, realtotalpages = 0;

	WARN_ON(pgdat->nr_zones || pgdat->classzone_idx);

	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	// The allocator wakes the reclaim thread through these from its first allocation on.
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
	pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, (u64)start_pfn << PAGE_SHIFT,
		end_pfn ? ((u64)end_pfn << PAGE_SHIFT) - 1 : 0);

	// The totals come first because alloc_node_mem_map does nothing for a node that spans 0 pages,
	// and free_area_init_core then writes into the array it allocates.
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		unsigned long zs, ze;
		zone_range_in_node(i, node_start_pfn, end_pfn, &zs, &ze);
		totalpages += ze - zs;
		realtotalpages += (ze - zs) - absent_pages_in_range(zs, ze);
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);

	alloc_node_mem_map(pgdat);
	printk(KERN_DEBUG "free_area_init_node: node %d, pgdat %08lx, node_mem_map %08lx\n", nid,
	       (unsigned long)pgdat, (unsigned long)pgdat->node_mem_map);

	free_area_init_core(pgdat, start_pfn, end_pfn);
}

// max_zone_pfn holds the end frame of each zone, indexed by zone. Zones are laid end to end, each
// starting where the one before ends, and the movable split is worked out before any zone is set
// up.
void __init free_area_init_nodes(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	arch_zone_lowest_possible_pfn[0] = find_min_pfn_with_active_regions();
	arch_zone_highest_possible_pfn[0] = max_zone_pfn[0];
	for (i = 1; i < MAX_NR_ZONES; i++) {
		// ZONE_MOVABLE has no architecture limits; its range comes from
		// find_zone_movable_pfns_for_nodes.
		if (i == ZONE_MOVABLE)
			continue;
		arch_zone_lowest_possible_pfn[i] = arch_zone_highest_possible_pfn[i - 1];
		// A limit below the zone's start, such as 0 for a zone the machine lacks, makes the zone
		// empty instead of giving it a negative size.
		arch_zone_highest_possible_pfn[i] =
			max(max_zone_pfn[i], arch_zone_lowest_possible_pfn[i]);
	}

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018Lx-%#018Lx]\n",
				(u64)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
				((u64)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
	}

	pr_info("Movable zone start for each node\n");
	if (zone_movable_pfn[0])
		pr_info("  Node %d: %#018Lx\n", 0, (u64)zone_movable_pfn[0] << PAGE_SHIFT);

	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid, (u64)start_pfn << PAGE_SHIFT,
			((u64)end_pfn << PAGE_SHIFT) - 1);

	free_area_init_node(0, find_min_pfn_with_active_regions());
	mminit_verify_pageflags_layout();
}

// ---- zone list -----------------------------------------------------------------------------

static void build_zonelists(pg_data_t *pgdat)
{
	struct zonelist *zonelist = &pgdat->node_zonelists[0];
	int nr = 0;

	// Highest zone first, so that an allocation uses the least restricted memory it can take and
	// falls back towards the scarcer low zones. Zones without pages are left out.
	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		struct zone *zone = pgdat->node_zones + zone_type;
		if (populated_zone(zone)) {
			zonelist->_zonerefs[nr].zone = zone;
			zonelist->_zonerefs[nr].zone_idx = zone_type;
			nr++;
		}
	}
	// Ends the list: the NULL zone tells walkers to stop, and index 0 stops next_zones_zonelist
	// whatever limit it was given.
	zonelist->_zonerefs[nr].zone = NULL;
	zonelist->_zonerefs[nr].zone_idx = 0;
	zonelist->zlcache_ptr = NULL;
}

void build_all_zonelists(pg_data_t *pgdat, struct zone *zone)
{
	int cpu;

	(void)pgdat;
	(void)zone;
	current_zonelist_order = 2;
	// Must come before the page count below, which walks this list.
	build_zonelists(&contig_page_data);
	mminit_verify_zonelist();

	// Until the per-CPU allocator gives zones their own sets, every freed frame goes
	// straight back to the buddy lists.
	for_each_possible_cpu(cpu) {
		struct per_cpu_pageset *p = &per_cpu(boot_pageset, cpu);
		pageset_init(p);
		pageset_set_batch(p, 0);
	}

	vm_total_pages = nr_free_pagecache_pages();
	// Grouping by mobility needs at least one page block for each type. With 512-page blocks, that
	// is 512 pages times the number of types; below it, the types would just fight over too few
	// blocks.
	page_group_by_mobility_disabled = vm_total_pages < (pageblock_nr_pages * MIGRATE_TYPES);

	pr_info("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
		zonelist_order_name[current_zonelist_order],
		page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
}

// ---- watermarks and reserves ---------------------------------------------------------------

unsigned long nr_free_zone_pages(int offset)
{
	struct zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;
	struct zonelist *zonelist = &contig_page_data.node_zonelists[0];

	// Visits zones up to index offset and counts what each has above its high watermark. A zone at
	// or below the mark adds 0, so the unsigned difference cannot wrap.
	for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)offset) {
		unsigned long size = zone->managed_pages;
		unsigned long high = high_wmark_pages(zone);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void)
{
	// Stops at ZONE_NORMAL, so high and movable memory are left out; nr_free_pagecache_pages takes
	// in every zone.
	return nr_free_zone_pages(ZONE_NORMAL);
}

unsigned long nr_free_pagecache_pages(void)
{
	return nr_free_zone_pages(ZONE_MOVABLE);
}

void si_meminfo(struct sysinfo *val)
{
	val->totalram = totalram_pages;
	val->sharedram = global_page_state(NR_SHMEM);
	val->freeram = global_page_state(NR_FREE_PAGES);
	val->bufferram = 0;
	val->totalhigh = totalhigh_pages;
	val->freehigh = 0;
	for (int i = ZONE_HIGHMEM; i < MAX_NR_ZONES; i++) {
		struct zone *z = &contig_page_data.node_zones[i];
		// ZONE_MOVABLE can be carved from low memory, so each zone is tested instead of being
		// taken as high by its index.
		if (is_highmem(z))
			val->freehigh += zone_page_state(z, NR_FREE_PAGES);
	}
	val->mem_unit = PAGE_SIZE;
}

static bool pageblock_is_reserved(unsigned long start_pfn, unsigned long end_pfn)
{
	// A frame without a descriptor counts as reserved, and is tested first so that its descriptor
	// is not read.
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++)
		if (!pfn_valid(pfn) || PageReserved(pfn_to_page(pfn)))
			return true;
	return false;
}

// Keeps ceil(min watermark / 512) page blocks, at most 2, of the zone as MIGRATE_RESERVE.
// Called with the zone's lock held.
void setup_zone_migrate_reserve(struct zone *zone)
{
	unsigned long start_pfn, pfn, end_pfn, block_end_pfn;
	struct page *page;
	int reserve, old_reserve;

	lockdep_assert_held(&zone->lock);
	// Starts at the first whole block; a partial block at the front of the zone is not considered.
	start_pfn = roundup(zone->zone_start_pfn, pageblock_nr_pages);
	end_pfn = zone_end_pfn(zone);
	// With 512-page blocks, a minimum watermark of 600 rounds up to 1024 pages, so 2 blocks; 300
	// gives 1.
	reserve = roundup(min_wmark_pages(zone), pageblock_nr_pages) >> pageblock_order;
	reserve = min(2, reserve);
	old_reserve = zone->nr_migrate_reserve_block;
	if (reserve == old_reserve)
		return;
	zone->nr_migrate_reserve_block = reserve;

	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		page = pfn_to_page(pfn);
		int block_migratetype = get_pageblock_migratetype(page);

		// While blocks are still wanted, existing reserve blocks are kept first come, first
		// served, and movable ones are converted. Changing the type alone is not enough:
		// move_freepages_block also puts the block's free pages on the matching free list.
		if (reserve > 0) {
			// Blocks with reserved frames never become wholly free.
			block_end_pfn = min(pfn + pageblock_nr_pages, end_pfn);
			if (pageblock_is_reserved(pfn, block_end_pfn))
				continue;
			if (block_migratetype == MIGRATE_RESERVE) {
				reserve--;
				continue;
			}
			if (block_migratetype == MIGRATE_MOVABLE) {
				set_pageblock_migratetype(page, MIGRATE_RESERVE);
				move_freepages_block(zone, page, MIGRATE_RESERVE);
				reserve--;
				continue;
			}
		} else if (!old_reserve) {
			// The target is met and the zone had no reserve before, so no leftover blocks can
			// follow and the scan may stop.
			break;
		}

		// Reached by a reserve block once enough have been kept, as when the target falls from 2
		// to 1; it returns to the movable type.
		if (block_migratetype == MIGRATE_RESERVE) {
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
			move_freepages_block(zone, page, MIGRATE_MOVABLE);
		}
	}
}

void calculate_totalreserve_pages(void)
{
	unsigned long reserve_pages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = contig_page_data.node_zones + i;
		// A zone's share is its largest lowmem reserve against any zone from itself up, plus its
		// high watermark, capped at the pages it manages. The sum over all zones is what ordinary
		// use should not count on.
		long max = 0;

		for (int j = i; j < MAX_NR_ZONES; j++)
			if (zone->lowmem_reserve[j] > max)
				max = zone->lowmem_reserve[j];
		max += high_wmark_pages(zone);
		if (max > (long)zone->managed_pages)
			max = zone->managed_pages;
		zone->dirty_balance_reserve = max;
		reserve_pages += max;
	}
	dirty_balance_reserve = reserve_pages;
	totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
	pg_data_t *pgdat = &contig_page_data;

	// For each zone j, walks down through the zones below it. managed_pages gathers the zones from
	// j down to just above idx, which is the memory that an allocation aimed at j could have used
	// instead of idx.
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long managed_pages = zone->managed_pages;
		int idx = j;

		zone->lowmem_reserve[j] = 0;
		while (idx) {
			idx--;
			// Ratios below 1 are raised to 1, which also keeps the division from dividing by zero.
			if (sysctl_lowmem_reserve_ratio[idx] < 1)
				sysctl_lowmem_reserve_ratio[idx] = 1;
			struct zone *lower_zone = pgdat->node_zones + idx;
			// With 4000, 224000 and 32000 pages in zones 0 to 2 and ratios 256 and 32, zone 1
			// keeps 32000 / 32 = 1000 pages from zone 2 requests. Zone 0 keeps 256000 / 256 = 1000
			// from them, and 224000 / 256 = 875 from zone 1 requests.
			lower_zone->lowmem_reserve[j] = managed_pages / sysctl_lowmem_reserve_ratio[idx];
			managed_pages += lower_zone->managed_pages;
		}
	}
	calculate_totalreserve_pages();
}

static DEFINE_MUTEX(zonelists_mutex);

void setup_per_zone_wmarks(void)
{
	// Kilobytes to pages: with 4 KiB pages, 4096 becomes 1024.
	unsigned long pages_min = min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;

	mutex_lock(&zonelists_mutex);
	for_each_zone(zone)
		if (!is_highmem(zone))
			lowmem_pages += zone->managed_pages;

	for_each_zone(zone) {
		// Held for one zone at a time and released at the end of each pass.
		// setup_zone_migrate_reserve requires it, and disabled interrupts suit the
		// __mod_zone_page_state call.
		spin_lock_irqsave_guard g(&zone->lock);
		u64 tmp;

		// Each low zone gets a share of pages_min in proportion to its size; 64 bits keep the
		// product from overflowing. With 1024 pages to share and 228000 low pages, a zone of
		// 224000 gets 1006.
		tmp = (u64)pages_min * zone->managed_pages;
		if (lowmem_pages)
			tmp /= lowmem_pages;
		if (is_highmem(zone)) {
			// High memory is not needed by the kernel's emergencies: a small fixed
			// minimum keeps the reserve there from starving user pages.
			unsigned long min_pages = zone->managed_pages / 1024;
			min_pages = clamp(min_pages, 32UL, 128UL);
			zone->watermark[WMARK_MIN] = min_pages;
		} else {
			zone->watermark[WMARK_MIN] = tmp;
		}
		// The gaps are a quarter and a half of tmp: for 1006 the low mark is 1257 and the high
		// mark 1509. A highmem zone also uses tmp here, so its gaps grow with its size although
		// its minimum stays small.
		zone->watermark[WMARK_LOW] = min_wmark_pages(zone) + (tmp >> 2);
		zone->watermark[WMARK_HIGH] = min_wmark_pages(zone) + (tmp >> 1);

		// Adds the difference between the wanted and the current value, which resets the
		// allocation batch to high minus low, 252 pages in the example.
		__mod_zone_page_state(zone, NR_ALLOC_BATCH,
				      high_wmark_pages(zone) - low_wmark_pages(zone) -
					      atomic_read(&zone->vm_stat[NR_ALLOC_BATCH]));
		// Comes after the new minimum is stored, as the number of reserve blocks is computed from
		// it.
		if (zone->spanned_pages)
			setup_zone_migrate_reserve(zone);
	}
	calculate_totalreserve_pages();
	mutex_unlock(&zonelists_mutex);
}

static void setup_per_zone_inactive_ratio(void)
{
	struct zone *zone;

	for_each_zone(zone) {
		// Whole gigabytes in the zone. Below 1 GB the ratio is 1; 1 GB gives the root of 10, so 3,
		// and 4 GB gives 6.
		unsigned int gb = zone->managed_pages >> (30 - PAGE_SHIFT);
		zone->inactive_ratio = gb ? int_sqrt(10 * gb) : 1;
	}
}

int init_per_zone_wmark_min(void)
{
	unsigned long lowmem_kbytes;
	int new_min_free_kbytes;

	lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	// The minimum grows with the square root of low memory, so large machines set aside a smaller
	// share. For 901120 kB, the root of 14417920 is 3797 kB. The result is kept between 128 and
	// 65536.
	new_min_free_kbytes = int_sqrt(lowmem_kbytes * 16);

	if (new_min_free_kbytes > user_min_free_kbytes) {
		min_free_kbytes = new_min_free_kbytes;
		if (min_free_kbytes < 128)
			min_free_kbytes = 128;
		if (min_free_kbytes > 65536)
			min_free_kbytes = 65536;
	} else {
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
	}
	// Watermarks come before the lowmem reserves, whose set-up ends by recomputing the reserve
	// totals from both.
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_per_zone_inactive_ratio();
	return 0;
}
module_init(init_per_zone_wmark_min);

// ---- large hash tables -------------------------------------------------------------------------

void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
				     unsigned long numentries, int scale, int flags,
				     unsigned int *_hash_shift, unsigned int *_hash_mask,
				     unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	void *table = NULL;

	if (!numentries) {
		// With no count given, the table is sized from low memory at one bucket per 2^scale bytes.
		// For 225280 pages of 4 KiB and scale 17, the shift by 5 gives 7040 entries.
		numentries = nr_kernel_pages;
		// A megabyte's worth of pages at a time.
		numentries = round_up(numentries, (1UL << 20) / PAGE_SIZE);
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);

		// With HASH_SMALL, *_hash_shift is also an input: the smallest size the caller accepts, so
		// the pointer must not be null. Without it, the table is made to fill at least one page.
		if (unlikely(flags & HASH_SMALL)) {
			WARN_ON(!(flags & HASH_EARLY));
			if (!(numentries >> *_hash_shift))
				numentries = 1UL << *_hash_shift;
		} else if (unlikely((numentries * bucketsize) < PAGE_SIZE)) {
			numentries = PAGE_SIZE / bucketsize;
		}
	}
	// Rounds up to a power of two, so that the mask can pick a bucket: 7040 becomes 8192.
	if (numentries & (numentries - 1))
		numentries = 1UL << (32 - __builtin_clzl(numentries));

	// Without a limit from the caller, the table may use one sixteenth of all memory. The 64-bit
	// arithmetic keeps the byte count from overflowing.
	if (max == 0) {
		max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
		max /= bucketsize;
	}
	max = min(max, 0x80000000ULL);

	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = max;

	// Rounds down, as either limit above may have replaced the count with one that is not a power
	// of two.
	log2qty = 31 - __builtin_clzl(numentries);

	// Each failure halves the table and tries again, until one is obtained or a size of one page
	// or less has failed too. The shift and mask are therefore written from the final log2qty.
	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			table = memblock_virt_alloc_nopanic(size, 0);
		} else {
			unsigned int order = 0;
			// Finds the smallest order that holds the table. From MAX_ORDER up the page allocator
			// cannot serve it, so table stays null and the loop tries half the size.
			while ((PAGE_SIZE << order) < size)
				order++;
			if (order < MAX_ORDER)
				table = alloc_pages_exact(size, GFP_ATOMIC);
		}
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1L << log2qty,
		(int)(31 - __builtin_clzl(size)) - PAGE_SHIFT, size);

	if (_hash_shift)
		*_hash_shift = log2qty;
	if (_hash_mask)
		*_hash_mask = (1 << log2qty) - 1;
	return table;
}

// ---- the boot memory report ------------------------------------------------------------------

void __init mem_init_print_info(const char *str)
{
	unsigned long physpages, codesize, datasize, rosize, bss_size;
	unsigned long init_code_size, init_data_size;

	physpages = contig_page_data.node_present_pages;
	codesize = _etext - _stext;
	datasize = _edata - _sdata;
	rosize = __end_rodata - __start_rodata;
	bss_size = __bss_stop - __bss_start;
	// Spans the whole init area, code included if it lies inside; the first adjustment below takes
	// that code out again.
	init_data_size = __init_end - __init_begin;
	init_code_size = _einittext - _sinittext;

	// A section containing another is reduced by the contained one, so nothing counts twice.
#define adj_init_size(start, end, size, pos, adj)                           \
	do {                                                                 \
		if ((char *)start <= (char *)pos && (char *)pos < (char *)end && size > adj) \
			size -= adj;                                         \
	} while (0)

	// The order matters: init_data_size must lose the init code before it is itself taken from
	// datasize, or that code would be subtracted there as well. The report then adds the two init
	// sizes together.
	adj_init_size(__init_begin, __init_end, init_data_size, _sinittext, init_code_size);
	adj_init_size(_stext, _etext, codesize, _sinittext, init_code_size);
	adj_init_size(_sdata, _edata, datasize, __init_begin, init_data_size);
	adj_init_size(_stext, _etext, codesize, __start_rodata, rosize);
	adj_init_size(_sdata, _edata, datasize, __start_rodata, rosize);
#undef adj_init_size

	// Page counts are shifted by PAGE_SHIFT - 10 and byte counts by 10 to give kilobytes. Reserved
	// is what is present but neither handed to the allocator nor set aside for CMA.
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK reserved, %luK cma-reserved, %luK highmem%s%s)\n",
		global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
		codesize >> 10, datasize >> 10, rosize >> 10, (init_data_size + init_code_size) >> 10,
		bss_size >> 10, (physpages - totalram_pages - totalcma_pages) << (PAGE_SHIFT - 10),
		totalcma_pages << (PAGE_SHIFT - 10), totalhigh_pages << (PAGE_SHIFT - 10),
		str ? ", " : "", str ? str : "");
}

// ---- start-up --------------------------------------------------------------------------------

// Memory management's part of start-up: the hand-over of boot memory to the buddy allocator,
// the slab allocator, the per-CPU maps that need it, and the vmalloc space. Suites that test the
// boot allocator run right before the hand-over, while its lists still exist.
void __init mm_init(void)
{
	ktest_run_early();
	// The order is fixed by what each step allocates from: the slab allocator needs pages from the
	// buddy lists, and the steps after it can use slab memory.
	mem_init();
	kmem_cache_init();
	percpu_init_late();
	pgd_cache_init();
	vmalloc_init();
}

// /sys/kernel/mm, for the memory manager's own directories.
struct kobject *mm_kobj;

static int __init mm_sysfs_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	if (!mm_kobj)
		return -ENOMEM;
	// mm_kobj is valid from here on, so users of it must run after this postcore call.
	return 0;
}
postcore_initcall(mm_sysfs_init);
