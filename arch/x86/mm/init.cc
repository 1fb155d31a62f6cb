// The direct mapping of low memory: probing the page sizes the processor allows, mapping RAM
// top-down at boot with page tables taken from memory already mapped, and the boot-time
// page-table buffer. Runs on the boot CPU before any other CPU starts; nothing is locked.
#include <norvo/memtest.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/mm.h>
#include <norvo/memblock.h>
#include <norvo/bootmem.h>
#include <norvo/ioport.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/fixmap.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/microcode.h>

#define ISA_END_ADDRESS 0x100000UL
#define INIT_PGT_BUF_SIZE (6 * PAGE_SIZE)
#define NR_RANGE_MR 3
#define NR_PFN_MAPPED 131

int page_size_mask;
int direct_gbpages;
int after_bootmem;
unsigned long max_low_pfn_mapped;
unsigned long min_pfn_mapped;

static unsigned long pgt_buf_start __initdata;
static unsigned long pgt_buf_end __initdata;
static unsigned long pgt_buf_top __initdata;
static bool can_use_brk_pgt __initdata = true;

struct range {
	u64 start;
	u64 end;
};
static struct range pfn_mapped[NR_PFN_MAPPED];
int nr_pfn_mapped;

struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned page_size_mask;
};

static bool boot_cpu_has_cap0(int bit)
{
	return (boot_cpu_data.x86_capability[0] >> bit) & 1;
}
#define cpu_has_pse boot_cpu_has_cap0(3)
#define cpu_has_pge boot_cpu_has_cap0(13)

static bool cpu_has_gbpages(void)
{
	unsigned int a = 0x80000000, b, c = 0, d;

	if (boot_cpu_data.cpuid_level < 0)
		return false;
	native_cpuid(&a, &b, &c, &d);
	if (a < 0x80000001)
		return false;
	a = 0x80000001;
	c = 0;
	native_cpuid(&a, &b, &c, &d);
	return (d >> 26) & 1;
}

void cr4_set_bits_and_update_boot(unsigned long mask)
{
	mmu_cr4_features |= mask;
	unsigned long cr4 = read_cr4();
	if ((cr4 | mask) != cr4)
		write_cr4(cr4 | mask);
}

void *__init alloc_low_pages(unsigned int num)
{
	unsigned long pfn;
	unsigned int i;

	if (after_bootmem) {
		unsigned int order = 0;
		while ((1U << order) < num)
			order++;
		return (void *)__get_free_pages(GFP_ATOMIC | __GFP_NOTRACK | __GFP_ZERO, order);
	}

	if ((pgt_buf_end + num) > pgt_buf_top || !can_use_brk_pgt) {
		unsigned long ret;

		if (min_pfn_mapped >= max_pfn_mapped)
			panic("alloc_low_pages: ran out of memory");
		ret = memblock_find_in_range((phys_addr_t)min_pfn_mapped << PAGE_SHIFT,
					     (phys_addr_t)max_pfn_mapped << PAGE_SHIFT,
					     PAGE_SIZE * num, PAGE_SIZE);
		if (!ret)
			panic("alloc_low_pages: can not alloc memory");
		memblock_reserve(ret, PAGE_SIZE * num);
		pfn = ret >> PAGE_SHIFT;
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
		printk(KERN_DEBUG "BRK [%#010lx, %#010lx] PGTABLE\n", pfn << PAGE_SHIFT,
		       (pgt_buf_end << PAGE_SHIFT) - 1);
	}

	for (i = 0; i < num; i++)
		memset(__va((pfn + i) << PAGE_SHIFT), 0, PAGE_SIZE);

	return __va(pfn << PAGE_SHIFT);
}

extern "C" void *extend_brk(size_t size, size_t align);

void __init early_alloc_pgt_buf(void)
{
	unsigned long tables = INIT_PGT_BUF_SIZE;
	phys_addr_t base;

	base = __pa(extend_brk(tables, PAGE_SIZE));
	pgt_buf_start = base >> PAGE_SHIFT;
	pgt_buf_end = pgt_buf_start;
	pgt_buf_top = pgt_buf_start + (tables >> PAGE_SHIFT);
}

