// DMA pools: small fixed-size blocks for device DMA, carved out of coherent DMA allocations so that
// no block crosses a given address boundary.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/gfp.h>

struct device;

// lock (interrupts off) protects page_list and every page's chain, in_use and offset.
struct dma_pool {
	struct list_head page_list;
	spinlock_t lock;
	size_t size;	   // block size, a multiple of the alignment, at least 4
	struct device *dev;
	size_t allocation; // bytes of each DMA page
	size_t boundary;   // no block crosses a multiple of this
	char name[32];
	struct list_head pools; // in the device's list of pools, under pools_lock
};

// A free block's first 4 bytes hold the offset of the next free one; an offset at or past the
// allocation ends the chain.
struct dma_page {
	struct list_head page_list;
	void *vaddr;
	dma_addr_t dma;
	unsigned int in_use;
	unsigned int offset;
};

extern "C" {
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary);
void dma_pool_destroy(struct dma_pool *pool);
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);
// A pool destroyed when the device's driver detaches; dmam_pool_destroy destroys it earlier
// (warning when the pool was not one of the device's managed pools).
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);
}
