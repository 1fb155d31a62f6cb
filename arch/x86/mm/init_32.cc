// The 32-bit kernel's memory split and kernel page tables: how much RAM is low memory, the direct
// mapping with 2 MiB or 4 KiB pages, the page tables behind the kmap windows, and the layout
// report at the end of memory set-up. Boot CPU only, before other CPUs start.
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/cmdline.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/mm.h>
#include <norvo/memblock.h>
#include <norvo/bootmem.h>
#include <norvo/highmem.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/fixmap.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/dma.h>
#include <asm/iommu.h>


#define DEFAULT_VMALLOC_RESERVE (128U << 20)
// The least low memory any option may leave: the floor of the "highmem=" rule too.
#define MIN_LOWMEM (64UL << 20)

unsigned long highstart_pfn, highend_pfn;
long highmem_pages = -1;
unsigned int __VMALLOC_RESERVE = DEFAULT_VMALLOC_RESERVE;
bool __vmalloc_start_set;
int kernel_set_to_readonly;
pte_t *kmap_pte;
pgprot_t kmap_prot;
EXPORT_SYMBOL(kmap_prot);

static inline unsigned long pages_to_mb(unsigned long npg)
{
	return npg >> (20 - PAGE_SHIFT);
}

static pmd_t *__init one_md_table_init(pgd_t *pgd)
{
	pud_t *pud;
	pmd_t *pmd_table;

	if (!(pgd_val(*pgd) & _PAGE_PRESENT)) {
		pmd_table = (pmd_t *)alloc_low_pages(1);
		set_pgd(pgd, __pgd(__pa(pmd_table) | _PAGE_PRESENT));
		pud = pud_offset(pgd, 0);
		BUG_ON(pmd_table != pmd_offset(pud, 0));
		return pmd_table;
	}
	pud = pud_offset(pgd, 0);
	return pmd_offset(pud, 0);
}

static pte_t *__init one_page_table_init(pmd_t *pmd)
{
	if (!(pmd_val(*pmd) & _PAGE_PRESENT)) {
		pte_t *page_table = (pte_t *)alloc_low_pages(1);

		set_pmd(pmd, __pmd(__pa(page_table) | _PAGE_TABLE));
		BUG_ON(page_table != pte_offset_kernel(pmd, 0));
	}
	return pte_offset_kernel(pmd, 0);
}

// The kernel page-table entry for vaddr, with the middle and leaf tables made where absent: what
// is mapped there before the page allocator runs (the page-mapped per-CPU first chunk) finds its
// tables in place.
pte_t *__init populate_extra_pte(unsigned long vaddr)
{
	pmd_t *pmd = one_md_table_init(pgd_offset_k(vaddr)) + pmd_index(vaddr);

	BUG_ON(pmd_large(*pmd));
	return one_page_table_init(pmd) + pte_index(vaddr);
}

static int kmap_pmd_first(void) { return fix_to_virt(FIX_KMAP_END) >> PMD_SHIFT; }
static int kmap_pmd_last(void) { return fix_to_virt(FIX_KMAP_BEGIN) >> PMD_SHIFT; }

static unsigned long __init page_table_range_init_count(unsigned long start, unsigned long end)
{
	unsigned long count = 0;
	int pgd_idx, pmd_idx;
	unsigned long vaddr;

	if (kmap_pmd_first() == kmap_pmd_last())
		return 0;

	vaddr = start;
	pgd_idx = pgd_index(vaddr);
	pmd_idx = pmd_index(vaddr);
	for (; (pgd_idx < PTRS_PER_PGD) && (vaddr != end); pgd_idx++) {
		for (; (pmd_idx < PTRS_PER_PMD) && (vaddr != end); pmd_idx++) {
			if ((int)(vaddr >> PMD_SHIFT) >= kmap_pmd_first() &&
			    (int)(vaddr >> PMD_SHIFT) <= kmap_pmd_last())
				count++;
			vaddr += PMD_SIZE;
		}
		pmd_idx = 0;
	}
	return count;
}

