// Special-memory pools: unit rounding and accounting, the search algorithms on hand-made bitmaps,
// chunk order, address translation and range checks, sizes that would wrap past 2^32, and a long
// random run against a model that checks overlap and alignment. The pool addresses are numbers
// only: nothing here touches the memory they name.
#include <norvo/ktest.h>
#include <norvo/genalloc.h>
#include <norvo/random.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/log2.h>
#include <norvo/ktest_mem.h>

static void units_and_avail(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct gen_pool *pool;

	ktest_mem_take(&before);
	KTEST_EXPECT(t, gen_pool_create(-1, -1) == NULL);
	KTEST_EXPECT(t, gen_pool_create(32, -1) == NULL);

	pool = gen_pool_create(5, -1);
	KTEST_ASSERT(t, pool != NULL);
	KTEST_EXPECT_EQ(t, gen_pool_add_virt(pool, 0x10000, 0x7f0000, 1024, -1), 0);
	KTEST_EXPECT_EQ(t, gen_pool_size(pool), 1024);
	KTEST_EXPECT_EQ(t, gen_pool_avail(pool), 1024);

	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 0), 0);
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 33), 0x10000);	// two 32-byte units
	KTEST_EXPECT_EQ(t, gen_pool_avail(pool), 1024 - 64);
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 1), 0x10040);
	KTEST_EXPECT_EQ(t, gen_pool_avail(pool), 1024 - 96);
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 1024), 0);	// more than is free

	gen_pool_free(pool, 0x10000, 33);
	KTEST_EXPECT_EQ(t, gen_pool_avail(pool), 1024 - 32);
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 64), 0x10000);	// the hole again
	gen_pool_free(pool, 0x10000, 64);
	gen_pool_free(pool, 0x10040, 1);
	KTEST_EXPECT_EQ(t, gen_pool_avail(pool), 1024);

	dma_addr_t dma = 0;
	void *v = gen_pool_dma_alloc(pool, 100, &dma);
	KTEST_EXPECT_EQ(t, (unsigned long)v, 0x10000);
	KTEST_EXPECT_EQ(t, dma, 0x7f0000);
	gen_pool_free(pool, 0x10000, 100);
	KTEST_EXPECT(t, gen_pool_dma_alloc(NULL, 100, &dma) == NULL);
	gen_pool_destroy(pool);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void count_chunk(struct gen_pool *, struct gen_pool_chunk *chunk, void *data)
{
	*(unsigned long *)data += chunk->start_addr;
}

// Chunks are searched newest first, each from its first unit.
static void chunks_and_addresses(struct ktest *t)
{
	struct gen_pool *pool = gen_pool_create(4, -1);
	unsigned long sum = 0;

	KTEST_ASSERT(t, pool != NULL);
	KTEST_EXPECT_EQ(t, gen_pool_add_virt(pool, 0x1000, 0x200000, 256, -1), 0);
	KTEST_EXPECT_EQ(t, gen_pool_add(pool, 0x2000, 256, -1), 0);
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 200), 0x2000);
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 200), 0x1000);	// the first is too full
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 48), 0x2000 + 208);
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 48), 0x1000 + 208);
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 16), 0);
	gen_pool_for_each_chunk(pool, count_chunk, &sum);
	KTEST_EXPECT_EQ(t, sum, 0x3000);

	KTEST_EXPECT_EQ(t, gen_pool_virt_to_phys(pool, 0x10ff), 0x2000ff);
	KTEST_EXPECT_EQ(t, gen_pool_virt_to_phys(pool, 0x1100), (phys_addr_t)-1);
	KTEST_EXPECT_EQ(t, gen_pool_virt_to_phys(pool, 0x0fff), (phys_addr_t)-1);

	static const struct {
		unsigned long start;
		size_t size;
		bool in;
	} ranges[] = {
		{ 0x1000, 256, true }, { 0x10ff, 1, true }, { 0x1000, 257, false },
		{ 0x10f0, 0x20, false },	// crosses into the gap between the chunks
		{ 0x0fff, 2, false }, { 0x2080, 128, true }, { 0x2000, 0, false },
		{ 0xfffffff0, 0x20, false },	// wraps past 2^32
	};
	for (const auto &r : ranges)
		KTEST_EXPECT_EQ(t, addr_in_gen_pool(pool, r.start, r.size), r.in);

	gen_pool_free(pool, 0x2000, 200);
	gen_pool_free(pool, 0x1000, 200);
	gen_pool_free(pool, 0x2000 + 208, 48);
	gen_pool_free(pool, 0x1000 + 208, 48);
	gen_pool_destroy(pool);
}

