// DMA pools: the parameter checks at creation, where blocks start (aligned, never across a
// boundary), reuse after a free, bad frees and busy pages at destruction with their messages,
// and the device's "pools" file in sysfs.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/mm.h>
#include <norvo/dmapool.h>
#include <norvo/device.h>
#include <norvo/dma-mapping.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/fs.h>
#include <norvo/syscalls.h>

static void pool_dev_release(struct device *dev)
{
	(void)dev;
}

// The device the pools name: in sysfs, so that its "pools" file can come and go, and able to
// reach ISA DMA memory only, so that where its blocks lie shows whose mask the pages obey.
// Registered once, before any case takes a memory snapshot, and kept for the boot.
static u64 pool_dev_mask = DMA_BIT_MASK(24);

static struct device *pool_device(void)
{
	static struct device dev;
	static bool registered;

	if (!registered) {
		dev.init_name = "dmapool-test";
		dev.dma_mask = &pool_dev_mask;
		dev.coherent_dma_mask = DMA_BIT_MASK(24);
		dev.release = pool_dev_release;
		if (device_register(&dev))
			return NULL;
		registered = true;
	}
	return &dev;
}

struct create_case {
	size_t size, align, boundary;
	bool made;
	size_t want_size, want_allocation, want_boundary;
};

static void creation_checks(struct ktest *t)
{
	struct device *test_dev = pool_device();

	KTEST_ASSERT(t, test_dev);
	static const struct create_case cases[] = {
		{ 3, 0, 0, true, 4, 4096, 4096 },
		{ 3, 3, 0, false },			// alignment not a power of two
		{ 16, 0, 8, false },			// boundary below the size
		{ 16, 0, 96, false },			// boundary not a power of two
		{ 0, 8, 0, false },
		{ 10, 8, 0, true, 16, 4096, 4096 },
		{ 64, 64, 256, true, 64, 4096, 256 },
		{ 5000, 8, 0, true, 5000, 5000, 5000 },
		{ (size_t)-2, 8, 0, false },		// rounding up would wrap
	};

	for (const struct create_case &c : cases) {
		struct dma_pool *pool = dma_pool_create("x", test_dev, c.size, c.align, c.boundary);

		KTEST_EXPECT_EQ(t, pool != NULL, c.made);
		if (!pool)
			continue;
		KTEST_EXPECT_EQ(t, pool->size, c.want_size);
		KTEST_EXPECT_EQ(t, pool->allocation, c.want_allocation);
		KTEST_EXPECT_EQ(t, pool->boundary, c.want_boundary);
		KTEST_EXPECT_STREQ(t, pool->name, "x");
		dma_pool_destroy(pool);
	}

	// The name keeps 31 characters.
	struct dma_pool *pool = dma_pool_create("a_name_much_longer_than_the_record_holds", NULL, 8,
						0, 0);
	KTEST_ASSERT(t, pool);
	KTEST_EXPECT_STREQ(t, pool->name, "a_name_much_longer_than_the_rec");
	dma_pool_destroy(pool);
}

struct layout_case {
	size_t size, align, boundary;
	unsigned int want[8]; // offsets of the first blocks handed out
};

// Blocks come out aligned, one page's chain in order, and none crosses a boundary: a block
// that would end exactly at one is skipped too.
static void blocks_aligned_within_boundary(struct ktest *t)
{
	struct device *test_dev = pool_device();

	KTEST_ASSERT(t, test_dev);
	static const struct layout_case cases[] = {
		{ 64, 0, 256, { 0, 64, 128, 256, 320, 384, 512, 576 } },
		{ 100, 0, 256, { 0, 100, 256, 356, 512, 612, 768, 868 } },
		{ 24, 32, 0, { 0, 32, 64, 96, 128, 160, 192, 224 } },
	};

	for (const struct layout_case &c : cases) {
		struct dma_pool *pool = dma_pool_create("layout", test_dev, c.size, c.align,
							c.boundary);
		KTEST_ASSERT(t, pool);
		void *first = NULL;
		dma_addr_t first_dma = 0;
		unsigned int bad = 0, n = 0;

		// The whole first page: every block in the page, each aligned and within a
		// boundary; the bus address and the kernel address agree.
		for (;;) {
			dma_addr_t dma;
			char *v = (char *)dma_pool_alloc(pool, GFP_KERNEL, &dma);

			KTEST_ASSERT(t, v);
			if (!first) {
				first = v;
				first_dma = dma;
				KTEST_EXPECT_EQ(t, offset_in_page(first), 0UL);
			}
			unsigned long off = (unsigned long)(v - (char *)first);
			if (off >= pool->allocation) {
				dma_pool_free(pool, v, dma);
				break;
			}
			if (n < ARRAY_SIZE(c.want))
				KTEST_EXPECT_EQ(t, off, (unsigned long)c.want[n]);
			bad += (dma - first_dma) != off;
			bad += c.align && dma % c.align;
			bad += off / pool->boundary != (off + pool->size) / pool->boundary;
			memset(v, 0xa5, pool->size);
			n++;
		}
		KTEST_EXPECT_EQ(t, bad, 0U);
		KTEST_EXPECT_GT(t, n, 8U);
		dma_pool_destroy(pool);
	}
}

