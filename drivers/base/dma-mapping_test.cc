// Declared coherent memory and managed DMA: pool declaration and its refusals, aligned runs,
// exclusive pools, occupied ranges, managed buffers and pools with their release, and the shared
// remap and scatter-list helpers.
#include <norvo/ktest.h>
#include <norvo/device.h>
#include <norvo/dma-mapping.h>
#include <norvo/devres.h>
#include <norvo/scatterlist.h>
#include <norvo/vmalloc.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>

#define POOL_PAGES 16 // 64 KiB
#define POOL_ORDER 4
#define DEV_BASE 0x40000000ULL // the device's own address of the pool

static void kt_release(struct device *dev)
{
	kfree(dev);
}

// A device that can do 32-bit DMA, and RAM for its pool.
struct fixture {
	struct device *dev;
	struct page *ram;
	phys_addr_t phys;
};

static bool fixture_init(struct fixture *f)
{
	f->dev = (struct device *)kzalloc(sizeof(*f->dev), GFP_KERNEL);
	f->ram = alloc_pages(GFP_KERNEL, POOL_ORDER);
	if (!f->dev || !f->ram)
		return false;
	device_initialize(f->dev);
	dev_set_name(f->dev, "kt-dma");
	f->dev->release = kt_release;
	f->dev->coherent_dma_mask = DMA_BIT_MASK(32);
	f->dev->dma_mask = &f->dev->coherent_dma_mask;
	f->phys = page_to_phys(f->ram);
	return true;
}

static void fixture_exit(struct fixture *f)
{
	dma_release_declared_memory(f->dev);
	devres_release_all(f->dev);
	put_device(f->dev);
	__free_pages(f->ram, POOL_ORDER);
}

static bool in_pool(dma_addr_t handle)
{
	return handle >= DEV_BASE && handle < DEV_BASE + POOL_PAGES * PAGE_SIZE;
}

static void declaring_pools(struct ktest *t)
{
	static const struct {
		int flags;
		size_t size;
		int ret;
	} cases[] = {
		{ 0, POOL_PAGES * PAGE_SIZE, 0 },
		{ DMA_POOL_MAPPED, POOL_PAGES * PAGE_SIZE, DMA_POOL_MAPPED },
		{ DMA_POOL_IO, POOL_PAGES * PAGE_SIZE, DMA_POOL_IO },
		{ DMA_POOL_MAPPED | DMA_POOL_IO, POOL_PAGES * PAGE_SIZE, DMA_POOL_MAPPED },
		{ DMA_POOL_EXCLUSIVE, POOL_PAGES * PAGE_SIZE, 0 },
		{ DMA_POOL_MAPPED, 0, 0 },
	};
	struct fixture f;
	void *first;

	KTEST_ASSERT(t, fixture_init(&f));
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, dma_declare_coherent_memory(f.dev, f.phys, DEV_BASE, c.size, c.flags),
				c.ret);
		KTEST_EXPECT_EQ(t, f.dev->dma_mem != NULL, c.ret != 0);
		dma_release_declared_memory(f.dev);
		KTEST_EXPECT(t, f.dev->dma_mem == NULL);
	}

	// A second pool is refused and the first stays.
	KTEST_ASSERT(t, dma_declare_coherent_memory(f.dev, f.phys, DEV_BASE, POOL_PAGES * PAGE_SIZE,
						    DMA_POOL_MAPPED) == DMA_POOL_MAPPED);
	first = f.dev->dma_mem;
	KTEST_EXPECT_EQ(t, dma_declare_coherent_memory(f.dev, f.phys, DEV_BASE, PAGE_SIZE,
						       DMA_POOL_MAPPED),
			0);
	KTEST_EXPECT(t, f.dev->dma_mem == first);
	fixture_exit(&f);
}

