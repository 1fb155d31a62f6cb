// Managed mappings and pools: a test driver takes one of each and its unbinding gives every one
// back; the resource mapper's refusals leave nothing registered; BARs of a fake PCI function as
// cookies, and the managed table with its all-or-nothing region mapping.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/platform_device.h>
#include <norvo/device.h>
#include <norvo/devres.h>
#include <norvo/dma-mapping.h>
#include <norvo/dmapool.h>
#include <norvo/genalloc.h>
#include <norvo/io.h>
#include <norvo/ioport.h>
#include <norvo/pci_iomap.h>
#include <norvo/vmalloc.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "../drivers/pci/pci_fixture.h"

// Device memory nobody uses in these machines: mapped, never touched.
#define FAKE_MMIO 0xd0000000UL
#define UART_SCRATCH 0x3ff

struct managed_take {
	void __iomem *mem, *res_mem, *port;
	struct dma_pool *pool;
	struct gen_pool *gen;
	void *coherent;
	int probes;
};

static struct managed_take took;
static struct resource fake_res = {
	.start = FAKE_MMIO + 0x1000, .end = FAKE_MMIO + 0x1fff, .name = "ktest-managed-res",
	.flags = RES_FLAG_MEM,
};
static u64 managed_mask = DMA_BIT_MASK(32);

static int managed_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	dma_addr_t handle;

	took.probes++;
	dev->dma_mask = &managed_mask;
	dev->coherent_dma_mask = DMA_BIT_MASK(32);
	took.mem = devm_ioremap(dev, FAKE_MMIO, 4096);
	took.res_mem = devm_ioremap_resource(dev, &fake_res);
	took.port = devm_ioport_map(dev, UART_SCRATCH, 1);
	took.pool = dmam_pool_create("ktest-managed", dev, 64, 8, 0);
	if (took.pool) {
		void *block = dma_pool_alloc(took.pool, GFP_KERNEL, &handle);
		if (block)
			dma_pool_free(took.pool, block, handle);
	}
	took.gen = devm_gen_pool_create(dev, 5, -1);
	if (took.gen) {
		void *chunk = devm_kzalloc(dev, 1024, GFP_KERNEL);
		if (!chunk || gen_pool_add(took.gen, (unsigned long)chunk, 1024, -1))
			took.gen = NULL;
	}
	took.coherent = dmam_alloc_coherent(dev, 8192, &handle, GFP_KERNEL);
	return 0;
}

static struct platform_driver managed_driver = {
	.probe = managed_probe,
	.driver = { .name = "ktest-managed" },
};

static void released_on_unbind(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);

	KTEST_ASSERT(t, platform_driver_register(&managed_driver) == 0);
	// The device outlives the binding: it is what the resources hang on.
	struct platform_device *pdev =
		platform_device_register_simple("ktest-managed", PLATFORM_ID_NONE, NULL, 0);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(pdev));
	device_release_driver(&pdev->dev);
	memset(&took, 0, sizeof(took));
	ktest_mem_take(&before);

	KTEST_ASSERT(t, device_attach(&pdev->dev) == 1);
	KTEST_EXPECT_EQ(t, took.probes, 1);
	KTEST_ASSERT(t, took.mem && took.port && took.pool && took.gen && took.coherent);
	KTEST_ASSERT(t, !IS_ERR(took.res_mem));
	KTEST_EXPECT_EQ(t, (unsigned long)took.port, (unsigned long)UART_SCRATCH + 0x10000);
	KTEST_EXPECT(t, find_vm_area((void *)((unsigned long)took.mem & PAGE_MASK)) != NULL);
	KTEST_EXPECT(t, dev_get_gen_pool(&pdev->dev) == took.gen);
	KTEST_EXPECT(t, !list_empty(&pdev->dev.dma_pools));
	KTEST_EXPECT_EQ(t, gen_pool_avail(took.gen), (size_t)1024);
	// The region is the driver's while it is bound.
	KTEST_EXPECT(t, request_mem_region(fake_res.start, 4096, "other") == NULL);

	device_release_driver(&pdev->dev);
	KTEST_EXPECT(t, find_vm_area((void *)((unsigned long)took.mem & PAGE_MASK)) == NULL);
	KTEST_EXPECT(t, find_vm_area((void *)((unsigned long)took.res_mem & PAGE_MASK)) == NULL);
	KTEST_EXPECT(t, dev_get_gen_pool(&pdev->dev) == NULL);
	KTEST_EXPECT(t, list_empty(&pdev->dev.dma_pools));
	struct resource *again = request_mem_region(fake_res.start, 4096, "other");
	KTEST_EXPECT(t, again != NULL);
	if (again)
		release_mem_region(fake_res.start, 4096);
	KTEST_EXPECT_MEM_RESTORED(t, &before);

	platform_device_unregister(pdev);
	platform_driver_unregister(&managed_driver);
}