// A freed block is the next one handed out; the pool keeps its empty pages until destroyed,
// and destruction gives every frame back.
static void freed_blocks_are_reused(struct ktest *t)
{
	struct device *test_dev = pool_device();

	KTEST_ASSERT(t, test_dev);
	KTEST_MEM_SNAPSHOT(before);
	dma_addr_t d[4];
	void *v[4];

	ktest_mem_take(&before);
	struct dma_pool *pool = dma_pool_create("reuse", test_dev, 32, 8, 0);
	KTEST_ASSERT(t, pool);
	for (int i = 0; i < 4; i++) {
		v[i] = dma_pool_alloc(pool, GFP_KERNEL, &d[i]);
		KTEST_ASSERT(t, v[i]);
	}
	dma_pool_free(pool, v[2], d[2]);
	dma_pool_free(pool, v[0], d[0]);
	dma_addr_t again;
	KTEST_EXPECT_EQ(t, dma_pool_alloc(pool, GFP_ATOMIC, &again), v[0]);
	KTEST_EXPECT_EQ(t, again, d[0]);
	KTEST_EXPECT_EQ(t, dma_pool_alloc(pool, GFP_ATOMIC, &again), v[2]);
	KTEST_EXPECT_EQ(t, again, d[2]);

	for (int i = 0; i < 4; i++)
		dma_pool_free(pool, v[i], d[i]);
	struct dma_page *page = list_first_entry(&pool->page_list, struct dma_page, page_list);
	KTEST_EXPECT_EQ(t, page->in_use, 0U);
	KTEST_EXPECT(t, list_is_singular(&pool->page_list));
	dma_pool_destroy(pool);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A bus address outside every page of the pool is reported and changes nothing; a page still
// in use at destruction is reported, and its memory stays allocated.
static void bad_free_and_busy_destroy(struct ktest *t)
{
	struct device *test_dev = pool_device();

	KTEST_ASSERT(t, test_dev);
	struct ktest_log log;
	char line[160], want[160];
	dma_addr_t d, d2;

	struct dma_pool *pool = dma_pool_create("badfree", test_dev, 64, 0, 0);
	KTEST_ASSERT(t, pool);
	void *v = dma_pool_alloc(pool, GFP_KERNEL, &d);
	KTEST_ASSERT(t, v);
	struct dma_page *page = list_first_entry(&pool->page_list, struct dma_page, page_list);
	unsigned int offset = page->offset;

	ktest_log_start(&log);
	dma_pool_free(pool, v, d + pool->allocation);
	KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line)));
	// Through the device's log: its driver string and name in front.
	snprintf(want, sizeof(want), "%s %s: dma_pool_free badfree, %p/%lx (bad dma)",
		 dev_driver_string(test_dev), dev_name(test_dev), v,
		 (unsigned long)(d + pool->allocation));
	KTEST_EXPECT_STREQ(t, line, want);
	KTEST_EXPECT_EQ(t, page->in_use, 1U);
	KTEST_EXPECT_EQ(t, page->offset, offset);

	// A second page, busy as well: one report per busy page, and no frame comes back.
	for (unsigned int i = 0; i < pool->allocation / pool->size; i++)
		KTEST_ASSERT(t, dma_pool_alloc(pool, GFP_KERNEL, &d2));
	struct page *frames[2];
	void *addrs[2];
	int i = 0;
	list_for_each_entry(page, &pool->page_list, page_list) {
		if (i < 2) {
			addrs[i] = page->vaddr;
			frames[i] = virt_to_page(page->vaddr);
		}
		i++;
	}
	KTEST_ASSERT(t, i == 2);
	ktest_log_start(&log);
	dma_pool_destroy(pool);
	int busy = 0;
	while (ktest_log_next(&log, line, sizeof(line))) {
		for (void *a : addrs) {
			snprintf(want, sizeof(want), "%s %s: dma_pool_destroy badfree, %p busy",
				 dev_driver_string(test_dev), dev_name(test_dev), a);
			busy += !strcmp(line, want);
		}
	}
	KTEST_EXPECT_EQ(t, busy, 2);
	for (struct page *f : frames) {
		KTEST_EXPECT_GT(t, page_count(f), 0);
		__free_page(f);
	}
}

#define MNT "/kt-dmapool"
#define POOLS MNT "/devices/dmapool-test/pools"