// The atomic-kmap code finds slot i's entry as kmap_pte - i, so the page tables behind the kmap
// slots must follow each other in memory: each is copied into the next page of one block.
static pte_t *__init page_table_kmap_check(pte_t *pte, pmd_t *pmd, unsigned long vaddr,
					   pte_t *lastpte, void **adr)
{
	if (kmap_pmd_first() != kmap_pmd_last() && (int)(vaddr >> PMD_SHIFT) >= kmap_pmd_first() &&
	    (int)(vaddr >> PMD_SHIFT) <= kmap_pmd_last()) {
		pte_t *newpte;
		int i;

		BUG_ON(after_bootmem);
		newpte = (pte_t *)*adr;
		for (i = 0; i < PTRS_PER_PTE; i++)
			set_pte(newpte + i, pte[i]);
		*adr = (void *)(((unsigned long)(*adr)) + PAGE_SIZE);

		set_pmd(pmd, __pmd(__pa(newpte) | _PAGE_TABLE));
		BUG_ON(newpte != pte_offset_kernel(pmd, 0));
		__flush_tlb_all();
		pte = newpte;
	}
	BUG_ON(vaddr < fix_to_virt(FIX_KMAP_BEGIN - 1) && vaddr > fix_to_virt(FIX_KMAP_END) &&
	       lastpte && lastpte + PTRS_PER_PTE != pte);
	return pte;
}

void __init page_table_range_init(unsigned long start, unsigned long end, pgd_t *pgd_base)
{
	int pgd_idx, pmd_idx;
	unsigned long vaddr;
	pgd_t *pgd;
	pmd_t *pmd;
	pte_t *pte = NULL;
	unsigned long count = page_table_range_init_count(start, end);
	void *adr = NULL;

	if (count)
		adr = alloc_low_pages(count);

	vaddr = start;
	pgd_idx = pgd_index(vaddr);
	pmd_idx = pmd_index(vaddr);
	pgd = pgd_base + pgd_idx;

	for (; (pgd_idx < PTRS_PER_PGD) && (vaddr != end); pgd++, pgd_idx++) {
		pmd = one_md_table_init(pgd);
		pmd = pmd + pmd_index(vaddr);
		for (; (pmd_idx < PTRS_PER_PMD) && (vaddr != end); pmd++, pmd_idx++) {
			pte = page_table_kmap_check(one_page_table_init(pmd), pmd, vaddr, pte, &adr);
			vaddr += PMD_SIZE;
		}
		pmd_idx = 0;
	}
}

static inline int is_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_text && addr <= (unsigned long)__init_end;
}

// Two passes: the first writes every entry with the boot attributes only, the second with its
// final protection, so that no entry changes page size and attributes in one write.
unsigned long __init kernel_physical_mapping_init(unsigned long start, unsigned long end,
						  unsigned long page_size_mask)
{
	int use_pse = page_size_mask == (1 << PG_LEVEL_2M);
	unsigned long last_map_addr = end;
	unsigned long start_pfn, end_pfn;
	pgd_t *pgd_base = swapper_pgd;
	int pgd_idx, pmd_idx, pte_ofs;
	unsigned long pfn;
	pgd_t *pgd;
	pmd_t *pmd;
	pte_t *pte;
	unsigned pages_2m, pages_4k;
	int mapping_iter;

	start_pfn = start >> PAGE_SHIFT;
	end_pfn = end >> PAGE_SHIFT;

	if (!((boot_cpu_data.x86_capability[0] >> 3) & 1))
		use_pse = 0;

	mapping_iter = 1;
repeat:
	pages_2m = pages_4k = 0;
	pfn = start_pfn;
	pgd_idx = pgd_index((pfn << PAGE_SHIFT) + PAGE_OFFSET);
	pgd = pgd_base + pgd_idx;
	for (; pgd_idx < PTRS_PER_PGD; pgd++, pgd_idx++) {
		pmd = one_md_table_init(pgd);

		if (pfn >= end_pfn)
			continue;
		pmd_idx = pmd_index((pfn << PAGE_SHIFT) + PAGE_OFFSET);
		pmd += pmd_idx;
		for (; pmd_idx < PTRS_PER_PMD && pfn < end_pfn; pmd++, pmd_idx++) {
			unsigned int addr = pfn * PAGE_SIZE + PAGE_OFFSET;

			if (use_pse) {
				unsigned int addr2;
				pgprot_t prot = PAGE_KERNEL_LARGE;
				pgprot_t init_prot = __pgprot(PTE_IDENT_ATTR_Q | _PAGE_PSE);

				pfn &= PMD_MASK >> PAGE_SHIFT;
				addr2 = (pfn + PTRS_PER_PTE - 1) * PAGE_SIZE + PAGE_OFFSET + PAGE_SIZE - 1;

				if (is_kernel_text(addr) || is_kernel_text(addr2))
					prot = PAGE_KERNEL_LARGE_EXEC;

				pages_2m++;
				if (mapping_iter == 1)
					set_pmd(pmd, pfn_pmd(pfn, init_prot));
				else
					set_pmd(pmd, pfn_pmd(pfn, prot));

				pfn += PTRS_PER_PTE;
				continue;
			}
			pte = one_page_table_init(pmd);

			pte_ofs = pte_index((pfn << PAGE_SHIFT) + PAGE_OFFSET);
			pte += pte_ofs;
			for (; pte_ofs < PTRS_PER_PTE && pfn < end_pfn;
			     pte++, pfn++, pte_ofs++, addr += PAGE_SIZE) {
				pgprot_t prot = PAGE_KERNEL;
				pgprot_t init_prot = __pgprot(PTE_IDENT_ATTR_Q);

				if (is_kernel_text(addr))
					prot = PAGE_KERNEL_EXEC;

				pages_4k++;
				if (mapping_iter == 1) {
					set_pte(pte, pfn_pte(pfn, init_prot));
					last_map_addr = (pfn << PAGE_SHIFT) + PAGE_SIZE;
				} else {
					set_pte(pte, pfn_pte(pfn, prot));
				}
			}
		}
	}
	if (mapping_iter == 1) {
		// The direct-mapping statistics (pages_2m, pages_4k) join with the
		// attribute-change code that keeps them.
		__flush_tlb_all();
		mapping_iter = 2;
		goto repeat;
	}
	return last_map_addr;
}

