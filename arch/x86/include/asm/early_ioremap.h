// Early remapping's page table: the fixed-map slots FIX_BTMAP_END..FIX_BTMAP_BEGIN written before
// the page allocator runs.
#pragma once
#include <asm/fixmap.h>
#include <asm/pgtable_types.h>

extern "C" {
// Links the slots' static page table into the boot page directory (setup_arch).
void early_ioremap_init(void);
// Slot idx maps the page of phys with flags (0: the slot is cleared).
void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
// Whether ptep is an entry of that page table.
bool is_early_ioremap_ptep(pte_t *ptep);
}
