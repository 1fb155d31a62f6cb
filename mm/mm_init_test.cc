// Tests of the zone sizing formulas: watermarks, lowmem reserves and the total reserve, computed
// over the live zones with managed page counts set for the test and put back afterwards; and of
// what start-up left in the descriptors: zone links and the hand-over of high frames.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/vmstat.h>
#include <norvo/string.h>
#include <norvo/highmem.h>

struct zone_saved {
	unsigned long managed, watermark[NR_WMARK];
	long lowmem_reserve[MAX_NR_ZONES];
	unsigned long dirty_balance_reserve;
	long alloc_batch;
};

static void watermarks_and_reserves_table(struct ktest *t)
{
	static const unsigned long managed[MAX_NR_ZONES] = { 3000, 20000, 40000, 0 };
	// min_free_kbytes 1024: 256 pages shared by the 23000 low pages in proportion; high memory
	// gets managed / 1024 clamped to 32..128 as its minimum.
	static const unsigned long want_wmark[3][NR_WMARK] = {
		{ 33, 41, 49 },	    // tmp = 256 * 3000 / 23000 = 33
		{ 222, 277, 333 },  // tmp = 222
		{ 39, 150, 261 },   // tmp = 445, min = 39
	};
	// Ratios 256 (DMA) and 32 (Normal) of the managed pages above each zone.
	static const long want_reserve[3][MAX_NR_ZONES] = {
		{ 0, 20000 / 256, 60000 / 256, 60000 / 256 },
		{ 0, 0, 40000 / 32, 40000 / 32 },
		{ 0, 0, 0, 0 },
	};
	// Per zone: the largest reserve above it plus its high watermark.
	const unsigned long want_total = (234 + 49) + (1250 + 333) + (0 + 261);

	struct zone_saved saved[MAX_NR_ZONES];
	unsigned long got_wmark[MAX_NR_ZONES][NR_WMARK];
	long got_reserve[MAX_NR_ZONES][MAX_NR_ZONES];
	long got_batch[MAX_NR_ZONES];
	unsigned long got_total;
	unsigned long saved_total = totalreserve_pages, saved_dirty = dirty_balance_reserve;
	int saved_min_free = min_free_kbytes;

	// The sizing sets the batch from the global counter alone: fold this CPU's pending
	// changes in first, as they would be after start-up set the per-CPU thresholds.
	refresh_cpu_vm_stats();
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		saved[z].managed = zone->managed_pages;
		memcpy(saved[z].watermark, zone->watermark, sizeof(zone->watermark));
		memcpy(saved[z].lowmem_reserve, zone->lowmem_reserve, sizeof(zone->lowmem_reserve));
		saved[z].dirty_balance_reserve = zone->dirty_balance_reserve;
		saved[z].alloc_batch = (long)zone_page_state_snapshot(zone, NR_ALLOC_BATCH);
		zone->managed_pages = managed[z];
	}
	min_free_kbytes = 1024;
	setup_per_zone_wmarks();
	setup_per_zone_lowmem_reserve();
	got_total = totalreserve_pages;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		memcpy(got_wmark[z], zone->watermark, sizeof(zone->watermark));
		memcpy(got_reserve[z], zone->lowmem_reserve, sizeof(zone->lowmem_reserve));
		got_batch[z] = (long)zone_page_state_snapshot(zone, NR_ALLOC_BATCH);
	}

	// Put the machine's own values back. Page blocks the sizing turned into reserve blocks
	// stay so; that is what the start-up sizing does anyway.
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		zone->managed_pages = saved[z].managed;
		memcpy(zone->watermark, saved[z].watermark, sizeof(zone->watermark));
		memcpy(zone->lowmem_reserve, saved[z].lowmem_reserve, sizeof(zone->lowmem_reserve));
		zone->dirty_balance_reserve = saved[z].dirty_balance_reserve;
		mod_zone_page_state(zone, NR_ALLOC_BATCH,
				    saved[z].alloc_batch - (long)zone_page_state_snapshot(zone, NR_ALLOC_BATCH));
	}
	totalreserve_pages = saved_total;
	dirty_balance_reserve = saved_dirty;
	min_free_kbytes = saved_min_free;

	for (int z = 0; z < 3; z++) {
		KTEST_EXPECT_MEMEQ(t, got_wmark[z], want_wmark[z], sizeof(want_wmark[z]));
		KTEST_EXPECT_MEMEQ(t, got_reserve[z], want_reserve[z], sizeof(want_reserve[z]));
		// The fairness batch starts at the gap between high and low.
		KTEST_EXPECT_EQ(t, got_batch[z], (long)(want_wmark[z][WMARK_HIGH] - want_wmark[z][WMARK_LOW]));
	}
	KTEST_EXPECT_EQ(t, got_total, want_total);
}

KTEST_SUITE(zone_setup, KTEST_CASE(watermarks_and_reserves_table));

// Every descriptor of every zone names that zone, and the last one initialised is the end of the
// highest zone: a descriptor left out or given a neighbour's zone shows here.
static void every_descriptor_names_its_zone(struct ktest *t)
{
	unsigned long wrong = 0, checked = 0, last = 0;
	struct zone *zone;

	for_each_zone(zone) {
		if (!zone->spanned_pages)
			continue;
		for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn++) {
			struct page *page = pfn_to_page(pfn);

			wrong += page_zone(page) != zone || page_to_pfn(page) != pfn;
			checked++;
		}
		last = max(last, zone_end_pfn(zone) - 1);
	}
	KTEST_EXPECT_GT(t, checked, 0UL);
	KTEST_EXPECT_EQ(t, wrong, 0UL);
	KTEST_EXPECT_EQ(t, highest_memmap_pfn, last);
}

// High frames reach the allocator in blocks at start-up: each one handed over has lost its
// reservation and was counted once, so the frames without it are exactly totalhigh_pages (a
// block counted twice, or counted but not cleared, breaks the equality). The allocator and kmap
// never set or clear the reservation of a high frame afterwards.
static void high_frames_counted_once(struct ktest *t)
{
	unsigned long handed_over = 0;
	struct zone *zone;

	for_each_zone(zone) {
		if (!is_highmem(zone))
			continue;
		for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn++)
			handed_over += !PageReserved(pfn_to_page(pfn));
	}
	KTEST_EXPECT_EQ(t, handed_over, totalhigh_pages);
}

KTEST_SUITE(memmap_handover, KTEST_CASE(every_descriptor_names_its_zone),
	    KTEST_CASE(high_frames_counted_once));
