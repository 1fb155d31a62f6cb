// Tests of the buddy allocator, the allocation paths and their flag tables.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>
#include <norvo/string.h>
#include <norvo/highmem.h>
#include <norvo/ktest_log.h>
#include <norvo/delay.h>
#include <norvo/ratelimit.h>
#include <norvo/workqueue.h>
#include <asm/pgtable.h>
#include "internal.h"

static void fold_counters_here(struct work_struct *)
{
	refresh_cpu_vm_stats();
}

// The watermark test reads a zone's free count without the differences the CPUs have not folded
// yet, a few frames each, and an order-10 request needs every frame of its block above the mark:
// on a small machine whose last such block is in the DMA zone, frames another CPU freed but has
// not folded fail a request that the free lists could serve. Cases that count on exactly which
// order-10 requests succeed fold every CPU's differences first.
static void fold_every_cpu_counters(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, schedule_on_each_cpu(fold_counters_here), 0);
}

// The largest order of which a block is free in a zone a kernel request may use.
static int largest_free_order(void)
{
	int largest = -1;
	struct zone *zone;

	for_each_populated_zone(zone) {
		if (zone_idx(zone) > ZONE_NORMAL)
			continue;
		for (int o = MAX_ORDER - 1; o > largest; o--) {
			if (zone->free_area[o].nr_free) {
				largest = o;
				break;
			}
		}
	}
	return largest;
}

// Every order, allocated and freed, merges back: the free lists return to the snapshot. An order
// is asked of the allocator only where a free block of it exists: on a 32 MB machine the earlier
// suites of the boot may leave no 4 MB block whole, and no allocator could then serve order 10.
static void buddy_every_order_merges_back(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(s);
	struct page *pages[MAX_ORDER] = {};

	ktest_mem_take(&s);
	fold_every_cpu_counters(t);
	int largest = largest_free_order();
	KTEST_ASSERT(t, largest >= MAX_ORDER - 2);
	// The largest first: the smaller orders, taken first, may split the one block of it.
	for (int o = largest; o >= 0; o--) {
		pages[o] = alloc_pages(GFP_KERNEL, o);
		KTEST_ASSERT(t, pages[o]);
		KTEST_EXPECT_EQ(t, page_to_pfn(pages[o]) & ((1UL << o) - 1), 0);
		KTEST_EXPECT_EQ(t, page_count(pages[o]), 1);
	}
	for (int o = 0; o <= largest; o++)
		__free_pages(pages[o], o);
	KTEST_EXPECT_MEM_RESTORED(t, &s);
}

static void gfp_zero_clears_every_frame(struct ktest *t)
{
	struct page *p = alloc_pages(GFP_KERNEL, 2);
	KTEST_ASSERT(t, p);
	memset(page_address(p), 0x5a, 4 * PAGE_SIZE);
	__free_pages(p, 2);
	p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
	KTEST_ASSERT(t, p);
	const unsigned char *b = (const unsigned char *)page_address(p);
	unsigned long nonzero = 0;
	for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
		nonzero += b[i] != 0;
	KTEST_EXPECT_EQ(t, nonzero, 0);
	__free_pages(p, 2);
}

// A frame freed with a flag that must not be set is reported and withheld from the lists.
static void bad_page_is_reported_and_withheld(struct ktest *t)
{
	struct page *p = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, p);
	drain_local_pages(NULL);
	unsigned long before = global_page_state(NR_FREE_PAGES);
	int shown = bad_page_reports_shown();

	SetPageLRU(p);
	KTEST_FAULT_BEGIN(t);
	__free_page(p);
	KTEST_FAULT_END(t);
	drain_local_pages(NULL);
	KTEST_EXPECT_EQ(t, bad_page_reports_shown(), shown + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&p->_mapcount), -1);
	KTEST_EXPECT_EQ(t, global_page_state(NR_FREE_PAGES), before);
	KTEST_EXPECT(t, !PageBuddy(p));
}

// Frees one page with a flag that must not be set: a bad-page report, and the page withheld.
static void free_a_bad_page(struct ktest *t)
{
	struct page *p = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, p);
	SetPageLRU(p);
	KTEST_FAULT_BEGIN(t);
	__free_page(p);
	KTEST_FAULT_END(t);
}

