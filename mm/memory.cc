// The page tables of user address spaces: building them on faults (anonymous memory, the zero
// page, copy-on-write, operations of special and shared mappings), copying them at fork,
// clearing them behind one TLB flush per batch (mmu_gather), freeing empty tables, and the raw
// mappings of drivers.
//
// Last-level entries change under the lock of their table page (split page-table locks, in the
// table page's descriptor); middle-level and top-level entries are installed under the address
// space's page_table_lock. Every install rechecks the entry under its lock and backs off, giving
// back what it prepared, when another fault won. Last-level tables may sit in high memory: they
// are reached through kmap_atomic, never across a sleep.
#include <norvo/mm.h>
#include <norvo/ksm.h>
#include <norvo/rmap.h>
#include <norvo/highmem.h>
#include <norvo/bootmem.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/vmstat.h>
#include <norvo/string.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/migrate.h>
#include <norvo/fs.h>
#include <norvo/pagemap.h>
#include <norvo/writeback.h>
#include <asm/pat.h>
#include <norvo/mmu_notifier.h>
#include <norvo/hugetlb.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include "internal.h"
#include <norvo/huge_mm.h>

unsigned long zero_pfn;
int randomize_va_space = 2;

static int __init init_zero_pfn(void)
{
	zero_pfn = page_to_pfn(virt_to_page(empty_zero_page));
	return 0;
}
core_initcall(init_zero_pfn);

static int __init disable_randmaps(char *s)
{
	(void)s;
	randomize_va_space = 0;
	return 0;
}
early_param("norandmaps", disable_randmaps);

static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }

static inline struct page *pmd_page(pmd_t pmd) { return pfn_to_page(pmd_pfn(pmd)); }

// A table in low memory is reached through the direct mapping from its frame alone: every fault
// maps one, and the frame's zone test and its address from the descriptor cost more than this.
static inline pte_t *pte_table_map(unsigned long pfn)
{
	if (likely(pfn < max_low_pfn))
		return (pte_t *)__va(pfn << PAGE_SHIFT);
	return (pte_t *)kmap_atomic(pfn_to_page(pfn));
}
static inline pte_t *pte_offset_map(pmd_t *pmd, unsigned long address)
{
	return pte_table_map(pmd_pfn(*pmd)) + pte_index(address);
}
static inline void pte_unmap(pte_t *pte) { kunmap_atomic(pte); }
static inline spinlock_t *pte_lockptr(pmd_t *pmd) { return &pmd_page(*pmd)->ptl; }

static inline pte_t *pte_offset_map_lock(pmd_t *pmd, unsigned long address, spinlock_t **ptlp)
{
	spinlock_t *ptl = pte_lockptr(pmd);
	pte_t *pte;

	spin_lock(ptl);
	pte = pte_offset_map(pmd, address);
	*ptlp = ptl;
	return pte;
}
static inline void pte_unmap_unlock(pte_t *pte, spinlock_t *ptl)
{
	pte_unmap(pte);
	spin_unlock(ptl);
}

static inline pte_t mk_pte(struct page *page, pgprot_t prot) { return pfn_pte(page_to_pfn(page), prot); }

static inline pte_t maybe_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
	if (likely(vma->vm_flags & VMF_WRITE))
		pte = pte_mkwrite(pte);
	return pte;
}

// Every entry this file takes away or narrows is flushed through the architecture's shootdown
// (flush_tlb_page, flush_tlb_mm_range), which reaches each CPU that may hold the address space:
// a thread on another CPU must not go on using a freed page or a withdrawn permission. Entries
// that only widen access (the accessed and dirty bits, a write permission granted on a fault)
// need no flush: a stale, narrower translation faults, and the fault drops it.
//
// In line in the copy-on-write fault, which drops the old entry: a call would return it through
// memory, and that stack slot alone would cost the fault the stack-protector check.
static __always_inline pte_t __ptep_clear_flush(struct vm_area_struct *vma, unsigned long address,
						pte_t *ptep)
{
	struct mm_struct *mm = vma->vm_mm;
	pte_t pte = ptep_get_and_clear(ptep);

	// A protection-none entry is not in any TLB, unless a protection change that made it so
	// has not flushed yet.
	if ((pte_val(pte) & _PAGE_PRESENT) ||
	    ((pte_val(pte) & _PAGE_PROTNONE) && READ_ONCE(mm->tlb_flush_pending)))
		flush_tlb_page(vma, address);
	return pte;
}

pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	return __ptep_clear_flush(vma, address, ptep);
}

// ---- resident-set counting --------------------------------------------------------------------

// One table walk's changes to the resident counts. The walkers here meet no swap entries (a
// migration entry counts as its page's kind), and two plain counters stay in registers where an
// array would sit on the stack under the stack-protector check.
struct rss_delta {
	int file;
	int anon;
};

static __always_inline void add_mm_rss_delta(struct mm_struct *mm, struct rss_delta rss)
{
	if (current->mm == mm)
		sync_mm_rss(mm);
	if (rss.file)
		add_mm_counter(mm, MM_FILEPAGES, rss.file);
	if (rss.anon)
		add_mm_counter(mm, MM_ANONPAGES, rss.anon);
}

// current is read once: every read of it is an access through the per-CPU segment, which the
// atomic additions would make the compiler repeat.
void sync_mm_rss(struct mm_struct *mm)
{
	struct task_rss_stat *stat = &current->rss_stat;

	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		const int count = stat->count[i];

		if (count) {
			add_mm_counter(mm, i, count);
			stat->count[i] = 0;
		}
	}
	stat->events = 0;
}

#define inc_mm_counter_fast(mm, member) add_mm_counter_fast(mm, member, 1)
#define dec_mm_counter_fast(mm, member) add_mm_counter_fast(mm, member, -1)

#define TASK_RSS_EVENTS_THRESH 64
static void check_sync_rss_stat(struct task_struct *task)
{
	if (unlikely(task != current))
		return;
	if (unlikely(task->rss_stat.events++ > TASK_RSS_EVENTS_THRESH) && task->mm)
		sync_mm_rss(task->mm);
}

// ---- bad entries ---------------------------------------------------------------------------------

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;
	pmd_t *pmd;

	// At most 60 reports a minute; the rest are counted.
	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			return;
		}
		if (nr_unshown) {
			printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	pmd = mm_find_pmd(vma->vm_mm, addr);
	printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
	       (unsigned long long)pte_val(pte), pmd ? (unsigned long long)pmd_val(*pmd) : 0ULL);
	if (page)
		dump_page(page, "bad pte");
	printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n",
	       (void *)addr, vma->vm_flags, vma->anon_vma, page ? page->mapping : NULL,
	       linear_page_index(vma, addr));
	printk(KERN_ALERT "file:%p fault:%p mmap:%p readpage:%p\n", (void *)vma->vm_file,
	       vma->vm_ops ? (void *)vma->vm_ops->fault : NULL, (void *)NULL, (void *)NULL);
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (pte_special(pte)) {
		if (vma->vm_ops && vma->vm_ops->find_special_page)
			return vma->vm_ops->find_special_page(vma, addr);
		if (vma->vm_flags & (VMF_PFN_MAP | VMF_MIXED_MAP))
			return NULL;
		if (!is_zero_pfn(pfn))
			print_bad_pte(vma, addr, pte, NULL);
		return NULL;
	}
	if (unlikely(pfn > highest_memmap_pfn)) {
		print_bad_pte(vma, addr, pte, NULL);
		return NULL;
	}
	return pfn_to_page(pfn);
}

// The common case of vm_normal_page without a call: an ordinary entry of a frame that has a
// descriptor. Special and out-of-range entries take the full rules.
static inline struct page *vm_normal_page_fast(struct vm_area_struct *vma, unsigned long addr,
					       pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (likely(!pte_special(pte)) && likely(pfn <= highest_memmap_pfn))
		return pfn_to_page(pfn);
	return vm_normal_page(vma, addr, pte);
}

// ---- table allocation ----------------------------------------------------------------------------

// __pte_alloc is with the table pages it allocates, in the architecture's pgtable.cc.

int __pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
	pte_t *pte = pte_alloc_one_kernel(&init_mm, address);

	if (!pte)
		return -ENOMEM;
	smp_wmb();
	spin_lock(&init_mm.page_table_lock);
	if (likely(pmd_none(*pmd))) {
		pmd_populate_kernel(&init_mm, pmd, pte);
		pte = NULL;
	}
	spin_unlock(&init_mm.page_table_lock);
	if (pte)
		pte_free_kernel(&init_mm, pte);
	return 0;
}

pte_t *pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
	if (unlikely(pmd_none(*pmd)) && __pte_alloc_kernel(pmd, address))
		return NULL;
	return pte_offset_kernel(pmd, address);
}

int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	pmd_t *pmd = (pmd_t *)__get_free_page(PGALLOC_GFP);

	(void)address;
	if (!pmd)
		return -ENOMEM;
	smp_wmb();
	spin_lock(&mm->page_table_lock);
	if (pud_present(*pud)) {
		free_page((unsigned long)pmd);
	} else {
		atomic_inc(&mm->nr_pmds);
		pud_populate(mm, pud, pmd);
	}
	spin_unlock(&mm->page_table_lock);
	return 0;
}

static __always_inline pmd_t *mm_alloc_pmd(struct mm_struct *mm, unsigned long address)
{
	pud_t *pud = pud_offset(pgd_offset(mm->pgd, address), address);

	if (unlikely(pud_none(*pud)) && __pmd_alloc(mm, pud, address))
		return NULL;
	return pmd_offset(pud, address);
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
	pud_t *pud = pud_offset(pgd_offset(mm->pgd, address), address);

	if (!pud_present(*pud))
		return NULL;
	return pmd_offset(pud, address);
}

// ---- faults --------------------------------------------------------------------------------------

static struct page *alloc_user_page(bool zero)
{
	return zero ? alloc_zeroed_highuser_movable_page() : alloc_highuser_movable_page();
}

// A new anonymous page joins the LRU lists; in a locked VMA it is marked mlocked at once and
// goes straight to the unevictable list (nobody else holds it yet).
static __always_inline void lru_cache_add_active_or_unevictable(struct page *page,
								struct vm_area_struct *vma)
{
	if (vma->vm_flags & VMF_LOCKED) {
		mlock_vma_page(page);
		add_page_to_unevictable_list(page);
	} else {
		__lru_cache_add(page);
	}
}

static void copy_user_highpage(struct page *to, struct page *from)
{
	void *vfrom = kmap_atomic(from);
	void *vto = kmap_atomic(to);

	memcpy(vto, vfrom, PAGE_SIZE);
	kunmap_atomic(vto);
	kunmap_atomic(vfrom);
}

// The guard page of a stack: a fault on its lowest page grows it first.
static int check_stack_guard_page(struct vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	if ((vma->vm_flags & VMF_GROWS_DOWN) && address == vma->vm_start) {
		struct vm_area_struct *prev = vma->vm_prev;

		if (prev && prev->vm_end == address)
			return (prev->vm_flags & VMF_GROWS_DOWN) ? 0 : -ENOMEM;
		return expand_downwards(vma, address - PAGE_SIZE);
	}
	return 0;
}