// Sizes that do not fit in 32 bits are refused before anything is allocated.
static void sizes_that_wrap(struct ktest *t)
{
	struct gen_pool *pool = gen_pool_create(12, -1);

	KTEST_ASSERT(t, pool != NULL);
	KTEST_EXPECT_EQ(t, gen_pool_add(pool, 0xfffff000, 0x2000, -1), -EINVAL);
	KTEST_EXPECT_EQ(t, gen_pool_add(pool, 0x1000, 0, -1), -EINVAL);
	KTEST_EXPECT_EQ(t, gen_pool_add(pool, 0xfffff000, 0x1000, -1), 0);	// ends at the top
	KTEST_EXPECT_EQ(t, gen_pool_add(pool, 0, 0x80000000, -1), 0);
	KTEST_EXPECT_EQ(t, gen_pool_add(pool, 0x80000000, 0x7fffe000, -1), 0);
	KTEST_EXPECT_EQ(t, gen_pool_size(pool), 0xfffff000u);
	// One more page would make the pool larger than a size_t can say; one byte less fits.
	KTEST_EXPECT_EQ(t, gen_pool_add(pool, 0xffffe000, 0x1000, -1), -EINVAL);
	KTEST_EXPECT_EQ(t, gen_pool_add(pool, 0xffffe000, 0xfff, -1), 0);
	KTEST_EXPECT_EQ(t, gen_pool_size(pool), 0xffffffffu);

	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 0xffffffffu), 0);	// rounding up would wrap
	unsigned long a = gen_pool_alloc(pool, 0x7fffe000);
	KTEST_EXPECT_EQ(t, a, 0x80000000);
	gen_pool_free(pool, a, 0x7fffe000);
	KTEST_EXPECT_EQ(t, gen_pool_avail(pool), gen_pool_size(pool));
	gen_pool_destroy(pool);
}

static void search_algorithms(struct ktest *t)
{
	unsigned long map[1];

	// Bits 0-1 used: a 3-unit run aligned to 4 units starts at 4.
	map[0] = 0x3;
	KTEST_EXPECT_EQ(t, gen_pool_first_fit_order_align(map, 32, 0, 3, NULL), 4);
	KTEST_EXPECT_EQ(t, gen_pool_first_fit(map, 32, 0, 3, NULL), 2);
	KTEST_EXPECT_EQ(t, gen_pool_first_fit_order_align(map, 32, 0, 1, NULL), 2);
	KTEST_EXPECT_EQ(t, gen_pool_first_fit_order_align(map, 32, 0, 5, NULL), 8);

	// Free runs of 5 (0-4), 2 (6-7) and 3 (9-11); the rest used.
	map[0] = ~0x1fUL & ~(0x3UL << 6) & ~(0x7UL << 9);
	KTEST_EXPECT_EQ(t, gen_pool_best_fit(map, 32, 0, 2, NULL), 6);
	KTEST_EXPECT_EQ(t, gen_pool_best_fit(map, 32, 0, 3, NULL), 9);
	KTEST_EXPECT_EQ(t, gen_pool_best_fit(map, 32, 0, 4, NULL), 0);
	KTEST_EXPECT_GE(t, gen_pool_best_fit(map, 32, 0, 6, NULL), 32);
	KTEST_EXPECT_EQ(t, gen_pool_best_fit(map, 32, 7, 2, NULL), 9);
	// Two equal runs: the earlier.
	map[0] = ~(0x3UL << 3) & ~(0x3UL << 20);
	KTEST_EXPECT_EQ(t, gen_pool_best_fit(map, 32, 0, 2, NULL), 3);
}