// At most 60 reports in a window of 60 seconds; once the window is over, the next report says how
// many were withheld, and is shown.
static void bad_page_reports_per_window(struct ktest *t)
{
	int shown = bad_page_reports_shown();
	bool withheld = false;

	for (int i = 0; i < 62 && !withheld; i++) {
		free_a_bad_page(t);
		withheld = bad_page_reports_shown() == shown;
		shown = bad_page_reports_shown();
	}
	KTEST_ASSERT(t, withheld);
	free_a_bad_page(t);
	KTEST_EXPECT_EQ(t, bad_page_reports_shown(), shown);

	msleep(60 * 1000 + 100);
	struct ktest_log log;
	ktest_log_start(&log);
	free_a_bad_page(t);
	KTEST_EXPECT_EQ(t, bad_page_reports_shown(), shown + 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "BUG: Bad page state: 2 messages suppressed"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "BUG: Bad page state in process"), 1);
}

static void gfp_zone_table(struct ktest *t)
{
	static const struct {
		gfp_t gfp;
		enum zone_type zone;
	} cases[] = {
		{ (gfp_t)0, ZONE_NORMAL },
		{ __GFP_DMA, ZONE_DMA },
		{ __GFP_HIGHMEM, ZONE_HIGHMEM },
		{ __GFP_DMA32, ZONE_NORMAL },
		{ __GFP_MOVABLE, ZONE_NORMAL },
		{ __GFP_MOVABLE | __GFP_DMA, ZONE_DMA },
		{ __GFP_MOVABLE | __GFP_HIGHMEM, ZONE_MOVABLE },
		{ __GFP_MOVABLE | __GFP_DMA32, ZONE_NORMAL },
		{ __GFP_DMA | __GFP_HIGHMEM, ZONE_DMA },
		{ GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
		KTEST_EXPECT_EQ(t, gfp_zone(cases[i].gfp), cases[i].zone);
}

// A fixture zone with chosen free counts, reserve and per-order blocks.
static void watermark_table(struct ktest *t)
{
	static struct zone z;
	static const struct {
		long free;
		unsigned int order;
		unsigned long mark;
		int flags;
		unsigned long small_blocks;
		bool ok;
	} cases[] = {
		{ 101, 0, 100, 0, 0, true },
		{ 100, 0, 100, 0, 0, false },
		// GFP_ATOMIC: m = 100 - 50 = 50, then 50 - 12 = 38.
		{ 39, 0, 100, ALLOC_HIGH | ALLOC_HARDER, 0, true },
		{ 38, 0, 100, ALLOC_HIGH | ALLOC_HARDER, 0, false },
		// Order 2 with all free memory in order-0 blocks fails although free >> mark.
		{ 1000, 2, 10, 0, 1000, false },
		{ 1000, 2, 10, 0, 0, true },
		// No block is larger than the last order: a larger request fails however much is
		// free, and never reads beyond the per-order counts.
		{ 1L << 20, MAX_ORDER - 1, 10, 0, 0, true },
		{ 1L << 20, MAX_ORDER, 10, 0, 0, false },
		{ 1L << 20, MAX_ORDER + 1, 10, 0, 0, false },
		{ 1L << 20, MAX_ORDER + 4, 10, ALLOC_HIGH | ALLOC_HARDER, 0, false },
		{ 1L << 20, 40, 10, 0, 0, false },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		memset(&z, 0, sizeof(z));
		z.free_area[0].nr_free = cases[i].small_blocks;
		KTEST_EXPECT_EQ(t, __zone_watermark_ok(&z, cases[i].order, cases[i].mark, 0,
						       cases[i].flags, cases[i].free),
				cases[i].ok);
	}
	// The reserve against a higher class zone counts.
	memset(&z, 0, sizeof(z));
	z.lowmem_reserve[ZONE_HIGHMEM] = 50;
	KTEST_EXPECT(t, __zone_watermark_ok(&z, 0, 100, ZONE_NORMAL, 0, 120));
	KTEST_EXPECT(t, !__zone_watermark_ok(&z, 0, 100, ZONE_HIGHMEM, 0, 120));
}

static void batch_size_table(struct ktest *t)
{
	static struct zone z;
	static const struct {
		unsigned long managed;
		int batch;
	} cases[] = { { 4096, 0 }, { 8191, 0 }, { 16384, 3 }, { 131072, 31 }, { 1 << 20, 31 } };
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		z.managed_pages = cases[i].managed;
		KTEST_EXPECT_EQ(t, zone_batchsize(&z), cases[i].batch);
	}
	// A 16 MiB zone: batch 1, high 0.
	struct per_cpu_pageset p;
	z.managed_pages = 4096;
	pageset_init(&p);
	pageset_set_high_and_batch(&z, &p);
	KTEST_EXPECT_EQ(t, p.pcp.batch, 1);
	KTEST_EXPECT_EQ(t, p.pcp.high, 0);
}

// The threshold grows with the bit length of the online CPU count and of the zone's size in
// 128 MiB units, up to a cap. A row per bit length of the CPU count: the run checks the row of
// the CPUs it has (a count between two rows shares the lower row's bit length).
static void vmstat_threshold_table(struct ktest *t)
{
	static struct zone z;
	static const struct {
		unsigned int cpus;
		int at_64m, at_1g, at_64g;
	} rows[] = {
		{ 1, 2, 10, 22 }, { 2, 4, 20, 44 },   { 4, 6, 30, 66 },
		{ 8, 8, 40, 88 }, { 16, 10, 50, 110 }, { 32, 12, 60, 125 },
	};
	unsigned int cpus = num_online_cpus();
	unsigned int r = 0;

	while (r + 1 < ARRAY_SIZE(rows) && rows[r + 1].cpus <= cpus)
		r++;
	KTEST_ASSERT(t, cpus >= rows[r].cpus && cpus < 2 * rows[r].cpus);
	z.managed_pages = 16384;
	KTEST_EXPECT_EQ(t, calculate_normal_threshold(&z), rows[r].at_64m);
	z.managed_pages = 262144;
	KTEST_EXPECT_EQ(t, calculate_normal_threshold(&z), rows[r].at_1g);
	z.managed_pages = 16UL << 20;
	KTEST_EXPECT_EQ(t, calculate_normal_threshold(&z), rows[r].at_64g);
}

static void order_11_fails_without_report(struct ktest *t)
{
	KTEST_EXPECT(t, !alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER));
}

