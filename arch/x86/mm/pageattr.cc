// Attribute changes of mapped kernel pages (writable, no-execute) in the direct mapping: a 2 MiB
// entry a change covers only in part is split into 4 KiB entries first, and every CPU flushes
// its TLB once per change. The kernel's middle directory is shared by every address space, so a
// change is seen everywhere. cpa_lock serialises the changes.
#include <norvo/kernel.h>
#include <norvo/mm.h>
#include <norvo/errno.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/sections.h>

static DEFINE_SPINLOCK(cpa_lock);

// The entry that maps a kernel address: a 4 KiB entry, or the 2 MiB middle entry itself.
pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	pgd_t *pgd = pgd_offset_k(address);
	pmd_t *pmd;

	*level = PG_LEVEL_NONE;
	if (!pgd_present(*pgd))
		return NULL;
	pmd = pmd_offset(pud_offset(pgd, address), address);
	if (!pmd_present(*pmd))
		return NULL;
	if (pmd_large(*pmd)) {
		*level = PG_LEVEL_2M;
		return (pte_t *)pmd;
	}
	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, address);
}

// Bits a change may never make: execution forbidden in the kernel text, writing in read-only
// data.
static pteval_t static_protections(pteval_t val, unsigned long address)
{
	if (address >= (unsigned long)_text && address < (unsigned long)_etext)
		val &= ~_PAGE_NX;
	if (kernel_set_to_readonly && address >= (unsigned long)__start_rodata &&
	    address < (unsigned long)__end_rodata)
		val &= ~_PAGE_RW;
	return val;
}

static int split_large_page(pmd_t *pmd)
{
	pteval_t flags = pmd_val(*pmd) & PTE_FLAGS_MASK & ~_PAGE_PSE;
	unsigned long pfn = pmd_pfn(*pmd) & ~(PTRS_PER_PTE - 1UL);
	pte_t *table = (pte_t *)__get_free_page(GFP_ATOMIC);

	if (!table)
		return -ENOMEM;
	// The PAT bit of a large entry (bit 12) is bit 7 in a small one.
	if (flags & _PAGE_PAT_LARGE)
		flags = (flags & ~_PAGE_PAT_LARGE) | _PAGE_PAT;
	for (unsigned long i = 0; i < PTRS_PER_PTE; i++)
		table[i] = __pte(((pteval_t)(pfn + i) << PAGE_SHIFT) | flags);
	set_pmd(pmd, __pmd(__pa(table) | _KERNPG_TABLE));
	return 0;
}

static int change_page_attr_set_clr(unsigned long addr, unsigned long numpages, pteval_t set,
				    pteval_t clr)
{
	unsigned long end = (addr & PAGE_MASK) + (numpages << PAGE_SHIFT);
	unsigned long flags;
	int err = 0;

	set &= __supported_pte_mask;
	clr &= __supported_pte_mask;
	if (!set && !clr)
		return 0;

	spin_lock_irqsave(&cpa_lock, flags);
	for (addr &= PAGE_MASK; addr < end;) {
		unsigned int level;
		pte_t *pte = lookup_address(addr, &level);
		pteval_t val;

		if (!pte) {
			err = -EFAULT;
			break;
		}
		if (level == PG_LEVEL_2M) {
			// Whole and aligned: change the large entry in place.
			if (!(addr & ~PMD_MASK) && end - addr >= PMD_SIZE) {
				pmd_t *pmd = (pmd_t *)pte;

				val = static_protections((pmd_val(*pmd) & ~clr) | set, addr);
				set_pmd(pmd, __pmd(val));
				addr += PMD_SIZE;
				continue;
			}
			err = split_large_page((pmd_t *)pte);
			if (err)
				break;
			continue;
		}
		val = static_protections((pte_val(*pte) & ~clr) | set, addr);
		set_pte(pte, __pte(val));
		addr += PAGE_SIZE;
	}
	spin_unlock_irqrestore(&cpa_lock, flags);
	// Every CPU may hold the old translation (kernel entries are global): a page made read-only
	// or handed back must not stay writable elsewhere.
	flush_tlb_all();
	return err;
}

int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(addr, (unsigned long)numpages, 0, _PAGE_RW);
}

int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(addr, (unsigned long)numpages, _PAGE_RW, 0);
}

int set_memory_nx(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set_clr(addr, (unsigned long)numpages, _PAGE_NX, 0);
}

int set_memory_x(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set_clr(addr, (unsigned long)numpages, 0, _PAGE_NX);
}

// ---- protecting the kernel image --------------------------------------------------------------

void mark_rodata_ro(void)
{
	unsigned long start = PFN_ALIGN(_text) & PAGE_MASK;
	unsigned long size = PFN_ALIGN(_etext) - start;
	unsigned long data_end;

	set_memory_ro(start, (int)(size >> PAGE_SHIFT));
	printk(KERN_INFO "Write protecting the kernel text: %luk\n", size >> 10);
	kernel_set_to_readonly = 1;

	start += size;
	size = PFN_ALIGN(__end_rodata) - start;
	set_memory_ro(start, (int)(size >> PAGE_SHIFT));
	printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", size >> 10);

	// The start-up section stays executable: its code is still called (it is never freed
	// here), so only the data around it becomes no-execute.
	data_end = ((unsigned long)__init_end + PMD_SIZE) & PMD_MASK;
	if (__supported_pte_mask & _PAGE_NX) {
		unsigned long init_begin = (unsigned long)__init_begin & PAGE_MASK;
		unsigned long init_end = PFN_ALIGN(__init_end);

		set_memory_nx(start, (int)((init_begin - start) >> PAGE_SHIFT));
		set_memory_nx(init_end, (int)((data_end - init_end) >> PAGE_SHIFT));
		printk(KERN_INFO "NX-protecting the kernel data: %luk\n",
		       (data_end - start - (init_end - init_begin)) >> 10);
	}
}

void set_kernel_text_rw(void)
{
	unsigned long start = PFN_ALIGN(_text) & PAGE_MASK;
	unsigned long size = PFN_ALIGN(_etext) - start;

	if (!kernel_set_to_readonly)
		return;
	pr_debug("Set kernel text: %lx - %lx for read write\n", start, start + size);
	set_memory_rw(start, (int)(size >> PAGE_SHIFT));
}

void set_kernel_text_ro(void)
{
	unsigned long start = PFN_ALIGN(_text) & PAGE_MASK;
	unsigned long size = PFN_ALIGN(_etext) - start;

	if (!kernel_set_to_readonly)
		return;
	pr_debug("Set kernel text: %lx - %lx for read only\n", start, start + size);
	set_memory_ro(start, (int)(size >> PAGE_SHIFT));
}
