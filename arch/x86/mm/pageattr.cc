// Attribute changes of mapped kernel pages (present, writable, no-execute, caching) in the direct
// mapping and other kernel mappings. A 2 MiB entry is kept whole where the change is uniform over
// it, and split into 4 KiB entries where it is not. A change made through another mapping of a
// direct-mapped frame (vmalloc, ioremap) reaches the direct mapping too, so that no two mappings
// of a page disagree about caching. The kernel's middle directory is shared by every address
// space, so a change is seen everywhere. cpa_lock serialises the steps, pgd_lock is taken inside
// it to re-check and write large entries.
//
// The caching variants also reserve the memory type of the range, so that later mappings of the
// same memory take the same type.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/mm.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <norvo/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/sections.h>

// One change request: a range from *vaddr, or an array of addresses or of pages.
struct cpa_data {
	// For a plain range this is the caller's own variable, and it moves forward as steps complete;
	// for CPA_ARRAY it is the array, which curpage indexes and no step moves.
	unsigned long *vaddr;
	pgd_t *pgd;
	pgprot_t mask_set;
	pgprot_t mask_clr;
	// Both input and output of a step: on entry the pages still wanted, on return the pages the
	// step dealt with. The loop in __change_page_attr_set_clr subtracts the result.
	unsigned long numpages;
	// Carries the array kind in, and collects CPA_FLUSHTLB once some entry was really changed.
	int flags;
	// Frame that the last step worked on; cpa_process_alias finds the direct-mapping address from
	// it.
	unsigned long pfn;
	unsigned force_split : 1;
	int curpage;
	struct page **pages;
};

#define CPA_FLUSHTLB 1
#define CPA_ARRAY 2
#define CPA_PAGES_ARRAY 4

// Not held across a whole request: it is dropped between steps, while a large entry is split, and
// before an alias is changed. Whatever was read from the page tables must be looked up again after
// it is retaken.
static DEFINE_SPINLOCK(cpa_lock);

// The entry that maps a kernel address: a 4 KiB entry, or the 2 MiB middle entry itself.
pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level)
{
	pmd_t *pmd;

	*level = PG_LEVEL_NONE;
	if (pgd_none(*pgd))
		return NULL;
	if (!pgd_present(*pgd))
		return NULL;
	pmd = pmd_offset(pud_offset(pgd, address), address);
	*level = PG_LEVEL_2M;
	// The middle entry is returned even when it is not present, with the level set to 2 MiB. A
	// caller that walks a table of its own must therefore test for presence itself; lookup_address
	// does so for the kernel's table.
	if (pmd_large(*pmd) || !pmd_present(*pmd))
		return (pte_t *)pmd;
	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, address);
}

pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	pte_t *pte = lookup_address_in_pgd(pgd_offset_k(address), address, level);

	// A missing middle entry is no mapping at all.
	if (pte && *level == PG_LEVEL_2M && !pmd_present(*(pmd_t *)pte)) {
		*level = PG_LEVEL_NONE;
		return NULL;
	}
	return pte;
}

static pte_t *_lookup_address_cpa(struct cpa_data *cpa, unsigned long address, unsigned int *level)
{
	if (cpa->pgd)
		return lookup_address_in_pgd(cpa->pgd + pgd_index(address), address, level);
	return lookup_address(address, level);
}

// Stops at the middle entry whatever it holds, so the result may be empty, large or a pointer to a
// table of 4 KiB entries. Null means only that the top-level entry is empty.
pmd_t *lookup_pmd_address(unsigned long address)
{
	pgd_t *pgd = pgd_offset_k(address);

	if (pgd_none(*pgd))
		return NULL;
	return pmd_offset(pud_offset(pgd, address), address);
}

// Walks the page tables instead of subtracting PAGE_OFFSET, so it also works outside the direct
// mapping. The address must be mapped, or the BUG_ON fires.
unsigned long slow_virt_to_phys(void *__virt_addr)
{
	unsigned long virt_addr = (unsigned long)__virt_addr;
	unsigned int level;
	pte_t *pte = lookup_address(virt_addr, &level);
	u64 offset_mask = level == PG_LEVEL_2M ? ~PMD_MASK : ~PAGE_MASK;

	BUG_ON(!pte);
	// The offset width follows the entry size. In a 2 MiB entry for physical 0x1a00000, an address
	// whose low 21 bits are 0x12345 gives 0x1a12345. Masking with ~offset_mask also drops bit 12
	// of a large entry, which is the PAT bit there and not part of the frame.
	return (unsigned long)((pte_val(*pte) & PTE_PFN_MASK & ~offset_mask) |
			       (virt_addr & offset_mask));
}

