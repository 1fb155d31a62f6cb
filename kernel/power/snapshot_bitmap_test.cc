// Memory bitmaps over made-up frame ranges: extents merge where ranges touch and stay apart
// across holes, iteration crosses leaf and extent edges in order and sees only bits inside an
// extent, a lookup never reuses another extent's leaf, and a tree of more than one level finds
// its far leaves. Also the metadata estimate for the bitmaps of a zone.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/mmzone.h>
#include <norvo/vmstat.h>
#include <asm/bitops.h>
#include "power.h"

static unsigned int count_extents(struct memory_bitmap *bm)
{
	struct mem_zone_bm_rtree *zone;
	unsigned int n = 0;

	list_for_each_entry(zone, &bm->zones, list)
		n++;
	return n;
}

static void extents_merge_and_split(struct ktest *t)
{
	static const struct {
		struct mem_range ranges[3];
		unsigned int nr;
		unsigned int extents;
		unsigned long first_start, last_end;
	} cases[] = {
		// Adjacent ranges become one extent, in either order.
		{ { { 0, 4096 }, { 4096, 40000 } }, 2, 1, 0, 40000 },
		{ { { 4096, 40000 }, { 0, 4096 } }, 2, 1, 0, 40000 },
		// Overlap, and a range inside another.
		{ { { 100, 5000 }, { 3000, 9000 }, { 200, 300 } }, 3, 1, 100, 9000 },
		// A hole keeps two extents apart, sorted whatever the order given.
		{ { { 50000, 150000 }, { 0, 100 } }, 2, 2, 0, 150000 },
		// A third range bridging the hole swallows both.
		{ { { 0, 100 }, { 200, 300 }, { 100, 200 } }, 3, 1, 0, 300 },
	};

	for (const auto &c : cases) {
		struct memory_bitmap bm;

		KTEST_ASSERT(t, memory_bm_create_ranges(&bm, GFP_KERNEL, 0, c.ranges, c.nr) == 0);
		KTEST_EXPECT_EQ(t, count_extents(&bm), c.extents);
		KTEST_EXPECT_EQ(t, list_first_entry(&bm.zones, struct mem_zone_bm_rtree, list)->start_pfn,
				c.first_start);
		KTEST_EXPECT_EQ(t, list_last_entry(&bm.zones, struct mem_zone_bm_rtree, list)->end_pfn,
				c.last_end);
		memory_bm_free(&bm, 1);
	}
}

// Two extents with a hole; the second starts at a frame whose offsets round like the first's.
static const struct mem_range two_extents[] = { { 0, 40000 }, { 65536, 65536 + 40000 } };

static void set_clear_next_across_edges(struct ktest *t)
{
	static const unsigned long pfns[] = {
		0, 1, 32767, 32768, 39999,		 // first extent: leaf edge and last frame
		65536, 65536 + 32767, 65536 + 32768, 65536 + 39999,
	};
	struct memory_bitmap bm;
	unsigned long pfn;
	void *addr;
	unsigned int bit;

	KTEST_ASSERT(t, memory_bm_create_ranges(&bm, GFP_KERNEL, 0, two_extents, 2) == 0);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), BM_END_OF_MAP);

	// Set in reverse so that every set moves the cursor backwards.
	for (int i = ARRAY_SIZE(pfns) - 1; i >= 0; i--)
		memory_bm_set_bit(&bm, pfns[i]);
	for (unsigned long p : pfns)
		KTEST_EXPECT(t, memory_bm_test_bit(&bm, p));
	KTEST_EXPECT(t, !memory_bm_test_bit(&bm, 2));
	KTEST_EXPECT(t, !memory_bm_test_bit(&bm, 65537));

	memory_bm_position_reset(&bm);
	for (unsigned long p : pfns)
		KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), p);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), BM_END_OF_MAP);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), BM_END_OF_MAP);

	// Clearing the current bit while walking removes exactly the frame just returned.
	memory_bm_position_reset(&bm);
	while ((pfn = memory_bm_next_pfn(&bm)) != BM_END_OF_MAP)
		if (pfn == 32768 || pfn == 65536)
			memory_bm_clear_current(&bm);
	memory_bm_position_reset(&bm);
	for (unsigned long p : pfns)
		if (p != 32768 && p != 65536)
			KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), p);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), BM_END_OF_MAP);

	memory_bm_clear_bit(&bm, 39999);
	KTEST_EXPECT(t, !memory_bm_test_bit(&bm, 39999));

	// The hole and the frames past the end are not covered.
	static const unsigned long holes[] = { 40000, 50000, 65535, 65536 + 40000, BM_END_OF_MAP - 1 };
	for (unsigned long p : holes)
		KTEST_EXPECT_EQ(t, memory_bm_find_bit(&bm, p, &addr, &bit), -EFAULT);
	memory_bm_free(&bm, 1);
}

static void lookup_changing_extent_takes_its_own_leaf(struct ktest *t)
{
	struct memory_bitmap bm;
	void *first, *second;
	unsigned int bit1, bit2;

	KTEST_ASSERT(t, memory_bm_create_ranges(&bm, GFP_KERNEL, 0, two_extents, 2) == 0);
	// Offset 32768 + 5 in each extent: the same rounded offset, different leaves.
	KTEST_ASSERT(t, memory_bm_find_bit(&bm, 32768 + 5, &first, &bit1) == 0);
	KTEST_ASSERT(t, memory_bm_find_bit(&bm, 65536 + 32768 + 5, &second, &bit2) == 0);
	KTEST_EXPECT_EQ(t, bit1, 5u);
	KTEST_EXPECT_EQ(t, bit2, 5u);
	KTEST_EXPECT_NE(t, first, second);

	memory_bm_set_bit(&bm, 65536 + 32768 + 5);
	KTEST_EXPECT(t, !memory_bm_test_bit(&bm, 32768 + 5));
	KTEST_EXPECT(t, memory_bm_test_bit(&bm, 65536 + 32768 + 5));
	memory_bm_free(&bm, 1);
}