static int do_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma,
			     unsigned long address, pte_t *page_table, pmd_t *pmd, unsigned int flags)
{
	struct mem_cgroup *memcg;
	struct page *page;
	spinlock_t *ptl;
	pte_t entry;
	// Only a table in an atomic slot must give it up across the allocation's sleep: one in low
	// memory keeps its direct address.
	bool table_in_slot = (unsigned long)page_table >= __fix_to_virt(FIX_KMAP_END);

	pte_unmap(page_table);
	if (vma->vm_flags & VMF_SHARED)
		return FR_SIGBUS;
	if (check_stack_guard_page(vma, address) < 0)
		return FR_SIGSEGV;

	if (!(flags & FF_WRITE)) {
		entry = pte_mkspecial(pfn_pte(zero_pfn, vma->vm_page_prot));
		page_table = pte_offset_map_lock(pmd, address, &ptl);
		if (pte_none(*page_table))
			set_pte(page_table, entry);
		pte_unmap_unlock(page_table, ptl);
		return 0;
	}

	// The table page is found once: under mmap_sem nothing frees it or changes the middle-level
	// entry that points at it, across the allocation's sleep too.
	struct page *table = pmd_page(*pmd);

	if (unlikely(anon_vma_prepare(vma)))
		return FR_OOM;
	page = alloc_user_page(true);
	if (!page)
		return FR_OOM;
	memcg = memcg_charge_user_page(page, mm);
	if (unlikely(IS_ERR(memcg))) {
		put_page(page);
		return FR_OOM;
	}
	SetPageUptodate(page);
	entry = mk_pte(page, vma->vm_page_prot);
	if (vma->vm_flags & VMF_WRITE)
		entry = pte_mkwrite(pte_mkdirty(entry));

	ptl = &table->ptl;
	spin_lock(ptl);
	if (table_in_slot)
		page_table = (pte_t *)kmap_atomic(table) + pte_index(address);
	if (!pte_none(*page_table)) {
		pte_unmap_unlock(page_table, ptl);
		memcg_cancel_user_page(page, memcg);
		put_page(page);
		return 0;
	}
	inc_mm_counter_fast(mm, MM_ANONPAGES);
	__page_add_new_anon_rmap(page, vma, address);
	memcg_commit_user_page(page, memcg);
	lru_cache_add_active_or_unevictable(page, vma);
	set_pte(page_table, entry);
	pte_unmap_unlock(page_table, ptl);
	return 0;
}

// The page of the fault returned locked (and referenced), or an error or retry result.
static int __do_fault(struct vm_area_struct *vma, unsigned long address, unsigned long pgoff,
		      unsigned int flags, struct page *cow_page, struct page **page)
{
	struct vm_fault vmf;
	int ret;

	vmf.virtual_address = (void __user *)(address & PAGE_MASK);
	vmf.pgoff = pgoff;
	vmf.flags = flags;
	vmf.page = NULL;
	vmf.cow_page = cow_page;
	vmf.max_pgoff = 0;
	vmf.pte = NULL;

	ret = vma->vm_ops->fault(vma, &vmf);
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
		return ret;
	if (!vmf.page) {
		*page = NULL;
		return ret;
	}
	if (unlikely(PageHWPoison(vmf.page))) {
		if (ret & FR_LOCKED)
			unlock_page(vmf.page);
		put_page(vmf.page);
		return FR_HWPOISON;
	}
	if (unlikely(!(ret & FR_LOCKED)))
		lock_page(vmf.page);
	*page = vmf.page;
	return ret;
}

// Installs the entry for page at address; the page's reference becomes the mapping's.
void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, pte_t *pte,
		bool write, bool anon)
{
	pte_t entry = mk_pte(page, vma->vm_page_prot);

	if (write)
		entry = maybe_mkwrite(pte_mkdirty(entry), vma);
	if (anon) {
		inc_mm_counter_fast(vma->vm_mm, MM_ANONPAGES);
		page_add_new_anon_rmap(page, vma, address);
	} else {
		inc_mm_counter_fast(vma->vm_mm, MM_FILEPAGES);
		page_add_file_rmap(page);
	}
	set_pte(pte, entry);
}

// How much around a read fault is mapped from pages already in the cache.
static unsigned long fault_around_bytes = 65536;

// Maps the cached pages around address that need no I/O, in the window of fault_around_bytes
// that holds it, clipped to the VMA and to this page table. Called with the table locked.
static void do_fault_around(struct vm_area_struct *vma, unsigned long address, pte_t *pte,
			    unsigned long pgoff, unsigned int flags)
{
	unsigned long start_addr, max_pgoff, nr_pages, mask;
	struct vm_fault vmf;
	unsigned long off;

	nr_pages = fault_around_bytes >> PAGE_SHIFT;
	mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
	start_addr = max(address & mask, vma->vm_start);
	off = ((address - start_addr) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
	pte -= off;
	pgoff -= off;
	// The last offset inside this page table, the VMA and the window.
	max_pgoff = pgoff - ((start_addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
	max_pgoff = min(max_pgoff, vma_pages(vma) + vma->vm_pgoff - 1);
	max_pgoff = min(max_pgoff, pgoff + nr_pages - 1);

	while (!pte_none(*pte)) {
		if (++pgoff > max_pgoff)
			return;
		start_addr += PAGE_SIZE;
		if (start_addr >= vma->vm_end)
			return;
		pte++;
	}
	vmf.virtual_address = (void __user *)start_addr;
	vmf.pte = pte;
	vmf.pgoff = pgoff;
	vmf.max_pgoff = max_pgoff;
	vmf.flags = flags;
	vmf.page = NULL;
	vmf.cow_page = NULL;
	vma->vm_ops->map_pages(vma, &vmf);
}

static int do_read_fault(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
			 unsigned long pgoff, unsigned int flags)
{
	struct page *fault_page = NULL;
	spinlock_t *ptl;
	pte_t *pte;
	int ret;

	if (vma->vm_ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
		pte = pte_offset_map_lock(pmd, address, &ptl);
		do_fault_around(vma, address, pte, pgoff, flags);
		if (!pte_none(*pte)) {
			pte_unmap_unlock(pte, ptl);
			return 0;
		}
		pte_unmap_unlock(pte, ptl);
	}

	ret = __do_fault(vma, address, pgoff, flags, NULL, &fault_page);
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)) || !fault_page)
		return ret;
	pte = pte_offset_map_lock(pmd, address, &ptl);
	if (unlikely(!pte_none(*pte))) {
		pte_unmap_unlock(pte, ptl);
		unlock_page(fault_page);
		put_page(fault_page);
		return ret;
	}
	do_set_pte(vma, address, fault_page, pte, false, false);
	unlock_page(fault_page);
	pte_unmap_unlock(pte, ptl);
	return ret;
}

static int do_cow_fault(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
			unsigned long pgoff, unsigned int flags)
{
	struct page *fault_page = NULL, *new_page;
	struct mem_cgroup *memcg;
	spinlock_t *ptl;
	pte_t *pte;
	int ret;

	if (unlikely(anon_vma_prepare(vma)))
		return FR_OOM;
	new_page = alloc_user_page(false);
	if (!new_page)
		return FR_OOM;
	memcg = memcg_charge_user_page(new_page, vma->vm_mm);
	if (unlikely(IS_ERR(memcg))) {
		put_page(new_page);
		return FR_OOM;
	}
	ret = __do_fault(vma, address, pgoff, flags, new_page, &fault_page);
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)))
		goto free_new;
	if (fault_page)
		copy_user_highpage(new_page, fault_page);
	else
		clear_highpage(new_page);
	SetPageUptodate(new_page);

	pte = pte_offset_map_lock(pmd, address, &ptl);
	if (unlikely(!pte_none(*pte))) {
		pte_unmap_unlock(pte, ptl);
		if (fault_page) {
			unlock_page(fault_page);
			put_page(fault_page);
		}
		goto free_new;
	}
	do_set_pte(vma, address, new_page, pte, true, true);
	memcg_commit_user_page(new_page, memcg);
	lru_cache_add_active_or_unevictable(new_page, vma);
	pte_unmap_unlock(pte, ptl);
	if (fault_page) {
		unlock_page(fault_page);
		put_page(fault_page);
	}
	return ret;

free_new:
	memcg_cancel_user_page(new_page, memcg);
	put_page(new_page);
	return ret;
}

// Tells the file a shared page is about to be written; returns with the page locked, or an
// error (FR_NOPAGE when the page was truncated meanwhile).
static int do_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long address)
{
	struct vm_fault vmf = {};
	int ret;

	vmf.virtual_address = (void __user *)(address & PAGE_MASK);
	vmf.pgoff = page->index;
	vmf.flags = FF_WRITE | FF_MKWRITE;
	vmf.page = page;
	ret = vma->vm_ops->page_mkwrite(vma, &vmf);
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE)))
		return ret;
	if (unlikely(!(ret & FR_LOCKED))) {
		lock_page(page);
		if (!page->mapping) {
			unlock_page(page);
			return 0; // retry
		}
		ret |= FR_LOCKED;
	}
	return ret;
}

// After a shared page was made writable and dirty: account it, and throttle the writer.
static void dirtied_shared_page(struct vm_area_struct *vma, struct page *page, bool mkwrite)
{
	struct address_space *mapping;
	bool dirtied;

	dirtied = set_page_dirty(page);
	mapping = page->mapping;
	unlock_page(page);
	if ((dirtied || mkwrite) && mapping)
		balance_dirty_pages_ratelimited(mapping);
	if (!mkwrite && vma->vm_file)
		file_update_time(vma->vm_file);
}

static int do_shared_fault(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
			   unsigned long pgoff, unsigned int flags)
{
	struct page *fault_page = NULL;
	spinlock_t *ptl;
	pte_t *pte;
	int ret, tmp;

	ret = __do_fault(vma, address, pgoff, flags, NULL, &fault_page);
	if (unlikely(ret & (FR_ERROR | FR_NOPAGE | FR_RETRY)) || !fault_page)
		return ret;
	if (vma->vm_ops->page_mkwrite) {
		unlock_page(fault_page);
		tmp = do_page_mkwrite(vma, fault_page, address);
		if (unlikely(!tmp || (tmp & (FR_ERROR | FR_NOPAGE)))) {
			put_page(fault_page);
			return tmp;
		}
	}
	pte = pte_offset_map_lock(pmd, address, &ptl);
	if (unlikely(!pte_none(*pte))) {
		pte_unmap_unlock(pte, ptl);
		unlock_page(fault_page);
		put_page(fault_page);
		return ret;
	}
	do_set_pte(vma, address, fault_page, pte, true, false);
	pte_unmap_unlock(pte, ptl);
	dirtied_shared_page(vma, fault_page, vma->vm_ops->page_mkwrite != NULL);
	return ret;
}

// Out of line, as is do_wp_page: their locals on the stack would otherwise cost every anonymous
// fault the stack-protector check of handle_mm_fault.
static noinline int do_fault(struct mm_struct *mm, struct vm_area_struct *vma,
			     unsigned long address, pte_t *page_table, pmd_t *pmd, unsigned int flags)
{
	unsigned long pgoff = linear_page_index(vma, address & PAGE_MASK);

	(void)mm;
	pte_unmap(page_table);
	if (!vma->vm_ops->fault)
		return FR_SIGBUS;
	if (!(flags & FF_WRITE))
		return do_read_fault(vma, address, pmd, pgoff, flags);
	if (!(vma->vm_flags & VMF_SHARED))
		return do_cow_fault(vma, address, pmd, pgoff, flags);
	return do_shared_fault(vma, address, pmd, pgoff, flags);
}

// A write to a shared file page mapped read-only (for write notification): the file hears of it
// first, then the entry becomes writable and the page dirty. Entered with the table locked.
static int wp_page_shared(struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
			  pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte, struct page *page)
{
	bool mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
	pte_t entry;

	get_page(page);
	if (mkwrite) {
		int tmp;

		pte_unmap_unlock(page_table, ptl);
		tmp = do_page_mkwrite(vma, page, address);
		if (unlikely(!tmp || (tmp & (FR_ERROR | FR_NOPAGE)))) {
			put_page(page);
			return tmp;
		}
		page_table = pte_offset_map_lock(pmd, address, &ptl);
		if (!pte_same(*page_table, orig_pte)) {
			unlock_page(page);
			pte_unmap_unlock(page_table, ptl);
			put_page(page);
			return 0;
		}
	} else {
		pte_unmap_unlock(page_table, ptl);
		lock_page(page);
		page_table = pte_offset_map_lock(pmd, address, &ptl);
		if (!pte_same(*page_table, orig_pte)) {
			unlock_page(page);
			pte_unmap_unlock(page_table, ptl);
			put_page(page);
			return 0;
		}
	}
	entry = pte_mkyoung(orig_pte);
	entry = maybe_mkwrite(pte_mkdirty(entry), vma);
	ptep_set_access_flags(vma, address, page_table, entry, 1);
	pte_unmap_unlock(page_table, ptl);
	dirtied_shared_page(vma, page, mkwrite);
	put_page(page);
	return FR_WRITE;
}