// ---- flushing -----------------------------------------------------------------------------------

static inline void clflush_line(volatile void *p)
{
	asm volatile("clflush %0" : "+m"(*(volatile char *)p));
}

// Writes back and drops each cache line that the range touches; size must be at least 1. The start
// need not be line-aligned: with 64-byte lines, start 0x30 and size 0x40, the loop flushes only
// the line of 0x30, and the extra flush of the last byte, 0x6f, catches the line at 0x40.
void clflush_cache_range(void *vaddr, unsigned int size)
{
	unsigned long clflush_size = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
	char *p = (char *)vaddr;
	char *vend = p + size - 1;

	// The fences keep the flushes ordered after earlier stores and before whatever the caller does
	// next.
	asm volatile("mfence" ::: "memory");
	for (; p < vend; p += clflush_size)
		clflush_line(p);
	// The last byte may start a line of its own.
	clflush_line(vend);
	asm volatile("mfence" ::: "memory");
}

static void __cpa_flush_all(void *arg)
{
	// The flag travels inside the pointer argument. WBINVD exists from family 4 on, hence the
	// family test below.
	unsigned long cache = (unsigned long)arg;

	__flush_tlb_all();
	if (cache && boot_cpu_data.x86 > 3)
		asm volatile("wbinvd" ::: "memory");
}

static void cpa_flush_all(unsigned long cache)
{
	// Waiting for every CPU with interrupts off can deadlock against another CPU that waits for
	// this one.
	BUG_ON(irqs_disabled());
	on_each_cpu(__cpa_flush_all, (void *)cache, 1);
}

static void __cpa_flush_range(void *)
{
	__flush_tlb_all();
}

static void cpa_flush_range(unsigned long start, int numpages, int cache)
{
	unsigned int level;

	BUG_ON(irqs_disabled());
	WARN_ON(PAGE_ALIGN(start) != start);
	on_each_cpu(__cpa_flush_range, NULL, 1);
	if (!cache)
		return;
	// CLFLUSH is coherent across CPUs: flushing here is enough.
	for (int i = 0; i < numpages; i++) {
		unsigned long addr = start + (unsigned long)i * PAGE_SIZE;
		pte_t *pte = lookup_address(addr, &level);

		// CLFLUSH faults on an address with no mapping, and the range may hold pages that are not
		// present, such as after set_memory_np.
		if (pte && (pte_val(*pte) & _PAGE_PRESENT))
			clflush_cache_range((void *)addr, PAGE_SIZE);
	}
}

static void cpa_flush_array(unsigned long *start, int numpages, int cache, int in_flags,
			    struct page **pages)
{
	unsigned int level;
	// From 1024 pages (4 MiB) on, every CPU writes back its whole cache in the same call that
	// flushes the TLB, and the line-by-line loop is skipped. With fewer pages that call flushes
	// only the TLB.
	unsigned long do_wbinvd = cache && numpages >= 1024;

	BUG_ON(irqs_disabled());
	on_each_cpu(__cpa_flush_all, (void *)do_wbinvd, 1);
	if (!cache || do_wbinvd)
		return;
	for (int i = 0; i < numpages; i++) {
		unsigned long addr;
		pte_t *pte;

		if (in_flags & CPA_PAGES_ARRAY) {
			// High memory pages were skipped by the change as well, so there is nothing to flush
			// for them.
			if (PageHighMem(pages[i]))
				continue;
			addr = (unsigned long)page_address(pages[i]);
		} else {
			addr = start[i];
		}
		pte = lookup_address(addr, &level);
		if (pte && (pte_val(*pte) & _PAGE_PRESENT))
			clflush_cache_range((void *)addr, PAGE_SIZE);
	}
}

// ---- static protections -------------------------------------------------------------------------

static inline int within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}

// Bits a change may never make: execution forbidden in the kernel text, writing in read-only
// data (through any alias of its frames, once the image is protected).
static pgprot_t static_protections(pgprot_t prot, unsigned long address, unsigned long pfn)
{
	pgprotval_t forbidden = 0;

	if (within(address, (unsigned long)_text, (unsigned long)_etext))
		forbidden |= _PAGE_NX;
	if (kernel_set_to_readonly &&
	    within(pfn, __pa((unsigned long)__start_rodata) >> PAGE_SHIFT,
		   __pa((unsigned long)__end_rodata) >> PAGE_SHIFT))
		forbidden |= _PAGE_RW;
	return __pgprot(pgprot_val(prot) & ~forbidden);
}