// Random allocations and frees against a model of the units: no unit is handed out twice, the
// order-aligned algorithm aligns every run, and the free count matches the model throughout.
static void random_run_against_model(struct ktest *t)
{
	static const genpool_algo_t algos[] = { NULL, gen_pool_best_fit,
						gen_pool_first_fit_order_align };
	static unsigned char owner[512];	// units of two 256-unit chunks; 0 = free
	static struct { unsigned long addr; size_t size; } live[64];
	struct rnd_state rnd = { 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321 };
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	for (unsigned int a = 0; a < ARRAY_SIZE(algos); a++) {
		struct gen_pool *pool = gen_pool_create(3, -1);
		unsigned int used = 0;

		KTEST_ASSERT(t, pool != NULL);
		gen_pool_set_algo(pool, algos[a], NULL);
		KTEST_ASSERT(t, gen_pool_add(pool, 0x100000, 256 * 8, -1) == 0);
		KTEST_ASSERT(t, gen_pool_add(pool, 0x200000, 256 * 8, -1) == 0);
		memset(owner, 0, sizeof(owner));
		memset(live, 0, sizeof(live));

		for (int step = 0; step < 3000 && !t->failed; step++) {
			unsigned int i = prandom_u32_state(&rnd) % ARRAY_SIZE(live);
			if (live[i].size) {
				unsigned long u = (live[i].addr & 0xfffff) / 8 +
						  (live[i].addr >= 0x200000 ? 256 : 0);
				gen_pool_free(pool, live[i].addr, live[i].size);
				for (unsigned int k = 0; k < (live[i].size + 7) / 8; k++)
					owner[u + k] = 0;
				used -= (live[i].size + 7) / 8;
				live[i].size = 0;
				continue;
			}
			size_t size = 1 + prandom_u32_state(&rnd) % 100;
			unsigned int units = (size + 7) / 8;
			unsigned long addr = gen_pool_alloc(pool, size);
			if (!addr)
				continue;
			unsigned long u = (addr & 0xfffff) / 8 + (addr >= 0x200000 ? 256 : 0);
			KTEST_EXPECT(t, (addr & 7) == 0);
			if (algos[a] == gen_pool_first_fit_order_align)
				KTEST_EXPECT_EQ(t, (u % 256) % roundup_pow_of_two(units), 0);
			KTEST_EXPECT_LE(t, u % 256 + units, 256);	// inside one chunk
			for (unsigned int k = 0; k < units; k++) {
				if (owner[u + k])
					ktest_fail(t, __FILE__, __LINE__, "unit %lu handed out twice",
						   u + k);
				owner[u + k] = 1;
			}
			used += units;
			live[i].addr = addr;
			live[i].size = size;
			KTEST_EXPECT_EQ(t, gen_pool_avail(pool), (512 - used) * 8);
		}
		for (auto &l : live)
			if (l.size)
				gen_pool_free(pool, l.addr, l.size);
		KTEST_EXPECT_EQ(t, gen_pool_avail(pool), 512 * 8);
		gen_pool_destroy(pool);
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(genalloc, KTEST_CASE(units_and_avail), KTEST_CASE(chunks_and_addresses),
	    KTEST_CASE(sizes_that_wrap), KTEST_CASE(search_algorithms),
	    KTEST_CASE(random_run_against_model));

// Freeing a range that was never allocated is a caller error: a fatal check. Run only when named.
static void genalloc_free_unallocated(struct ktest *t)
{
	struct gen_pool *pool = gen_pool_create(5, -1);

	KTEST_ASSERT(t, pool != NULL);
	KTEST_ASSERT(t, gen_pool_add(pool, 0x10000, 1024, -1) == 0);
	KTEST_EXPECT_EQ(t, gen_pool_alloc(pool, 32), 0x10000);
	printk("ktest: freeing a range never allocated\n");
	gen_pool_free(pool, 0x10000, 64);
}

KTEST_SUITE(crash_genalloc, KTEST_CASE(genalloc_free_unallocated));
