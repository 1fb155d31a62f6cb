// IOMMU area helpers: the span-boundary test, the area search that never hands out the last bit
// and restarts past a boundary, and the pooled table allocator (pool layout, the CPU's pool, the
// large pool, moving on when a pool is full, the rotor and lazy flushes, masks, release).
#include <norvo/ktest.h>
#include <norvo/iommu-common.h>
#include <norvo/iommu-helper.h>
#include <norvo/bitmap.h>
#include <norvo/smp.h>

struct span_case {
	unsigned int index, nr;
	unsigned long shift, boundary;
	int crosses;
};

static void span_boundary(struct ktest *t)
{
	static const struct span_case cases[] = {
		{ 0, 16, 0, 16, 0 },  { 1, 16, 0, 16, 1 }, { 12, 4, 0, 16, 0 },
		{ 12, 5, 0, 16, 1 },  { 12, 4, 1, 16, 1 }, { 30, 2, 0, 16, 0 },
		{ 31, 2, 0, 16, 1 },  { 0, 1, 0, 1, 0 },   { 5, 1, 0, 1, 0 },
		{ 0, 2, 0, 1, 1 },    { 100, 28, 0, 128, 0 }, { 100, 29, 0, 128, 1 },
	};

	for (const struct span_case &c : cases)
		KTEST_EXPECT_EQ(t, iommu_is_span_boundary(c.index, c.nr, c.shift, c.boundary), c.crosses);
}

static void area_alloc(struct ktest *t)
{
	unsigned long map[2] = {};
	unsigned long got = 0, n;
	bool in_order = true;

	// A 64-bit map hands out 0 .. 62, never 63.
	for (unsigned long i = 0; i < 64; i++) {
		n = iommu_area_alloc(map, 64, 0, 1, 0, 64, 0);
		if (n == -1UL)
			break;
		in_order &= n == i;
		got++;
	}
	KTEST_EXPECT_EQ(t, got, 63UL);
	KTEST_EXPECT(t, in_order);
	KTEST_EXPECT(t, !test_bit(63, map));

	// Alignment and a boundary: 4 from 14 with boundary 16 restarts at 16; aligned to 8 from 1
	// gives 8.
	memset(map, 0, sizeof(map));
	KTEST_EXPECT_EQ(t, iommu_area_alloc(map, 64, 14, 4, 0, 16, 0), 16UL);
	KTEST_EXPECT_EQ(t, iommu_area_alloc(map, 64, 1, 2, 0, 64, 7), 8UL);
	KTEST_EXPECT_EQ(t, iommu_area_alloc(map, 64, 14, 2, 0, 16, 0), 14UL);
	KTEST_EXPECT_EQ(t, bitmap_weight(map, 64), 8);
	// The boundary counts from the table's offset (shift).
	KTEST_EXPECT_EQ(t, iommu_area_alloc(map, 64, 28, 4, 2, 16, 0), 30UL);
	KTEST_EXPECT_EQ(t, iommu_area_alloc(map, 64, 0, 70, 0, 128, 0), -1UL);
	KTEST_EXPECT_EQ(t, iommu_area_alloc(map, 0, 0, 1, 0, 64, 0), -1UL);
}

static int flushes;

static void count_flush(struct iommu_map_table *tbl)
{
	(void)tbl;
	flushes++;
}

static void pool_layout(struct ktest *t)
{
	static struct iommu_map_table tbl;

	memset(&tbl, 0, sizeof(tbl));
	iommu_tbl_pool_init(&tbl, 1024, 12, NULL, true, 4, false);
	KTEST_EXPECT_EQ(t, tbl.nr_pools, 4UL);
	KTEST_EXPECT_EQ(t, tbl.poolsize, 192UL);
	KTEST_EXPECT(t, tbl.pools[0].start == 0 && tbl.pools[0].end == 191 && tbl.pools[0].hint == 0);
	KTEST_EXPECT(t, tbl.pools[3].start == 576 && tbl.pools[3].end == 767);
	KTEST_EXPECT(t, tbl.large_pool.start == 768 && tbl.large_pool.end == 1024);
	KTEST_EXPECT_EQ(t, tbl.flags, (u32)IOMMU_HAS_LARGE_POOL);

	memset(&tbl, 0, sizeof(tbl));
	iommu_tbl_pool_init(&tbl, 1600, 12, NULL, false, 0, true);
	KTEST_EXPECT_EQ(t, tbl.nr_pools, 16UL);
	KTEST_EXPECT_EQ(t, tbl.poolsize, 100UL);
	KTEST_EXPECT(t, tbl.pools[15].start == 1500 && tbl.pools[15].end == 1599);
	KTEST_EXPECT_EQ(t, tbl.flags, (u32)IOMMU_NO_SPAN_BOUND);

	// Three quarters of more than 2^30 entries, without overflow.
	memset(&tbl, 0, sizeof(tbl));
	iommu_tbl_pool_init(&tbl, 0x80000000UL, 12, NULL, true, 1, true);
	KTEST_EXPECT_EQ(t, tbl.poolsize, 0x60000000UL);
}