// A present, read-only entry written to: reuse the page when this mapping is its only user,
// else copy it. Called with the entry mapped and its lock held; returns with both released.
static noinline int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma,
			       unsigned long address, pte_t *page_table, pmd_t *pmd, spinlock_t *ptl,
			       pte_t orig_pte)
{
	struct page *old_page, *new_page;
	struct mem_cgroup *memcg;
	pte_t entry;
	int ret = 0;
	// As in do_anonymous_page: only a table in an atomic slot must give it up across the copy's
	// allocation; one in low memory keeps its direct address, and under mmap_sem the table and
	// its lock stay the ones found.
	bool table_in_slot = (unsigned long)page_table >= __fix_to_virt(FIX_KMAP_END);

	old_page = vm_normal_page_fast(vma, address, orig_pte);
	if (!old_page) {
		if ((vma->vm_flags & (VMF_WRITE | VMF_SHARED)) == (VMF_WRITE | VMF_SHARED))
			goto reuse;
		goto gotten;
	}

	// A merged page is never taken over, even by its last mapping: its node still names it.
	if (PageAnon(old_page) && !PageKsm(old_page)) {
		// A swap-cache page may be this mapping's alone and still the data of a slot that
		// other address spaces will read: only reuse_swap_page can tell.
		if (!PageSwapCache(old_page)) {
			if (page_mapcount(old_page) == 1) {
				__page_move_anon_rmap(old_page, vma);
				goto reuse;
			}
		} else if (trylock_page(old_page)) {
			const bool reuse = reuse_swap_page(old_page);

			unlock_page(old_page);
			if (reuse) {
				__page_move_anon_rmap(old_page, vma);
				goto reuse;
			}
		}
	} else if ((vma->vm_flags & (VMF_WRITE | VMF_SHARED)) == (VMF_WRITE | VMF_SHARED)) {
		return wp_page_shared(vma, address, page_table, pmd, ptl, orig_pte, old_page);
	}
	get_page(old_page);

gotten:
	pte_unmap_unlock(page_table, ptl);

	if (unlikely(anon_vma_prepare(vma)))
		goto oom;
	if (is_zero_pfn(pte_pfn(orig_pte)) || !old_page) {
		new_page = alloc_user_page(true);
		if (!new_page)
			goto oom;
	} else {
		new_page = alloc_user_page(false);
		if (!new_page)
			goto oom;
		copy_user_highpage(new_page, old_page);
	}
	memcg = memcg_charge_user_page(new_page, mm);
	if (unlikely(IS_ERR(memcg))) {
		put_page(new_page);
		goto oom;
	}
	SetPageUptodate(new_page);
	mmu_notifier_invalidate_range_start(mm, address & PAGE_MASK, (address & PAGE_MASK) + PAGE_SIZE);

	spin_lock(ptl);
	if (table_in_slot)
		page_table = pte_offset_map(pmd, address);
	if (likely(pte_same(*page_table, orig_pte))) {
		if (old_page) {
			if (!PageAnon(old_page)) {
				dec_mm_counter_fast(mm, MM_FILEPAGES);
				inc_mm_counter_fast(mm, MM_ANONPAGES);
			}
		} else {
			inc_mm_counter_fast(mm, MM_ANONPAGES);
		}
		entry = mk_pte(new_page, vma->vm_page_prot);
		entry = maybe_mkwrite(pte_mkdirty(entry), vma);
		// Every CPU drops the old page before the new one shows: no thread of this address
		// space may still read the page it shares with another process, or write to it.
		__ptep_clear_flush(vma, address, page_table);
		mmu_notifier_invalidate_range(mm, address & PAGE_MASK,
					      (address & PAGE_MASK) + PAGE_SIZE);
		__page_add_new_anon_rmap(new_page, vma, address);
		memcg_commit_user_page(new_page, memcg);
		lru_cache_add_active_or_unevictable(new_page, vma);
		mmu_notifier_change_pte(mm, address, entry);
		set_pte(page_table, entry);
		if (old_page)
			__page_remove_rmap(old_page);
		// From here new_page names the page whose mapping reference is dropped below.
		new_page = old_page;
		ret |= FR_WRITE;
	} else {
		memcg_cancel_user_page(new_page, memcg);
	}
	if (new_page)
		put_page(new_page);
	pte_unmap_unlock(page_table, ptl);
	mmu_notifier_invalidate_range_end(mm, address & PAGE_MASK, (address & PAGE_MASK) + PAGE_SIZE);
	if (old_page) {
		if ((ret & FR_WRITE) && (vma->vm_flags & VMF_LOCKED))
			munlock_vma_page(old_page);
		put_page(old_page);
	}
	return ret;

reuse:
	entry = pte_mkyoung(orig_pte);
	entry = maybe_mkwrite(pte_mkdirty(entry), vma);
	__ptep_set_access_flags(page_table, entry, 1);
	pte_unmap_unlock(page_table, ptl);
	return FR_WRITE;

oom:
	if (old_page)
		put_page(old_page);
	return FR_OOM;
}

// Swap-in: the slot's page found in the swap cache or read into it (with its neighbours), and
// mapped. Every address space that shares the slot maps the same page; a write fault takes it
// over only when nobody else maps it or holds its slot.
static noinline int do_swap_page(struct mm_struct *mm, struct vm_area_struct *vma,
				 unsigned long address, pmd_t *pmd, pte_t orig_pte, unsigned int flags)
{
	swp_entry_t entry = pte_to_swp_entry(orig_pte);
	struct page *page, *swapcache;
	struct mem_cgroup *memcg = nullptr;
	spinlock_t *ptl;
	pte_t *pte, new_pte;
	int ret = 0;

	if (swp_type(entry) == SWP_TYPE_HWPOISON)
		return FR_HWPOISON;
	if (swp_type(entry) >= MAX_SWAPFILES) {
		print_bad_pte(vma, address, orig_pte, NULL);
		return FR_SIGBUS;
	}
	if (unlikely(anon_vma_prepare(vma)))
		return FR_OOM;
	page = lookup_swap_cache(entry);
	if (!page) {
		page = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vma, address);
		if (!page) {
			// The entry may have changed under us (another thread swapped it in).
			pte = pte_offset_map_lock(pmd, address, &ptl);
			const bool same = pte_same(*pte, orig_pte);

			pte_unmap_unlock(pte, ptl);
			return same ? FR_OOM : 0;
		}
		ret = FR_MAJOR;
		count_vm_event(PGMAJFAULT);
	}
	// Waits for the read, or lets the caller drop mmap_sem for the wait and fault again.
	cond_resched();
	if (!lock_page_or_retry(page, mm, flags)) {
		put_page(page);
		return ret | FR_RETRY;
	}
	// The page left the cache meanwhile (its slot was freed): the fault is taken again.
	if (unlikely(!PageSwapCache(page) || page_private(page) != entry.val))
		goto out_page;
	// A page another address space brought in (a merged page swapped out) is copied unless its
	// reverse mapping can find this mapping too.
	swapcache = page;
	page = ksm_might_need_to_copy(page, vma, address);
	if (unlikely(!page)) {
		page = swapcache;
		ret = FR_OOM;
		goto out_page;
	}
	// Read-ahead left a cache page uncharged: it is charged now, to its slot's owner if that
	// lives; a copy is charged to this address space's group.
	memcg = memcg_charge_user_page(page, mm);
	if (IS_ERR(memcg)) {
		memcg = nullptr;
		ret = FR_OOM;
		goto out_copy;
	}
	pte = pte_offset_map_lock(pmd, address, &ptl);
	if (unlikely(!pte_same(*pte, orig_pte)))
		goto out_nomap;
	if (unlikely(!PageUptodate(page))) {
		ret = FR_SIGBUS;
		goto out_nomap;
	}
	inc_mm_counter_fast(mm, MM_ANONPAGES);
	dec_mm_counter_fast(mm, MM_SWAPENTS);
	new_pte = mk_pte(page, vma->vm_page_prot);
	if ((flags & FF_WRITE) && reuse_swap_page(page)) {
		new_pte = maybe_mkwrite(pte_mkdirty(new_pte), vma);
		flags &= ~FF_WRITE;
		ret |= FR_WRITE;
	}
	if (likely(page == swapcache)) {
		// The page table holds a reference of its own; the lookup's goes below.
		get_page(page);
		page_add_anon_rmap(page, vma, address);
		memcg_commit_lru_page(page, memcg);
		if (vma->vm_flags & VMF_LOCKED)
			mlock_vma_page(page);
	} else {
		// The copy's first reference is the table's.
		__page_add_new_anon_rmap(page, vma, address);
		memcg_commit_user_page(page, memcg);
		lru_cache_add_active_or_unevictable(page, vma);
	}
	set_pte(pte, new_pte);
	swap_free(entry);
	// Memory that stays in use need not keep a slot when swap runs short.
	if (vm_swap_full() || (vma->vm_flags & VMF_LOCKED) || PageMlocked(page))
		try_to_free_swap(page);
	unlock_page(page);
	if (unlikely(page != swapcache)) {
		unlock_page(swapcache);
		page = swapcache;
	}
	put_page(page);
	if (flags & FF_WRITE) {
		// Shared with another mapping or the slot: the write copies.
		ret |= do_wp_page(mm, vma, address, pte, pmd, ptl, new_pte);
		return ret;
	}
	pte_unmap_unlock(pte, ptl);
	return ret;

out_nomap:
	pte_unmap_unlock(pte, ptl);
	memcg_cancel_user_page(page, memcg);
out_copy:
	if (unlikely(page != swapcache)) {
		unlock_page(page);
		put_page(page);
		page = swapcache;
	}
out_page:
	unlock_page(page);
	put_page(page);
	return ret;
}

static int handle_pte_fault(struct mm_struct *mm, struct vm_area_struct *vma,
			    unsigned long address, pte_t *pte, pmd_t *pmd, unsigned int flags)
{
	pte_t entry;
	spinlock_t *ptl;

	entry = *pte;
	barrier();
	if (!pte_present(entry)) {
		if (pte_none(entry)) {
			if (vma->vm_ops)
				return do_fault(mm, vma, address, pte, pmd, flags);
			return do_anonymous_page(mm, vma, address, pte, pmd, flags);
		}
		// Read without the lock, a PAE entry can be caught half written: a set writes the high
		// word first and a clear (the copy-on-write break's clear-and-flush) the low word first,
		// so the NX bit alone shows for a moment. Only an entry that holds under the lock is bad.
		ptl = pte_lockptr(pmd);
		spin_lock(ptl);
		if (!pte_same(*pte, entry)) {
			pte_unmap_unlock(pte, ptl);
			return 0;
		}
		if (is_migration_pte(entry)) {
			// Sleeps until the page is unlocked; the fault is then retried.
			__migration_entry_wait(mm, pte, ptl);
			return 0;
		}
		pte_unmap_unlock(pte, ptl);
		return do_swap_page(mm, vma, address, pmd, entry, flags);
	}

	ptl = pte_lockptr(pmd);
	spin_lock(ptl);
	if (unlikely(!pte_same(*pte, entry)))
		goto unlock;
	if (flags & FF_WRITE) {
		if (!pte_write(entry))
			return do_wp_page(mm, vma, address, pte, pmd, ptl, entry);
		entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	ptep_set_access_flags(vma, address, pte, entry, flags & FF_WRITE);
unlock:
	pte_unmap_unlock(pte, ptl);
	return 0;
}

static __always_inline int __handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma,
					     unsigned long address, unsigned int flags)
{
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;

	__set_current_state(TASK_RUNNING);
	// The increment is one instruction, and nothing moves the task off its CPU between finding
	// the counter and changing it: masking interrupts around it would buy nothing.
	__count_vm_event(PGFAULT);
	check_sync_rss_stat(current);

	if (unlikely(vma->vm_flags & VMF_HUGETLB))
		return hugetlb_fault(mm, vma, address, flags);

	pud = pud_offset(pgd_offset(mm->pgd, address), address);
	if (unlikely(pud_none(*pud)) && __pmd_alloc(mm, pud, address))
		return FR_OOM;
	pmd = pmd_offset(pud, address);
	if (unlikely(pmd_none(*pmd))) {
		// The first touch of a 2 MiB block: a huge page where the VMA takes one.
		if (unlikely(transparent_hugepage_on()) && !vma->vm_ops &&
		    transparent_hugepage_enabled(vma)) {
			int ret = do_huge_pmd_anonymous_page(mm, vma, address, pmd, flags);

			if (!(ret & FR_FALLBACK))
				return ret;
		}
		if (pmd_none(*pmd) && __pte_alloc(mm, vma, pmd, address))
			return FR_OOM;
	}
	if (unlikely(pmd_large(*pmd))) {
		if (!(huge_pmd_fault(mm, vma, address, pmd, flags) & FR_FALLBACK) ||
		    pmd_none(*pmd) || pmd_large(*pmd))
			return 0;
	}
	pte = pte_offset_map(pmd, address);
	return handle_pte_fault(mm, vma, address, pte, pmd, flags);
}