// The PAT bit is bit 7 of a 4 KiB entry and bit 12 of a large one, where bit 7 is the size bit.
static inline pgprotval_t protval_4k_2_large(pgprotval_t val)
{
	// The PAT bit moves up by 12 - 7 = 5 places: 0x80 in a small entry becomes 0x1000 in a large
	// one.
	return (val & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((val & _PAGE_PAT) << (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}
static inline pgprotval_t protval_large_2_4k(pgprotval_t val)
{
	return (val & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) |
	       ((val & _PAGE_PAT_LARGE) >> (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}

// ---- large pages --------------------------------------------------------------------------------

static void __set_pmd_pte(pte_t *kpte, pte_t pte)
{
	// The kernel's middle directories are shared by every address space.
	set_pte_atomic(kpte, pte);
}

// Tries to serve the step without splitting. Returns 0 when the step is done, 1 when the entry
// must be split (or has changed meanwhile), and a negative error otherwise. Also trims
// cpa->numpages to what is left of this 2 MiB page, so that a result of 0 accounts for exactly
// those pages.
static int try_preserve_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
	unsigned long nextpage_addr, numpages, pmask, psize, addr, pfn, old_pfn;
	pte_t new_pte, old_pte, *tmp;
	pgprot_t old_prot, new_prot, req_prot;
	int i, do_split = 1;
	unsigned int level;

	if (cpa->force_split)
		return 1;

	spin_lock(&pgd_lock);
	tmp = _lookup_address_cpa(cpa, address, &level);
	// Another CPU may have split the entry since the caller's lookup. do_split is still 1 then;
	// split_large_page notices the same mismatch, and the caller looks the address up again.
	if (tmp != kpte)
		goto out_unlock;

	if (level != PG_LEVEL_2M) {
		do_split = -EINVAL;
		goto out_unlock;
	}
	psize = PMD_SIZE;
	pmask = PMD_MASK;

	nextpage_addr = (address + psize) & pmask;
	// A start 1 MiB into the large page leaves 256 pages, so a request for 300 is cut to 256 for
	// this step.
	numpages = (nextpage_addr - address) >> PAGE_SHIFT;
	if (numpages < cpa->numpages)
		cpa->numpages = numpages;

	old_pte = *kpte;
	old_prot = __pgprot(protval_large_2_4k(pte_val(old_pte) & PTE_FLAGS_MASK));
	// The request masks are in the 4 KiB format, so the old flags are converted to it, changed,
	// and converted back below.
	req_prot = __pgprot((pgprot_val(old_prot) & ~pgprot_val(cpa->mask_clr)) |
			    pgprot_val(cpa->mask_set));
	req_prot = __pgprot(protval_4k_2_large(pgprot_val(req_prot)));

	// A not-present entry with the size or global bit would read as something else.
	if (pgprot_val(req_prot) & _PAGE_PRESENT)
		pgprot_val(req_prot) |= _PAGE_PSE | _PAGE_GLOBAL;
	else
		pgprot_val(req_prot) &= ~(_PAGE_PSE | _PAGE_GLOBAL);
	req_prot = __pgprot(pgprot_val(req_prot) & __supported_pte_mask);

	old_pfn = (unsigned long)((pte_val(old_pte) & PTE_PFN_MASK) >> PAGE_SHIFT);
	pfn = old_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);
	cpa->pfn = pfn;

	new_prot = static_protections(req_prot, address, pfn);

	// Every page of the large one must come out of the static protections the same.
	addr = address & pmask;
	pfn = old_pfn;
	for (i = 0; i < (int)(psize >> PAGE_SHIFT); i++, addr += PAGE_SIZE, pfn++) {
		pgprot_t chk_prot = static_protections(req_prot, addr, pfn);

		// One page that differs forces a split. If only some of the 512 frames are protected
		// read-only data, for example, a request for write access comes out differently for them
		// than for the rest.
		if (pgprot_val(chk_prot) != pgprot_val(new_prot))
			goto out_unlock;
	}

	// The entry already has the wanted flags: the pages count as done, with no write and no flush.
	if (pgprot_val(new_prot) == (pte_val(old_pte) & PTE_FLAGS_MASK)) {
		do_split = 0;
		goto out_unlock;
	}

	// Only a step that covers the whole large page may rewrite it. A request for 1000 pages from a
	// 2 MiB boundary changes the first 512 this way; the remaining 488 do not fill the second
	// large page, so that one is split.
	if (address == (address & pmask) && cpa->numpages == (psize >> PAGE_SHIFT)) {
		new_pte = __pte(((pteval_t)old_pfn << PAGE_SHIFT) | pgprot_val(new_prot));
		__set_pmd_pte(kpte, new_pte);
		cpa->flags |= CPA_FLUSHTLB;
		do_split = 0;
	}

out_unlock:
	spin_unlock(&pgd_lock);
	return do_split;
}

// Fills pbase with 4 KiB entries for the same frames and then swaps it in for the large entry.
// Returns 1 without using pbase when the entry is no longer the one the caller saw; the caller
// then still owns the page.
static int __split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address,
			      pte_t *pbase)
{
	unsigned long pfn;
	pgprotval_t ref_prot;
	unsigned int level;
	pte_t *tmp;

	spin_lock(&pgd_lock);
	tmp = _lookup_address_cpa(cpa, address, &level);
	if (tmp != kpte) {
		spin_unlock(&pgd_lock);
		return 1;
	}

	ref_prot = protval_large_2_4k(pte_val(*kpte) & PTE_FLAGS_MASK) & ~_PAGE_PSE;
	if (ref_prot & _PAGE_PRESENT)
		ref_prot |= _PAGE_GLOBAL;
	ref_prot &= __supported_pte_mask;
	pfn = (unsigned long)((pte_val(*kpte) & PTE_PFN_MASK) >> PAGE_SHIFT);
	// The table is complete before it is installed, because other CPUs may walk it as soon as the
	// middle entry points to it.
	for (unsigned long i = 0; i < PTRS_PER_PTE; i++, pfn++)
		set_pte(&pbase[i], __pte(((pteval_t)pfn << PAGE_SHIFT) | ref_prot));

	__set_pmd_pte(kpte, __pte(__pa((unsigned long)pbase) | (_KERNPG_TABLE & __supported_pte_mask)));
	__flush_tlb_all();
	spin_unlock(&pgd_lock);
	return 0;
}

static int split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address)
{
	pte_t *base;

	// Allocation cannot wait here: the caller may hold spinlocks of its own.
	base = (pte_t *)__get_free_page(GFP_ATOMIC);
	if (!base)
		return -ENOMEM;
	// Losing the race is no error: the unused page is freed, and returning 0 makes
	// __change_page_attr repeat its lookup and find the small entries.
	if (__split_large_page(cpa, kpte, address, base))
		free_page((unsigned long)base);
	return 0;
}

// ---- one step -----------------------------------------------------------------------------------

static int __cpa_process_fault(struct cpa_data *cpa, unsigned long vaddr, int primary)
{
	// Zero is passed for the alias pass, where an unmapped page has no attributes to bring into
	// line.
	if (!primary)
		return 0;
	// The direct mapping has holes: a page there that is not mapped counts as done.
	if (within(vaddr, PAGE_OFFSET, PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT))) {
		// Steps over the hole one page at a time. pfn is set too, since cpa_process_alias reads it
		// after every successful primary step.
		cpa->numpages = 1;
		cpa->pfn = __pa(vaddr) >> PAGE_SHIFT;
		return 0;
	}
	WARN(1, KERN_WARNING "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr,
	     *cpa->vaddr);
	return -EFAULT;
}