static void __init lowmem_pfn_init(void)
{
	max_low_pfn = max_pfn;

	if (highmem_pages == -1)
		highmem_pages = 0;
	if (highmem_pages >= (long)max_pfn) {
		printk(KERN_ERR "highmem size (%luMB) is bigger than pages available (%luMB)!\n",
		       pages_to_mb(highmem_pages), pages_to_mb(max_pfn));
		highmem_pages = 0;
	}
	if (highmem_pages) {
		if (max_low_pfn - highmem_pages < MIN_LOWMEM / PAGE_SIZE) {
			printk(KERN_ERR "highmem size (%luMB) results in <64MB lowmem, ignoring it!\n",
			       pages_to_mb(highmem_pages));
			highmem_pages = 0;
		}
		max_low_pfn -= highmem_pages;
	}
}

static void __init highmem_pfn_init(void)
{
	max_low_pfn = MAXMEM_PFN;

	if (highmem_pages == -1)
		highmem_pages = max_pfn - MAXMEM_PFN;

	if (highmem_pages + MAXMEM_PFN < max_pfn)
		max_pfn = MAXMEM_PFN + highmem_pages;

	if (highmem_pages + MAXMEM_PFN > max_pfn) {
		printk(KERN_WARNING "only %luMB highmem pages available, ignoring highmem size of %luMB!\n",
		       pages_to_mb(max_pfn - MAXMEM_PFN), pages_to_mb(highmem_pages));
		highmem_pages = 0;
	}
}

// MAXMEM is what lies between the direct mapping's start and the vmalloc area once the
// reservation is taken: a reservation larger than that room would wrap it, and the direct
// mapping would run over the kmap and fixed areas. Checked here, when "reservetop=" has also
// had its say.
static u64 vmalloc_size_asked __initdata;

static void __init check_vmalloc_reserve(void)
{
	if (__VMALLOC_RESERVE <= VMALLOC_END - PAGE_OFFSET - MIN_LOWMEM)
		return;
	printk(KERN_ERR "vmalloc size (%lluMB) results in <64MB lowmem, ignoring it!\n",
	       vmalloc_size_asked >> 20);
	__VMALLOC_RESERVE = DEFAULT_VMALLOC_RESERVE;
}

void __init find_low_pfn_range(void)
{
	check_vmalloc_reserve();
	if (max_pfn <= MAXMEM_PFN)
		lowmem_pfn_init();
	else
		highmem_pfn_init();
}