int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
		    unsigned int flags)
{
	int ret;

	// A memory group's OOM met by a user fault is handled once the fault has unwound.
	mem_cgroup_fault_begin(mm, flags);
	ret = __handle_mm_fault(mm, vma, address, flags);
	mem_cgroup_fault_end(mm, flags, ret);
	return ret;
}

// The page mapped at address in vma, for the pinning walk; null when nothing is mapped or the
// access is not allowed by the entry (the caller then faults).
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address,
			      unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	pud_t *pud = pud_offset(pgd_offset(mm->pgd, address), address);
	struct page *page = NULL;
	spinlock_t *ptl;
	pmd_t *pmd;
	pte_t *ptep, pte;

	if (!pud_present(*pud))
		return NULL;
	pmd = pmd_offset(pud, address);
	if (unlikely(vma->vm_flags & VMF_HUGETLB) && pmd_huge(*pmd))
		return follow_huge_pmd(mm, address, pmd, (int)flags);
	if (unlikely(pmd_trans_huge(*pmd))) {
		// mlock marks small pages one by one: a locked range keeps none of its huge pages.
		if ((flags & (FOLL_MLOCK | FOLL_SPLIT)) || (vma->vm_flags & VMF_LOCKED)) {
			split_huge_page_pmd(vma, address, pmd);
		} else {
			if (__pmd_trans_huge_lock(pmd, vma, &ptl) == 1) {
				page = follow_trans_huge_pmd(vma, address, pmd, flags);
				spin_unlock(ptl);
				return page;
			}
		}
	}
	if (pmd_none(*pmd) || pmd_large(*pmd))
		return NULL;
	ptep = pte_offset_map_lock(pmd, address, &ptl);
	pte = *ptep;
	if (!pte_present(pte))
		goto out;
	if ((flags & FOLL_WRITE) && !pte_write(pte))
		goto out;
	page = vm_normal_page_fast(vma, address, pte);
	if (!page) {
		if ((flags & FOLL_DUMP) || !is_zero_pfn(pte_pfn(pte)))
			goto out;
		page = pfn_to_page(pte_pfn(pte));
	}
	if (flags & FOLL_GET)
		get_page(page);
	if (flags & FOLL_TOUCH) {
		if ((flags & FOLL_WRITE) && !PageDirty(page) && !PageAnon(page))
			SetPageDirty(page);
	}
	if ((flags & FOLL_MLOCK) && (vma->vm_flags & VMF_LOCKED) && PageAnon(page))
		mlock_vma_page(page);
out:
	pte_unmap_unlock(ptep, ptl);
	return page;
}

// ---- fork: copying entries -----------------------------------------------------------------------

// The page of an entry a fork copied that is special or beyond the descriptors: the full rules,
// out of the loop so that the loop keeps nothing of the entry live across them.
static noinline struct page *copy_pte_page_slow(struct vm_area_struct *vma, unsigned long addr,
						const pte_t *pte)
{
	return vm_normal_page(vma, addr, *pte);
}

// The words of the first entry at or after `q` (below `end`) that is not empty, or `end`:
// called at an empty entry, the used ones being taken in order by the caller's own loop. Empty
// entries come in long runs (a stack or data area touched at its ends): the words of four
// entries are tested together, so that a run costs a few instructions per entry instead of a
// loop round each. Out of line, so that the callers' loops over used entries keep their
// registers; it takes and gives the word pointers those loops step, with no index to convert
// either way. The caller holds the table's lock; an entry is empty when both its words are zero.
static notrace noinline const u32 *pte_words_next_used(const u32 *q, const u32 *const end)
{
	// The loops step a pointer against a fixed bound: a group of four fits while q is below
	// this one.
	const u32 *const groups_end = end - q >= 8 ? end - 7 : q;

	for (; q < groups_end; q += 8)
		if (q[0] | q[1] | q[2] | q[3] | q[4] | q[5] | q[6] | q[7])
			break;
	for (; q != end; q += 2)
		if (q[0] | q[1])
			break;
	return q;
}

// The same by index, for the walks that count entries: the first used one among [i, nr), or nr.
static __always_inline unsigned int pte_next_used(const pte_t *ptes, unsigned int i,
						  unsigned int nr)
{
	const u32 *const w = (const u32 *)ptes;

	return (unsigned int)(pte_words_next_used(w + 2 * i, w + 2 * nr) - w) / 2;
}

// A migration entry for a fork: it counts as its page's kind (1 anonymous, 0 file), and a
// writable one in a copy-on-write mapping becomes read-only in both, so that the new frame is
// mapped read-only and the first write breaks the sharing. -1: not a migration entry.
static noinline int copy_migration_entry(u32 *src, u32 *dst, bool cow)
{
	pte_t pte = *(pte_t *)src;
	swp_entry_t entry = pte_to_swp_entry(pte);

	if (!is_migration_entry(entry))
		return -1;
	if (cow && is_write_migration_entry(entry)) {
		make_migration_entry_read(&entry);
		pte = swp_entry_to_pte(entry);
		set_pte((pte_t *)src, pte);
	}
	*(pte_t *)dst = pte;
	return PageAnon(migration_entry_to_page(entry));
}

// A swap entry for a fork: the child holds one more reference on the slot and joins the list of
// address spaces that deactivation searches. False when the count needs a continuation page
// that could not be had without sleeping: the caller drops its locks and adds one.
static noinline bool copy_swap_entry(u32 *src, u32 *dst, struct mm_struct *dst_mm)
{
	swp_entry_t entry = pte_to_swp_entry(*(pte_t *)src);

	if (swp_type(entry) < MAX_SWAPFILES) {
		if (swap_duplicate(entry) < 0)
			return false;
		mm_add_to_swap_list(dst_mm);
		inc_mm_counter(dst_mm, MM_SWAPENTS);
	}
	dst[0] = src[0];
	dst[1] = src[1];
	return true;
}

// The entries of one table for a fork, with the mapping's kind fixed at compile time so that
// the loop carries no flag tests or masks in registers: `cow` (private and writable: the source
// entries are write-protected in the same pass, and the caller flushes the parent's TLB once
// for the whole copy) and `shared` (the dirty state stays with the page, not the child's entry).
// An entry is taken as its two words: every flag the loop looks at is in the low one, and as
// 64-bit values they would not stay in this processor's few registers. No processor walks the
// child's table yet and other walkers take its lock, which is held, so its entries need no
// ordered writes. The pages' counts are kept in two sums for the whole table; the entries that
// take no page (empty, not present, or without a descriptor to count) are counted instead of
// the ones that do, which are the rest.
//
// Every 32 units of progress (an empty entry is one, a copied one eight) the loop stops early
// if a reschedule is due, so that a large table does not hold the CPU and both locks: returns
// the number of entries done. The units left before the next check are counted down, and the
// check is made after an entry, which is where the next one would have begun.
//
// A swap entry whose count needs a continuation page stops the loop before it: `*cont` is then
// that entry, else 0.
template <bool cow, bool shared>
static unsigned int copy_pte_entries(pte_t *dst_pte, pte_t *src_pte, unsigned int nr,
				     struct vm_area_struct *vma, unsigned long addr,
				     struct rss_delta *rss, struct mm_struct *dst_mm,
				     unsigned long *cont)
{
	constexpr u32 drop = _PAGE_ACCESSED | (shared ? _PAGE_DIRTY : 0);
	constexpr int check_every = 32, copied_units = 8;
	// The frame-number bits of the high word: an entry with none set has its frame number
	// in the low word alone.
	constexpr u32 high_pfn = (u32)(PTE_PFN_MASK >> 32);
	static_assert(((_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_RW | _PAGE_SPECIAL | drop) >> 32) == 0);
	u32 *const src_end = (u32 *)(src_pte + nr);
	u32 *src = (u32 *)src_pte, *dst = (u32 *)dst_pte;
	int anon = 0, no_page = 0, units_left = check_every;

	while (src != src_end) {
		u32 lo = src[0], hi = src[1];
		struct page *page;

		if (!(lo | hi)) {
			const u32 *const used = pte_words_next_used(src + 2, src_end);
			const int skipped = (int)(used - src) / 2;

			no_page += skipped;
			if (used == src_end) {
				src = src_end;
				break;
			}
			units_left -= skipped;
			src += 2 * skipped;
			dst += 2 * skipped;
			lo = src[0];
			hi = src[1];
		}
		if (unlikely(!(lo & (_PAGE_PRESENT | _PAGE_PROTNONE)))) {
			if (!lo) {
				const int kind = copy_migration_entry(src, dst, cow);

				if (kind >= 0) {
					anon += kind;
					goto next;
				}
			}
			if (unlikely(!copy_swap_entry(src, dst, dst_mm))) {
				*cont = pte_to_swp_entry(*(pte_t *)src).val;
				break;
			}
			no_page++;
			goto next;
		}
		if (cow && (lo & _PAGE_RW)) {
			ptep_set_wrprotect((pte_t *)src);
			lo &= ~(u32)_PAGE_RW;
		}
		lo &= ~drop;
		dst[0] = lo;
		dst[1] = hi;
		// An ordinary entry of a frame with a descriptor takes it without a call.
		if (likely(!(lo & _PAGE_SPECIAL) && !(hi & high_pfn)) &&
		    likely((lo >> PAGE_SHIFT) <= highest_memmap_pfn)) {
			page = pfn_to_page(lo >> PAGE_SHIFT);
		} else {
			unsigned long i = (unsigned long)((pte_t *)src - src_pte);

			page = copy_pte_page_slow(vma, addr + (i << PAGE_SHIFT), (pte_t *)dst);
			if (!page) {
				no_page++;
				goto next;
			}
		}
		// get_page with the head's test first: the page itself is the usual one.
		if (likely(!PageTail(page)))
			atomic_inc(&page->_count);
		else
			get_page(page);
		atomic_inc(&page->_mapcount);
		anon += PageAnon(page);
next:
		src += 2;
		dst += 2;
		if ((units_left -= copied_units) <= 0) {
			units_left = check_every;
			if (need_resched())
				break;
		}
	}

	const unsigned int done = (unsigned int)((pte_t *)src - src_pte);

	rss->anon += anon;
	rss->file += (int)done - no_page - anon;
	return done;
}