static void last_leaf_yields_only_bits_inside(struct ktest *t)
{
	static const struct mem_range range[] = { { 1000, 1000 + 32768 + 100 } };
	struct memory_bitmap bm;
	void *leaf;
	unsigned int bit;

	KTEST_ASSERT(t, memory_bm_create_ranges(&bm, GFP_KERNEL, 0, range, 1) == 0);
	memory_bm_set_bit(&bm, 1000 + 32768 + 99);
	// Bits of the leaf's page beyond the extent's end are not frames of it.
	KTEST_ASSERT(t, memory_bm_find_bit(&bm, 1000 + 32768, &leaf, &bit) == 0);
	set_bit(100, (unsigned long *)leaf);
	set_bit(32767, (unsigned long *)leaf);

	memory_bm_position_reset(&bm);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), 1000ul + 32768 + 99);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), BM_END_OF_MAP);
	memory_bm_free(&bm, 1);
}

// 1025 leaves need a second level; 1024 * 1024 + 1 would need a third, and cost 4 GB of leaves.
static void two_level_tree(struct ktest *t)
{
	static const struct mem_range range[] = { { 7, 7 + 1025 * BM_BITS_PER_BLOCK } };
	static const unsigned long pfns[] = { 7, 7 + 1023 * BM_BITS_PER_BLOCK + 3,
					      7 + 1024 * BM_BITS_PER_BLOCK,
					      7 + 1025 * BM_BITS_PER_BLOCK - 1 };
	struct memory_bitmap bm;
	struct mem_zone_bm_rtree *zone;

	KTEST_ASSERT(t, memory_bm_create_ranges(&bm, GFP_KERNEL, 0, range, 1) == 0);
	zone = list_first_entry(&bm.zones, struct mem_zone_bm_rtree, list);
	KTEST_EXPECT_EQ(t, zone->levels, 2);
	KTEST_EXPECT_EQ(t, zone->blocks, 1025u);

	for (unsigned long p : pfns)
		memory_bm_set_bit(&bm, p);
	// Descend afresh for each, then walk them in order.
	for (unsigned long p : pfns) {
		memory_bm_position_reset(&bm);
		KTEST_EXPECT(t, memory_bm_test_bit(&bm, p));
	}
	memory_bm_position_reset(&bm);
	for (unsigned long p : pfns)
		KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), p);
	KTEST_EXPECT_EQ(t, memory_bm_next_pfn(&bm), BM_END_OF_MAP);
	memory_bm_free(&bm, 1);
}

// The pages of bm's nodes, leaves and record chain, up to max of them into pages; returns how
// many there are.
static unsigned int pages_of(struct memory_bitmap *bm, struct page **pages, unsigned int max)
{
	struct mem_zone_bm_rtree *zone;
	struct rtree_node *node;
	unsigned int n = 0;

	auto note = [&](void *addr) {
		if (n < max)
			pages[n] = virt_to_page(addr);
		n++;
	};
	list_for_each_entry(zone, &bm->zones, list) {
		list_for_each_entry(node, &zone->nodes, list)
			note(node->data);
		list_for_each_entry(node, &zone->leaves, list)
			note(node->data);
	}
	for (void **lp = (void **)bm->p_list; lp; lp = (void **)*lp)
		note(lp);
	return n;
}

static void freeing_gives_every_page_back(struct ktest *t)
{
	static const struct mem_range ranges[] = { { 0, 200000 }, { 300000, 300001 } };
	struct memory_bitmap bm;
	struct page *pages[10];

	KTEST_ASSERT(t, memory_bm_create_ranges(&bm, GFP_KERNEL, 0, ranges, 2) == 0);
	// 7 leaves under 1 inner node, then 1 leaf; all their records fit one chain page.
	KTEST_EXPECT_EQ(t, pages_of(&bm, pages, ARRAY_SIZE(pages)), 10u);
	memory_bm_free(&bm, 1);
	KTEST_EXPECT(t, list_empty(&bm.zones));
	// Each page itself is free again: the machine's free count moves with its other work.
	unsigned int held = 0;
	for (struct page *page : pages)
		held += page_count(page) != 0;
	KTEST_EXPECT_EQ(t, held, 0u);
}

static void metadata_estimate(struct ktest *t)
{
	static const struct {
		unsigned long spanned;
		unsigned int pages;
	} cases[] = {
		// One leaf, one chain page: 2 bitmaps of 2 pages.
		{ 1, 4 },
		{ 32768, 4 },
		// Two leaves need an inner node.
		{ 32769, 2 * (2 + 1 + 1) },
		// 1025 leaves: 4 chain pages (12-byte records), then 2 inner nodes and a root.
		{ 1025UL * 32768, 2 * (1025 + 4 + 2 + 1) },
	};
	static struct zone zone;

	for (const auto &c : cases) {
		zone.spanned_pages = c.spanned;
		KTEST_EXPECT_EQ(t, snapshot_additional_pages(&zone), c.pages);
	}
}

KTEST_SUITE(snapshot_bitmap, KTEST_CASE(extents_merge_and_split),
	    KTEST_CASE(set_clear_next_across_edges),
	    KTEST_CASE(lookup_changing_extent_takes_its_own_leaf),
	    KTEST_CASE(last_leaf_yields_only_bits_inside), KTEST_CASE(two_level_tree),
	    KTEST_CASE(freeing_gives_every_page_back), KTEST_CASE(metadata_estimate));
