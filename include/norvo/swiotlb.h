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

struct device;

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
}