// Counts the log records since the reader's cursor that contain want, and those of them that
// end with exact; the cursor moves to the end of the log.
static int count_in_log(struct ktest_log *reader, const char *want, const char *exact = NULL,
			int *exact_count = NULL)
{
	char line[256];
	int n = 0;

	while (ktest_log_next(reader, line, sizeof(line))) {
		if (!strstr(line, want))
			continue;
		n++;
		const char *p = exact ? strstr(line, exact) : NULL;
		if (p && !p[strlen(exact)])
			(*exact_count)++;
	}
	return n;
}

// Exhausting the DMA zone's order-10 blocks: every failing request reports once, a request with
// __GFP_NOWARN is silent, the rate limit stops the eleventh report of a burst, and nothing loops.
static void failure_report_once_and_nowarn(struct ktest *t)
{
	struct page *got[8];
	struct ratelimit_state saved = nopage_rs;
	struct ktest_log reader;
	const char *want = ": page allocation failure: order:10, mode:0x";
	char exact[64];
	int n = 0, single, exact_single = 0, silent, burst;

	fold_every_cpu_counters(t);
	while (n < 8) {
		struct page *p = alloc_pages(GFP_DMA | GFP_KERNEL | __GFP_NOWARN, 10);
		if (!p)
			break;
		got[n++] = p;
	}
	KTEST_EXPECT_LT(t, n, 8);

	// The report shows the mask as the allocator used it, after gfp_allowed_mask.
	snprintf(exact, sizeof(exact), ": page allocation failure: order:10, mode:0x%x",
		 (GFP_DMA | GFP_NOFS) & gfp_allowed_mask);
	ktest_log_start(&reader);
	ratelimit_state_init(&nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, !alloc_pages(GFP_DMA | GFP_NOFS, 10));
	single = count_in_log(&reader, want, exact, &exact_single);
	KTEST_EXPECT(t, !alloc_pages(GFP_DMA | GFP_NOFS | __GFP_NOWARN, 10));
	KTEST_EXPECT(t, !alloc_pages(GFP_DMA | GFP_NOIO | __GFP_NOWARN, 10));
	silent = count_in_log(&reader, want);
	for (int i = 0; i < 10; i++)
		alloc_pages(GFP_DMA | GFP_NOFS, 10);
	burst = count_in_log(&reader, want);
	KTEST_FAULT_END(t);

	nopage_rs = saved;
	while (n)
		__free_pages(got[--n], 10);

	KTEST_EXPECT_EQ(t, single, 1);
	KTEST_EXPECT_EQ(t, exact_single, 1);
	KTEST_EXPECT_EQ(t, silent, 0);
	// The burst allows ten reports in the window: nine more, then silence.
	KTEST_EXPECT_EQ(t, burst, 9);
}

