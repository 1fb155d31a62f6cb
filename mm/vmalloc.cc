// The vmalloc space. So far: areas registered at start-up, before the allocator runs (kept on
// vmlist in address order, boot CPU only), and the translation of a mapped address to its frame
// through the kernel page tables.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/mm.h>
#include <norvo/vmalloc.h>
#include <asm/pgtable.h>

struct vm_struct *vmlist;

void __init vm_area_add_early(struct vm_struct *vm)
{
	struct vm_struct *tmp, **p;

	for (p = &vmlist; (tmp = *p); p = &tmp->next) {
		if (tmp->addr >= vm->addr) {
			BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
			break;
		}
		BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

// Areas are laid out one after the other from the start of the space; one that does not fit
// below its end is a start-up error of the caller.
void __init vm_area_register_early(struct vm_struct *vm, size_t align)
{
	static unsigned long vm_init_off __initdata;
	unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);

	BUG_ON(addr + vm->size < addr || addr + vm->size > VMALLOC_END);
	vm_init_off = PFN_ALIGN(addr + vm->size) - VMALLOC_START;
	vm->addr = (void *)addr;
	vm_area_add_early(vm);
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;
	pgd_t *pgd = pgd_offset_k(addr);

	if (!pgd_present(*pgd))
		return 0;
	pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
	if (!pmd_present(*pmd) || pmd_large(*pmd))
		return 0;
	pte_t pte = *pte_offset_kernel(pmd, addr);
	if (!pte_present(pte))
		return 0;
	return pte_pfn(pte);
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long pfn = vmalloc_to_pfn(vmalloc_addr);

	return pfn ? pfn_to_page(pfn) : NULL;
}