// One last-level table's worth of a fork: both tables stay locked and mapped for the whole
// range, and the child's resident-set counts are added once at the end.
static int copy_pte_range(struct mm_struct *dst_mm, pmd_t *dst_pmd,
			  pmd_t *src_pmd, struct vm_area_struct *vma, unsigned long addr,
			  unsigned long end)
{
	const unsigned long vm_flags = vma->vm_flags;
	unsigned int nr = (unsigned int)((end - addr) >> PAGE_SHIFT), done;

	if (pmd_none(*dst_pmd) && __pte_alloc(dst_mm, vma, dst_pmd, addr))
		return -ENOMEM;
	// Both middle entries stay as they are (both mmap_sems are held for writing): a copy
	// stopped for a reschedule finds its tables again from them, and nothing of them is kept
	// across the copy.
	for (;;) {
		const unsigned long dst_pfn = pmd_pfn(*dst_pmd), src_pfn = pmd_pfn(*src_pmd);
		spinlock_t *const dst_ptl = &pfn_to_page(dst_pfn)->ptl;
		spinlock_t *const src_ptl = &pfn_to_page(src_pfn)->ptl;
		struct rss_delta rss = {};
		unsigned long cont = 0;
		pte_t *src_pte, *dst_pte;

		spin_lock(dst_ptl);
		dst_pte = pte_table_map(dst_pfn) + pte_index(addr);
		spin_lock(src_ptl);
		src_pte = pte_table_map(src_pfn) + pte_index(addr);

		if (vm_flags & VMF_SHARED)
			done = copy_pte_entries<false, true>(dst_pte, src_pte, nr, vma, addr, &rss,
							     dst_mm, &cont);
		else if (vm_flags & VMF_MAY_WRITE)
			done = copy_pte_entries<true, false>(dst_pte, src_pte, nr, vma, addr, &rss,
							     dst_mm, &cont);
		else
			done = copy_pte_entries<false, false>(dst_pte, src_pte, nr, vma, addr, &rss,
							      dst_mm, &cont);

		pte_unmap(src_pte);
		spin_unlock(src_ptl);
		// The child's address space is no task's current one yet: no counter cache to fold
		// first.
		if (rss.file)
			add_mm_counter(dst_mm, MM_FILEPAGES, rss.file);
		if (rss.anon)
			add_mm_counter(dst_mm, MM_ANONPAGES, rss.anon);
		pte_unmap_unlock(dst_pte, dst_ptl);
		if (done == nr)
			return 0;
		// Stopped for a reschedule, or for a continuation page that may be waited for: the
		// rest of the table after it, under the locks again.
		if (cont && add_swap_count_continuation((swp_entry_t){ cont }, GFP_KERNEL) < 0)
			return -ENOMEM;
		cond_resched();
		addr += (unsigned long)done << PAGE_SHIFT;
		nr -= done;
	}
}

// Observers of the source hear of its write protection from the fork that calls this
// (dup_mmap brackets the copy), so that a fork without observers pays nothing for them.
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
{
	unsigned long addr = vma->vm_start, end = vma->vm_end, next;

	if (!vma_copies_page_tables(vma))
		return 0;
	if (vma->vm_flags & VMF_HUGETLB)
		return copy_hugetlb_page_range(dst_mm, src_mm, vma);
	// The child's mapping of raw frames holds a memory-type reservation of its own.
	if (vma->vm_flags & VMF_PFN_MAP) {
		int ret = track_pfn_copy(vma);

		if (ret)
			return ret;
	}

	do {
		pud_t *src_pud = pud_offset(pgd_offset(src_mm->pgd, addr), addr);
		pmd_t *src_pmd, *dst_pmd;

		next = (addr + PMD_SIZE) & PMD_MASK;
		if (next - 1 >= end - 1)
			next = end;
		if (!pud_present(*src_pud))
			continue;
		src_pmd = pmd_offset(src_pud, addr);
		if (pmd_none(*src_pmd))
			continue;
		dst_pmd = mm_alloc_pmd(dst_mm, addr);
		if (!dst_pmd)
			return -ENOMEM;
		if (unlikely(pmd_large(*src_pmd))) {
			int err = copy_huge_pmd(dst_mm, src_mm, dst_pmd, src_pmd, addr, vma);

			if (err == -ENOMEM)
				return -ENOMEM;
			// -EAGAIN: split meanwhile, the table is copied below.
			if (!err || pmd_none(*src_pmd) || pmd_large(*src_pmd))
				continue;
		}
		if (copy_pte_range(dst_mm, dst_pmd, src_pmd, vma, addr, next))
			return -ENOMEM;
		// Between tables, so that a large address space does not hold the CPU.
		cond_resched();
	} while (addr = next, addr != end);
	return 0;
}

// ---- the gather ----------------------------------------------------------------------------------

// Marks a queued page as a table's (page records are word aligned).
#define TLB_TABLE_PAGE 1UL

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start,
		    unsigned long end)
{
	tlb->mm = mm;
	tlb->fullmm = !(start | (end + 1));
	tlb->need_flush_all = 0;
	tlb->local.next = NULL;
	tlb->local.nr = 0;
	tlb->local.max = ARRAY_SIZE(tlb->__pages);
	tlb->local.pages = tlb->__pages;
	tlb->active = &tlb->local;
	tlb->batch_count = 0;
	if (tlb->fullmm) {
		tlb->start = 0;
		tlb->end = ~0UL;
	} else {
		tlb->start = TASK_SIZE;
		tlb->end = 0;
	}
}

static inline void __tlb_adjust_range(struct mmu_gather *tlb, unsigned long address)
{
	if (tlb->fullmm)
		return;
	tlb->start = min(tlb->start, address);
	tlb->end = max(tlb->end, address + PAGE_SIZE);
}

static inline void __tlb_reset_range(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		tlb->start = 0;
		tlb->end = ~0UL;
	} else {
		tlb->start = TASK_SIZE;
		tlb->end = 0;
	}
}

void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
	if (!tlb->end)
		return;
	// A changed top-level entry is reloaded only with CR3.
	if (tlb->fullmm || tlb->need_flush_all)
		flush_tlb_mm(tlb->mm);
	else
		flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, 0UL);
	mmu_notifier_invalidate_range(tlb->mm, tlb->start, tlb->end);
	__tlb_reset_range(tlb);
}

// A gathered huge page or swap-cache page: the rules for each, out of the loop.
static noinline void tlb_free_unusual(struct page *page)
{
	if (PageCompound(page))
		put_page(page);
	else
		// Its last mapping may be gone: the slot goes with it.
		free_page_and_swap_cache(page);
}

void tlb_flush_mmu_free(struct mmu_gather *tlb)
{
	// The kinds of page that need more than their reference dropped, told by one test.
	constexpr unsigned long unusual = (1UL << PG_head) | (1UL << PG_tail) | (1UL << PG_swapcache);
	struct mmu_gather_batch *batch;

	// The pages still queued for the LRU lists hold references of their own: let them go too,
	// so that unmapped memory is free once the unmap returns.
	lru_add_drain();
	for (batch = &tlb->local; batch && batch->nr; batch = batch->next) {
		// A pointer stepped to a fixed end: the batch is not read again per page.
		struct page **pp = batch->pages, **const end = pp + batch->nr;

		for (; pp != end; pp++) {
			unsigned long p = (unsigned long)*pp;
			struct page *page = (struct page *)p;

			if (unlikely(p & TLB_TABLE_PAGE))
				pgtable_page_free((struct page *)(p - TLB_TABLE_PAGE));
			else if (unlikely(page->flags & unusual))
				tlb_free_unusual(page);
			else if (put_page_testzero(page))
				// put_page for a single page, in line: most pages are still held
				// elsewhere (the parent's mapping, the page cache) and only lose the
				// reference, without a call.
				__put_single_page(page);
		}
		batch->nr = 0;
	}
	tlb->active = &tlb->local;
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
	tlb_flush_mmu_tlbonly(tlb);
	tlb_flush_mmu_free(tlb);
}

// One extra batch's page waits here between gathers: the exit or exec of a small program
// gathers a few dozen pages, just past what the embedded batch holds, and would otherwise take
// a page from the allocator and give it back every time. Taken and returned by exchange, so any
// CPU may use it; a gather that finds it taken allocates as before.
static struct mmu_gather_batch *tlb_spare_batch;

// The waiting batch page goes back to the allocator, for those who count free pages exactly.
void tlb_spare_batch_drain(void)
{
	struct mmu_gather_batch *batch = xchg(&tlb_spare_batch, NULL);

	if (batch)
		free_page((unsigned long)batch);
}

void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
	struct mmu_gather_batch *batch, *next;

	(void)start;
	(void)end;
	tlb_flush_mmu(tlb);
	for (batch = tlb->local.next; batch; batch = next) {
		next = batch->next;
		if (!READ_ONCE(tlb_spare_batch) && !cmpxchg(&tlb_spare_batch, NULL, batch))
			continue;
		free_page((unsigned long)batch);
	}
	tlb->local.next = NULL;
}

static bool tlb_next_batch(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch = tlb->active;

	if (batch->next) {
		tlb->active = batch->next;
		return true;
	}
	if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
		return false;
	batch = READ_ONCE(tlb_spare_batch) ? xchg(&tlb_spare_batch, NULL) : NULL;
	if (!batch)
		batch = (struct mmu_gather_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
	if (!batch)
		return false;
	tlb->batch_count++;
	batch->next = NULL;
	batch->nr = 0;
	batch->max = MAX_GATHER_BATCH;
	batch->pages = (struct page **)(batch + 1);
	tlb->active->next = batch;
	tlb->active = batch;
	return true;
}

int __tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	struct mmu_gather_batch *batch = tlb->active;

	batch->pages[batch->nr++] = page;
	if (batch->nr == batch->max) {
		if (!tlb_next_batch(tlb))
			return 0;
		batch = tlb->active;
	}
	return (int)(batch->max - batch->nr);
}

// Queues a page for freeing after the flush, without a call while the batch has room. False:
// the batch is full and more room could not be found; the caller flushes.
static inline bool tlb_queue_page(struct mmu_gather *tlb, struct page *page)
{
	struct mmu_gather_batch *batch = tlb->active;

	if (likely(batch->nr + 1 < batch->max)) {
		batch->pages[batch->nr++] = page;
		return true;
	}
	return __tlb_remove_page(tlb, page) != 0;
}

// A table's page is queued with this bit set in its pointer: its entries were all cleared, so
// once no CPU can walk it any more it is kept for reuse as a zeroed table.
static void tlb_remove_table_page(struct mmu_gather *tlb, struct page *page)
{
	if (!tlb_queue_page(tlb, (struct page *)((unsigned long)page | TLB_TABLE_PAGE)))
		tlb_flush_mmu(tlb);
}

// ---- teardown ------------------------------------------------------------------------------------

// The page of a present entry in a whole-space teardown that is special or beyond the
// descriptors: the full rules, out of the loop.
static notrace noinline struct page *zap_pte_page_slow(struct vm_area_struct *vma, unsigned long addr,
					       unsigned int i, pte_t pte)
{
	return vm_normal_page(vma, addr + ((unsigned long)i << PAGE_SHIFT), pte);
}

// A swap entry leaves with its slot reference; out of the loop, which seldom meets one.
static notrace noinline void zap_swap_entry(struct vm_area_struct *vma, unsigned long addr,
					    pte_t ptent)
{
	swp_entry_t entry = pte_to_swp_entry(ptent);

	if (swp_type(entry) < MAX_SWAPFILES)
		dec_mm_counter(vma->vm_mm, MM_SWAPENTS);
	if (!free_swap_and_cache(entry))
		print_bad_pte(vma, addr, ptent, NULL);
}

