// Temporary kernel mappings of high frames: 20 atomic slots per CPU, used as a stack, and the
// architecture's kmap entry into the persistent window. kmap_atomic itself is inline
// (<norvo/highmem.h>) and comes here for high frames only. The slots' page-table entries lie
// contiguously, slot i at kmap_pte - i.
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/highmem.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/fixmap.h>
#include <asm/percpu.h>
#include <norvo/smp.h>

DEFINE_PER_CPU(int, __kmap_atomic_idx);

void *kmap(struct page *page)
{
	if (!PageHighMem(page))
		return lowmem_page_address(page);
	return kmap_high(page);
}

void kunmap(struct page *page)
{
	if (!PageHighMem(page))
		return;
	kunmap_high(page);
}

// Page faults stay allowed: nothing here can fault, and the task cannot leave this CPU while the
// kernel does not preempt.
void *kmap_atomic_prot(struct page *page, pgprot_t prot)
{
	unsigned long vaddr;
	int idx, type;

	if (!PageHighMem(page))
		return lowmem_page_address(page);

	type = this_cpu_read(__kmap_atomic_idx);
	this_cpu_write(__kmap_atomic_idx, type + 1);
	BUG_ON(type >= KM_TYPE_NR);
	idx = type + KM_TYPE_NR * smp_processor_id();
	vaddr = __fix_to_virt(FIX_KMAP_BEGIN + idx);
	BUG_ON(!pte_none(*(kmap_pte - idx)));
	set_pte(kmap_pte - idx, pfn_pte(page_to_pfn(page), prot));

	return (void *)vaddr;
}
EXPORT_SYMBOL(kmap_atomic_prot);

// Any frame, whether or not it has a page structure (the crashed kernel's memory, seen from the
// capture kernel, has none): always through a slot, since a low frame outside this kernel's RAM
// is absent from the direct mapping.
void *kmap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot)
{
	unsigned long vaddr;
	int idx, type;

	type = this_cpu_read(__kmap_atomic_idx);
	this_cpu_write(__kmap_atomic_idx, type + 1);
	BUG_ON(type >= KM_TYPE_NR);
	idx = type + KM_TYPE_NR * smp_processor_id();
	vaddr = __fix_to_virt(FIX_KMAP_BEGIN + idx);
	BUG_ON(!pte_none(*(kmap_pte - idx)));
	set_pte(kmap_pte - idx, pfn_pte(pfn, prot));

	return (void *)vaddr;
}

void *kmap_atomic_pfn(unsigned long pfn)
{
	return kmap_atomic_prot_pfn(pfn, kmap_prot);
}

void __kunmap_atomic(void *kvaddr)
{
	unsigned long vaddr = (unsigned long)kvaddr & PAGE_MASK;

	if (vaddr >= __fix_to_virt(FIX_KMAP_END) && vaddr <= __fix_to_virt(FIX_KMAP_BEGIN)) {
		int type = this_cpu_read(__kmap_atomic_idx) - 1;
		int idx = type + KM_TYPE_NR * smp_processor_id();

		BUG_ON(type < 0);
		BUG_ON(vaddr != __fix_to_virt(FIX_KMAP_BEGIN + idx));
		// A stale use of the slot must fault, not reach the old frame.
		pte_clear(&init_mm, vaddr, kmap_pte - idx);
		__flush_tlb_one(vaddr);
		this_cpu_write(__kmap_atomic_idx, type);
	}
}
EXPORT_SYMBOL(__kunmap_atomic);

struct page *kmap_atomic_to_page(void *ptr)
{
	unsigned long idx, vaddr = (unsigned long)ptr;
	pte_t *pte;

	if (vaddr < FIXADDR_START)
		return virt_to_page(ptr);

	BUG_ON(vaddr >= FIXADDR_TOP);
	idx = virt_to_fix(vaddr);
	pte = kmap_pte - (idx - FIX_KMAP_BEGIN);
	return pfn_to_page(pte_pfn(*pte));
}
