// The boot-allocator interface: zeroed early allocations on top of the boot memory lists, and the
// hand-over of free boot memory to the page allocator.
#pragma once
#include <norvo/memblock.h>

struct pglist_data;

extern "C" {
extern unsigned long max_low_pfn;
extern unsigned long min_low_pfn;
extern unsigned long max_pfn;

unsigned long free_all_bootmem(void);
void reset_node_managed_pages(struct pglist_data *pgdat);
void reset_all_zones_managed_pages(void);

void free_bootmem_node(struct pglist_data *pgdat, unsigned long addr, unsigned long size);
void free_bootmem(unsigned long addr, unsigned long size);
void free_bootmem_late(unsigned long addr, unsigned long size);

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
			   unsigned long goal);
void *__alloc_bootmem_node_high(struct pglist_data *pgdat, unsigned long size,
				unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size,
				   unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size,
			       unsigned long align, unsigned long goal);

// Order of the next block when handing [start, end) to the buddy lists: the largest naturally
// aligned block, at most order 10, that fits before end.
unsigned int bootmem_block_order(unsigned long start_pfn, unsigned long end_pfn);
}

#define alloc_bootmem(x) __alloc_bootmem(x, SMP_CACHE_BYTES, 0)
#define alloc_bootmem_pages(x) __alloc_bootmem(x, PAGE_SIZE, 0)
#define alloc_bootmem_nopanic(x) __alloc_bootmem_nopanic(x, SMP_CACHE_BYTES, 0)