#define U(s) ktest_user_str(s)

// The file's text in buf, or the error of opening it.
static long read_pools(char *buf, size_t size)
{
	long fd = sys_open(U(POOLS), O_RDONLY, 0), n;

	if (fd < 0)
		return fd;
	n = sys_read((unsigned)fd, ktest_user_ptr(buf), size - 1);
	sys_close((unsigned)fd);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

// The device's "pools" file: there while the device has pools, its heading, then one line per
// pool of the device, newest first, with blocks in use, total blocks, block size and pages. A
// pool of no device (or of another) is not listed.
static void pools_listing(struct ktest *t)
{
	KTEST_BIG(char, buf, PAGE_SIZE);
	struct device *dev = pool_device();
	dma_addr_t d[3];
	void *v[3];

	KTEST_ASSERT(t, dev);
	sys_mkdir(U(MNT), 0755);
	KTEST_ASSERT(t, sys_mount(U("sysfs"), U(MNT), U("sysfs"), 0, nullptr) == 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/dmapool-test"), (u32)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, read_pools(buf, sizeof(buf)), (long)-ENOENT);

	struct dma_pool *other = dma_pool_create("elsewhere", NULL, 16, 0, 0);
	KTEST_ASSERT(t, other);
	KTEST_EXPECT_EQ(t, ktest_mode_of(POOLS), 0U);
	struct dma_pool *a = dma_pool_create("pool_a", dev, 64, 0, 0);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT_EQ(t, ktest_mode_of(POOLS), (u32)(S_IFREG | 0444));
	struct dma_pool *b = dma_pool_create("pool_b", dev, 1024, 0, 0);
	KTEST_ASSERT(t, b);
	v[0] = dma_pool_alloc(a, GFP_KERNEL, &d[0]);
	v[1] = dma_pool_alloc(a, GFP_KERNEL, &d[1]);
	v[2] = dma_pool_alloc(b, GFP_KERNEL, &d[2]);
	KTEST_ASSERT(t, v[0] && v[1] && v[2]);

	KTEST_EXPECT_EQ(t, read_pools(buf, sizeof(buf)), (long)strlen(buf));
	KTEST_EXPECT_STREQ(t, buf, "poolinfo - 0.1\n"
				   "pool_b              1    4 1024  1\n"
				   "pool_a              2   64   64  1\n");

	dma_pool_free(a, v[0], d[0]);
	dma_pool_free(a, v[1], d[1]);
	dma_pool_free(b, v[2], d[2]);
	dma_pool_destroy(b);
	KTEST_EXPECT_GT(t, read_pools(buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "poolinfo - 0.1\n"
				   "pool_a              0   64   64  1\n");
	// The last pool of the device takes the file with it.
	dma_pool_destroy(a);
	KTEST_EXPECT_EQ(t, read_pools(buf, sizeof(buf)), (long)-ENOENT);
	dma_pool_destroy(other);
	dma_pool_destroy(NULL);
}

// The pages come from the device's coherent allocation: a device that reaches only ISA DMA memory
// gets blocks below 16 MiB, and a device that does no DMA (no mask) gets none at all.
static void pages_follow_the_device_mask(struct ktest *t)
{
	struct device *test_dev = pool_device();

	KTEST_ASSERT(t, test_dev);
	struct dma_pool *pool = dma_pool_create("isa", test_dev, 512, 8, 0);
	KTEST_ASSERT(t, pool);
	dma_addr_t d;
	void *v = dma_pool_alloc(pool, GFP_KERNEL, &d);
	KTEST_ASSERT(t, v);
	KTEST_EXPECT_MSG(t, d + 511 <= DMA_BIT_MASK(24), "block at %#llx", (unsigned long long)d);
	KTEST_EXPECT_EQ(t, d, (dma_addr_t)virt_to_phys(v));
	dma_pool_free(pool, v, d);
	dma_pool_destroy(pool);

	// The same device with DMA switched off: it has no mask at all.
	u64 *mask = test_dev->dma_mask;
	test_dev->dma_mask = NULL;
	pool = dma_pool_create("nodma", test_dev, 64, 8, 0);
	KTEST_ASSERT(t, pool);
	KTEST_EXPECT(t, dma_pool_alloc(pool, GFP_KERNEL, &d) == nullptr);
	dma_pool_destroy(pool);
	test_dev->dma_mask = mask;
}

KTEST_SUITE(dmapool, KTEST_CASE(creation_checks), KTEST_CASE(blocks_aligned_within_boundary),
	    KTEST_CASE(freed_blocks_are_reused), KTEST_CASE(bad_free_and_busy_destroy),
	    KTEST_CASE(pools_listing), KTEST_CASE(pages_follow_the_device_mask));