// alloc_pages_exact keeps the pages the size needs and gives the rest of the block back.
static void alloc_pages_exact_keeps_whole_pages(struct ktest *t)
{
	static const struct {
		size_t size;
		unsigned long frames;
	} cases[] = { { 1, 1 }, { 4096, 1 }, { 5000, 2 }, { 9000, 3 }, { 5 * 4096 + 1, 6 } };

	// Counted with this CPU's pending counter changes: once start-up has set the counters'
	// per-CPU thresholds, the global value lags behind.
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		unsigned long before = ktest_free_pages();
		void *p = alloc_pages_exact(cases[i].size, GFP_KERNEL);
		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, before - ktest_free_pages(), cases[i].frames);
		memset(p, 0x3c, cases[i].size);
		free_pages_exact(p, cases[i].size);
		KTEST_EXPECT_EQ(t, ktest_free_pages(), before);
	}
}

static void fragmentation_index_table(struct ktest *t)
{
	static struct zone z;
	static const struct {
		unsigned long nr_free[4];
		unsigned int order;
		int index;
	} cases[] = {
		{ { 0, 0, 0, 0 }, 2, 0 },	// no free memory at all
		{ { 0, 0, 0, 1 }, 2, -1000 },	// a block that fits exists
		{ { 100, 0, 0, 0 }, 2, 740 },	// 1000 - (1000 + 100 * 1000 / 4) / 100
		{ { 10, 5, 0, 0 }, 3, 767 },	// 1000 - (1000 + 20 * 1000 / 8) / 15
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		memset(&z, 0, sizeof(z));
		for (int o = 0; o < 4; o++)
			z.free_area[o].nr_free = cases[i].nr_free[o];
		KTEST_EXPECT_EQ(t, fragmentation_index(&z, cases[i].order), cases[i].index);
	}
}

// /proc/buddyinfo: one line per populated zone, the free block count of each order.
static void buddyinfo_lines(struct ktest *t)
{
	static char buf[1024];
	struct zone *dma = &contig_page_data.node_zones[ZONE_DMA];
	unsigned long want[MAX_ORDER];
	unsigned long flags;
	size_t len;

	// Interrupts off: nothing allocates between the snapshot and the report.
	local_irq_save(flags);
	for (int o = 0; o < MAX_ORDER; o++)
		want[o] = dma->free_area[o].nr_free;
	len = vmstat_show_buddyinfo(buf, sizeof(buf));
	local_irq_restore(flags);

	KTEST_ASSERT(t, len > 0 && len < sizeof(buf));
	KTEST_EXPECT_EQ(t, strncmp(buf, "Node 0, zone      DMA ", 22), 0);
	const char *p = buf + 22;
	for (int o = 0; o < MAX_ORDER; o++) {
		char *end;
		const char *field = p;
		while (*p == ' ')	// right-aligned in six columns
			p++;
		KTEST_EXPECT_EQ(t, simple_strtoul(p, &end, 10), want[o]);
		KTEST_EXPECT_GE(t, end - field, 6);
		KTEST_EXPECT_EQ(t, *end, ' ');
		p = end + 1;
	}
	KTEST_EXPECT_EQ(t, *p, '\n');
	KTEST_EXPECT_EQ(t, strncmp(p + 1, "Node 0, zone   Normal ", 22), 0);
}

static void virt_addr_valid_ends_at_high_memory(struct ktest *t)
{
	KTEST_EXPECT(t, virt_addr_valid(PAGE_OFFSET));
	KTEST_EXPECT(t, virt_addr_valid((unsigned long)high_memory - 1));
	KTEST_EXPECT(t, !virt_addr_valid((unsigned long)high_memory));
	KTEST_EXPECT(t, !virt_addr_valid(PAGE_OFFSET - 1));
}