static void __init probe_page_size_mask(void)
{
	if (cpu_has_pse) {
		page_size_mask |= 1 << PG_LEVEL_2M;
		cr4_set_bits_and_update_boot(X86_CR4_PSE);
	}

	if (cpu_has_pge) {
		cr4_set_bits_and_update_boot(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	} else {
		__supported_pte_mask &= ~_PAGE_GLOBAL;
	}

	if (direct_gbpages && cpu_has_gbpages()) {
		printk(KERN_INFO "Using GB pages for direct mapping\n");
		page_size_mask |= 1 << PG_LEVEL_1G;
	} else {
		direct_gbpages = 0;
	}
}

static int __init save_mr(struct map_range *mr, int nr_range, unsigned long start_pfn,
			  unsigned long end_pfn, unsigned long page_size_mask)
{
	if (start_pfn < end_pfn) {
		if (nr_range >= NR_RANGE_MR)
			panic("run out of range for init_memory_mapping\n");
		mr[nr_range].start = start_pfn << PAGE_SHIFT;
		mr[nr_range].end = end_pfn << PAGE_SHIFT;
		mr[nr_range].page_size_mask = page_size_mask;
		nr_range++;
	}
	return nr_range;
}

// Before the page allocator is up, a small-page range may still use large pages when its
// rounded extent lies within low memory and is RAM throughout.
static void __init adjust_range_page_size_mask(struct map_range *mr, int nr_range)
{
	int i;

	for (i = 0; i < nr_range; i++) {
		if ((page_size_mask & (1 << PG_LEVEL_2M)) &&
		    !(mr[i].page_size_mask & (1 << PG_LEVEL_2M))) {
			unsigned long start = round_down(mr[i].start, PMD_SIZE);
			unsigned long end = round_up(mr[i].end, PMD_SIZE);

			if ((end >> PAGE_SHIFT) <= max_low_pfn && end > start &&
			    memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1 << PG_LEVEL_2M;
		}
		if ((page_size_mask & (1 << PG_LEVEL_1G)) &&
		    !(mr[i].page_size_mask & (1 << PG_LEVEL_1G))) {
			unsigned long start = round_down(mr[i].start, PUD_SIZE);
			u64 end = round_up((u64)mr[i].end, (u64)PUD_SIZE);

			if (end > start && memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= 1 << PG_LEVEL_1G;
		}
	}
}

static const char *page_size_string(struct map_range *mr)
{
	if (mr->page_size_mask & (1 << PG_LEVEL_1G))
		return "1G";
	if (mr->page_size_mask & (1 << PG_LEVEL_2M))
		return "2M";
	return "4k";
}

static int __init split_mem_range(struct map_range *mr, int nr_range, unsigned long start,
				  unsigned long end)
{
	unsigned long start_pfn, end_pfn, limit_pfn;
	unsigned long pfn;
	int i;

	limit_pfn = PFN_DOWN(end);

	// Head in small pages up to a 2 MiB boundary. The first 2 MiB are always small pages:
	// the fixed-range MTRRs there make large pages slow.
	pfn = start_pfn = PFN_DOWN(start);
	if (pfn == 0)
		end_pfn = PFN_DOWN(PMD_SIZE);
	else
		end_pfn = round_up(pfn, PFN_DOWN(PMD_SIZE));
	if (end_pfn > limit_pfn)
		end_pfn = limit_pfn;
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
		pfn = end_pfn;
	}

	// Whole 2 MiB units.
	start_pfn = round_up(pfn, PFN_DOWN(PMD_SIZE));
	end_pfn = round_down(limit_pfn, PFN_DOWN(PMD_SIZE));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask & (1 << PG_LEVEL_2M));
		pfn = end_pfn;
	}

	// Tail in small pages.
	start_pfn = pfn;
	end_pfn = limit_pfn;
	nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);

	if (!after_bootmem)
		adjust_range_page_size_mask(mr, nr_range);

	for (i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		unsigned long old_start;
		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		old_start = mr[i].start;
		memmove(&mr[i], &mr[i + 1], (nr_range - 1 - i) * sizeof(struct map_range));
		mr[i--].start = old_start;
		nr_range--;
	}

	for (i = 0; i < nr_range; i++)
		printk(KERN_DEBUG " [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1,
		       page_size_string(&mr[i]));

	return nr_range;
}

// Records [start_pfn, end_pfn) in pfn_mapped, merged with any overlapping or touching range and
// kept sorted.
static void __init add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	u64 s = start_pfn, e = end_pfn;
	int i, j;

	for (i = 0; i < nr_pfn_mapped;) {
		if (pfn_mapped[i].end < s || pfn_mapped[i].start > e) {
			i++;
			continue;
		}
		s = min(s, pfn_mapped[i].start);
		e = max(e, pfn_mapped[i].end);
		memmove(&pfn_mapped[i], &pfn_mapped[i + 1],
			(nr_pfn_mapped - i - 1) * sizeof(pfn_mapped[0]));
		nr_pfn_mapped--;
	}
	if (nr_pfn_mapped < NR_PFN_MAPPED) {
		for (i = 0; i < nr_pfn_mapped && pfn_mapped[i].start < s; i++)
			;
		for (j = nr_pfn_mapped; j > i; j--)
			pfn_mapped[j] = pfn_mapped[j - 1];
		pfn_mapped[i].start = s;
		pfn_mapped[i].end = e;
		nr_pfn_mapped++;
	}

	max_pfn_mapped = max(max_pfn_mapped, end_pfn);
	if (start_pfn < (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, 1UL << (32 - PAGE_SHIFT)));
}

int pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	int i;

	for (i = 0; i < nr_pfn_mapped; i++)
		if ((start_pfn >= pfn_mapped[i].start) && (end_pfn <= pfn_mapped[i].end))
			return 1;
	return 0;
}

unsigned long __init init_memory_mapping(unsigned long start, unsigned long end)
{
	struct map_range mr[NR_RANGE_MR];
	unsigned long ret = 0;
	int nr_range, i;

	pr_info("init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);

	memset(mr, 0, sizeof(mr));
	nr_range = split_mem_range(mr, 0, start, end);

	for (i = 0; i < nr_range; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask);

	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);

	return ret >> PAGE_SHIFT;
}

// Maps the RAM within [r_start, r_end). The early page-table buffer may serve a range only when
// the range does not cover the buffer itself.
static unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long start_pfn, end_pfn;
	unsigned long mapped_ram_size = 0;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, NULL) {
		u64 start = clamp_t(u64, (u64)start_pfn << PAGE_SHIFT, r_start, r_end);
		u64 end = clamp_t(u64, (u64)end_pfn << PAGE_SHIFT, r_start, r_end);
		if (start >= end)
			continue;

		can_use_brk_pgt = max(start, (u64)pgt_buf_end << PAGE_SHIFT) >=
				  min(end, (u64)pgt_buf_top << PAGE_SHIFT);
		init_memory_mapping(start, end);
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

static void __init memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	unsigned long real_end, start, last_start;
	unsigned long step_size;
	unsigned long addr;
	unsigned long mapped_ram_size = 0;

	addr = memblock_find_in_range(map_start, map_end, PMD_SIZE, PMD_SIZE);
	real_end = addr + PMD_SIZE;

	// Small steps first, so that the boot buffer covers the page tables of the first one;
	// later steps take their tables from memory the earlier ones mapped.
	step_size = PMD_SIZE;
	max_pfn_mapped = 0;
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	last_start = start = real_end;

	while (last_start > map_start) {
		if (last_start > step_size) {
			start = round_down(last_start - 1, step_size);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		mapped_ram_size += init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		// 32-bit arithmetic on purpose: the third step wraps to 0, which reaches down
		// to map_start at once.
		if (mapped_ram_size >= step_size)
			step_size <<= (PMD_SHIFT - PAGE_SHIFT - 1);
	}

	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}

void __init init_mem_mapping(void)
{
	unsigned long end;

	probe_page_size_mask();

	end = max_low_pfn << PAGE_SHIFT;

	// The ISA range is mapped whatever holes it has.
	init_memory_mapping(0, ISA_END_ADDRESS);
	memory_map_top_down(ISA_END_ADDRESS, end);

	// Page tables for the whole fixed-address area, from the lowest (write-protect test)
	// slot up to the top.
	page_table_range_init(fix_to_virt(FIX_WP_TEST) & PMD_MASK,
			      (FIXADDR_TOP + PMD_SIZE - 1) & PMD_MASK, swapper_pgd);

	write_cr3(__pa(swapper_pg_dir));
	__flush_tlb_all();

	early_memtest(0, (phys_addr_t)max_low_pfn_mapped << PAGE_SHIFT);
}

void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	unsigned long begin_aligned, end_aligned;

	begin_aligned = PAGE_ALIGN(begin);
	end_aligned = end & PAGE_MASK;

	if (WARN_ON(begin_aligned != begin || end_aligned != end)) {
		begin = begin_aligned;
		end = end_aligned;
	}

	if (begin >= end)
		return;

	free_reserved_area((void *)begin, (void *)end, 0xcc, what);
}

void free_initmem(void)
{
	free_init_pages("unused kernel", (unsigned long)(&__init_begin), (unsigned long)(&__init_end));
}

void free_initrd_mem(unsigned long start, unsigned long end)
{
	// The early microcode images live in these pages: copies first.
	save_microcode_in_initrd();
	free_init_pages("initrd", start, PAGE_ALIGN(end));
}

// The gate of /dev/mem. The first MiB (BIOS data, legacy video, option ROMs) stays open for the
// programs that probe it; RAM and ranges a driver claimed exclusively are closed; other physical
// addresses are device memory and open.
int devmem_is_allowed(unsigned long pagenr)
{
	if (pagenr < 256)
		return 1;
	if (iomem_is_exclusive((u64)pagenr << PAGE_SHIFT))
		return 0;
	if (!page_is_ram(pagenr))
		return 1;
	return 0;
}