// One used entry of a locked table, ptes[i] at base + i pages: cleared, its page's counts
// dropped and the page queued in the gather. `whole`: a full-address-space gather without details
// (exit and exec), whose range needs no widening and whose entries are all cleared: the loop then
// carries neither test, and an entry's address is formed only where a slow path needs it. False
// when the gather is full: the caller stops after this entry and flushes.
template <bool whole>
static __always_inline bool zap_pte_one(struct mmu_gather *tlb, struct vm_area_struct *vma,
					pte_t *ptes, unsigned int i, unsigned long base,
					struct zap_details *details, struct rss_delta *rss,
					bool *force_flush)
{
	pte_t *pte = &ptes[i];
	pte_t ptent = *pte;
	unsigned long pte_addr;
	struct page *page;

	if (unlikely(!pte_present(ptent))) {
		if (whole || !details) {
			if (unlikely(is_migration_pte(ptent))) {
				if (PageAnon(migration_entry_to_page(pte_to_swp_entry(ptent))))
					rss->anon--;
				else
					rss->file--;
			} else {
				zap_swap_entry(vma, base + ((unsigned long)i << PAGE_SHIFT), ptent);
			}
			pte_clear(tlb->mm, base + ((unsigned long)i << PAGE_SHIFT), pte);
		}
		return true;
	}
	if constexpr (whole) {
		const unsigned long pfn = pte_pfn(ptent);

		// The last user of the address space is gone: no processor sets the accessed or
		// dirty bit of the entry any more, so the entry read above is the one cleared.
		pte_clear(tlb->mm, 0, pte);
		// An ordinary entry of a frame with a descriptor has a page: only the full rules,
		// out of the loop, may find none.
		if (likely(!pte_special(ptent)) && likely(pfn <= highest_memmap_pfn)) {
			page = pfn_to_page(pfn);
		} else {
			page = zap_pte_page_slow(vma, base, i, ptent);
			if (!page)
				return true;
		}
	} else {
		pte_addr = base + ((unsigned long)i << PAGE_SHIFT);
		page = vm_normal_page_fast(vma, pte_addr, ptent);
		if (unlikely(details) && details->check_mapping && page &&
		    details->check_mapping != page->mapping)
			return true;
		ptent = ptep_get_and_clear(pte);
		__tlb_adjust_range(tlb, pte_addr);
		if (!page)
			return true;
	}
	if (PageAnon(page)) {
		rss->anon--;
	} else {
		// Another CPU may still write to the page through its old translation, and
		// writeback's write-protect walk no longer finds the entry to flush it: the flush
		// comes before the table lock is dropped.
		if (pte_dirty(ptent)) {
			*force_flush = true;
			set_page_dirty(page);
		}
		// The flag is read here, for the young file pages, not once per VMA part: most
		// parts have no such page.
		if (pte_young(ptent) && likely(!(vma->vm_flags & VMF_SEQ_READ)))
			mark_page_accessed(page);
		rss->file--;
	}
	// A page mapped elsewhere too only loses a count; the last mapping's bookkeeping, and the
	// report of a count gone wrong, are out of the loop.
	if (unlikely(atomic_add_negative(-1, &page->_mapcount))) {
		page_remove_rmap_counted(page);
		if (unlikely(page_mapcount(page) < 0))
			print_bad_pte(vma, base + ((unsigned long)i << PAGE_SHIFT), ptent, page);
	}
	if (unlikely(!tlb_queue_page(tlb, page))) {
		*force_flush = true;
		return false;
	}
	return true;
}

// The used entries among [i, nr) of a locked table whose entry 0 maps `base`. Returns where the
// walk stopped: `nr`, or the entry after the one that filled the gather.
template <bool whole>
static __always_inline unsigned int zap_pte_entries(struct mmu_gather *tlb,
						     struct vm_area_struct *vma, pte_t *ptes,
						     unsigned int i, unsigned int nr,
						     unsigned long base,
						     struct zap_details *details,
						     struct rss_delta *rss,
						     bool *force_flush)
{
	for (; i < nr; i++) {
		if (pte_none(ptes[i])) {
			i = pte_next_used(ptes, i + 1, nr);
			if (i == nr)
				break;
		}
		if (unlikely(!zap_pte_one<whole>(tlb, vma, ptes, i, base, details, rss,
						 force_flush)))
			return i + 1;
	}
	return nr;
}

// An entry of a whole-space teardown that the loop below does not take itself (not present,
// special, or without a plain descriptor): the full rules, out of line.
static notrace noinline bool zap_whole_one_slow(struct mmu_gather *tlb, struct vm_area_struct *vma,
						pte_t *ptes, unsigned int i, unsigned long base,
						struct rss_delta *rss, bool *force_flush)
{
	return zap_pte_one<true>(tlb, vma, ptes, i, base, NULL, rss, force_flush);
}

// The gather's free slots while a whole-space teardown walks one table, in the walk's own frame
// (registers, mostly), and the pages it took off the counts: the gather itself is written when
// the table is done or something else needs it. Queueing stops one short of a batch's end, as
// tlb_queue_page does: the last slot is filled by __tlb_remove_page, which finds the next batch.
struct zap_queue {
	struct mmu_gather_batch *batch;
	struct page **slot, **slot_end;
	int anon, file;
};

static __always_inline void zap_queue_load(struct zap_queue *zq, struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch = tlb->active;

	zq->batch = batch;
	zq->slot = batch->pages + batch->nr;
	zq->slot_end = batch->pages + batch->max - 1;
}

static __always_inline void zap_queue_store(struct zap_queue *zq)
{
	zq->batch->nr = (unsigned int)(zq->slot - zq->batch->pages);
}

// zap_pte_entries for a whole-space teardown (exit and exec): the same rules, with the entries
// walked by a pointer as two words (every flag looked at is in the low one) and the pages queued
// through `zq`.
static __always_inline unsigned int zap_whole_entries(struct mmu_gather *tlb,
						      struct vm_area_struct *vma, pte_t *ptes,
						      unsigned int i, unsigned int nr,
						      unsigned long base, struct zap_queue *zq,
						      struct rss_delta *rss, bool *force_flush)
{
	// The frame-number bits of the high word: an entry with none set has its frame number
	// in the low word alone.
	constexpr u32 high_pfn = (u32)(PTE_PFN_MASK >> 32);
	static_assert(((_PAGE_PRESENT | _PAGE_SPECIAL | _PAGE_DIRTY | _PAGE_ACCESSED) >> 32) == 0);
	u32 *q = (u32 *)(ptes + i), *const end = (u32 *)(ptes + nr);

	while (q != end) {
		u32 lo = q[0], hi = q[1];
		struct page *page;

		if (!(lo | hi)) {
			const unsigned int at = (unsigned int)((pte_t *)q - ptes);
			const unsigned int used = pte_next_used(ptes, at + 1, nr);

			if (used == nr)
				break;
			q = (u32 *)(ptes + used);
			lo = q[0];
			hi = q[1];
		}
		if (unlikely((lo & (_PAGE_PRESENT | _PAGE_SPECIAL)) != _PAGE_PRESENT ||
			     (hi & high_pfn) || (lo >> PAGE_SHIFT) > highest_memmap_pfn)) {
			bool more;

			zap_queue_store(zq);
			more = zap_whole_one_slow(tlb, vma, ptes, (unsigned int)((pte_t *)q - ptes),
						  base, rss, force_flush);
			zap_queue_load(zq, tlb);
			q += 2;
			if (!more)
				return (unsigned int)((pte_t *)q - ptes);
			continue;
		}
		// The last user of the address space is gone: no processor sets the accessed or
		// dirty bit of the entry any more, so the entry read above is the one cleared.
		q[0] = 0;
		q[1] = 0;
		page = pfn_to_page(lo >> PAGE_SHIFT);
		if (PageAnon(page)) {
			zq->anon++;
		} else {
			if (lo & _PAGE_DIRTY) {
				*force_flush = true;
				set_page_dirty(page);
			}
			if ((lo & _PAGE_ACCESSED) && likely(!(vma->vm_flags & VMF_SEQ_READ)))
				mark_page_accessed(page);
			zq->file++;
		}
		if (unlikely(atomic_add_negative(-1, &page->_mapcount))) {
			page_remove_rmap_counted(page);
			if (unlikely(page_mapcount(page) < 0))
				print_bad_pte(vma, base + (((unsigned long)((pte_t *)q - ptes)) << PAGE_SHIFT),
					      __pte((pteval_t)hi << 32 | lo), page);
		}
		q += 2;
		if (likely(zq->slot != zq->slot_end)) {
			*zq->slot++ = page;
			continue;
		}
		zap_queue_store(zq);
		if (!__tlb_remove_page(tlb, page)) {
			// Full, and no more room to be had: flushed before more entries go.
			*force_flush = true;
			zap_queue_load(zq, tlb);
			return (unsigned int)((pte_t *)q - ptes);
		}
		zap_queue_load(zq, tlb);
	}
	return nr;
}

// The counts of one table's walk go to the address space, and a forced flush reaches the TLB
// before the table's lock is dropped; then the gathered pages are freed.
static __always_inline void zap_table_done(struct mmu_gather *tlb, pte_t *ptes, spinlock_t *ptl,
					   struct rss_delta rss, bool force_flush)
{
	add_mm_rss_delta(tlb->mm, rss);
	if (force_flush)
		tlb_flush_mmu_tlbonly(tlb);
	pte_unmap_unlock(ptes, ptl);
	if (force_flush)
		tlb_flush_mmu_free(tlb);
}

static void zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
			  unsigned long addr, unsigned long end, struct zap_details *details)
{
	// Entries are walked by index, the address formed only for the present ones.
	const unsigned int nr = (unsigned int)((end - addr) >> PAGE_SHIFT);
	unsigned int i = 0;

	do {
		struct rss_delta rss = {};
		bool force_flush = false;
		spinlock_t *ptl;
		pte_t *start_pte = pte_offset_map_lock(pmd, addr, &ptl);

		// A full gather: its pages are freed only once every CPU has dropped them; then
		// the walk goes on.
		i = zap_pte_entries<false>(tlb, vma, start_pte, i, nr, addr, details, &rss,
					   &force_flush);
		zap_table_done(tlb, start_pte, ptl, rss, force_flush);
	} while (i != nr);
}

static void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma,
			     unsigned long addr, unsigned long end, struct zap_details *details)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long next;

	if (details && !details->check_mapping)
		details = NULL;
	do {
		pud_t *pud = pud_offset(pgd_offset(mm->pgd, addr), addr);
		pmd_t *pmd;

		next = (addr + PMD_SIZE) & PMD_MASK;
		if (next - 1 >= end - 1)
			next = end;
		if (!pud_present(*pud))
			continue;
		pmd = pmd_offset(pud, addr);
		if (unlikely(pmd_large(*pmd))) {
			if (next - addr != HPAGE_PMD_SIZE)
				split_huge_page_pmd(vma, addr, pmd);
			else if (zap_huge_pmd(tlb, vma, pmd, addr))
				continue;
		}
		if (pmd_none(*pmd) || pmd_large(*pmd))
			continue;
		zap_pte_range(tlb, vma, pmd, addr, next, details);
		cond_resched();
	} while (addr = next, addr != end);
}

// Whether `addr` has a last-level table (not a huge entry), and its frame: the middle entry is
// read once, the teardown being its last user.
static inline bool zap_find_table(struct mm_struct *mm, unsigned long addr, unsigned long *pfn)
{
	pud_t *pud = pud_offset(pgd_offset(mm->pgd, addr), addr);
	pmd_t pmd;

	if (!pud_present(*pud))
		return false;
	pmd = *pmd_offset(pud, addr);
	if (pmd_none(pmd) || pmd_large(pmd))
		return false;
	*pfn = pmd_pfn(pmd);
	return true;
}