// Long interleaved runs of allocations and frees of many orders leave every counter in place.
static void stress_counters_return(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(s);
	static struct page *slots[64];
	static unsigned char orders[64];
	u32 seed = 12345;

	ktest_mem_take(&s);
	for (int round = 0; round < 4000; round++) {
		seed = seed * 1103515245 + 12345;
		int i = (seed >> 8) % 64;
		if (slots[i]) {
			__free_pages(slots[i], orders[i]);
			slots[i] = NULL;
		} else {
			orders[i] = (seed >> 20) % 6;
			slots[i] = alloc_pages(GFP_KERNEL | ((seed >> 28) & 1 ? __GFP_MOVABLE : (gfp_t)0),
					       orders[i]);
		}
	}
	for (int i = 0; i < 64; i++)
		if (slots[i]) {
			__free_pages(slots[i], orders[i]);
			slots[i] = NULL;
		}
	KTEST_EXPECT_MEM_RESTORED(t, &s);
}

// A refill of this CPU's list takes batch frames the way single-frame requests would: from the
// smallest free blocks, whose rest goes back to the free lists and merges again with the frames
// once they return. Batches that are not powers of two leave rests of several orders.
static void refill_takes_batch_and_merges_back(struct ktest *t)
{
	static const int batches[] = { 1, 2, 3, 5, 7, 8, 13, 31 };
	KTEST_MEM_SNAPSHOT(s);

	for (int batch : batches) {
		struct per_cpu_pages saved[MAX_NR_ZONES];
		long free[MAX_NR_ZONES] = {};
		struct zone *zone;
		struct page *page;
		unsigned long flags;
		int count = -1, want = 0;

		ktest_mem_take(&s);
		// The fairness batches may send the request to any zone: every list gets the batch.
		local_irq_save(flags);
		for_each_populated_zone(zone) {
			struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;

			saved[zone_idx(zone)] = *pcp;
			pcp->batch = batch;
			pcp->high = batch + 1;
			free[zone_idx(zone)] = (long)zone_page_state_snapshot(zone, NR_FREE_PAGES);
		}
		page = alloc_page(GFP_ATOMIC);
		if (page) {
			count = this_cpu_ptr(page_zone(page)->pageset)->pcp.count;
			// A zone with fewer free frames than the batch (the normal zone of a small
			// machine with several CPUs) gives all it has.
			want = (int)min((long)batch, free[zone_idx(page_zone(page))]) - 1;
		}
		for_each_populated_zone(zone) {
			struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;

			pcp->batch = saved[zone_idx(zone)].batch;
			pcp->high = saved[zone_idx(zone)].high;
		}
		local_irq_restore(flags);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT_EQ(t, count, want);
		__free_page(page);
		KTEST_EXPECT_MEM_RESTORED(t, &s);
	}
}

// Folds this CPU's pending change of a zone's fair share into the zone's counter. A reset sets
// the counter and leaves the CPU's difference as it was: the frames taken before the reset would
// be charged to the fresh share with the next frame, and a zone whose share is no larger than
// the fold threshold (the first zone of a small machine, where the kernel image fills most of
// it) would be used up again by that one frame. Interrupts are off.
static void fold_alloc_batch(struct zone *zone)
{
	s8 *diff = &this_cpu_ptr(zone->pageset)->vm_stat_diff[NR_ALLOC_BATCH];

	zone_page_state_add(*diff, zone, NR_ALLOC_BATCH);
	*diff = 0;
}

