// The architecture's preparation of a loaded image: a page-table tree of five pages in which the
// control page is mapped both at its kernel address and at its physical address, so that the
// relocation code keeps running while it turns paging off. PAE layout: a directory-pointer
// page, two directories and two tables, one pair for each of the two mappings (the control page
// lies below 0xc0000000, so the two never share a directory-pointer entry).
#include <norvo/kexec.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/errno.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/page.h>

static void machine_kexec_free_page_tables(struct kimage *image)
{
	void **pages[] = { &image->arch.pgd, &image->arch.pmd0, &image->arch.pmd1,
			   &image->arch.pte0, &image->arch.pte1 };

	for (void **p : pages) {
		free_page((unsigned long)*p);
		*p = NULL;
	}
}

static int machine_kexec_alloc_page_tables(struct kimage *image)
{
	image->arch.pgd = (void *)get_zeroed_page(GFP_KERNEL);
	image->arch.pmd0 = (void *)get_zeroed_page(GFP_KERNEL);
	image->arch.pmd1 = (void *)get_zeroed_page(GFP_KERNEL);
	image->arch.pte0 = (void *)get_zeroed_page(GFP_KERNEL);
	image->arch.pte1 = (void *)get_zeroed_page(GFP_KERNEL);
	if (!image->arch.pgd || !image->arch.pmd0 || !image->arch.pmd1 || !image->arch.pte0 ||
	    !image->arch.pte1) {
		machine_kexec_free_page_tables(image);
		return -ENOMEM;
	}
	return 0;
}

static void machine_kexec_page_table_set_one(u64 *pgd, u64 *pmd, u64 *pte, unsigned long vaddr,
					     unsigned long paddr)
{
	u64 *dir = &pgd[vaddr >> 30];
	u64 *pde = &pmd[(vaddr >> 21) & 511];

	if (!(*dir & _PAGE_PRESENT))
		*dir = (u64)__pa(pmd) | _PAGE_PRESENT;
	if (!(*pde & _PAGE_PRESENT))
		*pde = (u64)__pa(pte) | _PAGE_TABLE;
	pte[(vaddr >> 12) & 511] = (u64)paddr | (__PAGE_KERNEL_EXEC & __supported_pte_mask);
}

int machine_kexec_prepare(struct kimage *image)
{
	void *control_page = page_address(image->control_code_page);
	int error;

	set_memory_x((unsigned long)control_page, 1);
	error = machine_kexec_alloc_page_tables(image);
	if (error)
		return error;
	unsigned long paddr = (unsigned long)page_to_phys(image->control_code_page);

	machine_kexec_page_table_set_one((u64 *)image->arch.pgd, (u64 *)image->arch.pmd0,
					 (u64 *)image->arch.pte0, (unsigned long)control_page, paddr);
	machine_kexec_page_table_set_one((u64 *)image->arch.pgd, (u64 *)image->arch.pmd1,
					 (u64 *)image->arch.pte1, paddr, paddr);
	return 0;
}

void machine_kexec_cleanup(struct kimage *image)
{
	if (image->control_code_page)
		set_memory_nx((unsigned long)page_address(image->control_code_page), 1);
	machine_kexec_free_page_tables(image);
}

void arch_crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("CONFIG_%s=y\n", "X86_PAE");
}