// The managed pools can also go before the driver does; only the pool named goes.
static void early_release(struct ktest *t)
{
	struct platform_device *pdev =
		platform_device_register_simple("ktest-managed-early", PLATFORM_ID_NONE, NULL, 0);

	KTEST_ASSERT(t, !IS_ERR_OR_NULL(pdev));
	struct device *dev = &pdev->dev;
	dev->dma_mask = &managed_mask;
	dev->coherent_dma_mask = DMA_BIT_MASK(32);
	struct dma_pool *a = dmam_pool_create("a", dev, 32, 0, 0);
	struct dma_pool *b = dmam_pool_create("b", dev, 32, 0, 0);
	KTEST_ASSERT(t, a && b);
	dmam_pool_destroy(a);
	KTEST_EXPECT(t, dev->dma_pools.next == &b->pools && dev->dma_pools.prev == &b->pools);
	void __iomem *m = devm_ioremap(dev, FAKE_MMIO, 4096);
	KTEST_ASSERT(t, m);
	devm_iounmap(dev, m);
	KTEST_EXPECT(t, find_vm_area((void *)((unsigned long)m & PAGE_MASK)) == NULL);
	// What is left goes with the device's resources.
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 1);
	KTEST_EXPECT(t, list_empty(&dev->dma_pools));
	platform_device_unregister(pdev);
}

// The resource mapper refuses a port resource and a busy region, and keeps nothing of either.
static void resource_refusals(struct ktest *t)
{
	struct platform_device *pdev =
		platform_device_register_simple("ktest-managed-res", PLATFORM_ID_NONE, NULL, 0);
	struct resource port = { .start = 0x3f8, .end = 0x3ff, .name = "uart", .flags = RES_FLAG_IO };
	struct ktest_log r;

	KTEST_ASSERT(t, !IS_ERR_OR_NULL(pdev));
	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(&pdev->dev, &port)), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(&pdev->dev, NULL)), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "ktest-managed-res: invalid resource"), 2);

	struct resource *busy = request_mem_region(fake_res.start, 16, "busy");
	KTEST_ASSERT(t, busy);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(&pdev->dev, &fake_res)), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "can't request region for resource [mem 0xd0001000-0xd0001fff]"), 1);
	release_mem_region(fake_res.start, 16);
	KTEST_EXPECT_EQ(t, devres_release_all(&pdev->dev), 0);
	platform_device_unregister(pdev);
}

KTEST_SUITE(managed_io, KTEST_CASE(released_on_unbind), KTEST_CASE(early_release),
	    KTEST_CASE(resource_refusals));

// ---- PCI BARs --------------------------------------------------------------------------------

static struct pci_dev *bar_function(struct ktest *t, struct fake_pci **fpp)
{
	struct fake_pci *fp = fake_pci_new();

	*fpp = fp;
	if (!fp)
		return NULL;
	struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(3, 0), 0x1234, 0x5678, 0x020000, 0);
	fake_pci_bar(fn, 0, 0x1000, 0x0, 0x80000000);
	fake_pci_bar(fn, 1, 0x20, 0x1, 0x2000);
	fake_pci_bar(fn, 2, 0x4000, 0x0, 0x80004000);
	if (!fake_pci_scan(fp)) {
		KTEST_EXPECT(t, false);
		return NULL;
	}
	return fake_pci_dev(fp, 0, PCI_DEVFN(3, 0));
}

struct range_case {
	int bar;
	unsigned long offset, maxlen;
	bool mapped;
	unsigned long port_cookie; // for the I/O BAR
};