// Exit and exec tear the whole space down, VMA after VMA in address order. A table usually holds
// several small VMAs (a program's data, heap and neighbours): it is locked, mapped and counted
// once for all of the VMAs in it, which are walked one after the other inside it, their gaps
// skipped without a look. Every VMA lies below the top of user space, so a table's end never
// wraps.
static void unmap_vmas_whole(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	struct mm_struct *mm = tlb->mm;
	unsigned long addr = vma->vm_start;

	while (vma) {
		const unsigned long base = addr & PMD_MASK, table_end = base + PMD_SIZE;
		unsigned long pfn;

		if (!zap_find_table(mm, addr, &pfn)) {
			// Nothing is mapped in this block: on to the first VMA part beyond it.
			while (vma && vma->vm_end <= table_end)
				vma = vma->vm_next;
			if (vma)
				addr = max(vma->vm_start, table_end);
			continue;
		}
		do {
			struct rss_delta rss = {};
			bool force_flush = false;
			spinlock_t *const ptl = &pfn_to_page(pfn)->ptl;
			struct zap_queue zq;
			pte_t *ptes;

			spin_lock_plain(ptl);
			ptes = pte_table_map(pfn);
			zap_queue_load(&zq, tlb);
			zq.anon = zq.file = 0;

			for (;;) {
				const unsigned long end = min(vma->vm_end, table_end);
				const unsigned int nr = (unsigned int)((end - base) >> PAGE_SHIFT);
				unsigned int i;

				i = zap_whole_entries(tlb, vma, ptes, pte_index(addr), nr, base, &zq,
						      &rss, &force_flush);
				addr = base + ((unsigned long)i << PAGE_SHIFT);
				// This VMA's part of the table is done: on to the next part, which
				// may lie in this table too.
				if (i == nr && vma->vm_end <= table_end) {
					vma = vma->vm_next;
					if (vma)
						addr = vma->vm_start;
				}
				// A flush is due (a full gather or a dirty page): it comes before
				// more entries go.
				if (force_flush || !vma || addr >= table_end)
					break;
			}
			zap_queue_store(&zq);
			rss.anon -= zq.anon;
			rss.file -= zq.file;
			zap_table_done(tlb, ptes, ptl, rss, force_flush);
		} while (vma && addr < table_end);
		cond_resched();
	}
}

static void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma,
			     unsigned long start_addr, unsigned long end_addr,
			     struct zap_details *details)
{
	unsigned long start = max(vma->vm_start, start_addr);
	unsigned long end;

	if (start >= vma->vm_end)
		return;
	end = min(vma->vm_end, end_addr);
	if (end <= vma->vm_start)
		return;
	// A raw frame mapping gives its memory-type reservation back.
	if (vma->vm_flags & VMF_PFN_MAP)
		untrack_pfn(vma, 0, 0);
	if (start == end)
		return;
	if (unlikely(vma->vm_flags & VMF_HUGETLB)) {
		// A mapping whose file set-up failed has no file and nothing mapped.
		if (vma->vm_file) {
			i_mmap_lock_write(vma->vm_file->f_mapping);
			__unmap_hugepage_range_final(tlb, vma, start, end, NULL);
			i_mmap_unlock_write(vma->vm_file->f_mapping);
		}
		return;
	}
	unmap_page_range(tlb, vma, start, end, details);
}

void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
		unsigned long end_addr)
{
	// The gather's address space, read again at the end: nothing stays live across the walk.
	mmu_notifier_invalidate_range_start(tlb->mm, start_addr, end_addr);
	// A whole-space teardown covers every VMA whole.
	if (tlb->fullmm && !start_addr && end_addr == ~0UL) {
		// Huge-page VMAs first: the table walk below passes over their huge entries.
		if (unlikely(test_bit(MMF_HUGETLB_MAPPED, &tlb->mm->flags)))
			for (struct vm_area_struct *v = vma; v; v = v->vm_next)
				if (v->vm_flags & VMF_HUGETLB)
					unmap_single_vma(tlb, v, 0, ~0UL, NULL);
		if (unlikely(test_bit(MMF_THP_MAPPED, &tlb->mm->flags)))
			for (struct vm_area_struct *v = vma; v; v = v->vm_next)
				zap_huge_pmds_whole(tlb, v);
		if (vma)
			unmap_vmas_whole(tlb, vma);
	} else {
		for (; vma && vma->vm_start < end_addr; vma = vma->vm_next)
			unmap_single_vma(tlb, vma, start_addr, end_addr, NULL);
	}
	mmu_notifier_invalidate_range_end(tlb->mm, start_addr, end_addr);
}

void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
		    struct zap_details *details)
{
	struct mm_struct *mm = vma->vm_mm;
	struct mmu_gather tlb;
	unsigned long end = start + size;

	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	mmu_notifier_invalidate_range_start(mm, start, end);
	for (; vma && vma->vm_start < end; vma = vma->vm_next)
		unmap_single_vma(&tlb, vma, start, end, details);
	mmu_notifier_invalidate_range_end(mm, start, end);
	tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details)
{
	struct mm_struct *mm = vma->vm_mm;
	struct mmu_gather tlb;
	unsigned long end = address + size;

	tlb_gather_mmu(&tlb, mm, address, end);
	update_hiwater_rss(mm);
	mmu_notifier_invalidate_range_start(mm, address, end);
	unmap_single_vma(&tlb, vma, address, end, details);
	mmu_notifier_invalidate_range_end(mm, address, end);
	tlb_finish_mmu(&tlb, address, end);
}

int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
	if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VMF_PFN_MAP))
		return -1;
	zap_page_range_single(vma, address, size, NULL);
	return 0;
}

static void unmap_mapping_range_tree(struct rb_root *root, struct zap_details *details)
{
	struct vm_area_struct *vma;

	vma_interval_tree_foreach(vma, root, details->first_index, details->last_index) {
		unsigned long vba = vma->vm_pgoff;
		unsigned long vea = vba + vma_pages(vma) - 1;
		unsigned long zba = max(details->first_index, vba);
		unsigned long zea = min(details->last_index, vea);
		unsigned long start = ((zba - vba) << PAGE_SHIFT) + vma->vm_start;
		unsigned long end = ((zea - vba + 1) << PAGE_SHIFT) + vma->vm_start;

		zap_page_range_single(vma, start, end - start, details);
	}
}

// Unmaps the file's pages of [holebegin, holebegin + holelen) from every mapping; holelen 0 means
// to the end of the file. The byte values are 64-bit: files may exceed 4 GiB, and page offsets
// past the last one a long can hold are clamped to it. Private copies (anonymous pages of
// private mappings) go too when even_cows is set, as truncation requires.
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
			 int even_cows)
{
	struct zap_details details = {};
	unsigned long hba = (unsigned long)min((u64)holebegin >> PAGE_SHIFT, (u64)ULONG_MAX);
	u64 holeend = ((u64)holebegin + (u64)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;

	details.check_mapping = even_cows ? NULL : mapping;
	details.first_index = hba;
	if (!holelen || holeend > ULONG_MAX || holeend == 0)
		details.last_index = ULONG_MAX;
	else
		details.last_index = (unsigned long)holeend - 1;
	if (details.last_index < details.first_index)
		return;
	i_mmap_lock_write(mapping);
	if (mapping_mapped(mapping))
		unmap_mapping_range_tree(&mapping->i_mmap, &details);
	i_mmap_unlock_write(mapping);
}

// ---- freeing tables ------------------------------------------------------------------------------

static void free_pte_range(struct mmu_gather *tlb, pmd_t *pmd, unsigned long addr)
{
	struct page *token = pmd_page(*pmd);

	pmd_clear(pmd);
	__tlb_adjust_range(tlb, addr);
	__dec_zone_page_state(token, NR_PAGETABLE);
	tlb_remove_table_page(tlb, token);
	atomic_dec(&tlb->mm->nr_ptes);
}

// The last-level table a middle entry points at, if any; a bad entry is reported and cleared.
static __always_inline void free_pmd_entry(struct mmu_gather *tlb, pmd_t *pmd, unsigned long addr)
{
	if (pmd_none(*pmd))
		return;
	if (unlikely(pmd_bad(*pmd))) {
		printk(KERN_ERR "bad pmd %016llx at %08lx\n", (unsigned long long)pmd_val(*pmd), addr);
		pmd_clear(pmd);
		return;
	}
	free_pte_range(tlb, pmd, addr);
}

static void free_pmd_range(struct mmu_gather *tlb, pud_t *pud, unsigned long addr,
			   unsigned long end, unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr;
	pmd_t *pmd = pmd_offset(pud, addr);

	// addr is aligned to a table's span, so each step is one whole entry; the last may cover
	// an unaligned end. The bound is tested as end - 1 so that an end of 0 means the top.
	do
		free_pmd_entry(tlb, pmd, addr);
	while (pmd++, addr += PMD_SIZE, addr - 1 < end - 1);

	// The middle table goes only when its whole 1 GiB block lies within [floor, ceiling); a
	// non-zero ceiling that rounds down to 0 is a real bound that nothing fits under.
	start &= PUD_MASK;
	if (start < floor)
		return;
	if (ceiling) {
		ceiling &= PUD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		return;

	pmd = pmd_offset(pud, start);
	pud_clear(pud);
	tlb->need_flush_all = 1;
	__tlb_adjust_range(tlb, start);
	tlb_remove_table_page(tlb, virt_to_page(pmd));
	atomic_dec(&tlb->mm->nr_pmds);
}

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling)
{
	unsigned long next;

	addr &= PMD_MASK;
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	// A ceiling below 2 MiB rounds to 0, which would read as "no ceiling" and free a table a
	// neighbour still uses: nothing can be freed under such a ceiling.
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;

	do {
		pud_t *pud = pud_offset(pgd_offset(tlb->mm->pgd, addr), addr);

		next = (addr + PUD_SIZE) & PUD_MASK;
		if (next - 1 >= end - 1)
			next = end;
		if (!pud_present(*pud))
			continue;
		free_pmd_range(tlb, pud, addr, next, floor, ceiling);
	} while (addr = next, addr && addr != end);
}

// Reverse-map walkers must not find a VMA whose tables are going. Most VMAs of a program have
// either no anonymous pages or no file: the calls that would find nothing to do are not made.
static inline void unlink_vma_rmaps(struct vm_area_struct *vma)
{
	if (vma->anon_vma || !list_empty(&vma->anon_vma_chain))
		unlink_anon_vmas(vma);
	if (vma->vm_file)
		unlink_file_vma(vma);
}

// At exit no table outlives the address space and none is shared with a neighbour that stays:
// the tables under each VMA's 2 MiB blocks go as its range is walked, without the bounds that
// keep a neighbour's, and the middle directories stay for the directory to take along.
static void free_all_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	pgd_t *const pgd = tlb->mm->pgd;

	for (; vma; vma = vma->vm_next) {
		unlink_vma_rmaps(vma);
		for (unsigned long addr = vma->vm_start & PMD_MASK; addr < vma->vm_end;) {
			pud_t *pud = pud_offset(pgd + pgd_index(addr), addr);

			if (!pud_present(*pud)) {
				addr = (addr + PUD_SIZE) & PUD_MASK;
				if (!addr)
					break;
				continue;
			}
			free_pmd_entry(tlb, pmd_offset(pud, addr), addr);
			addr += PMD_SIZE;
		}
	}
}

void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling)
{
	if (tlb->fullmm) {
		free_all_pgtables(tlb, vma);
		return;
	}
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		unsigned long addr = vma->vm_start;

		unlink_vma_rmaps(vma);
		while (next && next->vm_start <= vma->vm_end + PMD_SIZE) {
			vma = next;
			next = vma->vm_next;
			unlink_vma_rmaps(vma);
		}
		free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	}
}

// ---- raw mappings ---------------------------------------------------------------------------------

// The entry for addr in mm, its table allocated when missing, mapped and locked; NULL when a
// table cannot be had.
static pte_t *get_locked_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
			     spinlock_t **ptl)
{
	pmd_t *pmd = mm_alloc_pmd(mm, addr);

	if (!pmd || (pmd_none(*pmd) && __pte_alloc(mm, vma, pmd, addr)))
		return NULL;
	return pte_offset_map_lock(pmd, addr, ptl);
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = addr + PAGE_ALIGN(size);
	unsigned long start = addr;

	if (addr >= end || addr < vma->vm_start || end > vma->vm_end)
		return -EINVAL;
	// A whole-VMA mapping records its first frame so that fork can see the range is linear.
	if (addr == vma->vm_start && end == vma->vm_end) {
		vma->vm_pgoff = pfn;
	} else if (vma->vm_flags & (VMF_SHARED | VMF_MAY_WRITE)) {
		if (!(vma->vm_flags & VMF_SHARED))
			return -EINVAL;
	}
	// The frames' memory type: registered for a whole-area mapping, and the protection takes
	// the type the registry grants.
	if (track_pfn_remap(vma, &prot, pfn, addr, PAGE_ALIGN(size)))
		return -EINVAL;
	vma->vm_flags |= VMF_IO | VMF_PFN_MAP | VMF_DONT_EXPAND | VMF_DONT_DUMP;

	pfn -= addr >> PAGE_SHIFT;
	do {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		pte_t *pte;
		spinlock_t *ptl;

		if (next - 1 >= end - 1)
			next = end;
		pte = get_locked_pte(mm, vma, addr, &ptl);
		if (!pte)
			goto nomem;
		do {
			if (!pte_none(*pte)) {
				pte_unmap_unlock(pte, ptl);
				BUG();
			}
			set_pte(pte, pte_mkspecial(pfn_pte(pfn + (addr >> PAGE_SHIFT), prot)));
			pte++;
		} while (addr += PAGE_SIZE, addr != next);
		pte_unmap_unlock(pte - 1, ptl);
	} while (addr != end);
	return 0;

nomem:
	zap_page_range_single(vma, start, addr - start, NULL);
	untrack_pfn(vma, 0, 0);
	return -ENOMEM;
}