// Finds the address of the current step for the three kinds of request. skip is set for a high
// memory page, which has no permanent kernel address; such a page counts as done.
static unsigned long cpa_current_address(struct cpa_data *cpa, bool *skip)
{
	*skip = false;
	if (cpa->flags & CPA_PAGES_ARRAY) {
		struct page *page = cpa->pages[cpa->curpage];

		if (PageHighMem(page)) {
			*skip = true;
			return 0;
		}
		return (unsigned long)page_address(page);
	}
	if (cpa->flags & CPA_ARRAY)
		return cpa->vaddr[cpa->curpage];
	return *cpa->vaddr;
}

// Changes as many pages as one entry allows, and leaves their count in cpa->numpages and the frame
// in cpa->pfn. Called with cpa_lock held and returns with it held, though it may drop it on the
// way. primary is zero when called for an alias.
static int __change_page_attr(struct cpa_data *cpa, int primary)
{
	unsigned long address;
	int do_split, err;
	unsigned int level;
	pte_t *kpte, old_pte;
	bool skip;

	address = cpa_current_address(cpa, &skip);
	if (skip)
		return 0;
repeat:
	kpte = _lookup_address_cpa(cpa, address, &level);
	if (!kpte || (level == PG_LEVEL_2M && !pmd_present(*(pmd_t *)kpte)))
		return __cpa_process_fault(cpa, address, primary);

	old_pte = *kpte;
	if (pte_none(old_pte))
		return __cpa_process_fault(cpa, address, primary);

	if (level == PG_LEVEL_4K) {
		pte_t new_pte;
		pgprot_t new_prot = __pgprot(pte_val(old_pte) & PTE_FLAGS_MASK);
		unsigned long pfn = pte_pfn(old_pte);

		// Clearing comes before setting, so a request may clear a whole field such as
		// _PAGE_CACHE_MASK and set a new value within it in one write.
		pgprot_val(new_prot) &= ~pgprot_val(cpa->mask_clr);
		pgprot_val(new_prot) |= pgprot_val(cpa->mask_set);
		new_prot = static_protections(new_prot, address, pfn);

		// A not-present entry with the global bit would read as present.
		if (pgprot_val(new_prot) & _PAGE_PRESENT)
			pgprot_val(new_prot) |= _PAGE_GLOBAL;
		else
			pgprot_val(new_prot) &= ~_PAGE_GLOBAL;
		pgprot_val(new_prot) &= __supported_pte_mask;

		new_pte = __pte(((pteval_t)pfn << PAGE_SHIFT) | pgprot_val(new_prot));
		cpa->pfn = pfn;
		if (pte_val(old_pte) != pte_val(new_pte)) {
			set_pte_atomic(kpte, new_pte);
			cpa->flags |= CPA_FLUSHTLB;
		}
		// A small entry covers one page, however many were asked for; the loop in
		// __change_page_attr_set_clr comes back for the rest.
		cpa->numpages = 1;
		return 0;
	}

	do_split = try_preserve_large_page(kpte, address, cpa);
	if (do_split <= 0)
		return do_split;

	// The lock is released for the split, so the large entry can change in between.
	// __split_large_page checks it again under pgd_lock for that reason.
	spin_unlock(&cpa_lock);
	err = split_large_page(cpa, kpte, address);
	spin_lock(&cpa_lock);
	if (!err) {
		// Every CPU must drop the large translation before the small entries are used.
		spin_unlock(&cpa_lock);
		if (!irqs_disabled())
			flush_tlb_all();
		spin_lock(&cpa_lock);
		goto repeat;
	}
	return err;
}

