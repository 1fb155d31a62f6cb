// DMA mapping: the operations table every request goes through (installed once at boot, read
// without locking afterwards), the caller-side interface over it, masks, coherent buffers from a
// device's declared pool first, and their managed (released with the driver) variants; helpers
// that DMA implementations share for user mappings, scatter lists and remapped page ranges.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/dma-direction.h>
#include <asm/pgtable_types.h>

struct device;
struct vm_area_struct;
struct sg_table;
struct scatterlist;
struct page;
// Mapping attributes: no implementation here looks at them; callers pass NULL.
struct dma_attrs;

#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

// The failed-mapping address of operations without a mapping_error test.
#define DMA_ERROR_CODE 0

// A NULL slot leaves the caller-side interface's generic behaviour (mostly: nothing to do).
struct dma_map_ops {
	void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		       struct dma_attrs *attrs);
	void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		     struct dma_attrs *attrs);
	int (*mmap)(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
		    dma_addr_t dma_addr, size_t size, struct dma_attrs *attrs);
	int (*get_sgtable)(struct device *dev, struct sg_table *sgt, void *cpu_addr,
			   dma_addr_t dma_addr, size_t size, struct dma_attrs *attrs);
	dma_addr_t (*map_page)(struct device *dev, struct page *page, unsigned long offset,
			       size_t size, enum dma_data_direction dir, struct dma_attrs *attrs);
	void (*unmap_page)(struct device *dev, dma_addr_t dma_handle, size_t size,
			   enum dma_data_direction dir, struct dma_attrs *attrs);
	int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents,
		      enum dma_data_direction dir, struct dma_attrs *attrs);
	void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents,
			 enum dma_data_direction dir, struct dma_attrs *attrs);
	void (*sync_single_for_cpu)(struct device *dev, dma_addr_t dma_handle, size_t size,
				    enum dma_data_direction dir);
	void (*sync_single_for_device)(struct device *dev, dma_addr_t dma_handle, size_t size,
				       enum dma_data_direction dir);
	void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nents,
				enum dma_data_direction dir);
	void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nents,
				   enum dma_data_direction dir);
	int (*mapping_error)(struct device *dev, dma_addr_t dma_addr);
	int (*dma_supported)(struct device *dev, u64 mask);
	int (*set_dma_mask)(struct device *dev, u64 mask);
	int is_phys;
};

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

extern struct dma_map_ops *dma_ops;
extern struct dma_map_ops nommu_dma_ops;

// Coherent buffers: the device's pool, else the operations' alloc (free warns with interrupts
// off). A NULL device is served as the fallback device, which reaches ISA DMA memory only.
void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		      struct dma_attrs *attrs);
void dma_free_attrs(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		    struct dma_attrs *attrs);
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
// Pages below the device's coherent mask (nommu's alloc and swiotlb's first try).
void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle,
				 gfp_t gfp, struct dma_attrs *attrs);
void dma_generic_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
			       struct dma_attrs *attrs);

// Streaming mappings. A failed mapping is told by dma_mapping_error, never by the address alone.
dma_addr_t dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			enum dma_data_direction dir);
void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
dma_addr_t dma_map_single_attrs(struct device *dev, void *ptr, size_t size,
				enum dma_data_direction dir, struct dma_attrs *attrs);
void dma_unmap_single_attrs(struct device *dev, dma_addr_t addr, size_t size,
			    enum dma_data_direction dir, struct dma_attrs *attrs);
int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents,
		     enum dma_data_direction dir, struct dma_attrs *attrs);
void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents,
			enum dma_data_direction dir, struct dma_attrs *attrs);
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size,
			     enum dma_data_direction dir);
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
				enum dma_data_direction dir);
void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems,
			 enum dma_data_direction dir);
void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems,
			    enum dma_data_direction dir);
int dma_mapping_error(struct device *dev, dma_addr_t dma_addr);

// Masks: 0 when the device cannot work with the mask; -EIO from the setters then.
int dma_supported(struct device *dev, u64 mask);
int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);
int dma_set_mask_and_coherent(struct device *dev, u64 mask);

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

static inline dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size,
					enum dma_data_direction dir)
{
	return dma_map_single_attrs(dev, ptr, size, dir, NULL);
}

static inline void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size,
				    enum dma_data_direction dir)
{
	dma_unmap_single_attrs(dev, addr, size, dir, NULL);
}

static inline int dma_map_sg(struct device *dev, struct scatterlist *sg, int nents,
			     enum dma_data_direction dir)
{
	return dma_map_sg_attrs(dev, sg, nents, dir, NULL);
}

static inline void dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents,
				enum dma_data_direction dir)
{
	dma_unmap_sg_attrs(dev, sg, nents, dir, NULL);
}