void __init initmem_init(void)
{
	highstart_pfn = highend_pfn = max_pfn;
	if (max_pfn > max_low_pfn)
		highstart_pfn = max_low_pfn;
	printk(KERN_NOTICE "%ldMB HIGHMEM available.\n", pages_to_mb(highend_pfn - highstart_pfn));
	high_memory = (void *)((unsigned long)__va(highstart_pfn * PAGE_SIZE - 1) + 1);

	memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);

	max_mapnr = highend_pfn;
	__vmalloc_start_set = true;

	printk(KERN_NOTICE "%ldMB LOWMEM available.\n", pages_to_mb(max_low_pfn));

	printk(KERN_INFO "  mapped low ram: 0 - %08lx\n", max_pfn_mapped << PAGE_SHIFT);
	printk(KERN_INFO "  low ram: 0 - %08lx\n", max_low_pfn << PAGE_SHIFT);
}

static void __init permanent_kmaps_init(pgd_t *pgd_base)
{
	unsigned long vaddr = PKMAP_BASE;
	pgd_t *pgd;
	pmd_t *pmd;

	page_table_range_init(vaddr, vaddr + PAGE_SIZE * LAST_PKMAP, pgd_base);

	pgd = swapper_pgd + pgd_index(vaddr);
	pmd = pmd_offset(pud_offset(pgd, vaddr), vaddr);
	pkmap_page_table = pte_offset_kernel(pmd, vaddr);
}

static pte_t *__init kmap_get_fixmap_pte(unsigned long vaddr)
{
	pgd_t *pgd = swapper_pgd + pgd_index(vaddr);
	pmd_t *pmd = pmd_offset(pud_offset(pgd, vaddr), vaddr);
	return pte_offset_kernel(pmd, vaddr);
}

static void __init zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES];

	memset(max_zone_pfns, 0, sizeof(max_zone_pfns));
	max_zone_pfns[ZONE_DMA] = min(MAX_DMA_PFN, max_low_pfn);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	max_zone_pfns[ZONE_HIGHMEM] = max_pfn;
	free_area_init_nodes(max_zone_pfns);
}

void __init paging_init(void)
{
	permanent_kmaps_init(swapper_pgd);
	__flush_tlb_all();

	kmap_pte = kmap_get_fixmap_pte(__fix_to_virt(FIX_KMAP_BEGIN));
	kmap_prot = PAGE_KERNEL;

	zone_sizes_init();
}

void __init native_pagetable_init(void)
{
	unsigned long pfn, va;
	pgd_t *pgd, *base = swapper_pgd;
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;

	// The boot mapping may reach beyond low memory; those entries must go.
	for (pfn = max_low_pfn; pfn < 1UL << (32 - PAGE_SHIFT); pfn++) {
		va = PAGE_OFFSET + (pfn << PAGE_SHIFT);
		if (va < PAGE_OFFSET)
			break;
		pgd = base + pgd_index(va);
		if (!pgd_present(*pgd))
			break;

		pud = pud_offset(pgd, va);
		pmd = pmd_offset(pud, va);
		if (!pmd_present(*pmd))
			break;

		if (pmd_large(*pmd)) {
			pr_warn("try to clear pte for ram above max_low_pfn: pfn: %lx pmd: %p pmd phys: %lx, but pmd is big page and is not using pte !\n",
				pfn, pmd, __pa(pmd));
			BUG();
		}

		pte = pte_offset_kernel(pmd, va);
		if (!pte_present(*pte))
			break;

		printk(KERN_DEBUG "clearing pte for ram above max_low_pfn: pfn: %lx pmd: %p pmd phys: %lx pte: %p pte phys: %lx\n",
		       pfn, pmd, __pa(pmd), pte, __pa(pte));
		pte_clear(NULL, va, pte);
	}
	paging_init();
}

// High frames go to the allocator in the largest aligned blocks that fit, as low memory does,
// with the accounting free_highmem_page gives each frame.
static void __init add_highpages_with_active_regions(unsigned long start_pfn,
						     unsigned long end_pfn)
{
	phys_addr_t start, end;
	u64 i;

	end_pfn = min(end_pfn, max_mapnr);
	for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, NULL) {
		unsigned long pfn = clamp_t(unsigned long, PFN_UP(start), start_pfn, end_pfn);
		unsigned long e_pfn = clamp_t(unsigned long, PFN_DOWN(end), start_pfn, end_pfn);

		while (pfn < e_pfn) {
			unsigned int order = bootmem_block_order(pfn, e_pfn);
			unsigned long nr = 1UL << order;

			__free_pages_bootmem(pfn_to_page(pfn), order);
			totalram_pages += nr;
			totalhigh_pages += nr;
			pfn += nr;
		}
	}
}