static int __change_page_attr_set_clr(struct cpa_data *cpa, int checkalias);

// A frame of the direct mapping changed through another mapping changes there too.
static int cpa_process_alias(struct cpa_data *cpa)
{
	struct cpa_data alias_cpa;
	unsigned long laddr = (unsigned long)__va(cpa->pfn << PAGE_SHIFT);
	unsigned long vaddr;
	bool skip;

	// Frames that the direct mapping does not map have no alias there.
	if (cpa->pfn >= max_pfn_mapped || !pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
		return 0;

	vaddr = cpa_current_address(cpa, &skip);
	if (skip)
		return 0;
	// The request already went through the direct mapping, so the step has changed that entry
	// itself.
	if (within(vaddr, PAGE_OFFSET, PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT)))
		return 0;

	// The copy keeps the masks and the page count of the step just done. It walks from the local
	// laddr, so the caller's address does not move, and it drops the array flags so that
	// cpa_current_address reads laddr.
	alias_cpa = *cpa;
	alias_cpa.vaddr = &laddr;
	alias_cpa.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY);
	// Zero for checkalias ends the recursion after one level.
	return __change_page_attr_set_clr(&alias_cpa, 0);
}

// Drives a request step by step. On an error it stops at once, and pages changed by earlier steps
// keep their new attributes.
static int __change_page_attr_set_clr(struct cpa_data *cpa, int checkalias)
{
	unsigned long numpages = cpa->numpages;
	int ret;

	while (numpages) {
		// Arrays never keep large pages: one page at a time.
		cpa->numpages = (cpa->flags & (CPA_ARRAY | CPA_PAGES_ARRAY)) ? 1 : numpages;

		spin_lock(&cpa_lock);
		ret = __change_page_attr(cpa, checkalias);
		// Released before the alias is handled, because the nested call takes the same spinlock.
		spin_unlock(&cpa_lock);
		if (ret)
			return ret;

		if (checkalias) {
			ret = cpa_process_alias(cpa);
			if (ret)
				return ret;
		}

		// A step that reported no pages would loop forever, and one that reported too many would
		// wrap the unsigned count.
		BUG_ON(cpa->numpages > numpages || !cpa->numpages);
		numpages -= cpa->numpages;
		if (cpa->flags & (CPA_PAGES_ARRAY | CPA_ARRAY))
			cpa->curpage++;
		else
			*cpa->vaddr += cpa->numpages * PAGE_SIZE;
	}
	return 0;
}

