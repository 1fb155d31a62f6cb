// The architecture's preparation of a loaded image: a page-table tree of five pages in which the
// control page is mapped both at its kernel address and at its physical address, so that the
// relocation code keeps running while it turns paging off. PAE layout: a directory-pointer
// page, two directories and two tables, one pair for each of the two mappings (the control page
// lies below 0xc0000000, so the two never share a directory-pointer entry).
//
// machine_kexec is the jump itself: once the segment registers are reloaded and the descriptor
// tables emptied, nothing that needs the per-CPU segment or the stack canary may run on this CPU.
#include <norvo/kexec.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/errno.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/page.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/io_apic.h>
#include <norvo/irqflags.h>
#include <norvo/string.h>

// The relocation routine (relocate_kernel_32.S) and the layout of what it is handed.
#define KEXEC_CONTROL_CODE_MAX_SIZE 2048
enum { PA_CONTROL_PAGE, VA_CONTROL_PAGE, PA_PGD, PA_SWAP_PAGE, PAGES_NR };

typedef unsigned long asmlinkage relocate_kernel_fn(unsigned long indirection_page,
						    unsigned long page_list,
						    unsigned long start_address, unsigned int has_pae,
						    unsigned int preserve_context);
extern "C" const char relocate_kernel[];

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

// Stale breakpoints would fire inside the relocation code or the new kernel's first steps.
static void machine_kexec_clear_debugregs(void)
{
	asm volatile("movl %0, %%db7\n\t"
		     "movl %0, %%db0\n\t"
		     "movl %0, %%db1\n\t"
		     "movl %0, %%db2\n\t"
		     "movl %0, %%db3"
		     : : "r"(0UL));
}

// Reloads every segment register from the GDT while it still exists, so that their hidden parts
// (flat, base 0) stay usable after the GDT is gone. fs and gs lose the per-CPU and canary bases.
static inline void machine_kexec_load_segments(void)
{
	asm volatile("ljmp %0, $1f\n\t"
		     "1:\n\t"
		     "movl %1, %%eax\n\t"
		     "movl %%eax, %%ds\n\t"
		     "movl %%eax, %%es\n\t"
		     "movl %%eax, %%fs\n\t"
		     "movl %%eax, %%gs\n\t"
		     "movl %%eax, %%ss"
		     : : "i"(__KERNEL_CS), "i"(__KERNEL_DS) : "eax", "memory");
}

// No stack canary: gs no longer reaches it by the time this function would check it.
__attribute__((no_stack_protector)) void machine_kexec(struct kimage *image)
{
	unsigned long page_list[PAGES_NR] = {};
	void *control_page = page_address(image->control_code_page);
	relocate_kernel_fn *relocate_kernel_ptr = (relocate_kernel_fn *)control_page;
	static const struct desc_ptr empty = { .size = 0, .address = (unsigned long)__va(0) };

	local_irq_disable();
	machine_kexec_clear_debugregs();
	// A peer that comes back expects the interrupt routing it left; a one-way jump leaves the
	// IO-APICs to the shutdown that came before.
	if (image->preserve_context)
		disable_IO_APIC();

	memcpy(control_page, relocate_kernel, KEXEC_CONTROL_CODE_MAX_SIZE);
	page_list[PA_CONTROL_PAGE] = __pa(control_page);
	page_list[VA_CONTROL_PAGE] = (unsigned long)control_page;
	page_list[PA_PGD] = __pa(image->arch.pgd);
	if (image->type == KEXEC_TYPE_DEFAULT)
		page_list[PA_SWAP_PAGE] = (unsigned long)page_to_phys(image->swap_page);

	machine_kexec_load_segments();
	load_gdt(&empty);
	load_idt(&empty);
	image->start = relocate_kernel_ptr((unsigned long)image->head, (unsigned long)page_list,
					   image->start, 1, image->preserve_context);
}

void arch_crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("CONFIG_%s=y\n", "X86_PAE");
}
