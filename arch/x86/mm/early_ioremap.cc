// The page table of the early remapping slots FIX_BTMAP_END..FIX_BTMAP_BEGIN: a static one, linked
// into the boot page directory at start-up, so that the slots can be written before any page
// table can be allocated. The later page-table set-up finds it in place and keeps it.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>

static pte_t bm_pte[PAGE_SIZE / sizeof(pte_t)] __attribute__((aligned(PAGE_SIZE)));

// The middle-directory entry for addr in the directory the CPU runs on now.
static pmd_t *__init early_ioremap_pmd(unsigned long addr)
{
	// PAE's CR3 holds the pointer table's address, 32-byte aligned.
	pgd_t *base = (pgd_t *)__va(read_cr3() & ~0x1ful);
	pgd_t *pgd = &base[pgd_index(addr)];

	return pmd_offset(pud_offset(pgd, addr), addr);
}

bool is_early_ioremap_ptep(pte_t *ptep)
{
	return ptep >= &bm_pte[0] && ptep < &bm_pte[ARRAY_SIZE(bm_pte)];
}

void __init early_ioremap_init(void)
{
	pmd_t *pmd;

	// The slots share one page table only when the fixed area's top ends a middle-directory
	// entry's range.
	WARN_ON((fix_to_virt(0) + PAGE_SIZE) & (PMD_SIZE - 1));
	// STAND-IN: the generic window bookkeeping over these slots (early_ioremap_setup) is not
	// built, nothing mapping through it yet; the ACPI tables keep their own windows here.
	pmd = early_ioremap_pmd(fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	pmd_populate_kernel(&init_mm, pmd, bm_pte);

	if (pmd != early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END))) {
		WARN_ON(1);
		printk(KERN_WARNING "pmd %p != %p\n", pmd,
		       early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END)));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n",
		       fix_to_virt(FIX_BTMAP_BEGIN));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n",
		       fix_to_virt(FIX_BTMAP_END));
		printk(KERN_WARNING "FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		printk(KERN_WARNING "FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

void __init __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	unsigned long addr = __fix_to_virt(idx);
	pte_t *pte;

	BUG_ON(idx >= __end_of_fixed_addresses);
	pte = &bm_pte[pte_index(addr)];
	if (pgprot_val(flags))
		set_pte(pte, pfn_pte((unsigned long)(phys >> PAGE_SHIFT), flags));
	else
		pte_clear(&init_mm, addr, pte);
	__flush_tlb_one(addr);
}