// A request, of a single frame or of a two-frame block (a kernel stack), is served by the first
// zone of its list only while that zone has fair share left and free frames above its low mark;
// otherwise the next zone serves it. With both shares used up, the shares are reset and the
// first zone serves it again when it can. The first zone's per-CPU list holds a frame in every
// case, so that a shortcut through it shows, and this CPU owes neither share a change, so that
// the request is the only charge after a reset.
static void request_honours_first_zone_tests(struct ktest *t)
{
	static const struct {
		bool depleted;
		bool next_depleted;
		bool low;
		bool first;
	} cases[] = {
		{ false, false, false, true },
		{ true, false, false, false },
		{ false, false, true, false },
		{ true, true, false, true },
		{ true, true, true, false },
	};
	struct zonelist *zonelist = &contig_page_data.node_zonelists[0];
	struct zone *first, *next;

	first_zones_zonelist(zonelist, gfp_zone(GFP_KERNEL), NULL, &first);
	KTEST_ASSERT(t, first && zone_idx(first) > ZONE_DMA);
	next = &first->zone_pgdat->node_zones[ZONE_DMA];
	KTEST_ASSERT(t, populated_zone(next));
	KTEST_ASSERT(t, zone_watermark_ok(next, 0, low_wmark_pages(next), zone_idx(first), 0));

	for (unsigned int order = 0; order <= 1; order++) {
		// Without a free block of the order the first zone cannot serve the request whatever
		// its shares: on a 32 MB machine the image and the start-up leave it a few frames, or
		// none at all.
		bool block = false;
		for (unsigned int o = order; o < MAX_ORDER; o++)
			block |= READ_ONCE(first->free_area[o].nr_free) != 0;
		if (!block)
			break;
		for (const auto &c : cases) {
			unsigned long flags, saved_flags[2], low = first->watermark[WMARK_LOW];
			struct page *warm, *page;

			// Interrupts stay off from the warm-up to the request: nothing else takes the
			// frame.
			local_irq_save(flags);
			warm = alloc_page(GFP_ATOMIC);
			saved_flags[0] = first->flags;
			saved_flags[1] = next->flags;
			if (warm && page_zone(warm) == first)
				__free_page(warm);
			if (c.next_depleted)
				zone_set_flag(next, ZONE_FAIR_DEPLETED);
			else
				zone_clear_flag(next, ZONE_FAIR_DEPLETED);
			if (c.depleted)
				zone_set_flag(first, ZONE_FAIR_DEPLETED);
			else
				zone_clear_flag(first, ZONE_FAIR_DEPLETED);
			// The low mark decides only where a case asks for it: at the smallest memory
			// size the test kernel's own image leaves the first zone near its marks, and the
			// fair-share flags are what the other cases are about.
			first->watermark[WMARK_LOW] =
				c.low ? zone_page_state(first, NR_FREE_PAGES) : 0;
			fold_alloc_batch(first);
			fold_alloc_batch(next);
			page = alloc_pages(GFP_KERNEL & ~__GFP_WAIT, order);
			// Both shares used up: the walk found no zone for its fair pass and reset
			// them.
			bool reset = !zone_test_flag(first, ZONE_FAIR_DEPLETED) &&
				     !zone_test_flag(next, ZONE_FAIR_DEPLETED);
			first->watermark[WMARK_LOW] = low;
			WRITE_ONCE(first->flags, saved_flags[0]);
			WRITE_ONCE(next->flags, saved_flags[1]);
			local_irq_restore(flags);

			KTEST_ASSERT(t, page);
			KTEST_EXPECT_EQ(t, page_zone(page) == first, c.first);
			if (c.depleted && c.next_depleted)
				KTEST_EXPECT(t, reset);
			__free_pages(page, order);
			if (warm && page_zone(warm) != first)
				__free_page(warm);
		}
	}
}

KTEST_SUITE(page_alloc, KTEST_CASE(buddy_every_order_merges_back),
	    KTEST_CASE(refill_takes_batch_and_merges_back),
	    KTEST_CASE(request_honours_first_zone_tests),
	    KTEST_CASE(gfp_zero_clears_every_frame), KTEST_CASE(bad_page_is_reported_and_withheld),
	    KTEST_CASE(bad_page_reports_per_window),
	    KTEST_CASE(gfp_zone_table), KTEST_CASE(watermark_table), KTEST_CASE(batch_size_table),
	    KTEST_CASE(vmstat_threshold_table), KTEST_CASE(order_11_fails_without_report),
	    KTEST_CASE(failure_report_once_and_nowarn), KTEST_CASE(virt_addr_valid_ends_at_high_memory),
	    KTEST_CASE(stress_counters_return), KTEST_CASE(alloc_pages_exact_keeps_whole_pages),
	    KTEST_CASE(fragmentation_index_table), KTEST_CASE(buddyinfo_lines));
