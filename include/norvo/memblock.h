// Boot memory: the sorted lists of present and reserved physical ranges, and the allocator that
// searches the gaps between reservations before the page allocator exists. Start-up only: the
// lists are handed back to the page allocator by free_all_bootmem.
#pragma once
#include <norvo/types.h>
#include <norvo/init.h>
#include <norvo/numa.h>
#include <norvo/pfn.h>
#include <asm/cache.h>

#define INIT_MEMBLOCK_REGIONS 128
// All ones in whatever width phys_addr_t has, so it follows a change of that type.
// MEMBLOCK_ALLOC_ANYWHERE has the same value.
#define PHYS_ADDR_MAX (~(phys_addr_t)0)

// Region flags.
#define MEMBLOCK_NONE 0x0
#define MEMBLOCK_HOTPLUG 0x1

// Limits of the allocation functions: 0 = below current_limit, all ones = anywhere.
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define BOOTMEM_ALLOC_ACCESSIBLE 0
#define BOOTMEM_ALLOC_ANYWHERE (~(phys_addr_t)0)
// Equal to BOOTMEM_ALLOC_ACCESSIBLE but read differently: as the lower bound 0 is simply address
// 0, while as the upper bound 0 stands for current_limit. Swapping the two bounds in a call
// therefore goes unnoticed by the compiler.
#define BOOTMEM_LOW_LIMIT 0

// Covers the bytes from base up to, but not including, base + size. Neither end needs to be page
// aligned; the pfn helpers below do the rounding.
struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	unsigned long flags;
	int nid;
};

// Only the first cnt entries of regions are live, and walks stop there. The array is reached
// through a pointer because it can be the static one or one taken from boot memory.
struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	struct memblock_region *regions;
};

// Reserving a range does not take it out of memory: the two lists are kept independently and may
// cover the same addresses. Free memory is not stored anywhere, it is worked out as memory minus
// reserved while walking.
struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

struct pglist_data;

extern "C" {
extern struct memblock memblock;
extern int memblock_debug;
extern int memblock_can_resize;

int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       unsigned long flags);
int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);
void memblock_allow_resize(void);

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
int memblock_is_memory(phys_addr_t addr);
int memblock_is_reserved(phys_addr_t addr);
int memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);

// *idx is the whole state of a walk: the loops below start it at 0 here and at ULLONG_MAX for the
// _rev form, and both take ULLONG_MAX after a call to mean that no range is left. A loop body must
// leave it alone.
void __next_mem_range(u64 *idx, int nid, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
			  int *out_nid);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid);

void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);
void __memblock_dump_all(void);

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);

// Hand-over: how many pages the region arrays allocated from boot memory occupy.
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr);
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr);
// Points each list whose array came from boot memory back at its static array, so that nothing
// reads the array once its pages have gone to the page allocator.
void memblock_put_back_arrays(void);
}

// The first argument is pasted in as a member name, so it must be the bare word memory or
// reserved, not a pointer. The array and cnt are read again at each test but region is a plain
// pointer into the array, so a body that adds or removes ranges of the same list can skip entries
// or stand on a stale one.
#define for_each_memblock(memblock_type, region)                                     \
	for (region = memblock.memblock_type.regions;                                \
	     region < (memblock.memblock_type.regions + memblock.memblock_type.cnt); \
	     region++)

// i must be a u64 variable, since its address is passed on. The first step is made in the init
// clause, so the outputs are already filled when the body first runs, and an empty result ends the
// loop before the body.
#define for_each_mem_range(i, type_a, type_b, nid, p_start, p_end, p_nid)        \
	for (i = 0, __next_mem_range(&i, nid, type_a, type_b, p_start, p_end, p_nid); \
	     i != (u64)ULLONG_MAX;                                                    \
	     __next_mem_range(&i, nid, type_a, type_b, p_start, p_end, p_nid))

// ULLONG_MAX is both the start value and the end mark. That works only because the init clause
// steps once before the first test; testing first would end every walk at once.
#define for_each_mem_range_rev(i, type_a, type_b, nid, p_start, p_end, p_nid)        \
	for (i = (u64)ULLONG_MAX,                                                         \
	    __next_mem_range_rev(&i, nid, type_a, type_b, p_start, p_end, p_nid);        \
	     i != (u64)ULLONG_MAX;                                                        \
	     __next_mem_range_rev(&i, nid, type_a, type_b, p_start, p_end, p_nid))

// With memory 0-100 and 20-30 reserved, the body sees 0-20 and then 30-100.
#define for_each_free_mem_range(i, nid, p_start, p_end, p_nid) \
	for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, p_start, p_end, p_nid)

#define for_each_free_mem_range_reverse(i, nid, p_start, p_end, p_nid) \
	for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, p_start, p_end, p_nid)

// Here i is a signed int: it starts at -1, one before the first region, and a negative value after
// a step ends the walk. An unsigned i would never end it.
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid) \
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
	     __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

// First page lying wholly inside the region; a partial page at the front is left out. With 4 KB
// pages, base 0x1800 gives pfn 2.
static inline unsigned long memblock_region_memory_base_pfn(const struct memblock_region *reg)
{
	return PFN_UP(reg->base);
}
static inline unsigned long memblock_region_memory_end_pfn(const struct memblock_region *reg)
{
	// One past the last whole page: base 0x1800 and size 0x2000 end at 0x3800, giving pfn 3, so
	// only page 2 counts. A region inside a single page gives an end below its start (0x1200 with
	// size 0x400: start 2, end 1), so compare the two before subtracting, as the unsigned
	// difference would wrap.
	return PFN_DOWN(reg->base + reg->size);
}

static inline void *memblock_virt_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid(size, align, BOOTMEM_LOW_LIMIT, BOOTMEM_ALLOC_ACCESSIBLE,
					   NUMA_NO_NODE);
}
static inline void *memblock_virt_alloc_nopanic(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid_nopanic(size, align, BOOTMEM_LOW_LIMIT,
						   BOOTMEM_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}
static inline void *memblock_virt_alloc_node_nopanic(phys_addr_t size, int nid)
{
	// Unlike its two neighbours this form takes no alignment from the caller and passes 0 on.
	return memblock_virt_alloc_try_nid_nopanic(size, 0, BOOTMEM_LOW_LIMIT,
						   BOOTMEM_ALLOC_ACCESSIBLE, nid);
}
static inline void memblock_free_early(phys_addr_t base, phys_addr_t size)
{
	__memblock_free_early(base, size);
}
// Neither this nor memblock_free_early tests how far start-up has come; choosing the right one is
// up to the caller.
static inline void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	__memblock_free_late(base, size);
}
