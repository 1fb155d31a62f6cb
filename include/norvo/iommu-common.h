// A pooled allocator of IOMMU table entries: the table is split into pools (one chosen per CPU by
// a hash), plus optionally a large pool for big allocations, each with its own lock and rotor.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>
#include <norvo/memblock.h>

#define IOMMU_POOL_HASHBITS 4
#define IOMMU_NR_POOLS (1 << IOMMU_POOL_HASHBITS)

// Failure of iommu_tbl_range_alloc: the DMA error value of this architecture.
#define IOMMU_ERROR_CODE 0UL

struct iommu_pool {
	unsigned long start;
	unsigned long end;
	unsigned long hint; // where the next search starts
	spinlock_t lock;
} __aligned(SMP_CACHE_BYTES);

// Flags of iommu_map_table.
#define IOMMU_HAS_LARGE_POOL 0x00000001
#define IOMMU_NO_SPAN_BOUND 0x00000002
#define IOMMU_NEED_FLUSH 0x00000004

struct iommu_map_table {
	unsigned long table_map_base; // bus address of entry 0
	unsigned long table_shift;    // log2 of the bytes per entry
	unsigned long nr_pools;
	void (*lazy_flush)(struct iommu_map_table *);
	unsigned long poolsize; // entries per pool
	struct iommu_pool pools[IOMMU_NR_POOLS];
	u32 flags;
	struct iommu_pool large_pool;
	unsigned long *map; // entries in use
};

struct device;

extern "C" {
void iommu_tbl_pool_init(struct iommu_map_table *iommu, unsigned long num_entries,
			 u32 table_shift, void (*lazy_flush)(struct iommu_map_table *),
			 bool large_pool, u32 npools, bool skip_span_boundary_check);
unsigned long iommu_tbl_range_alloc(struct device *dev, struct iommu_map_table *iommu,
				    unsigned long npages, unsigned long *handle, unsigned long mask,
				    unsigned int align_order);
void iommu_tbl_range_free(struct iommu_map_table *iommu, u64 dma_addr, unsigned long npages,
			  unsigned long entry);
}
