// Software I/O TLB: a pool of low, physically contiguous memory carved into 2 KiB slots that
// bounce DMA for devices that cannot reach a buffer. A mapping reserves consecutive slots within
// one 128-slot segment, copies the data in when the device reads it, and copies it back on
// release when the device wrote it.
//
// io_tlb_lock guards io_tlb_list and io_tlb_index. The home addresses of a mapping's slots are
// written outside it: the mapping's owner holds those slots exclusively.
#pragma once
#include <norvo/types.h>
#include <norvo/dma-direction.h>
#include <norvo/gfp.h>

struct device;
struct page;
struct scatterlist;
struct dma_attrs;
struct dma_map_ops;

#define IO_TLB_SHIFT 11                      // slot size 2048
#define IO_TLB_SEGSIZE 128                   // slots per segment: the largest mapping
#define IO_TLB_DEFAULT_SIZE (64UL << 20)     // 32768 slots
#define IO_TLB_MIN_SLABS ((1 << 20) >> IO_TLB_SHIFT) // the late allocator tries more than this

// The largest pool whose size in bytes fits in 32 bits, in whole segments.
#define IO_TLB_MAX_SLABS ((0xffffffffUL >> IO_TLB_SHIFT) & ~(IO_TLB_SEGSIZE - 1UL))

// The error value of swiotlb_tbl_map_single.
#define SWIOTLB_MAP_ERROR (~(phys_addr_t)0x0)

enum dma_sync_target {
	SYNC_FOR_CPU = 0,
	SYNC_FOR_DEVICE = 1,
};

extern "C" {
extern int swiotlb_force;
extern phys_addr_t io_tlb_start, io_tlb_end;
extern unsigned long io_tlb_nslabs;
// Free slots from each slot to the end of its segment; 0 for a slot in use.
extern unsigned int *io_tlb_list;
// The buffer address whose bytes each slot holds; all ones when free.
extern phys_addr_t *io_tlb_orig_addr;
extern unsigned int io_tlb_index;
extern phys_addr_t io_tlb_overflow_buffer;

void swiotlb_init(int verbose);
int swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose);
int swiotlb_late_init_with_default_size(size_t default_size);
int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs);
void swiotlb_free(void);
void swiotlb_print_info(void);
unsigned long swiotlb_size_or_default(void);
unsigned long swiotlb_nr_tbl(void);
int is_swiotlb_buffer(phys_addr_t paddr);

phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr,
				   phys_addr_t orig_addr, size_t size, enum dma_data_direction dir);
void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			      enum dma_data_direction dir);
void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			     enum dma_data_direction dir, enum dma_sync_target target);

// The DMA operations over the pool: a buffer the device cannot reach (or every buffer, with
// "swiotlb=...,force") is bounced; a failed mapping returns the overflow buffer's address, which
// swiotlb_dma_mapping_error recognises.
extern struct dma_map_ops swiotlb_dma_ops;

void *swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
			     gfp_t flags);
void swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t dev_addr);
dma_addr_t swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset,
			    size_t size, enum dma_data_direction dir, struct dma_attrs *attrs);
void swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
			enum dma_data_direction dir, struct dma_attrs *attrs);
int swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
			 enum dma_data_direction dir, struct dma_attrs *attrs);
int swiotlb_map_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
		   enum dma_data_direction dir);
void swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
			    enum dma_data_direction dir, struct dma_attrs *attrs);
void swiotlb_unmap_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
		      enum dma_data_direction dir);
void swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				 enum dma_data_direction dir);
void swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				    enum dma_data_direction dir);
void swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sgl, int nelems,
			     enum dma_data_direction dir);
void swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sgl, int nelems,
				enum dma_data_direction dir);
int swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr);
int swiotlb_dma_supported(struct device *hwdev, u64 mask);
}
