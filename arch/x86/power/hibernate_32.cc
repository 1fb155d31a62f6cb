// The architecture's part of hibernation: which frames are never saved, and the temporary
// page tables from which the image's pages are copied home.
//
// The tables live in safe pages (frames the image does not occupy), so the copy cannot
// overwrite them; they map only the kernel's direct mapping, which is all the copy touches.
#include <norvo/bootmem.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/suspend.h>
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/setup.h>
#include <asm/suspend_32.h>

extern "C" {
extern char __nosave_begin[], __nosave_end[];
// The page-directory-pointer table the return path switches to before the copy.
pgd_t *resume_pg_dir;
int restore_image(void);
}

static_assert(__builtin_offsetof(struct pbe, address) == PBE_ADDRESS);
static_assert(__builtin_offsetof(struct pbe, orig_address) == PBE_ORIG_ADDRESS);
static_assert(__builtin_offsetof(struct pbe, next) == PBE_NEXT);

int pfn_is_nosave(unsigned long pfn)
{
	unsigned long nosave_begin_pfn = __pa(&__nosave_begin) >> PAGE_SHIFT;
	unsigned long nosave_end_pfn = PAGE_ALIGN(__pa(&__nosave_end)) >> PAGE_SHIFT;

	return (pfn >= nosave_begin_pfn) && (pfn < nosave_end_pfn);
}

// One page directory for the kernel's gigabyte, hooked into the last pointer entry.
static pmd_t *resume_one_md_table_init(pgd_t *pgd)
{
	pmd_t *pmd_table = (pmd_t *)get_safe_page(GFP_ATOMIC);

	if (!pmd_table)
		return NULL;
	native_set_pgd(pgd, __pgd(__pa(pmd_table) | _PAGE_PRESENT));
	// The pointer entry must give back the page just installed, or the copy would run on
	// tables nobody built.
	BUG_ON((pmd_t *)__va(pgd_val(*pgd) & PAGE_MASK) != pmd_table);
	return pmd_table;
}

static pte_t *resume_one_page_table_init(pmd_t *pmd)
{
	if (!(pmd_val(*pmd) & _PAGE_PRESENT)) {
		pte_t *page_table = (pte_t *)get_safe_page(GFP_ATOMIC);

		if (!page_table)
			return NULL;
		native_set_pmd(pmd, __pmd(__pa(page_table) | _PAGE_TABLE));
		BUG_ON((pte_t *)__va(pmd_val(*pmd) & PAGE_MASK) != page_table);
		return page_table;
	}
	return (pte_t *)__va(pmd_val(*pmd) & PAGE_MASK);
}

// Maps frames 0 up to the last low-memory frame at their kernel addresses, executable: the
// copy loop runs from the kernel text inside this mapping.
static int resume_physical_mapping_init(pgd_t *pgd_base)
{
	pgd_t *pgd = pgd_base + pgd_index(PAGE_OFFSET);
	unsigned long pfn = 0;
	pmd_t *pmd;

	pmd = resume_one_md_table_init(pgd);
	if (!pmd)
		return -ENOMEM;
	for (unsigned int pmd_idx = 0; pmd_idx < PTRS_PER_PMD && pfn < max_low_pfn;
	     pmd++, pmd_idx++) {
		if (boot_cpu_has(X86_FEATURE_PSE)) {
			native_set_pmd(pmd, __pmd(((u64)pfn << PAGE_SHIFT) | __PAGE_KERNEL_LARGE_EXEC));
			pfn += PTRS_PER_PTE;
		} else {
			pte_t *pte = resume_one_page_table_init(pmd);

			if (!pte)
				return -ENOMEM;
			for (pte_t *max_pte = pte + PTRS_PER_PTE; pte < max_pte && pfn < max_low_pfn;
			     pte++, pfn++)
				native_set_pte(pte, __pte(((u64)pfn << PAGE_SHIFT) | __PAGE_KERNEL_EXEC));
		}
	}
	return 0;
}

int swsusp_arch_resume(void)
{
	pgd_t *pgd = (pgd_t *)get_safe_page(GFP_ATOMIC);
	int error;

	if (!pgd)
		return -ENOMEM;
	// The user part maps nothing: only the present bit is allowed in these entries.
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
		native_set_pgd(pgd + i, __pgd(__pa(empty_zero_page) | _PAGE_PRESENT));
	error = resume_physical_mapping_init(pgd);
	if (error)
		return error;
	resume_pg_dir = pgd;

	// No way back from here: the image's pages overwrite this kernel.
	restore_image();
	return 0;
}