// Common path of all operations below: cleans the masks and addresses, runs the steps, then
// flushes what they made stale. For a plain range *addr is advanced past the pages changed, so a
// caller that needs the start again must keep a copy.
static int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
				    pgprot_t mask_clr, int force_split, int in_flag,
				    struct page **pages)
{
	struct cpa_data cpa;
	int ret, cache, checkalias;
	unsigned long baddr = 0;

	pgprot_val(mask_set) &= __supported_pte_mask;
	pgprot_val(mask_clr) &= __supported_pte_mask;
	// Bits the CPU lacks were just removed from the masks, so a request made only of such bits
	// ends here with success. force_split gets past the test, since it has work to do with empty
	// masks.
	if (!pgprot_val(mask_set) && !pgprot_val(mask_clr) && !force_split)
		return 0;
	if (numpages <= 0)
		return 0;

	if (in_flag & CPA_ARRAY) {
		for (int i = 0; i < numpages; i++) {
			if (addr[i] & ~PAGE_MASK) {
				addr[i] &= PAGE_MASK;
				WARN_ON_ONCE(1);
			}
		}
	} else if (!(in_flag & CPA_PAGES_ARRAY)) {
		if (*addr & ~PAGE_MASK) {
			*addr &= PAGE_MASK;
			WARN_ON_ONCE(1);
		}
		// Kept for the flush at the end, when *addr no longer points at the start.
		baddr = *addr;
	}

	// An idle alias could otherwise keep the old attributes.
	vm_unmap_aliases();

	cpa.vaddr = addr;
	cpa.pgd = NULL;
	cpa.pages = pages;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = mask_set;
	cpa.mask_clr = mask_clr;
	cpa.flags = 0;
	cpa.curpage = 0;
	cpa.pfn = 0;
	cpa.force_split = force_split;
	if (in_flag & (CPA_ARRAY | CPA_PAGES_ARRAY))
		cpa.flags |= in_flag;

	// Execute permission is per mapping: no alias needs it.
	checkalias = (pgprot_val(mask_set) | pgprot_val(mask_clr)) != _PAGE_NX;

	ret = __change_page_attr_set_clr(&cpa, checkalias);

	// No entry was rewritten, so no CPU holds a stale translation because of this request.
	if (!(cpa.flags & CPA_FLUSHTLB))
		return ret;

	cache = !!pgprot2cachemode(mask_set);

	// After a failure it is not known here which pages were changed, so everything is flushed, as
	// it is on CPUs without CLFLUSH.
	if (!ret && boot_cpu_has(X86_FEATURE_CLFLUSH)) {
		if (cpa.flags & (CPA_PAGES_ARRAY | CPA_ARRAY))
			cpa_flush_array(addr, numpages, cache, cpa.flags, pages);
		else
			cpa_flush_range(baddr, numpages, cache);
	} else {
		cpa_flush_all((unsigned long)cache);
	}
	return ret;
}

static inline int change_page_attr_set(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
	return change_page_attr_set_clr(addr, numpages, mask, __pgprot(0), 0, array ? CPA_ARRAY : 0,
					NULL);
}

static inline int change_page_attr_clear(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
	return change_page_attr_set_clr(addr, numpages, __pgprot(0), mask, 0, array ? CPA_ARRAY : 0,
					NULL);
}

static inline int cpa_set_pages_array(struct page **pages, int numpages, pgprot_t mask)
{
	return change_page_attr_set_clr(NULL, numpages, mask, __pgprot(0), 0, CPA_PAGES_ARRAY, pages);
}

static inline int cpa_clear_pages_array(struct page **pages, int numpages, pgprot_t mask)
{
	return change_page_attr_set_clr(NULL, numpages, __pgprot(0), mask, 0, CPA_PAGES_ARRAY, pages);
}

// ---- the operations -----------------------------------------------------------------------------

int _set_memory_uc(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, cachemode2pgprot(_PAGE_CACHE_MODE_UC_MINUS), 0);
}

int set_memory_uc(unsigned long addr, int numpages)
{
	// The reservation comes first, so a refusal leaves the page tables untouched.
	int ret = reserve_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE,
				  _PAGE_CACHE_MODE_UC_MINUS, NULL);

	if (ret)
		return ret;
	ret = _set_memory_uc(addr, numpages);
	if (ret)
		free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
	return ret;
}

