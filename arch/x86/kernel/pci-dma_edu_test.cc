// DMA through a real device: a test driver bound to the emulator's "edu" device by
// driver_override moves a page into the device's own buffer and back with its DMA engine,
// through a coherent buffer, a DMA pool's block and streaming mappings, under the device's
// 28-bit mask. With bouncing forced every streaming mapping goes through the bounce buffer;
// without it a page above the mask cannot be mapped at all.
#include <norvo/ktest.h>
#include <norvo/pci.h>
#include <norvo/pci_iomap.h>
#include <norvo/dma-mapping.h>
#include <norvo/dmapool.h>
#include <norvo/swiotlb.h>
#include <norvo/io.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include <norvo/string.h>

#define EDU_VENDOR 0x1234
#define EDU_DEVICE 0x11e8
#define EDU_ID 0x00
#define EDU_LIVENESS 0x04
#define EDU_DMA_SRC 0x80
#define EDU_DMA_DST 0x88
#define EDU_DMA_COUNT 0x90
#define EDU_DMA_CMD 0x98
#define EDU_DMA_START 1
#define EDU_DMA_TO_RAM 2
#define EDU_BUFFER 0x40000 // the device's own 4 KiB, in its DMA address space
#define EDU_MASK DMA_BIT_MASK(28)

struct edu {
	struct pci_dev *pdev;
	u8 __iomem *regs;
	struct dma_pool *pool;
	int probe_error;
};

static struct edu edu;

// The engine copies at a virtual-clock deadline, not at once: wait for the start bit to clear.
static bool edu_dma(u64 src, u64 dst, u32 count, bool to_ram)
{
	iowrite32((u32)src, edu.regs + EDU_DMA_SRC);
	iowrite32((u32)(src >> 32), edu.regs + EDU_DMA_SRC + 4);
	iowrite32((u32)dst, edu.regs + EDU_DMA_DST);
	iowrite32((u32)(dst >> 32), edu.regs + EDU_DMA_DST + 4);
	iowrite32(count, edu.regs + EDU_DMA_COUNT);
	iowrite32(EDU_DMA_START | (to_ram ? EDU_DMA_TO_RAM : 0), edu.regs + EDU_DMA_CMD);
	for (int i = 0; i < 400; i++) {
		if (!(ioread32(edu.regs + EDU_DMA_CMD) & EDU_DMA_START))
			return true;
		msleep(5);
	}
	return false;
}

static int edu_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
	int rc = pci_enable_device(pdev);

	if (rc)
		return edu.probe_error = rc;
	pci_set_master(pdev);
	rc = pcim_iomap_regions(pdev, 1 << 0, "ktest-dma-edu");
	if (rc)
		goto disable;
	rc = dma_set_mask_and_coherent(&pdev->dev, EDU_MASK);
	if (rc)
		goto unmap;
	edu.regs = (u8 __iomem *)pcim_iomap_table(pdev)[0];
	edu.pool = dmam_pool_create("edu", &pdev->dev, 256, 64, 0);
	if (!edu.pool) {
		rc = -ENOMEM;
		goto unmap;
	}
	edu.pdev = pdev;
	return 0;
unmap:
	pcim_iounmap_regions(pdev, 1 << 0);
disable:
	pci_disable_device(pdev);
	return edu.probe_error = rc;
}

static void edu_remove(struct pci_dev *pdev)
{
	pcim_iounmap_regions(pdev, 1 << 0);
	pci_disable_device(pdev);
	edu.pdev = NULL;
}

static struct pci_driver edu_driver = {
	.name = "ktest-dma-edu",
	.id_table = NULL, // bound only by driver_override
	.probe = edu_probe,
	.remove = edu_remove,
};

static void fill(u8 *p, size_t n, int seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(seed * 37 + i * 7);
}

static bool filled(const u8 *p, size_t n, int seed)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != (u8)(seed * 37 + i * 7))
			return false;
	return true;
}

// Out to the device from one buffer and back into another, both by bus address.
static bool round_trip(struct ktest *t, dma_addr_t out, dma_addr_t in, u32 count)
{
	bool ok = edu_dma(out, EDU_BUFFER, count, false) && edu_dma(EDU_BUFFER, in, count, true);

	KTEST_EXPECT_MSG(t, ok, "DMA %#llx -> device -> %#llx did not finish",
			 (unsigned long long)out, (unsigned long long)in);
	return ok;
}

static struct pci_dev *bind_edu(struct ktest *t)
{
	struct pci_dev *pdev = pci_get_device(EDU_VENDOR, EDU_DEVICE, NULL);

