// 32-bit specifics: the old-style mapping of each runtime region (the direct mapping where it
// reaches, a cached remapping elsewhere) and the frame around the one call made with paging off,
// which needs low memory mapped one-to-one and a GDT it can address physically.
#include <norvo/efi.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/mm.h>
#include <asm/io.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/setup.h>
#include <asm/pgtable.h>
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include <asm/processor.h>
#include "efi_internal.h"

void efi_map_region(efi_memory_desc_t *md)
{
	u64 start = md->phys_addr;
	u64 size = md->num_pages << EFI_PAGE_SHIFT;
	unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long end_pfn = (unsigned long)((start + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	void *va;

	if (pfn_range_is_mapped(start_pfn, end_pfn)) {
		va = __va((unsigned long)start);
		if (!(md->attribute & EFI_MEMORY_WB)) {
			unsigned long addr = (unsigned long)va & PAGE_MASK;
			unsigned long end = PAGE_ALIGN((unsigned long)va + (unsigned long)size);

			set_memory_uc(addr, (int)((end - addr) >> PAGE_SHIFT));
		}
	} else {
		va = (void *)ioremap_cache((resource_size_t)start, (unsigned long)size);
	}
	md->virt_addr = (u64)(unsigned long)va;
	if (!va)
		pr_err("efi: ioremap of 0x%llX failed!\n", (unsigned long long)start);
}

static unsigned long efi_saved_cr3;

// Paging is switched off inside the call: the page table that maps low memory at its own
// address must be in place, and the GDT must be reachable by its physical address.
void efi_call_phys_prolog(void)
{
	struct desc_ptr gdt_descr;

	efi_saved_cr3 = read_cr3();
	write_cr3(__pa(initial_page_table));
	__flush_tlb_all();
	gdt_descr.address = __pa(get_cpu_gdt_table(0));
	gdt_descr.size = GDT_ENTRIES * 8 - 1;
	load_gdt(&gdt_descr);
}

void efi_call_phys_epilog(void)
{
	struct desc_ptr gdt_descr;

	gdt_descr.address = (unsigned long)get_cpu_gdt_table(0);
	gdt_descr.size = GDT_ENTRIES * 8 - 1;
	load_gdt(&gdt_descr);
	write_cr3(efi_saved_cr3);
	__flush_tlb_all();
}