// Reserves page by page, then changes all pages in one request. Success leaves every page reserved
// as new_type; failure releases the reservations made here.
static int _set_memory_array(unsigned long *addr, int addrinarray, enum page_cache_mode new_type)
{
	enum page_cache_mode set_type;
	int i, j, ret;

	for (i = 0; i < addrinarray; i++) {
		ret = reserve_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE, new_type, NULL);
		if (ret)
			goto out_free;
	}

	// Write-combining goes through uncached-minus: never cached and combining at once.
	set_type = new_type == _PAGE_CACHE_MODE_WC ? _PAGE_CACHE_MODE_UC_MINUS : new_type;
	ret = change_page_attr_set(addr, addrinarray, cachemode2pgprot(set_type), 1);
	if (!ret && new_type == _PAGE_CACHE_MODE_WC)
		ret = change_page_attr_set_clr(addr, addrinarray,
					       cachemode2pgprot(_PAGE_CACHE_MODE_WC),
					       __pgprot(_PAGE_CACHE_MASK), 0, CPA_ARRAY, NULL);
	if (ret)
		goto out_free;
	return 0;

out_free:
	// i is the number of pages reserved: a refusal at index 3 releases 0 to 2, and a failed
	// attribute change, which comes after the full loop, releases them all.
	for (j = 0; j < i; j++)
		free_memtype(__pa(addr[j]), __pa(addr[j]) + PAGE_SIZE);
	return ret;
}

int set_memory_array_uc(unsigned long *addr, int addrinarray)
{
	return _set_memory_array(addr, addrinarray, _PAGE_CACHE_MODE_UC_MINUS);
}

int set_memory_array_wc(unsigned long *addr, int addrinarray)
{
	return _set_memory_array(addr, addrinarray, _PAGE_CACHE_MODE_WC);
}

int _set_memory_wc(unsigned long addr, int numpages)
{
	// The first pass advances addr past the range: four pages from 0xc1000000 leave it at
	// 0xc1004000. The second pass needs the original start.
	unsigned long addr_copy = addr;
	int ret;

	ret = change_page_attr_set(&addr, numpages, cachemode2pgprot(_PAGE_CACHE_MODE_UC_MINUS), 0);
	// The second pass clears the whole cache field, because the uncached-minus bits would
	// otherwise be mixed with the write-combining ones.
	if (!ret)
		ret = change_page_attr_set_clr(&addr_copy, numpages,
					       cachemode2pgprot(_PAGE_CACHE_MODE_WC),
					       __pgprot(_PAGE_CACHE_MASK), 0, 0, NULL);
	return ret;
}

int set_memory_wc(unsigned long addr, int numpages)
{
	int ret;

	// Without PAT, write-combining cannot be selected in a page table entry, so the range becomes
	// uncached-minus instead.
	if (!pat_enabled)
		return set_memory_uc(addr, numpages);

	ret = reserve_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE,
			      _PAGE_CACHE_MODE_WC, NULL);
	if (ret)
		return ret;
	ret = _set_memory_wc(addr, numpages);
	if (ret)
		free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
	return ret;
}

int _set_memory_wb(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_CACHE_MASK), 0);
}

int set_memory_wb(unsigned long addr, int numpages)
{
	// The reverse order of set_memory_uc: the reservation is given up only once the pages are
	// write-back again, and a failed change keeps it.
	int ret = _set_memory_wb(addr, numpages);

	if (ret)
		return ret;
	free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
	return 0;
}

int set_memory_array_wb(unsigned long *addr, int addrinarray)
{
	int ret = change_page_attr_clear(addr, addrinarray, __pgprot(_PAGE_CACHE_MASK), 1);

	if (ret)
		return ret;
	for (int i = 0; i < addrinarray; i++)
		free_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE);
	return 0;
}

int set_memory_x(unsigned long addr, int numpages)
{
	// Without no-execute support every page is executable already, so there is nothing to clear.
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

int set_memory_nx(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

int set_memory_np(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_PRESENT), 0);
}

int set_memory_4k(unsigned long addr, int numpages)
{
	// Both masks are empty; force_split alone makes try_preserve_large_page ask for a split of
	// each large entry in the range. Attributes stay as they are.
	return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(0), 1, 0, NULL);
}

int set_pages_uc(struct page *page, int numpages)
{
	return set_memory_uc((unsigned long)page_address(page), numpages);
}