	KTEST_EXPECT_MSG(t, pdev, "no edu device (the boot gives QEMU -device edu)");
	if (!pdev)
		return NULL;
	memset(&edu, 0, sizeof(edu));
	kfree(pdev->driver_override);
	pdev->driver_override = kstrdup(edu_driver.name, GFP_KERNEL);
	if (pci_register_driver(&edu_driver) || edu.pdev != pdev) {
		KTEST_EXPECT_MSG(t, false, "the test driver did not bind: %d", edu.probe_error);
		pci_unregister_driver(&edu_driver);
		pci_dev_put(pdev);
		return NULL;
	}
	return pdev;
}

static void unbind_edu(struct pci_dev *pdev)
{
	pci_unregister_driver(&edu_driver);
	kfree(pdev->driver_override);
	pdev->driver_override = NULL;
	pci_dev_put(pdev);
}

static void registers_and_coherent(struct ktest *t)
{
	struct pci_dev *pdev = bind_edu(t);

	if (!pdev)
		return;
	struct device *dev = &pdev->dev;
	KTEST_EXPECT_EQ(t, ioread32(edu.regs + EDU_ID) & 0xff, 0xedU);
	iowrite32(0x12345678, edu.regs + EDU_LIVENESS);
	KTEST_EXPECT_EQ(t, ioread32(edu.regs + EDU_LIVENESS), ~0x12345678U);
	KTEST_EXPECT_EQ(t, *dev->dma_mask, EDU_MASK);

	dma_addr_t out_h, in_h;
	u8 *out = (u8 *)dma_alloc_coherent(dev, PAGE_SIZE, &out_h, GFP_KERNEL);
	u8 *in = (u8 *)dma_alloc_coherent(dev, PAGE_SIZE, &in_h, GFP_KERNEL);
	KTEST_ASSERT(t, out && in);
	KTEST_EXPECT_LE(t, out_h + PAGE_SIZE - 1, EDU_MASK);
	KTEST_EXPECT_LE(t, in_h + PAGE_SIZE - 1, EDU_MASK);
	// The emulated engine refuses a transfer that ends exactly at its buffer's end.
	fill(out, 4000, 1);
	if (round_trip(t, out_h, in_h, 4000))
		KTEST_EXPECT(t, filled(in, 4000, 1));
	dma_free_coherent(dev, PAGE_SIZE, out, out_h);

	// A pool's blocks are coherent memory of the same device: the DMA lands in the block.
	dma_addr_t blk_h;
	u8 *blk = (u8 *)dma_pool_alloc(edu.pool, GFP_KERNEL, &blk_h);
	KTEST_ASSERT(t, blk);
	KTEST_EXPECT_EQ(t, blk_h & 63, 0ULL);
	KTEST_EXPECT_LE(t, blk_h + 255, EDU_MASK);
	fill(in, 256, 2);
	if (round_trip(t, in_h, blk_h, 256))
		KTEST_EXPECT(t, filled(blk, 256, 2));
	dma_pool_free(edu.pool, blk, blk_h);
	dma_free_coherent(dev, PAGE_SIZE, in, in_h);
	unbind_edu(pdev);
	// The managed pool went with the driver.
	KTEST_EXPECT(t, list_empty(&dev->dma_pools));
}

// A page the device cannot reach, when the machine has one (only above 256 MiB of memory):
// taken from low memory so that it has a kernel address.
static struct page *page_above_mask(void)
{
	struct page *held[64], *found = NULL;
	int n = 0;

	while (n < 64 && !found) {
		struct page *p = alloc_pages(GFP_KERNEL, 4);
		if (!p)
			break;
		if (page_to_phys(p) > EDU_MASK)
			found = p;
		else
			held[n++] = p;
	}
	while (n--)
		__free_pages(held[n], 4);
	return found;
}