static void pool_allocations(struct ktest *t)
{
	struct fixture f;
	dma_addr_t one, two, three;
	void *a, *b, *c;

	KTEST_ASSERT(t, fixture_init(&f));
	KTEST_ASSERT(t, dma_declare_coherent_memory(f.dev, f.phys, DEV_BASE, POOL_PAGES * PAGE_SIZE,
						    DMA_POOL_MAPPED) == DMA_POOL_MAPPED);
	a = dma_alloc_coherent(f.dev, 100, &one, GFP_KERNEL);
	KTEST_ASSERT(t, a != NULL);
	KTEST_EXPECT_EQ(t, one, DEV_BASE);
	// 5000 bytes take two pages aligned to two: page 2, not page 1.
	b = dma_alloc_coherent(f.dev, 5000, &two, GFP_KERNEL);
	KTEST_ASSERT(t, b != NULL);
	KTEST_EXPECT_EQ(t, two, DEV_BASE + 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, (char *)b - (char *)a, (long)(2 * PAGE_SIZE));
	// The single page left before it is still free.
	c = dma_alloc_coherent(f.dev, PAGE_SIZE, &three, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, three, DEV_BASE + PAGE_SIZE);

	// Given back, the run is handed out again, zeroed.
	memset(b, 0xff, 5000);
	dma_free_coherent(f.dev, 5000, b, two);
	b = dma_alloc_coherent(f.dev, 5000, &two, GFP_KERNEL);
	KTEST_ASSERT(t, b != NULL);
	KTEST_EXPECT_EQ(t, two, DEV_BASE + 2 * PAGE_SIZE);
	KTEST_EXPECT(t, !memchr_inv(b, 0, 5000));

	// Wider than the pool: normal memory, below the device's mask.
	KTEST_EXPECT_EQ(t, dma_release_from_coherent(f.dev, 0, a), 1);
	a = dma_alloc_coherent(f.dev, (POOL_PAGES + 1) * PAGE_SIZE, &one, GFP_KERNEL);
	KTEST_ASSERT(t, a != NULL);
	KTEST_EXPECT(t, !in_pool(one));
	KTEST_EXPECT_LE(t, one + (POOL_PAGES + 1) * PAGE_SIZE - 1, DMA_BIT_MASK(32));
	KTEST_EXPECT_EQ(t, dma_release_from_coherent(f.dev, POOL_ORDER + 1, a), 0);
	dma_free_coherent(f.dev, (POOL_PAGES + 1) * PAGE_SIZE, a, one);
	dma_free_coherent(f.dev, PAGE_SIZE, c, three);
	dma_free_coherent(f.dev, 5000, b, two);
	fixture_exit(&f);
}

static void exclusive_pool_exhausted(struct ktest *t)
{
	static const struct {
		int flags;
		bool falls_back;
	} cases[] = {
		{ DMA_POOL_MAPPED, true },
		{ DMA_POOL_MAPPED | DMA_POOL_EXCLUSIVE, false },
	};

	for (const auto &c : cases) {
		struct fixture f;
		dma_addr_t whole, more = 0;
		void *all, *extra;

		KTEST_ASSERT(t, fixture_init(&f));
		KTEST_ASSERT(t, dma_declare_coherent_memory(f.dev, f.phys, DEV_BASE,
							    POOL_PAGES * PAGE_SIZE, c.flags) != 0);
		all = dma_alloc_coherent(f.dev, POOL_PAGES * PAGE_SIZE, &whole, GFP_KERNEL);
		KTEST_ASSERT(t, all != NULL);
		KTEST_EXPECT_EQ(t, whole, DEV_BASE);
		extra = dma_alloc_coherent(f.dev, PAGE_SIZE, &more, GFP_KERNEL);
		KTEST_EXPECT_EQ(t, extra != NULL, c.falls_back);
		if (extra) {
			KTEST_EXPECT(t, !in_pool(more));
			dma_free_coherent(f.dev, PAGE_SIZE, extra, more);
		}
		dma_free_coherent(f.dev, POOL_PAGES * PAGE_SIZE, all, whole);
		fixture_exit(&f);
	}
}

static void occupied_ranges(struct ktest *t)
{
	struct fixture f;
	dma_addr_t h;
	void *p, *q;

	KTEST_ASSERT(t, fixture_init(&f));
	KTEST_EXPECT_EQ(t, PTR_ERR(dma_mark_declared_memory_occupied(f.dev, DEV_BASE, PAGE_SIZE)),
			-EINVAL);
	KTEST_ASSERT(t, dma_declare_coherent_memory(f.dev, f.phys, DEV_BASE, POOL_PAGES * PAGE_SIZE,
						    DMA_POOL_MAPPED) == DMA_POOL_MAPPED);
	p = dma_alloc_coherent(f.dev, PAGE_SIZE, &h, GFP_KERNEL);
	KTEST_ASSERT(t, p != NULL && h == DEV_BASE);
	// Reaching into page 1 from an offset: the page-aligned address of page 1.
	q = dma_mark_declared_memory_occupied(f.dev, DEV_BASE + PAGE_SIZE + 100, 100);
	KTEST_ASSERT(t, !IS_ERR(q));
	KTEST_EXPECT_EQ(t, (char *)q - (char *)p, (long)PAGE_SIZE);
	// Taken twice is an error.
	KTEST_EXPECT(t, IS_ERR(dma_mark_declared_memory_occupied(f.dev, DEV_BASE + PAGE_SIZE, 1)));
	q = dma_alloc_coherent(f.dev, PAGE_SIZE, &h, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, h, DEV_BASE + 2 * PAGE_SIZE);
	dma_free_coherent(f.dev, PAGE_SIZE, q, h);
	dma_free_coherent(f.dev, PAGE_SIZE, p, DEV_BASE);
	fixture_exit(&f);
}