// Four pools of 192 entries and a large pool of 256, no span checks (a table that is not a power
// of two long). The boot CPU hashes to pool 0.
static void range_alloc_and_free(struct ktest *t)
{
	static struct iommu_map_table tbl;
	static unsigned long map[BITS_TO_LONGS(1024)];
	unsigned long handle = 0, n;

	memset(&tbl, 0, sizeof(tbl));
	memset(map, 0, sizeof(map));
	tbl.map = map;
	tbl.table_map_base = 0x100000;
	iommu_tbl_pool_init(&tbl, 1024, 12, count_flush, true, 4, true);
	KTEST_ASSERT(t, smp_processor_id() == 0);
	flushes = 0;

	KTEST_EXPECT_EQ(t, iommu_tbl_range_alloc(NULL, &tbl, 10, &handle, ~0UL, 0), 0UL);
	KTEST_EXPECT_EQ(t, handle, 10UL);
	KTEST_EXPECT_EQ(t, tbl.pools[0].hint, 10UL);
	KTEST_EXPECT_EQ(t, iommu_tbl_range_alloc(NULL, &tbl, 3, &handle, ~0UL, 2), 12UL); // aligned to 4
	KTEST_EXPECT_EQ(t, iommu_tbl_range_alloc(NULL, &tbl, 16, NULL, ~0UL, 0), 768UL); // large
	KTEST_EXPECT_EQ(t, flushes, 0);

	// Filling pool 0 (entries 0 to 189: the last of its 191-entry search range is never used)
	// moves the search to pool 1, with a flush on the way.
	int in_pool0 = 0;
	do {
		n = iommu_tbl_range_alloc(NULL, &tbl, 15, NULL, ~0UL, 0);
		in_pool0 += n < 192;
	} while (n < 192 && in_pool0 < 20);
	KTEST_EXPECT_EQ(t, in_pool0, 11); // 15 .. 179 in runs of 15
	KTEST_EXPECT_EQ(t, n, 192UL);
	KTEST_EXPECT_GE(t, flushes, 1);

	// Release by entry and by bus address (entry 0 means: compute it from the address).
	iommu_tbl_range_free(&tbl, 0x100000, 10, 0);
	KTEST_EXPECT(t, !test_bit(0, map) && !test_bit(9, map) && test_bit(12, map));
	iommu_tbl_range_free(&tbl, 0x100000 + (12UL << 12), 3, 0);
	KTEST_EXPECT(t, !test_bit(12, map));
	iommu_tbl_range_free(&tbl, 0, 16, 768);
	KTEST_EXPECT(t, !test_bit(768, map));

	// A 64-entry mask limits the search to entries the device can address.
	memset(map, 0, sizeof(map));
	tbl.table_map_base = 0;
	for (auto &p : tbl.pools)
		p.hint = p.start;
	int ok = 0;
	for (int i = 0; i < 10; i++) {
		n = iommu_tbl_range_alloc(NULL, &tbl, 4, NULL, 63, 0);
		ok += n < 64;
	}
	KTEST_EXPECT_EQ(t, ok, 10);

	// Zero pages: a warning and the error value.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, iommu_tbl_range_alloc(NULL, &tbl, 0, NULL, ~0UL, 0), IOMMU_ERROR_CODE);
	KTEST_FAULT_END(t);
}

KTEST_SUITE(iommu, KTEST_CASE(span_boundary), KTEST_CASE(area_alloc), KTEST_CASE(pool_layout),
	    KTEST_CASE(range_alloc_and_free));