static void bars_as_cookies(struct ktest *t)
{
	static const struct range_case cases[] = {
		{ 1, 0, 0, true, 0x12000 },
		{ 1, 0x10, 4, true, 0x12010 },
		{ 1, 0x20, 0, false, 0 }, // offset = length
		{ 0, 0x10, 0, true, 0 },
		{ 0, 0x1000, 0, false, 0 },
		{ 3, 0, 0, false, 0 }, // unassigned
	};
	struct fake_pci *fp;
	struct pci_dev *pdev = bar_function(t, &fp);

	KTEST_ASSERT(t, pdev);
	for (const struct range_case &c : cases) {
		void __iomem *p = pci_iomap_range(pdev, c.bar, c.offset, c.maxlen);
		KTEST_EXPECT_MSG(t, (p != NULL) == c.mapped, "BAR %d offset %#lx: %p", c.bar,
				 c.offset, p);
		if (!p)
			continue;
		if (c.port_cookie)
			KTEST_EXPECT_EQ(t, (unsigned long)p, c.port_cookie);
		else
			KTEST_EXPECT_EQ(t, (unsigned long)p & ~PAGE_MASK, c.offset & ~PAGE_MASK);
		pci_iounmap(pdev, p);
		if (!c.port_cookie)
			KTEST_EXPECT(t, find_vm_area((void *)((unsigned long)p & PAGE_MASK)) == NULL);
	}
	fake_pci_free(fp);
}

static void managed_table(struct ktest *t)
{
	struct fake_pci *fp;
	struct pci_dev *pdev = bar_function(t, &fp);

	KTEST_ASSERT(t, pdev);
	void __iomem *const *table = pcim_iomap_table(pdev);
	KTEST_ASSERT(t, table);
	KTEST_EXPECT(t, pcim_iomap_table(pdev) == table); // one table per device

	KTEST_EXPECT_EQ(t, pcim_iomap_regions(pdev, 0x3, "ktest"), 0);
	KTEST_EXPECT_GE(t, (unsigned long)table[0], 0x40000UL);
	KTEST_EXPECT_EQ(t, (unsigned long)table[1], 0x12000UL);
	KTEST_EXPECT(t, pcim_iomap(pdev, 0, 0) == NULL); // a slot is mapped once
	KTEST_EXPECT(t, request_mem_region(0x80000000, 0x1000, "other") == NULL);
	pcim_iounmap_regions(pdev, 0x3);
	KTEST_EXPECT(t, table[0] == NULL && table[1] == NULL);

	// BAR 2 taken by someone else: BAR 0, done first, is unmapped and released again.
	struct resource *busy = request_mem_region(0x80004000, 0x4000, "busy");
	KTEST_ASSERT(t, busy);
	KTEST_EXPECT_EQ(t, pcim_iomap_regions(pdev, 0x5, "ktest"), -EBUSY);
	KTEST_EXPECT(t, table[0] == NULL && table[2] == NULL);
	struct resource *bar0 = request_mem_region(0x80000000, 0x1000, "other");
	KTEST_EXPECT(t, bar0 != NULL);
	if (bar0)
		release_mem_region(0x80000000, 0x1000);
	release_mem_region(0x80004000, 0x4000);

	// A BAR of no length cannot be mapped, and the ones before it are undone.
	KTEST_EXPECT_EQ(t, pcim_iomap_regions(pdev, 0x9, "ktest"), -EINVAL);
	KTEST_EXPECT(t, table[0] == NULL);

	// The rest of the BARs requested, the one in the mask mapped.
	KTEST_EXPECT_EQ(t, pcim_iomap_regions_request_all(pdev, 0x4, "ktest"), 0);
	KTEST_EXPECT(t, table[2] != NULL && table[0] == NULL);
	KTEST_EXPECT(t, request_region(0x2000, 0x20, "other") == NULL);

	// Unbinding unmaps the table; the regions are the managed-enable record's to release.
	void __iomem *mapped = table[2];
	devres_release_all(&pdev->dev);
	KTEST_EXPECT(t, find_vm_area((void *)((unsigned long)mapped & PAGE_MASK)) == NULL);
	pci_release_selected_regions(pdev, 0x7);
	fake_pci_free(fp);
}

KTEST_SUITE(pci_iomap, KTEST_CASE(bars_as_cookies), KTEST_CASE(managed_table));