static void managed_buffers_and_pools(struct ktest *t)
{
	struct fixture f;
	dma_addr_t h1, h2, h3;
	void *a, *b, *plain;

	KTEST_ASSERT(t, fixture_init(&f));
	a = dmam_alloc_coherent(f.dev, 100, &h1, GFP_KERNEL);
	b = dmam_alloc_coherent(f.dev, 3 * PAGE_SIZE, &h2, GFP_KERNEL);
	KTEST_ASSERT(t, a && b);
	dmam_free_coherent(f.dev, 100, a, h1);
	// Not a managed buffer: freed, and a warning that no record matched.
	plain = dma_alloc_coherent(f.dev, 100, &h3, GFP_KERNEL);
	KTEST_ASSERT(t, plain != NULL);
	KTEST_FAULT_BEGIN(t);
	dmam_free_coherent(f.dev, 100, plain, h3);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, devres_release_all(f.dev), 1);

	// A managed pool goes with the driver...
	KTEST_EXPECT_EQ(t, dmam_declare_coherent_memory(f.dev, f.phys, DEV_BASE,
							POOL_PAGES * PAGE_SIZE, DMA_POOL_IO),
			DMA_POOL_IO);
	a = dmam_alloc_coherent(f.dev, PAGE_SIZE, &h1, GFP_KERNEL);
	KTEST_ASSERT(t, a != NULL);
	KTEST_EXPECT(t, in_pool(h1));
	KTEST_EXPECT_EQ(t, devres_release_all(f.dev), 2);
	KTEST_EXPECT(t, f.dev->dma_mem == NULL);
	// ...and a refused one leaves no record.
	KTEST_EXPECT_EQ(t, dmam_declare_coherent_memory(f.dev, f.phys, DEV_BASE, 0, DMA_POOL_IO), 0);
	KTEST_EXPECT_EQ(t, devres_release_all(f.dev), 0);

	// Dropping the record keeps the pool declared.
	KTEST_ASSERT(t, dmam_declare_coherent_memory(f.dev, f.phys, DEV_BASE,
						     POOL_PAGES * PAGE_SIZE, DMA_POOL_MAPPED) != 0);
	dmam_release_declared_memory(f.dev);
	KTEST_EXPECT_EQ(t, devres_release_all(f.dev), 0);
	KTEST_EXPECT(t, f.dev->dma_mem != NULL);
	KTEST_FAULT_BEGIN(t);
	dmam_release_declared_memory(f.dev);
	KTEST_FAULT_END(t);
	fixture_exit(&f);
}

static void remaps_and_tables(struct ktest *t)
{
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	struct sg_table sgt;
	char *direct, *remap;
	void *plain;

	KTEST_ASSERT(t, pages != NULL);
	direct = (char *)page_address(pages);
	remap = (char *)dma_common_contiguous_remap(pages, 2 * PAGE_SIZE,
						    VMAREA_MAP | VMAREA_USERMAP, PAGE_KERNEL,
						    (const void *)remaps_and_tables);
	KTEST_ASSERT(t, remap != NULL);
	// The same two pages, in order, at another address.
	direct[10] = 'a';
	direct[PAGE_SIZE + 10] = 'b';
	KTEST_EXPECT_EQ(t, remap[10], 'a');
	KTEST_EXPECT_EQ(t, remap[PAGE_SIZE + 10], 'b');

	// Flags the area lacks, or an address that is no area: warned and left alone.
	plain = kmalloc(64, GFP_KERNEL);
	KTEST_FAULT_BEGIN(t);
	dma_common_free_remap(remap, 2 * PAGE_SIZE, VMAREA_IOREMAP);
	dma_common_free_remap(plain, 64, VMAREA_MAP);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, find_vm_area(remap) != NULL);
	KTEST_EXPECT_EQ(t, remap[10], 'a');
	dma_common_free_remap(remap, 2 * PAGE_SIZE, VMAREA_USERMAP);
	KTEST_EXPECT(t, find_vm_area(remap) == NULL);
	kfree(plain);

	// One entry for the buffer, its length in whole pages.
	KTEST_ASSERT(t, dma_common_get_sgtable(NULL, &sgt, direct + PAGE_SIZE, 0, 100) == 0);
	KTEST_EXPECT_EQ(t, sgt.nents, 1u);
	KTEST_EXPECT(t, sg_page(sgt.sgl) == pages + 1);
	KTEST_EXPECT_EQ(t, sgt.sgl->offset, 0u);
	KTEST_EXPECT_EQ(t, sgt.sgl->length, (unsigned int)PAGE_SIZE);
	sg_free_table(&sgt);
	__free_pages(pages, 1);
}

KTEST_SUITE(dma_coherent, KTEST_CASE(declaring_pools), KTEST_CASE(pool_allocations),
	    KTEST_CASE(exclusive_pool_exhausted), KTEST_CASE(occupied_ranges),
	    KTEST_CASE(managed_buffers_and_pools), KTEST_CASE(remaps_and_tables));