// Like _set_memory_array, but for pages. High memory pages are left out of the reservation, the
// change and the release alike, and these three must agree. Every failure is reported as -EINVAL,
// whatever the step returned.
static int _set_pages_array(struct page **pages, int addrinarray, enum page_cache_mode new_type)
{
	enum page_cache_mode set_type;
	int i, free_idx, ret;

	for (i = 0; i < addrinarray; i++) {
		u64 start;

		if (PageHighMem(pages[i]))
			continue;
		start = (u64)page_to_pfn(pages[i]) << PAGE_SHIFT;
		if (reserve_memtype(start, start + PAGE_SIZE, new_type, NULL))
			goto err_out;
	}

	set_type = new_type == _PAGE_CACHE_MODE_WC ? _PAGE_CACHE_MODE_UC_MINUS : new_type;
	ret = cpa_set_pages_array(pages, addrinarray, cachemode2pgprot(set_type));
	if (!ret && new_type == _PAGE_CACHE_MODE_WC)
		ret = change_page_attr_set_clr(NULL, addrinarray, cachemode2pgprot(_PAGE_CACHE_MODE_WC),
					       __pgprot(_PAGE_CACHE_MASK), 0, CPA_PAGES_ARRAY, pages);
	if (ret)
		goto err_out;
	return 0;

err_out:
	// i is reused as the loop counter, so the number of pages handled so far is saved first.
	free_idx = i;
	for (i = 0; i < free_idx; i++) {
		u64 start;

		if (PageHighMem(pages[i]))
			continue;
		start = (u64)page_to_pfn(pages[i]) << PAGE_SHIFT;
		free_memtype(start, start + PAGE_SIZE);
	}
	return -EINVAL;
}

int set_pages_array_uc(struct page **pages, int addrinarray)
{
	return _set_pages_array(pages, addrinarray, _PAGE_CACHE_MODE_UC_MINUS);
}

int set_pages_array_wc(struct page **pages, int addrinarray)
{
	return _set_pages_array(pages, addrinarray, _PAGE_CACHE_MODE_WC);
}

int set_pages_wb(struct page *page, int numpages)
{
	return set_memory_wb((unsigned long)page_address(page), numpages);
}

int set_pages_array_wb(struct page **pages, int addrinarray)
{
	int retval = cpa_clear_pages_array(pages, addrinarray, __pgprot(_PAGE_CACHE_MASK));

	if (retval)
		return retval;
	for (int i = 0; i < addrinarray; i++) {
		u64 start;

		if (PageHighMem(pages[i]))
			continue;
		start = (u64)page_to_pfn(pages[i]) << PAGE_SHIFT;
		free_memtype(start, start + PAGE_SIZE);
	}
	return 0;
}

int set_pages_x(struct page *page, int numpages)
{
	return set_memory_x((unsigned long)page_address(page), numpages);
}

int set_pages_nx(struct page *page, int numpages)
{
	return set_memory_nx((unsigned long)page_address(page), numpages);
}

int set_pages_ro(struct page *page, int numpages)
{
	return set_memory_ro((unsigned long)page_address(page), numpages);
}

int set_pages_rw(struct page *page, int numpages)
{
	return set_memory_rw((unsigned long)page_address(page), numpages);
}

// ---- protecting the kernel image --------------------------------------------------------------

void mark_rodata_ro(void)
{
	// PFN_ALIGN rounds up to a page boundary, so the end of one region is exactly the start of the
	// next.
	unsigned long start = PFN_ALIGN(_text) & PAGE_MASK;
	unsigned long size = PFN_ALIGN(_etext) - start;
	unsigned long data_end;

	set_memory_ro(start, (int)(size >> PAGE_SHIFT));
	printk(KERN_INFO "Write protecting the kernel text: %luk\n", size >> 10);
	// From here on static_protections refuses write access to the read-only data. The kernel text
	// is not in that range, which lets set_kernel_text_rw open it again.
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

		// start is now the end of the text, so this range takes in the read-only data and all that
		// lies before the start-up section; the next call covers what follows that section.
		set_memory_nx(start, (int)((init_begin - start) >> PAGE_SHIFT));
		set_memory_nx(init_end, (int)((data_end - init_end) >> PAGE_SHIFT));
		printk(KERN_INFO "NX-protecting the kernel data: %luk\n",
		       (data_end - start - (init_end - init_begin)) >> 10);
	}
}

// Opens the text for writing until set_kernel_text_ro closes it. Before mark_rodata_ro has run,
// both return without touching the pages, so neither can protect the text early.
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