// The kernel's own tables are never freed under the callback and its entries are not locked;
// a user table is mapped and locked for the callbacks of its entries, which must not sleep.
static int apply_to_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr,
			      unsigned long end, pte_fn_t fn, void *data)
{
	spinlock_t *ptl = NULL;
	pte_t *pte, *first;
	int err = 0;

	if (mm == &init_mm) {
		pte = pte_alloc_kernel(pmd, addr);
		if (!pte)
			return -ENOMEM;
	} else {
		if (pmd_none(*pmd) && __pte_alloc(mm, NULL, pmd, addr))
			return -ENOMEM;
		pte = pte_offset_map_lock(pmd, addr, &ptl);
	}
	// A large page has no entries to hand out.
	BUG_ON(pmd_large(*pmd));
	first = pte;
	do {
		err = fn(pte, pmd_page(*pmd), addr, data);
		if (err)
			break;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	if (ptl)
		pte_unmap_unlock(first, ptl);
	return err;
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
			void *data)
{
	unsigned long end;
	int err;

	end = PAGE_ALIGN(addr + size);
	addr &= PAGE_MASK;
	BUG_ON(!size || addr >= end);
	do {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		pmd_t *pmd;

		if (next - 1 >= end - 1)
			next = end;
		pmd = mm_alloc_pmd(mm, addr);
		if (!pmd)
			return -ENOMEM;
		err = apply_to_pte_range(mm, pmd, addr, next, fn, data);
		if (err)
			return err;
		addr = next;
	} while (addr != end);
	return 0;
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte;
	int retval;

	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (!page_count(page))
		return -EINVAL;
	if (!(vma->vm_flags & VMF_MIXED_MAP))
		vma->vm_flags |= VMF_MIXED_MAP;
	if (PageAnon(page))
		return -EINVAL;
	pte = get_locked_pte(mm, vma, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	retval = -EBUSY;
	if (pte_none(*pte)) {
		get_page(page);
		inc_mm_counter_fast(mm, MM_FILEPAGES);
		page_add_file_rmap(page);
		set_pte(pte, mk_pte(page, vma->vm_page_prot));
		retval = 0;
	}
	pte_unmap_unlock(pte, ptl);
	return retval;
}

// A raw frame at addr: a special entry, so that no page descriptor is looked for behind it.
static int insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		      pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte;
	int retval;

	pte = get_locked_pte(mm, vma, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	retval = -EBUSY;
	if (pte_none(*pte)) {
		set_pte(pte, pte_mkspecial(pfn_pte(pfn, prot)));
		retval = 0;
	}
	pte_unmap_unlock(pte, ptl);
	return retval;
}

int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	// Which kind of raw VMA this is decides how fork and the reverse map treat its entries:
	// a caller that mixes them up, or asks for copy-on-write of frames without descriptors,
	// has a bug that no error code would explain.
	BUG_ON(!(vma->vm_flags & (VMF_PFN_MAP | VMF_MIXED_MAP)));
	BUG_ON((vma->vm_flags & (VMF_PFN_MAP | VMF_MIXED_MAP)) == (VMF_PFN_MAP | VMF_MIXED_MAP));
	BUG_ON((vma->vm_flags & VMF_PFN_MAP) &&
	       (vma->vm_flags & (VMF_SHARED | VMF_MAY_WRITE)) == VMF_MAY_WRITE);
	BUG_ON((vma->vm_flags & VMF_MIXED_MAP) && pfn_valid(pfn));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}

int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	BUG_ON(!(vma->vm_flags & VMF_MIXED_MAP));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	unsigned long vm_len, pfn, pages;

	// The whole range must lie inside 64 bits, and its frames inside a frame number.
	if (start + len < start)
		return -EINVAL;
	len += (unsigned long)(start & ~PAGE_MASK);
	pfn = (unsigned long)(start >> PAGE_SHIFT);
	pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	// The VMA starts vm_pgoff pages into the range and must end inside it.
	if (vma->vm_pgoff > pages)
		return -EINVAL;
	pfn += vma->vm_pgoff;
	pages -= vma->vm_pgoff;
	vm_len = vma->vm_end - vma->vm_start;
	if (vm_len >> PAGE_SHIFT > pages)
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

// Only raw VMAs give out their frame numbers: elsewhere a frame belongs to a page the caller
// would have to hold instead.
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
	spinlock_t *ptl;
	pmd_t *pmd;
	pte_t *ptep;
	int ret = -EINVAL;

	if (!(vma->vm_flags & (VMF_IO | VMF_PFN_MAP)))
		return -EINVAL;
	pmd = mm_find_pmd(vma->vm_mm, address);
	if (!pmd || pmd_none(*pmd) || pmd_large(*pmd) || pmd_bad(*pmd))
		return -EINVAL;
	ptep = pte_offset_map_lock(pmd, address, &ptl);
	if (pte_present(*ptep)) {
		*pfn = pte_pfn(*ptep);
		ret = 0;
	}
	pte_unmap_unlock(ptep, ptl);
	return ret;
}

// ---- protection changes and moves -----------------------------------------------------------------

unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				pgprot_t newprot, int dirty_accountable)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pages = 0, addr = start, next;

	if (vma->vm_flags & VMF_HUGETLB)
		return hugetlb_change_protection(vma, start, end, newprot);
	mm->tlb_flush_pending = true;
	mmu_notifier_invalidate_range_start(mm, start, end);
	do {
		pud_t *pud = pud_offset(pgd_offset(mm->pgd, addr), addr);
		pmd_t *pmd;
		pte_t *pte;
		spinlock_t *ptl;
		unsigned long a;

		next = (addr + PMD_SIZE) & PMD_MASK;
		if (next - 1 >= end - 1)
			next = end;
		if (!pud_present(*pud))
			continue;
		pmd = pmd_offset(pud, addr);
		if (unlikely(pmd_large(*pmd))) {
			if (next - addr != HPAGE_PMD_SIZE) {
				split_huge_page_pmd(vma, addr, pmd);
			} else {
				int n = change_huge_pmd(vma, pmd, addr, newprot);

				if (n) {
					pages += (unsigned long)n;
					continue;
				}
			}
		}
		if (pmd_none(*pmd) || pmd_large(*pmd))
			continue;
		pte = pte_offset_map_lock(pmd, addr, &ptl);
		a = addr;
		do {
			pte_t oldpte = *pte;

			if (pte_present(oldpte)) {
				pte_t ptent = pte_modify(ptep_get_and_clear(pte), newprot);

				if (dirty_accountable && pte_dirty(ptent))
					ptent = pte_mkwrite(ptent);
				set_pte(pte, ptent);
				pages++;
			} else if (is_migration_pte(oldpte)) {
				swp_entry_t entry = pte_to_swp_entry(oldpte);

				// The new frame gets this protection: a write entry would give it the
				// old write permission back.
				if (is_write_migration_entry(entry)) {
					make_migration_entry_read(&entry);
					set_pte(pte, swp_entry_to_pte(entry));
					pages++;
				}
			}
		} while (pte++, a += PAGE_SIZE, a != next);
		pte_unmap_unlock(pte - 1, ptl);
	} while (addr = next, addr != end);
	if (pages)
		flush_tlb_mm_range(mm, start, end, vma->vm_flags);
	mmu_notifier_invalidate_range_end(mm, start, end);
	mm->tlb_flush_pending = false;
	return pages;
}

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
			       struct vm_area_struct *new_vma, unsigned long new_addr,
			       unsigned long len, bool need_rmap_locks)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long extent, next, old_start = old_addr, old_end = old_addr + len;
	bool moved;

	mmu_notifier_invalidate_range_start(mm, old_start, old_end);
	for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
		pud_t *old_pud = pud_offset(pgd_offset(mm->pgd, old_addr), old_addr);
		pmd_t *old_pmd, *new_pmd;
		pte_t *old_pte, *new_pte;
		spinlock_t *old_ptl, *new_ptl;
		unsigned long a, b;

		cond_resched();
		next = (old_addr + PMD_SIZE) & PMD_MASK;
		extent = next - old_addr;
		if (extent > old_end - old_addr)
			extent = old_end - old_addr;
		if (!pud_present(*old_pud))
			continue;
		old_pmd = pmd_offset(old_pud, old_addr);
		if (pmd_none(*old_pmd))
			continue;
		new_pmd = mm_alloc_pmd(mm, new_addr);
		if (!new_pmd)
			break;
		// A whole huge entry moves as one; one only partly moved, or not movable whole,
		// is split and moves as small ones.
		if (unlikely(pmd_large(*old_pmd))) {
			int err = 0;

			if (extent == HPAGE_PMD_SIZE) {
				if (need_rmap_locks && vma->anon_vma)
					anon_vma_lock_write(vma->anon_vma);
				err = move_huge_pmd(vma, new_vma, old_addr, new_addr, old_end, old_pmd,
						    new_pmd);
				if (need_rmap_locks && vma->anon_vma)
					anon_vma_unlock_write(vma->anon_vma);
			}
			if (err > 0)
				continue;
			if (err == 0)
				split_huge_page_pmd(vma, old_addr, old_pmd);
			if (pmd_none(*old_pmd))
				continue;
		}
		if (pmd_none(*new_pmd) && __pte_alloc(mm, new_vma, new_pmd, new_addr))
			break;
		next = (new_addr + PMD_SIZE) & PMD_MASK;
		if (extent > next - new_addr)
			extent = next - new_addr;
		if (extent > 64 * PAGE_SIZE)
			extent = 64 * PAGE_SIZE;

		if (need_rmap_locks && vma->anon_vma)
			anon_vma_lock_write(vma->anon_vma);
		old_ptl = pte_lockptr(old_pmd);
		spin_lock(old_ptl);
		new_ptl = pte_lockptr(new_pmd);
		if (new_ptl != old_ptl)
			spin_lock(new_ptl);
		old_pte = pte_offset_map(old_pmd, old_addr);
		new_pte = pte_offset_map(new_pmd, new_addr);
		moved = false;
		for (a = old_addr, b = new_addr; a < old_addr + extent;
		     a += PAGE_SIZE, b += PAGE_SIZE, old_pte++, new_pte++) {
			pte_t pte;

			if (pte_none(*old_pte))
				continue;
			pte = ptep_get_and_clear(old_pte);
			set_pte(new_pte, pte);
			moved = moved || pte_present(pte);
		}
		// The old addresses are flushed before the locks go: once they are dropped, a
		// truncation or reclaim may unmap the page at its new address and free it while
		// another CPU still reaches it through the old one.
		if (moved)
			flush_tlb_mm_range(mm, old_addr, old_addr + extent, vma->vm_flags);
		pte_unmap(new_pte - 1);
		pte_unmap(old_pte - 1);
		if (new_ptl != old_ptl)
			spin_unlock(new_ptl);
		spin_unlock(old_ptl);
		if (need_rmap_locks && vma->anon_vma)
			anon_vma_unlock_write(vma->anon_vma);
	}
	mmu_notifier_invalidate_range_end(mm, old_start, old_end);
	return len + old_addr - old_end;
}