static void streaming(struct ktest *t)
{
	struct pci_dev *pdev = bind_edu(t);

	if (!pdev)
		return;
	struct device *dev = &pdev->dev;
	// Buffers the device can reach wherever memory ends: from ISA DMA memory.
	u8 *out = (u8 *)kmalloc(3000, GFP_KERNEL | GFP_DMA);
	u8 *in = (u8 *)kmalloc(3000, GFP_KERNEL | GFP_DMA);
	KTEST_ASSERT(t, out && in);
	fill(out, 3000, 3);
	memset(in, 0, 3000);

	// A pool above the device's mask (top-down low memory at 1 GiB) is no use to it: every
	// forced mapping fails then. A boot never puts it across the mask.
	bool bounce_ops = dma_ops == &swiotlb_dma_ops;
	bool pool_reachable = bounce_ops && io_tlb_end - 1 <= EDU_MASK;
	bool unreachable_pool = swiotlb_force && io_tlb_start > EDU_MASK;
	KTEST_ASSERT(t, !bounce_ops || pool_reachable || io_tlb_start > EDU_MASK);

	dma_addr_t out_h = dma_map_single(dev, out, 3000, DMA_TO_DEVICE);
	dma_addr_t in_h = dma_map_single(dev, in, 3000, DMA_FROM_DEVICE);
	if (unreachable_pool) {
		KTEST_EXPECT(t, dma_mapping_error(dev, out_h) && dma_mapping_error(dev, in_h));
		KTEST_EXPECT_EQ(t, out_h, (dma_addr_t)io_tlb_overflow_buffer);
		kfree(out);
		kfree(in);
		unbind_edu(pdev);
		return;
	}
	KTEST_ASSERT(t, !dma_mapping_error(dev, out_h) && !dma_mapping_error(dev, in_h));
	// Forced, every mapping bounces; otherwise a reachable buffer is used in place.
	KTEST_EXPECT_EQ(t, (bool)is_swiotlb_buffer(out_h), (bool)swiotlb_force);
	KTEST_EXPECT_EQ(t, (bool)is_swiotlb_buffer(in_h), (bool)swiotlb_force);
	if (!swiotlb_force)
		KTEST_EXPECT_EQ(t, out_h, (dma_addr_t)virt_to_phys(out));
	if (round_trip(t, out_h, in_h, 3000)) {
		dma_sync_single_for_cpu(dev, in_h, 3000, DMA_FROM_DEVICE);
		KTEST_EXPECT(t, filled(in, 3000, 3));
		// Given back to the device, written again by it, and read at unmap.
		dma_sync_single_for_device(dev, in_h, 3000, DMA_FROM_DEVICE);
		fill(out, 3000, 4);
		dma_sync_single_for_device(dev, out_h, 3000, DMA_TO_DEVICE);
		if (round_trip(t, out_h, in_h, 3000)) {
			dma_unmap_single(dev, in_h, 3000, DMA_FROM_DEVICE);
			KTEST_EXPECT(t, filled(in, 3000, 4));
			in_h = 0;
		}
	}
	dma_unmap_single(dev, out_h, 3000, DMA_TO_DEVICE);
	if (in_h)
		dma_unmap_single(dev, in_h, 3000, DMA_FROM_DEVICE);

	// A page above the device's mask: bounced when the bounce buffer is in reach, refused by
	// the direct mapping and when the pool is out of reach too.
	struct page *high = page_above_mask();
	if (high) {
		u8 *hbuf = (u8 *)page_address(high);
		fill(hbuf, 2048, 5);
		dma_addr_t h = dma_map_page(dev, high, 0, 2048, DMA_BIDIRECTIONAL);
		KTEST_EXPECT_EQ(t, (bool)dma_mapping_error(dev, h), !pool_reachable);
		if (!dma_mapping_error(dev, h)) {
			KTEST_EXPECT(t, is_swiotlb_buffer(h) && h + 2047 <= EDU_MASK);
			in_h = dma_map_single(dev, in, 2048, DMA_FROM_DEVICE);
			if (round_trip(t, h, in_h, 2048)) {
				dma_unmap_single(dev, in_h, 2048, DMA_FROM_DEVICE);
				KTEST_EXPECT(t, filled(in, 2048, 5));
				// And back into the high page, through its bounce slots.
				fill(in, 2048, 6);
				in_h = dma_map_single(dev, in, 2048, DMA_TO_DEVICE);
				if (round_trip(t, in_h, h, 2048)) {
					dma_unmap_page(dev, h, 2048, DMA_BIDIRECTIONAL);
					KTEST_EXPECT(t, filled(hbuf, 2048, 6));
					h = 0;
				}
			}
			dma_unmap_single(dev, in_h, 2048, DMA_TO_DEVICE);
			if (h)
				dma_unmap_page(dev, h, 2048, DMA_BIDIRECTIONAL);
		}
		__free_pages(high, 4);
	}
	kfree(out);
	kfree(in);
	unbind_edu(pdev);
}

KTEST_SUITE(dma_edu, KTEST_CASE(registers_and_coherent), KTEST_CASE(streaming));
