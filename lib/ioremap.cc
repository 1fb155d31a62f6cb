// Page-table entries for a new I/O mapping in the kernel's tables: 1 GiB or 2 MiB entries where
// the span, its alignment and the CPU allow, page entries otherwise.
//
// The kernel's middle-level tables are shared by every address space, so entries made here are
// seen everywhere. Table allocation is serialised by init_mm's page-table lock.
#include <norvo/io.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/mm.h>
#include <norvo/mm_types.h>
#include <norvo/spinlock.h>
#include <asm/cpufeature.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>

int ioremap_huge_disabled;
int ioremap_pud_capable;
int ioremap_pmd_capable;

static int __init set_nohugeiomap(char *str)
{
	(void)str;
	ioremap_huge_disabled = 1;
	return 0;
}
early_param("nohugeiomap", set_nohugeiomap);

// The 1 GiB level never exists on this 32-bit architecture; the 2 MiB level does when the boot
// CPU has page-size extensions.
void __init ioremap_huge_init(void)
{
	if (ioremap_huge_disabled)
		return;
	ioremap_pud_capable = 0;
	ioremap_pmd_capable = boot_cpu_has(X86_FEATURE_PSE);
}

static int __init ioremap_huge_startup(void)
{
	ioremap_huge_init();
	return 0;
}
early_initcall(ioremap_huge_startup);

// The end of the span of one entry at the level of size `size` that starts at addr, or end.
static inline unsigned long level_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);

	return boundary - 1 < end - 1 ? boundary : end;
}

static pte_t *ioremap_pte_alloc(pmd_t *pmd, unsigned long addr)
{
	if (pmd_none(*pmd)) {
		pte_t *pte = pte_alloc_one_kernel(&init_mm, addr);

		if (!pte)
			return NULL;
		spin_lock(&init_mm.page_table_lock);
		if (pmd_none(*pmd)) {
			pmd_populate_kernel(&init_mm, pmd, pte);
			pte = NULL;
		}
		spin_unlock(&init_mm.page_table_lock);
		if (pte) // another CPU was first
			pte_free_kernel(&init_mm, pte);
	}
	return pte_offset_kernel(pmd, addr);
}

static pmd_t *ioremap_pmd_alloc(pud_t *pud, unsigned long addr)
{
	if (pud_none(*pud)) {
		pmd_t *pmd = (pmd_t *)__get_free_page(PGALLOC_GFP);

		if (!pmd)
			return NULL;
		spin_lock(&init_mm.page_table_lock);
		if (pud_none(*pud)) {
			pud_populate(&init_mm, pud, pmd);
			pmd = NULL;
		}
		spin_unlock(&init_mm.page_table_lock);
		if (pmd)
			free_page((unsigned long)pmd);
	}
	return pmd_offset(pud, addr);
}

static int ioremap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
			     phys_addr_t phys_addr, pgprot_t prot)
{
	u64 pfn = phys_addr >> PAGE_SHIFT;
	pte_t *pte = ioremap_pte_alloc(pmd, addr);

	if (!pte)
		return -ENOMEM;
	do {
		BUG_ON(!pte_none(*pte));
		set_pte(pte, pfn_pte(pfn, prot));
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	return 0;
}

// phys_addr + addr is the physical address of addr throughout (the offset between the two).
static int ioremap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end,
			     phys_addr_t phys_addr, pgprot_t prot)
{
	unsigned long next;
	pmd_t *pmd;

	phys_addr -= addr;
	pmd = ioremap_pmd_alloc(pud, addr);
	if (!pmd)
		return -ENOMEM;
	do {
		next = level_end(addr, end, PMD_SIZE);

		if (ioremap_pmd_capable && next - addr == PMD_SIZE &&
		    IS_ALIGNED(phys_addr + addr, (phys_addr_t)PMD_SIZE) &&
		    pmd_set_huge(pmd, phys_addr + addr, prot))
			continue;
		if (ioremap_pte_range(pmd, addr, next, phys_addr + addr, prot))
			return -ENOMEM;
	} while (pmd++, addr = next, addr != end);
	return 0;
}

static int ioremap_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end,
			     phys_addr_t phys_addr, pgprot_t prot)
{
	pud_t *pud = pud_offset(pgd, addr);

	// The top level is also the 1 GiB level here: one entry per span.
	if (ioremap_pud_capable && end - addr == PUD_SIZE &&
	    IS_ALIGNED(phys_addr, (phys_addr_t)PUD_SIZE) && pud_set_huge(pud, phys_addr, prot))
		return 0;
	return ioremap_pmd_range(pud, addr, end, phys_addr, prot);
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot)
{
	unsigned long next;
	pgd_t *pgd;
	int err;

	BUG_ON(addr >= end);

	phys_addr -= addr;
	pgd = pgd_offset_k(addr);
	do {
		next = level_end(addr, end, PGDIR_SIZE);
		err = ioremap_pud_range(pgd, addr, next, phys_addr + addr, prot);
		if (err)
			break;
	} while (pgd++, addr = next, addr != end);
	// No cache flush is needed after adding entries on this architecture.
	return err;
}
