// The boot-allocator interface on top of the boot memory lists, and the hand-over of free low
// memory to the buddy allocator. Start-up only.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/memblock.h>
#include <norvo/bootmem.h>

unsigned long max_low_pfn;
unsigned long min_low_pfn;
unsigned long max_pfn;

static void *__init __alloc_memory_core_early(int nid, u64 size, u64 align, u64 goal, u64 limit)
{
	void *ptr;
	u64 addr;

	if (limit > memblock.current_limit)
		limit = memblock.current_limit;

	addr = memblock_find_in_range_node(size, align, goal, limit, nid);
	if (!addr)
		return NULL;
	if (memblock_reserve(addr, size))
		return NULL;

	ptr = phys_to_virt(addr);
	memset(ptr, 0, size);
	return ptr;
}

void __init free_bootmem_late(unsigned long addr, unsigned long size)
{
	unsigned long cursor, end;

	cursor = PFN_UP(addr);
	end = PFN_DOWN(addr + size);

	for (; cursor < end; cursor++) {
		__free_pages_bootmem(pfn_to_page(cursor), 0);
		totalram_pages++;
	}
}

unsigned int bootmem_block_order(unsigned long start, unsigned long end)
{
	unsigned int order = start ? min((unsigned int)(MAX_ORDER - 1),
					 (unsigned int)__builtin_ctzl(start))
				   : MAX_ORDER - 1;

	while (start + (1UL << order) > end)
		order--;
	return order;
}

static void __init __free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		unsigned int order = bootmem_block_order(start, end);

		__free_pages_bootmem(pfn_to_page(start), order);
		start += (1UL << order);
	}
}

static unsigned long __init __free_memory_core(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = PFN_UP(start);
	unsigned long end_pfn = min_t(unsigned long, PFN_DOWN(end), max_low_pfn);

	if (start_pfn >= end_pfn)
		return 0;

	__free_pages_memory(start_pfn, end_pfn);
	return end_pfn - start_pfn;
}

static unsigned long __init free_low_memory_core_early(void)
{
	unsigned long count = 0;
	phys_addr_t start, end, size;
	phys_addr_t reserved_addr = 0, memory_addr = 0;
	phys_addr_t reserved_size, memory_size;
	u64 i;

	memblock_clear_hotplug(0, PHYS_ADDR_MAX);

	for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, NULL)
		count += __free_memory_core(start, end);

	// The region arrays taken from boot memory go too. The lists move back to their static
	// arrays first: nothing may read an array whose pages the allocator hands out again.
	reserved_size = get_allocated_memblock_reserved_regions_info(&reserved_addr);
	memory_size = get_allocated_memblock_memory_regions_info(&memory_addr);
	memblock_put_back_arrays();

	size = reserved_size;
	if (size)
		count += __free_memory_core(reserved_addr, reserved_addr + size);
	size = memory_size;
	if (size)
		count += __free_memory_core(memory_addr, memory_addr + size);

	return count;
}

static int reset_managed_pages_done __initdata;

void reset_node_managed_pages(pg_data_t *pgdat)
{
	for (struct zone *z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++)
		z->managed_pages = 0;
}

void __init reset_all_zones_managed_pages(void)
{
	struct pglist_data *pgdat;

	if (reset_managed_pages_done)
		return;
	for_each_online_pgdat(pgdat)
		reset_node_managed_pages(pgdat);
	reset_managed_pages_done = 1;
}

unsigned long __init free_all_bootmem(void)
{
	unsigned long pages;

	reset_all_zones_managed_pages();
	pages = free_low_memory_core_early();
	totalram_pages += pages;
	return pages;
}

void __init free_bootmem_node(pg_data_t *pgdat, unsigned long physaddr, unsigned long size)
{
	(void)pgdat;
	memblock_free(physaddr, size);
}

void __init free_bootmem(unsigned long addr, unsigned long size)
{
	memblock_free(addr, size);
}

static void *__init ___alloc_bootmem_nopanic(unsigned long size, unsigned long align,
					     unsigned long goal, u64 limit)
{
	void *ptr;

	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc(size, GFP_NOWAIT);

restart:
	ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, goal, limit);
	if (ptr)
		return ptr;
	if (goal != 0) {
		goal = 0;
		goto restart;
	}
	return NULL;
}

void *__init __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem_nopanic(size, align, goal, BOOTMEM_ALLOC_ANYWHERE);
}

static void *__init ___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal,
				     u64 limit)
{
	void *mem = ___alloc_bootmem_nopanic(size, align, goal, limit);

	if (mem)
		return mem;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

void *__init __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem(size, align, goal, BOOTMEM_ALLOC_ANYWHERE);
}

static void *__init ___alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size,
						  unsigned long align, unsigned long goal,
						  u64 limit)
{
	void *ptr;

	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc(size, GFP_NOWAIT);
again:
	ptr = __alloc_memory_core_early(pgdat->node_id, size, align, goal, limit);
	if (ptr)
		return ptr;
	ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, goal, limit);
	if (ptr)
		return ptr;
	if (goal) {
		goal = 0;
		goto again;
	}
	return NULL;
}

void *__init __alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size,
					  unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, BOOTMEM_ALLOC_ANYWHERE);
}

static void *__init ___alloc_bootmem_node(pg_data_t *pgdat, unsigned long size,
					  unsigned long align, unsigned long goal, u64 limit)
{
	void *ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, limit);

	if (ptr)
		return ptr;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

void *__init __alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align,
				  unsigned long goal)
{
	return ___alloc_bootmem_node(pgdat, size, align, goal, BOOTMEM_ALLOC_ANYWHERE);
}

void *__init __alloc_bootmem_node_high(pg_data_t *pgdat, unsigned long size, unsigned long align,
				       unsigned long goal)
{
	return __alloc_bootmem_node(pgdat, size, align, goal);
}

#define ARCH_LOW_ADDRESS_LIMIT 0xffffffffULL

void *__init __alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void *__init __alloc_bootmem_low_nopanic(unsigned long size, unsigned long align,
					 unsigned long goal)
{
	return ___alloc_bootmem_nopanic(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void *__init __alloc_bootmem_low_node(pg_data_t *pgdat, unsigned long size, unsigned long align,
				      unsigned long goal)
{
	return ___alloc_bootmem_node(pgdat, size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}
