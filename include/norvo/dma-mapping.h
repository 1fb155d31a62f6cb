// Coherent DMA memory: buffers that the CPU and a device see alike, from a device's declared
// pool first, and their managed (released with the driver) variants; helpers that DMA
// implementations share for user mappings, scatter lists and remapped page ranges.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <asm/pgtable_types.h>

struct device;
struct vm_area_struct;
struct sg_table;
struct page;

#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

// Declaration flags of a device's own coherent pool.
#define DMA_POOL_MAPPED 1    // the pool is mapped into kernel space
#define DMA_POOL_IO 2	     // reachable only through I/O accessors
#define DMA_POOL_CHILDREN 4  // also serves child devices (not acted on here)
#define DMA_POOL_EXCLUSIVE 8 // never fall back to normal memory when exhausted

extern "C" {
int dma_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr,
				size_t size, int flags);
void dma_release_declared_memory(struct device *dev);
void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size);
// Non-zero when the device's pool handled the request (*ret is then the buffer, or NULL when
// an exclusive pool is exhausted); 0 sends the caller to normal memory.
int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret);
int dma_release_from_coherent(struct device *dev, int order, void *vaddr);
int dma_mmap_from_coherent(struct device *dev, struct vm_area_struct *vma, void *vaddr,
			   size_t size, int *ret);

// Coherent buffers: the device's pool, else the architecture's pages below its mask.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
// The architecture's part: pages below the device's coherent mask, for a caller that has
// already tried the device's pool.
void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle,
				 gfp_t gfp);
void dma_generic_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);

void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
int dmam_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr,
				 dma_addr_t device_addr, size_t size, int flags);
void dmam_release_declared_memory(struct device *dev);

int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
		    dma_addr_t dma_addr, size_t size);
int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr,
			   dma_addr_t handle, size_t size);
void *dma_common_pages_remap(struct page **pages, size_t size, unsigned long vm_flags,
			     pgprot_t prot, const void *caller);
void *dma_common_contiguous_remap(struct page *page, size_t size, unsigned long vm_flags,
				  pgprot_t prot, const void *caller);
void dma_common_free_remap(void *cpu_addr, size_t size, unsigned long vm_flags);
}
