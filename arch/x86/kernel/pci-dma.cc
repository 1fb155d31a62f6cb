// The machine's coherent DMA allocator. Without an I/O MMU a device's bus address is the
// physical address, and the direct mapping is coherent with every device, so a buffer is plain
// pages below the device's coherent mask. A device's declared pool is the device model's and is
// tried before these are called. A request without a device is served for the fallback device,
// which reaches ISA DMA memory only.
#include <norvo/dma-mapping.h>
#include <norvo/device.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/log2.h>
#include <norvo/bug.h>
#include <norvo/string.h>

static u64 fallback_dma_mask = DMA_BIT_MASK(24);

static struct device x86_dma_fallback_dev = {
	.init_name = "fallback device",
	.dma_mask = &fallback_dma_mask,
	.coherent_dma_mask = DMA_BIT_MASK(24),
};

static unsigned int dma_order(size_t size)
{
	return (unsigned int)order_base_2(DIV_ROUND_UP(size, PAGE_SIZE));
}

void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle,
				 gfp_t gfp)
{
	unsigned int order = dma_order(size);
	struct page *page;
	dma_addr_t addr;

	if (!dev)
		dev = &x86_dma_fallback_dev;
	// A device that does no DMA has no mask.
	if (!dev->dma_mask || !dev->coherent_dma_mask)
		return NULL;

	gfp &= ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32);
	if (dev->coherent_dma_mask <= DMA_BIT_MASK(24))
		gfp |= __GFP_DMA;
again:
	page = alloc_pages(gfp | __GFP_ZERO, order);
	if (!page)
		return NULL;
	addr = (dma_addr_t)page_to_phys(page);
	if (addr + size - 1 > dev->coherent_dma_mask) {
		__free_pages(page, order);
		// Above the mask: ISA DMA memory is the last place to look.
		if (!(gfp & __GFP_DMA)) {
			gfp |= __GFP_DMA;
			goto again;
		}
		return NULL;
	}
	*dma_handle = addr;
	return page_address(page);
}

void dma_generic_free_coherent(struct device *, size_t size, void *vaddr, dma_addr_t)
{
	free_pages((unsigned long)vaddr, dma_order(size));
}