static void __init set_highmem_pages_init(void)
{
	struct zone *zone;

	for_each_zone(zone) {
		if (!is_highmem(zone))
			continue;
		add_highpages_with_active_regions(zone->zone_start_pfn, zone_end_pfn(zone));
	}
}

void __init mem_init(void)
{
	BUG_ON(!mem_map);
	// The bounce buffer, when one is wanted, comes from boot memory: before it is given away.
	pci_iommu_alloc();

	// High frames first: free_all_bootmem gives the boot-memory region arrays back. The zones'
	// managed counts start from zero before either, so that the high frames' count survives.
	reset_all_zones_managed_pages();
	set_highmem_pages_init();
	free_all_bootmem();
	after_bootmem = 1;

	mem_init_print_info(NULL);
	printk(KERN_INFO "virtual kernel memory layout:\n"
	       "    fixmap  : 0x%08lx - 0x%08lx   (%4ld kB)\n"
	       "    pkmap   : 0x%08lx - 0x%08lx   (%4ld kB)\n"
	       "    vmalloc : 0x%08lx - 0x%08lx   (%4ld MB)\n"
	       "    lowmem  : 0x%08lx - 0x%08lx   (%4ld MB)\n"
	       "      .init : 0x%08lx - 0x%08lx   (%4ld kB)\n"
	       "      .data : 0x%08lx - 0x%08lx   (%4ld kB)\n"
	       "      .text : 0x%08lx - 0x%08lx   (%4ld kB)\n",
	       FIXADDR_START, FIXADDR_TOP, (long)((FIXADDR_TOP - FIXADDR_START) >> 10),
	       (unsigned long)PKMAP_BASE, (unsigned long)PKMAP_BASE + LAST_PKMAP * PAGE_SIZE,
	       (long)((LAST_PKMAP * PAGE_SIZE) >> 10),
	       VMALLOC_START, VMALLOC_END, (long)((VMALLOC_END - VMALLOC_START) >> 20),
	       (unsigned long)__va(0), (unsigned long)high_memory,
	       (long)(((unsigned long)high_memory - (unsigned long)__va(0)) >> 20),
	       (unsigned long)&__init_begin, (unsigned long)&__init_end,
	       (long)(((unsigned long)&__init_end - (unsigned long)&__init_begin) >> 10),
	       (unsigned long)&_etext, (unsigned long)&_edata,
	       (long)(((unsigned long)&_edata - (unsigned long)&_etext) >> 10),
	       (unsigned long)&_text, (unsigned long)&_etext,
	       (long)(((unsigned long)&_etext - (unsigned long)&_text) >> 10));

	BUG_ON((unsigned long)PKMAP_BASE + LAST_PKMAP * PAGE_SIZE > FIXADDR_START);
	BUG_ON(VMALLOC_END > (unsigned long)PKMAP_BASE);
	BUG_ON(VMALLOC_START >= VMALLOC_END);
	BUG_ON((unsigned long)high_memory > VMALLOC_START);
}

static int __init parse_highmem(char *arg)
{
	if (!arg)
		return -EINVAL;
	highmem_pages = memparse(arg, &arg) >> PAGE_SHIFT;
	return 0;
}
early_param("highmem", parse_highmem);

static int __init parse_vmalloc(char *arg)
{
	if (!arg)
		return -EINVAL;
	// The 8 MiB gap below the vmalloc area counts against the reservation. A size beyond the
	// address space saturates, so that the split refuses it rather than a wrapped remainder.
	vmalloc_size_asked = memparse(arg, &arg);
	__VMALLOC_RESERVE = min_t(u64, vmalloc_size_asked, UINT_MAX - VMALLOC_OFFSET) + VMALLOC_OFFSET;
	return 0;
}
early_param("vmalloc", parse_vmalloc);

static int __init parse_reservetop(char *arg)
{
	unsigned long address;

	if (!arg)
		return -EINVAL;
	address = memparse(arg, &arg);
	reserve_top_address(address);
	return 0;
}
early_param("reservetop", parse_reservetop);

static int __init parse_direct_gbpages_off(char *arg)
{
	(void)arg;
	direct_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

static int __init parse_direct_gbpages_on(char *arg)
{
	(void)arg;
	direct_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);
