// Transparent huge pages: private anonymous memory mapped by 2 MiB middle-level entries.
//
// A huge entry maps an order-9 compound page; the mapping holds one reference on the head and
// one map count there. Every huge entry is read and changed under its address space's
// page_table_lock (the lock that also guards populating a middle entry with a table), and has a
// blank page table deposited with it, so that splitting it back into 512 entries never needs
// to allocate.
//
// Splitting a page holds its anon_vma root for writing throughout: first every huge entry of
// the page is marked splitting (which fault, zap, copy and protection paths wait for), then the
// compound page's counts are handed out to its 512 pages, then each marked entry is replaced
// by its deposited table. A page whose count shows references beyond its mappings (a pin taken
// by get_user_pages) is not split: its pins were taken through the head, and the tail pages
// could not be told how many of them are theirs. The split is then tried again later.
#include <norvo/huge_mm.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/rmap.h>
#include <norvo/swap.h>
#include <norvo/highmem.h>
#include <norvo/gfp.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/kstrtox.h>
#include <norvo/string.h>
#include <norvo/vmstat.h>
#include <norvo/shrinker.h>
#include <norvo/memcontrol.h>
#include <norvo/mmu_notifier.h>
#include <norvo/mutex.h>
#include <norvo/sched.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <asm/tlbflush.h>
#include <asm/pgalloc.h>
#include <asm/cpufeature.h>
#include <norvo/mm_inline.h>
#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "huge_memory: " fmt

// "madvise", defrag "always", collapse-thread defrag and the zero page.
unsigned long transparent_hugepage_flags =
	(1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG) | (1UL << TRANSPARENT_HUGEPAGE_DEFRAG_FLAG) |
	(1UL << TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG) |
	(1UL << TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);

static struct page *huge_zero_page;
static atomic_t huge_zero_refcount;

static inline bool thp_flag(int bit) { return test_bit(bit, &transparent_hugepage_flags); }

static inline struct page *thp_pmd_page(pmd_t pmd) { return pfn_to_page(pmd_pfn(pmd)); }
static inline spinlock_t *huge_pmd_lockptr(struct mm_struct *mm) { return &mm->page_table_lock; }

// ---- policy --------------------------------------------------------------------------------------

// Plain anonymous memory only: shared, special and file mappings and a starting program's
// temporary stack never get huge entries.
static bool vma_thp_suitable(struct vm_area_struct *vma)
{
	if (vma->vm_flags & (VMF_SHARED | VMF_MAY_SHARE | VMF_HUGETLB | VMF_SPECIAL))
		return false;
	return !vma->vm_ops && !is_vma_temporary_stack(vma);
}

// Locked VMAs keep small pages: their pages are mlocked one by one, which a huge page is not.
bool transparent_hugepage_enabled(struct vm_area_struct *vma)
{
	unsigned long flags = vma->vm_flags;

	if (!(thp_flag(TRANSPARENT_HUGEPAGE_FLAG) ||
	      (thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG) && (flags & VMF_HUGEPAGE))))
		return false;
	if (flags & (VMF_NO_HUGEPAGE | VMF_LOCKED))
		return false;
	return vma_thp_suitable(vma);
}

static bool transparent_hugepage_defrag(struct vm_area_struct *vma)
{
	return thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_FLAG) ||
	       (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG) && (vma->vm_flags & VMF_HUGEPAGE));
}

// Without defrag the allocation may not sleep, so it neither reclaims nor compacts: a fault
// falls back to small pages at once.
gfp_t alloc_hugepage_gfpmask(bool defrag)
{
	return defrag ? GFP_TRANSHUGE : (GFP_TRANSHUGE & ~__GFP_WAIT);
}

// A huge page's last reference: it leaves its LRU list and its group's charge first, as a small
// anonymous page does.
static void free_transhuge_page(struct page *page)
{
	__page_cache_release(page);
	mem_cgroup_uncharge(page);
	free_compound_page(page);
}

bool PageTransHuge(struct page *page)
{
	return PageHead(page) && page[1].compound_dtor == free_transhuge_page;
}

void prep_transhuge_page(struct page *page)
{
	set_compound_page_dtor(page, free_transhuge_page);
}

static struct page *alloc_hugepage_vma(struct vm_area_struct *vma)
{
	struct page *page = alloc_pages(alloc_hugepage_gfpmask(transparent_hugepage_defrag(vma)),
					HPAGE_PMD_ORDER);

	if (page)
		prep_transhuge_page(page);
	return page;
}

// ---- entries -------------------------------------------------------------------------------------

static inline pmd_t mk_huge_pmd(struct page *page, pgprot_t prot)
{
	return __pmd(((pmdval_t)page_to_pfn(page) << PAGE_SHIFT) |
		     (pgprot_val(prot) & ~(pmdval_t)_PAGE_PAT) | _PAGE_PSE);
}
static inline pmd_t pmd_set(pmd_t pmd, pmdval_t bits) { return __pmd(pmd_val(pmd) | bits); }
static inline pmd_t pmd_unset(pmd_t pmd, pmdval_t bits) { return __pmd(pmd_val(pmd) & ~bits); }
static inline bool pmd_write(pmd_t pmd) { return pmd_val(pmd) & _PAGE_RW; }
static inline bool pmd_young(pmd_t pmd) { return pmd_val(pmd) & _PAGE_ACCESSED; }
static inline bool pmd_same(pmd_t a, pmd_t b) { return pmd_val(a) == pmd_val(b); }

static inline pmd_t maybe_pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma)
{
	return (vma->vm_flags & VMF_WRITE) ? pmd_set(pmd, _PAGE_RW) : pmd;
}

pmd_t mk_huge_pmd_new(struct page *page, struct vm_area_struct *vma)
{
	return maybe_pmd_mkwrite(pmd_set(mk_huge_pmd(page, vma->vm_page_prot), _PAGE_DIRTY), vma);
}

// The low word holds the present bit: clearing it first makes the entry non-present before the
// frame number goes, as the hardware may load the entry at any moment.
pmd_t pmdp_get_and_clear(pmd_t *pmdp)
{
	volatile u32 *p = (volatile u32 *)pmdp;
	u32 low = __atomic_exchange_n((u32 *)pmdp, 0U, __ATOMIC_SEQ_CST);
	u32 high = p[1];

	p[1] = 0;
	return __pmd(((pmdval_t)high << 32) | low);
}

static pmd_t pmdp_clear_flush(struct vm_area_struct *vma, unsigned long haddr, pmd_t *pmdp)
{
	pmd_t pmd = pmdp_get_and_clear(pmdp);

	flush_tlb_mm_range(vma->vm_mm, haddr, haddr + HPAGE_PMD_SIZE, vma->vm_flags);
	return pmd;
}

static inline void pmdp_clear_bit(pmd_t *pmdp, u32 bit)
{
	__atomic_fetch_and((u32 *)pmdp, ~bit, __ATOMIC_SEQ_CST);
}

static inline pmd_t table_pmd(struct page *pgtable)
{
	return __pmd(((pmdval_t)page_to_pfn(pgtable) << PAGE_SHIFT) | _PAGE_TABLE);
}

bool is_huge_zero_pmd(pmd_t pmd)
{
	struct page *zero = READ_ONCE(huge_zero_page);

	return zero && pmd_pfn(pmd) == page_to_pfn(zero);
}

// ---- deposited tables ----------------------------------------------------------------------------
// The tables of an address space's huge entries wait in one list, under its page_table_lock;
// any of them serves any entry (all are blank).

void pgtable_trans_huge_deposit(struct mm_struct *mm, pmd_t *pmd, struct page *pgtable)
{
	(void)pmd;
	if (!mm->pmd_huge_pte)
		INIT_LIST_HEAD(&pgtable->lru);
	else
		list_add(&pgtable->lru, &mm->pmd_huge_pte->lru);
	mm->pmd_huge_pte = pgtable;
}

struct page *pgtable_trans_huge_withdraw(struct mm_struct *mm, pmd_t *pmd)
{
	struct page *pgtable = mm->pmd_huge_pte;

	(void)pmd;
	BUG_ON(!pgtable);
	if (list_empty(&pgtable->lru)) {
		mm->pmd_huge_pte = NULL;
	} else {
		mm->pmd_huge_pte = list_entry(pgtable->lru.next, struct page, lru);
		list_del(&pgtable->lru);
	}
	pgtable->lru.next = pgtable->lru.prev = NULL;
	spin_lock_init(&pgtable->ptl);
	return pgtable;
}

// A blank table that never was reachable by the hardware: freed at once.
void huge_pmd_page_free_table(struct page *pgtable)
{
	__dec_zone_page_state(pgtable, NR_PAGETABLE);
	pgtable_page_free(pgtable);
}

// ---- reverse map of huge pages -------------------------------------------------------------------
// The head's map count counts huge entries; the zone counts 512 anonymous pages for each page
// mapped at all, as they stay counted one by one once it is split.

void thp_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long haddr)
{
	struct zone *zone = page_zone(page);

	__SetPageSwapBacked(page);
	atomic_set(&page->_mapcount, 0);
	mod_zone_page_state(zone, NR_ANON_PAGES, HPAGE_PMD_NR);
	mod_zone_page_state(zone, NR_ANON_TRANSPARENT_HUGEPAGES, 1);
	page->mapping = (struct address_space *)((unsigned long)vma->anon_vma + PAGE_MAPPING_ANON);
	page->index = linear_page_index(vma, haddr);
}

static void thp_remove_rmap(struct page *page)
{
	if (atomic_add_negative(-1, &page->_mapcount)) {
		struct zone *zone = page_zone(page);

		mod_zone_page_state(zone, NR_ANON_PAGES, -(long)HPAGE_PMD_NR);
		mod_zone_page_state(zone, NR_ANON_TRANSPARENT_HUGEPAGES, -1);
	}
}

static void thp_lru_add(struct page *page)
{
	lru_cache_add(page);
}

static void clear_user_huge_page(struct page *page)
{
	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++) {
		cond_resched();
		clear_highpage(page + i);
	}
}

static void copy_user_huge(struct page *dst, struct page *src)
{
	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++) {
		void *to = kmap_atomic(dst + i), *from = kmap_atomic(src + i);

		memcpy(to, from, PAGE_SIZE);
		kunmap_atomic(from);
		kunmap_atomic(to);
		cond_resched();
	}
}

// ---- the huge zero page --------------------------------------------------------------------------

struct page *get_huge_zero_page(void)
{
	struct page *zero;

	for (;;) {
		if (atomic_inc_not_zero(&huge_zero_refcount))
			return READ_ONCE(huge_zero_page);
		zero = alloc_pages((GFP_TRANSHUGE | __GFP_ZERO) & ~__GFP_MOVABLE, HPAGE_PMD_ORDER);
		if (!zero) {
			count_vm_event(THP_ZERO_PAGE_ALLOC_FAILED);
			return NULL;
		}
		count_vm_event(THP_ZERO_PAGE_ALLOC);
		if (__sync_bool_compare_and_swap(&huge_zero_page, (struct page *)NULL, zero)) {
			// One for the caller, one that only the shrinker drops.
			atomic_set(&huge_zero_refcount, 2);
			return zero;
		}
		__free_pages(zero, HPAGE_PMD_ORDER);
	}
}

void put_huge_zero_page(void)
{
	BUG_ON(atomic_dec_and_test(&huge_zero_refcount));
}

static unsigned long shrink_huge_zero_page_count(struct shrinker *, struct shrink_control *)
{
	return atomic_read(&huge_zero_refcount) == 1 ? HPAGE_PMD_NR : 0;
}

static unsigned long shrink_huge_zero_page_scan(struct shrinker *, struct shrink_control *)
{
	if (atomic_cmpxchg(&huge_zero_refcount, 1, 0) == 1) {
		struct page *zero = xchg(&huge_zero_page, (struct page *)NULL);

		__free_pages(zero, HPAGE_PMD_ORDER);
		return HPAGE_PMD_NR;
	}
	return 0;
}

static struct shrinker huge_zero_page_shrinker = {
	.count_objects = shrink_huge_zero_page_count,
	.scan_objects = shrink_huge_zero_page_scan,
	.seeks = DEFAULT_SEEKS,
};

// Read-only and clean, with the VMA's protection; the caller holds the entry's lock and a zero
// reference, which the entry keeps.
static void set_huge_zero_pmd(struct page *pgtable, struct mm_struct *mm,
			      struct vm_area_struct *vma, pmd_t *pmd, struct page *zero)
{
	pmd_t entry = pmd_unset(mk_huge_pmd(zero, vma->vm_page_prot), _PAGE_RW | _PAGE_DIRTY);

	pgtable_trans_huge_deposit(mm, pmd, pgtable);
	set_pmd(pmd, entry);
	atomic_inc(&mm->nr_ptes);
}

// ---- the entry lock ------------------------------------------------------------------------------

static void wait_split_huge_page(struct anon_vma *anon_vma)
{
	anon_vma_lock_write(anon_vma);
	anon_vma_unlock_write(anon_vma);
}

int __pmd_trans_huge_lock(pmd_t *pmd, struct vm_area_struct *vma, spinlock_t **ptl)
{
	*ptl = huge_pmd_lockptr(vma->vm_mm);
	spin_lock(*ptl);
	if (!pmd_trans_huge(*pmd)) {
		spin_unlock(*ptl);
		return 0;
	}
	if (pmd_trans_splitting(*pmd)) {
		spin_unlock(*ptl);
		wait_split_huge_page(vma->anon_vma);
		return -1;
	}
	return 1;
}

// ---- faults --------------------------------------------------------------------------------------

int do_huge_pmd_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma,
			       unsigned long address, pmd_t *pmd, unsigned int flags)
{
	const unsigned long haddr = address & HPAGE_PMD_MASK;
	spinlock_t *ptl = huge_pmd_lockptr(mm);
	struct mem_cgroup *memcg;
	struct page *page, *pgtable;
	pmd_t entry;

	if (haddr < vma->vm_start || haddr + HPAGE_PMD_SIZE > vma->vm_end)
		return FR_FALLBACK;
	if (unlikely(anon_vma_prepare(vma)))
		return FR_OOM;
	if (unlikely(khugepaged_enter(vma, vma->vm_flags)))
		return FR_OOM;
	if (!(flags & FF_WRITE) && thp_flag(TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG)) {
		struct page *zero;
		bool set = false;

		pgtable = pte_alloc_one(mm, haddr);
		if (!pgtable)
			return FR_OOM;
		zero = get_huge_zero_page();
		if (!zero) {
			huge_pmd_page_free_table(pgtable);
			count_vm_event(THP_FAULT_FALLBACK);
			return FR_FALLBACK;
		}
		spin_lock(ptl);
		if (pmd_none(*pmd)) {
			set_huge_zero_pmd(pgtable, mm, vma, pmd, zero);
			set_bit(MMF_THP_MAPPED, &mm->flags);
			set = true;
		}
		spin_unlock(ptl);
		if (!set) {
			huge_pmd_page_free_table(pgtable);
			put_huge_zero_page();
		}
		return 0;
	}
	page = alloc_hugepage_vma(vma);
	if (!page) {
		count_vm_event(THP_FAULT_FALLBACK);
		return FR_FALLBACK;
	}
	if (mem_cgroup_try_charge(page, mm, GFP_KERNEL, &memcg))
		goto fallback;
	pgtable = pte_alloc_one(mm, haddr);
	if (!pgtable) {
		mem_cgroup_cancel_charge(page, memcg);
		goto fallback;
	}
	clear_user_huge_page(page);
	SetPageUptodate(page);

	spin_lock(ptl);
	if (!pmd_none(*pmd)) {
		spin_unlock(ptl);
		mem_cgroup_cancel_charge(page, memcg);
		put_page(page);
		huge_pmd_page_free_table(pgtable);
		return 0;
	}
	entry = mk_huge_pmd_new(page, vma);
	thp_add_new_anon_rmap(page, vma, haddr);
	mem_cgroup_commit_charge(page, memcg, false);
	thp_lru_add(page);
	pgtable_trans_huge_deposit(mm, pmd, pgtable);
	set_pmd(pmd, entry);
	add_mm_counter(mm, MM_ANONPAGES, HPAGE_PMD_NR);
	atomic_inc(&mm->nr_ptes);
	set_bit(MMF_THP_MAPPED, &mm->flags);
	spin_unlock(ptl);
	count_vm_event(THP_FAULT_ALLOC);
	return 0;

fallback:
	put_page(page);
	count_vm_event(THP_FAULT_FALLBACK);
	return FR_FALLBACK;
}

// The zero entry becomes 512 small zero entries: a write then copies only the page it touches.
static void __split_huge_zero_page_pmd(struct vm_area_struct *vma, unsigned long haddr, pmd_t *pmd)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page *pgtable;
	pte_t *ptes;

	pmdp_clear_flush(vma, haddr, pmd);
	pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	ptes = (pte_t *)kmap_atomic(pgtable);
	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++)
		set_pte(ptes + i, pte_wrprotect(pte_mkspecial(pfn_pte(zero_pfn, vma->vm_page_prot))));
	kunmap_atomic(ptes);
	smp_wmb();
	set_pmd(pmd, table_pmd(pgtable));
}

int do_huge_pmd_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			pmd_t *pmd, pmd_t orig_pmd)
{
	const unsigned long haddr = address & HPAGE_PMD_MASK;
	spinlock_t *ptl = huge_pmd_lockptr(mm);
	struct page *page = NULL, *new_page = NULL;
	struct mem_cgroup *memcg;
	int ret = 0;
	pmd_t entry;

	spin_lock(ptl);
	if (unlikely(!pmd_same(*pmd, orig_pmd))) {
		spin_unlock(ptl);
		return 0;
	}
	if (!is_huge_zero_pmd(orig_pmd)) {
		page = thp_pmd_page(orig_pmd);
		if (page_mapcount(page) == 1) {
			entry = maybe_pmd_mkwrite(pmd_set(orig_pmd, _PAGE_ACCESSED | _PAGE_DIRTY), vma);
			set_pmd(pmd, entry);
			spin_unlock(ptl);
			return FR_WRITE;
		}
		get_page(page);
	}
	spin_unlock(ptl);

	if (transparent_hugepage_enabled(vma))
		new_page = alloc_hugepage_vma(vma);
	if (new_page && mem_cgroup_try_charge(new_page, mm, GFP_KERNEL, &memcg)) {
		put_page(new_page);
		new_page = NULL;
	}
	if (!new_page) {
		// No huge page of its own: the writer gets small pages, the shared page is split
		// and the small-page fault copies only what is written.
		count_vm_event(THP_FAULT_FALLBACK);
		if (page) {
			split_huge_page(page);
			put_page(page);
		} else {
			__split_huge_page_pmd(vma, address, pmd);
		}
		return FR_FALLBACK;
	}
	count_vm_event(THP_FAULT_ALLOC);
	if (page)
		copy_user_huge(new_page, page);
	else
		clear_user_huge_page(new_page);
	SetPageUptodate(new_page);

	mmu_notifier_invalidate_range_start(mm, haddr, haddr + HPAGE_PMD_SIZE);
	spin_lock(ptl);
	if (page)
		put_page(page);
	if (unlikely(!pmd_same(*pmd, orig_pmd))) {
		spin_unlock(ptl);
		mem_cgroup_cancel_charge(new_page, memcg);
		put_page(new_page);
		goto out_mn;
	}
	entry = mk_huge_pmd_new(new_page, vma);
	pmdp_clear_flush(vma, haddr, pmd);
	mmu_notifier_invalidate_range(mm, haddr, haddr + HPAGE_PMD_SIZE);
	thp_add_new_anon_rmap(new_page, vma, haddr);
	mem_cgroup_commit_charge(new_page, memcg, false);
	thp_lru_add(new_page);
	set_pmd(pmd, entry);
	if (!page) {
		add_mm_counter(mm, MM_ANONPAGES, HPAGE_PMD_NR);
		spin_unlock(ptl);
		put_huge_zero_page();
	} else {
		thp_remove_rmap(page);
		spin_unlock(ptl);
		put_page(page);
	}
	ret = FR_WRITE;
out_mn:
	mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
	return ret;
}

void huge_pmd_set_accessed(struct mm_struct *mm, struct vm_area_struct *vma,
			   unsigned long address, pmd_t *pmd, pmd_t orig_pmd, int dirty)
{
	spinlock_t *ptl = huge_pmd_lockptr(mm);
	pmd_t entry;

	(void)vma;
	(void)address;
	spin_lock(ptl);
	if (likely(pmd_same(*pmd, orig_pmd))) {
		entry = pmd_set(orig_pmd, _PAGE_ACCESSED | (dirty ? _PAGE_DIRTY : 0));
		if (!pmd_same(entry, orig_pmd))
			set_pmd(pmd, entry);
	}
	spin_unlock(ptl);
}

// A fault on a present huge entry. FR_FALLBACK: the entry is a table now, the caller goes on
// with the small-page fault.
int huge_pmd_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
		   pmd_t *pmd, unsigned int flags)
{
	pmd_t orig = *pmd;

	barrier();
	if (!pmd_trans_huge(orig))
		return FR_FALLBACK;
	if (pmd_trans_splitting(orig)) {
		wait_split_huge_page(vma->anon_vma);
		return 0;
	}
	if ((flags & FF_WRITE) && !pmd_write(orig))
		return do_huge_pmd_wp_page(mm, vma, address, pmd, orig);
	huge_pmd_set_accessed(mm, vma, address, pmd, orig, flags & FF_WRITE);
	return 0;
}

// ---- fork, unmap, protection ---------------------------------------------------------------------

int copy_huge_pmd(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd,
		  pmd_t *src_pmd, unsigned long addr, struct vm_area_struct *vma)
{
	spinlock_t *dst_ptl = huge_pmd_lockptr(dst_mm), *src_ptl = huge_pmd_lockptr(src_mm);
	struct page *pgtable = pte_alloc_one(dst_mm, addr), *page;
	pmd_t pmd;

	if (!pgtable)
		return -ENOMEM;
	spin_lock(dst_ptl);
	spin_lock(src_ptl);
	pmd = *src_pmd;
	if (unlikely(!pmd_trans_huge(pmd))) {
		spin_unlock(src_ptl);
		spin_unlock(dst_ptl);
		huge_pmd_page_free_table(pgtable);
		return -EAGAIN;
	}
	if (is_huge_zero_pmd(pmd)) {
		BUG_ON(!pmd_none(*dst_pmd));
		atomic_inc(&huge_zero_refcount);
		set_huge_zero_pmd(pgtable, dst_mm, vma, dst_pmd, thp_pmd_page(pmd));
		set_bit(MMF_THP_MAPPED, &dst_mm->flags);
		spin_unlock(src_ptl);
		spin_unlock(dst_ptl);
		return 0;
	}
	if (unlikely(pmd_trans_splitting(pmd))) {
		spin_unlock(src_ptl);
		spin_unlock(dst_ptl);
		huge_pmd_page_free_table(pgtable);
		wait_split_huge_page(vma->anon_vma);
		return -EAGAIN;
	}
	page = thp_pmd_page(pmd);
	get_page(page);
	atomic_inc(&page->_mapcount);
	add_mm_counter(dst_mm, MM_ANONPAGES, HPAGE_PMD_NR);
	// The parent's translations go with the fork's flush of the whole space.
	pmdp_clear_bit(src_pmd, _PAGE_RW);
	pmd = pmd_unset(pmd, _PAGE_RW | _PAGE_ACCESSED);
	pgtable_trans_huge_deposit(dst_mm, dst_pmd, pgtable);
	set_pmd(dst_pmd, pmd);
	atomic_inc(&dst_mm->nr_ptes);
	set_bit(MMF_THP_MAPPED, &dst_mm->flags);
	spin_unlock(src_ptl);
	spin_unlock(dst_ptl);
	return 0;
}

int zap_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
		 unsigned long addr)
{
	struct mm_struct *mm = tlb->mm;
	struct page *pgtable;
	spinlock_t *ptl;
	pmd_t orig;

	if (__pmd_trans_huge_lock(pmd, vma, &ptl) != 1)
		return 0;
	orig = pmdp_get_and_clear(pmd);
	if (!tlb->fullmm) {
		tlb->start = min(tlb->start, addr);
		tlb->end = max(tlb->end, addr + HPAGE_PMD_SIZE);
	}
	pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	atomic_dec(&mm->nr_ptes);
	if (is_huge_zero_pmd(orig)) {
		spin_unlock(ptl);
		put_huge_zero_page();
	} else {
		struct page *page = thp_pmd_page(orig);

		thp_remove_rmap(page);
		add_mm_counter(mm, MM_ANONPAGES, -(long)HPAGE_PMD_NR);
		spin_unlock(ptl);
		if (!__tlb_remove_page(tlb, page))
			tlb_flush_mmu(tlb);
	}
	huge_pmd_page_free_table(pgtable);
	return 1;
}

// The whole-space teardown walks tables only: the huge entries of each VMA go first.
void zap_huge_pmds_whole(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	if (!vma->anon_vma || !vma_thp_suitable(vma))
		return;
	for (unsigned long addr = ALIGN(vma->vm_start, HPAGE_PMD_SIZE);
	     addr + HPAGE_PMD_SIZE <= vma->vm_end && addr >= vma->vm_start; addr += HPAGE_PMD_SIZE) {
		pmd_t *pmd = mm_find_pmd(tlb->mm, addr);

		if (pmd && pmd_trans_huge(*pmd))
			zap_huge_pmd(tlb, vma, pmd, addr);
	}
}

int change_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, pgprot_t newprot)
{
	const pmdval_t keep = PTE_PFN_MASK | _PAGE_PSE | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_PWT |
			      _PAGE_PCD | _PAGE_PAT_LARGE | _PAGE_SPECIAL;
	spinlock_t *ptl;
	pmd_t entry;

	(void)addr;
	if (__pmd_trans_huge_lock(pmd, vma, &ptl) != 1)
		return 0;
	entry = pmdp_get_and_clear(pmd);
	entry = __pmd((pmd_val(entry) & keep) | (pgprot_val(newprot) & ~keep));
	// A private mapping's protection never carries write permission: writes come back
	// through the write fault, which copies a shared page first.
	BUG_ON(pmd_write(entry));
	set_pmd(pmd, entry);
	spin_unlock(ptl);
	return HPAGE_PMD_NR;
}

// The whole entry moves to an aligned destination. All huge entries of an address space share
// one lock and one pool of deposited tables, so the table needs no moving: any serves any entry.
int move_huge_pmd(struct vm_area_struct *vma, struct vm_area_struct *new_vma,
		  unsigned long old_addr, unsigned long new_addr, unsigned long old_end,
		  pmd_t *old_pmd, pmd_t *new_pmd)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pmd_t entry;
	int ret;

	(void)mm;
	if ((old_addr & ~HPAGE_PMD_MASK) || (new_addr & ~HPAGE_PMD_MASK) ||
	    old_end - old_addr < HPAGE_PMD_SIZE || (new_vma->vm_flags & VMF_NO_HUGEPAGE))
		return 0;
	// The caller found the destination empty; a table there means a walker raced in.
	if (WARN_ON(!pmd_none(*new_pmd)))
		return 0;
	ret = __pmd_trans_huge_lock(old_pmd, vma, &ptl);
	if (ret != 1)
		return ret;
	// Flushed before the lock goes, as small entries are: a CPU must not reach the page
	// through the old address once it can be unmapped at the new one.
	entry = pmdp_clear_flush(vma, old_addr, old_pmd);
	set_pmd(new_pmd, entry);
	spin_unlock(ptl);
	return 1;
}

// ---- ageing --------------------------------------------------------------------------------------

// The accessed bit of a huge entry (and of any secondary mapping of its range), cleared; the
// caller holds the entry's lock. Only the low word holds the bit, so one atomic operation on it
// leaves the hardware's concurrent dirty bit alone.
int pmdp_clear_flush_young_notify(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd)
{
	const unsigned long haddr = address & HPAGE_PMD_MASK;
	u32 old = __atomic_fetch_and((u32 *)pmd, ~(u32)_PAGE_ACCESSED, __ATOMIC_SEQ_CST);
	int young = !!(old & _PAGE_ACCESSED);

	if (young)
		flush_tlb_mm_range(vma->vm_mm, haddr, haddr + HPAGE_PMD_SIZE, vma->vm_flags);
	young |= mmu_notifier_clear_flush_young(vma->vm_mm, haddr, haddr + HPAGE_PMD_SIZE);
	return young;
}

// clear_refs on a huge entry: its young bit and its page's referenced flag go, as for small
// entries; the zero page is no one's to age.
void clear_refs_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd)
{
	spinlock_t *ptl;

	if (__pmd_trans_huge_lock(pmd, vma, &ptl) != 1)
		return;
	if (!is_huge_zero_pmd(*pmd)) {
		__atomic_fetch_and((u32 *)pmd, ~(u32)_PAGE_ACCESSED, __ATOMIC_SEQ_CST);
		ClearPageReferenced(thp_pmd_page(*pmd));
	}
	spin_unlock(ptl);
	(void)addr;
}

// ---- the pinning walk ----------------------------------------------------------------------------

struct page *follow_trans_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd,
				   unsigned int flags)
{
	pmd_t entry = *pmd;
	struct page *page;

	(void)vma;
	if ((flags & FOLL_WRITE) && !pmd_write(entry))
		return NULL;
	if ((flags & FOLL_DUMP) && is_huge_zero_pmd(entry))
		return NULL;
	if (flags & FOLL_TOUCH) {
		pmd_t young = pmd_set(entry, _PAGE_ACCESSED | ((flags & FOLL_WRITE) ? _PAGE_DIRTY : 0));

		if (!pmd_same(young, entry))
			set_pmd(pmd, young);
	}
	page = thp_pmd_page(entry) + ((addr & ~HPAGE_PMD_MASK) >> PAGE_SHIFT);
	if (flags & FOLL_GET)
		get_page(page);
	return page;
}

// ---- splitting -----------------------------------------------------------------------------------

pmd_t *page_check_address_pmd(struct page *page, struct mm_struct *mm, unsigned long address,
			      bool splitting, spinlock_t **ptl)
{
	pmd_t *pmd = mm_find_pmd(mm, address & HPAGE_PMD_MASK);

	if (!pmd)
		return NULL;
	*ptl = huge_pmd_lockptr(mm);
	spin_lock(*ptl);
	if (pmd_trans_huge(*pmd) && thp_pmd_page(*pmd) == page &&
	    pmd_trans_splitting(*pmd) == splitting)
		return pmd;
	spin_unlock(*ptl);
	return NULL;
}

enum split_pass { SPLIT_FREEZE, SPLIT_THAW, SPLIT_MAP };

struct split_walk {
	enum split_pass pass;
	int found;
};

static void split_map_pmd(struct page *page, struct vm_area_struct *vma, unsigned long haddr,
			  pmd_t *pmd)
{
	struct page *pgtable = pgtable_trans_huge_withdraw(vma->vm_mm, pmd);
	const pmd_t huge = *pmd;
	const bool write = pmd_write(huge) && (vma->vm_flags & VMF_WRITE);
	pte_t *ptes;

	BUG_ON(pmd_write(huge) && page_mapcount(page) != 1);
	ptes = (pte_t *)kmap_atomic(pgtable);
	for (unsigned long i = 0; i < HPAGE_PMD_NR; i++) {
		pte_t entry = pte_mkdirty(pfn_pte(page_to_pfn(page + i), vma->vm_page_prot));

		entry = write ? pte_mkwrite(entry) : pte_wrprotect(entry);
		if (!pmd_young(huge))
			entry = pte_mkold(entry);
		else
			entry = pte_mkyoung(entry);
		set_pte(ptes + i, entry);
	}
	kunmap_atomic(ptes);
	smp_wmb();
	// Not present first, then flushed: no CPU may keep the large translation beside the
	// small ones.
	pmdp_clear_bit(pmd, _PAGE_PRESENT);
	flush_tlb_mm_range(vma->vm_mm, haddr, haddr + HPAGE_PMD_SIZE, vma->vm_flags);
	set_pmd(pmd, table_pmd(pgtable));
}

static int split_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
		     void *arg)
{
	struct split_walk *walk = (struct split_walk *)arg;
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long haddr = address & HPAGE_PMD_MASK;
	spinlock_t *ptl;
	pmd_t *pmd;

	if (address < vma->vm_start || address >= vma->vm_end)
		return UNMAP_AGAIN;
	if (walk->pass == SPLIT_FREEZE)
		mmu_notifier_invalidate_range_start(mm, haddr, haddr + HPAGE_PMD_SIZE);
	pmd = page_check_address_pmd(page, mm, address, walk->pass != SPLIT_FREEZE, &ptl);
	if (pmd) {
		walk->found++;
		if (walk->pass == SPLIT_FREEZE) {
			set_pmd(pmd, pmd_set(*pmd, _PAGE_SPLITTING));
			flush_tlb_mm_range(mm, haddr, haddr + HPAGE_PMD_SIZE, vma->vm_flags);
		} else if (walk->pass == SPLIT_THAW) {
			pmdp_clear_bit(pmd, _PAGE_SPLITTING);
		} else {
			split_map_pmd(page, vma, haddr, pmd);
		}
		spin_unlock(ptl);
	}
	if (walk->pass == SPLIT_FREEZE)
		mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
	return UNMAP_AGAIN;
}

static int split_walk_pass(struct page *page, enum split_pass pass)
{
	struct split_walk walk = { pass, 0 };
	struct rmap_walk_control rwc = {};

	rwc.rmap_one = split_one;
	rwc.arg = &walk;
	rmap_walk_anon_locked(page, &rwc);
	return walk.found;
}

// The compound page's counts go to its 512 pages; each tail joins the head's LRU list (or the
// caller's list when the head is isolated) and takes the head's mappings. The head's own count
// is its mappings' references and the caller's, and stays so.
static void __split_huge_page_refcount(struct page *page, struct list_head *list)
{
	struct zone *zone = page_zone(page);
	const unsigned long keep = (1UL << PG_referenced) | (1UL << PG_swapbacked) |
				   (1UL << PG_mlocked) | (1UL << PG_uptodate) | (1UL << PG_active) |
				   (1UL << PG_unevictable) | (1UL << PG_dirty);
	const int mapcount = atomic_read(&page->_mapcount);
	const bool on_lru = PageLRU(page);
	struct lruvec *lruvec;
	unsigned long irqflags;

	spin_lock_irqsave(&zone->lru_lock, irqflags);
	mem_cgroup_split_huge_fixup(page);
	lruvec = mem_cgroup_page_lruvec(page, zone);
	for (unsigned long i = HPAGE_PMD_NR - 1; i >= 1; i--) {
		struct page *tail = page + i;

		// One for the list the tail joins below, dropped once it is there (or kept as
		// the isolation's when it goes to the caller's list).
		set_page_count(tail, mapcount + 1 + 1);
		// A tail's own poison mark stays: memory failure marks the frame before it splits.
		tail->flags = (tail->flags & (~PAGE_FLAGS_CHECK_AT_PREP | (1UL << PG_hwpoison))) |
			      (page->flags & keep);
		set_page_private(tail, 0);
		atomic_set(&tail->_mapcount, mapcount);
		tail->mapping = page->mapping;
		tail->index = page->index + i;
		tail->mem_cgroup = page->mem_cgroup;
		if (on_lru || list)
			lru_add_page_tail(page, tail, lruvec, list);
		else
			INIT_LIST_HEAD(&tail->lru);
	}
	__mod_zone_page_state(zone, NR_ANON_TRANSPARENT_HUGEPAGES, -1);
	// The order and destructor shared the first tail's list link, now in use: without the
	// head mark nothing reads them.
	__ClearPageHead(page);
	spin_unlock_irqrestore(&zone->lru_lock, irqflags);

	for (unsigned long i = 1; i < HPAGE_PMD_NR; i++) {
		struct page *tail = page + i;

		// A head kept off the lists by its isolator: the tails join the lists themselves.
		if (!on_lru && !list)
			lru_cache_add(tail);
		put_page(tail);
	}
}

int split_huge_page_to_list(struct page *page, struct list_head *list)
{
	struct anon_vma *anon_vma;
	int ret = 0, mapcount;

	page = compound_head(page);
	BUG_ON(!PageAnon(page));
	// A page just faulted may still wait in a CPU's list-add vector, whose reference would
	// read as a pin.
	if (page_count(page) != page_mapcount(page) + 1)
		lru_add_drain_all();
	anon_vma = page_get_anon_vma(page);
	if (!anon_vma)
		return 1;
	anon_vma_lock_write(anon_vma);
	if (!PageCompound(page))
		goto out;
	mapcount = split_walk_pass(page, SPLIT_FREEZE);
	if (mapcount != page_mapcount(page)) {
		pr_err("mapcount %d page_mapcount %d\n", mapcount, page_mapcount(page));
		BUG();
	}
	// Frozen entries admit no new pins (the lockless walk skips them and the flush above
	// waited for any walk under way): a count above the mappings' and ours is a pin.
	if (page_count(page) != mapcount + 1) {
		split_walk_pass(page, SPLIT_THAW);
		ret = -EBUSY;
		goto out;
	}
	__split_huge_page_refcount(page, list);
	ret = split_walk_pass(page, SPLIT_MAP);
	if (ret != mapcount) {
		pr_err("mapcount %d mapcount2 %d page_mapcount %d\n", mapcount, ret,
		       page_mapcount(page));
		BUG();
	}
	ret = 0;
	count_vm_event(THP_SPLIT);
out:
	anon_vma_unlock_write(anon_vma);
	put_anon_vma(anon_vma);
	return ret;
}

void __split_huge_page_pmd(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long haddr = address & HPAGE_PMD_MASK;
	spinlock_t *ptl = huge_pmd_lockptr(mm);
	struct page *page;

	for (;;) {
		mmu_notifier_invalidate_range_start(mm, haddr, haddr + HPAGE_PMD_SIZE);
		spin_lock(ptl);
		if (!pmd_trans_huge(*pmd)) {
			spin_unlock(ptl);
			mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
			return;
		}
		if (is_huge_zero_pmd(*pmd) && !pmd_trans_splitting(*pmd)) {
			__split_huge_zero_page_pmd(vma, haddr, pmd);
			mmu_notifier_invalidate_range(mm, haddr, haddr + HPAGE_PMD_SIZE);
			spin_unlock(ptl);
			mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
			put_huge_zero_page();
			return;
		}
		page = thp_pmd_page(*pmd);
		get_page(page);
		spin_unlock(ptl);
		mmu_notifier_invalidate_range_end(mm, haddr, haddr + HPAGE_PMD_SIZE);
		if (split_huge_page(page) && pmd_trans_huge(*pmd)) {
			// Pinned: the pin is let go of soon (an I/O or a futex look-up).
			put_page(page);
			schedule_timeout_uninterruptible(1);
			continue;
		}
		put_page(page);
		// A copy-on-write fault may have put a new huge page there meanwhile.
		if (!pmd_trans_huge(*pmd))
			return;
	}
}

void split_huge_page_pmd_mm(struct mm_struct *mm, unsigned long address, pmd_t *pmd)
{
	struct vm_area_struct *vma = find_vma(mm, address);

	BUG_ON(!vma || vma->vm_start > address);
	split_huge_page_pmd(vma, address, pmd);
}

void split_huge_page_address(struct mm_struct *mm, unsigned long address)
{
	pmd_t *pmd = mm_find_pmd(mm, address & HPAGE_PMD_MASK);

	if (!pmd || !pmd_present(*pmd))
		return;
	split_huge_page_pmd_mm(mm, address, pmd);
}

static void split_at(struct vm_area_struct *vma, unsigned long address)
{
	const unsigned long haddr = address & HPAGE_PMD_MASK;

	if ((address & ~HPAGE_PMD_MASK) && haddr >= vma->vm_start &&
	    haddr + HPAGE_PMD_SIZE <= vma->vm_end)
		split_huge_page_address(vma->vm_mm, address);
}

void __vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     long adjust_next)
{
	split_at(vma, start);
	split_at(vma, end);
	if (adjust_next > 0 && vma->vm_next) {
		struct vm_area_struct *next = vma->vm_next;

		split_at(next, next->vm_start + ((unsigned long)adjust_next << PAGE_SHIFT));
	}
}

// ---- advice --------------------------------------------------------------------------------------

int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice)
{
	const unsigned long excluded = VMF_SHARED | VMF_MAY_SHARE | VMF_HUGETLB | VMF_SPECIAL;

	switch (advice) {
	case MEMADV_HUGEPAGE:
		if (*vm_flags & (VMF_HUGEPAGE | excluded))
			return -EINVAL;
		*vm_flags = (*vm_flags & ~VMF_NO_HUGEPAGE) | VMF_HUGEPAGE;
		if (khugepaged_enter_vma_merge(vma, *vm_flags))
			return -ENOMEM;
		return 0;
	case MEMADV_NO_HUGEPAGE:
		if (*vm_flags & (VMF_NO_HUGEPAGE | excluded))
			return -EINVAL;
		*vm_flags = (*vm_flags & ~VMF_HUGEPAGE) | VMF_NO_HUGEPAGE;
		return 0;
	}
	return 0;
}

// ---- smaps ---------------------------------------------------------------------------------------

unsigned long vma_anon_huge_pages(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pages = 0;

	if (!test_bit(MMF_THP_MAPPED, &mm->flags) || !vma->anon_vma || !vma_thp_suitable(vma))
		return 0;
	spin_lock(huge_pmd_lockptr(mm));
	for (unsigned long addr = ALIGN(vma->vm_start, HPAGE_PMD_SIZE);
	     addr + HPAGE_PMD_SIZE <= vma->vm_end && addr >= vma->vm_start; addr += HPAGE_PMD_SIZE) {
		pmd_t *pmd = mm_find_pmd(mm, addr);

		if (pmd && pmd_trans_huge(*pmd) && !is_huge_zero_pmd(*pmd))
			pages += HPAGE_PMD_NR;
	}
	spin_unlock(huge_pmd_lockptr(mm));
	return pages;
}

// ---- sysfs ---------------------------------------------------------------------------------------

static const char *const thp_words[] = { "always", "madvise", "never" };

static ssize_t word_show(char *buf, int always_bit, int madv_bit)
{
	static const char *const forms[] = {
		"[always] madvise never\n",
		"always [madvise] never\n",
		"always madvise [never]\n",
	};

	if (thp_flag(always_bit))
		return sprintf(buf, "%s", forms[0]);
	if (thp_flag(madv_bit))
		return sprintf(buf, "%s", forms[1]);
	return sprintf(buf, "%s", forms[2]);
}

// The first word whose min(length) leading bytes match: a prefix selects, and what follows a
// whole word (a newline) is ignored. -1: none.
static int parse_word(const char *buf, size_t count)
{
	for (int i = 0; i < 3; i++) {
		size_t n = min(count, strlen(thp_words[i]));

		if (!memcmp(buf, thp_words[i], n))
			return i;
	}
	return -1;
}

static ssize_t word_store(const char *buf, size_t count, int always_bit, int madv_bit)
{
	switch (parse_word(buf, count)) {
	case 0:
		set_bit(always_bit, &transparent_hugepage_flags);
		clear_bit(madv_bit, &transparent_hugepage_flags);
		break;
	case 1:
		clear_bit(always_bit, &transparent_hugepage_flags);
		set_bit(madv_bit, &transparent_hugepage_flags);
		break;
	case 2:
		clear_bit(always_bit, &transparent_hugepage_flags);
		clear_bit(madv_bit, &transparent_hugepage_flags);
		break;
	default:
		return -EINVAL;
	}
	return (ssize_t)count;
}

static ssize_t enabled_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return word_show(buf, TRANSPARENT_HUGEPAGE_FLAG, TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG);
}

static ssize_t enabled_store(struct kobject *, struct kobj_attribute *, const char *buf,
			     size_t count)
{
	ssize_t ret = word_store(buf, count, TRANSPARENT_HUGEPAGE_FLAG,
				 TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG);

	if (ret > 0) {
		int err;

		mutex_lock(&khugepaged_mutex);
		err = start_stop_khugepaged();
		mutex_unlock(&khugepaged_mutex);
		if (err)
			ret = err;
	}
	return ret;
}

static ssize_t defrag_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return word_show(buf, TRANSPARENT_HUGEPAGE_DEFRAG_FLAG,
			 TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG);
}

static ssize_t defrag_store(struct kobject *, struct kobj_attribute *, const char *buf,
			    size_t count)
{
	return word_store(buf, count, TRANSPARENT_HUGEPAGE_DEFRAG_FLAG,
			  TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG);
}

ssize_t thp_bit_show(char *buf, int bit)
{
	return sprintf(buf, "%d\n", thp_flag(bit) ? 1 : 0);
}

ssize_t thp_bit_store(const char *buf, size_t count, int bit)
{
	unsigned long value;
	int ret = kstrtoul(buf, 10, &value);

	if (ret < 0)
		return ret;
	if (value > 1)
		return -EINVAL;
	if (value)
		set_bit(bit, &transparent_hugepage_flags);
	else
		clear_bit(bit, &transparent_hugepage_flags);
	return (ssize_t)count;
}

static ssize_t use_zero_page_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return thp_bit_show(buf, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}

static ssize_t use_zero_page_store(struct kobject *, struct kobj_attribute *, const char *buf,
				   size_t count)
{
	return thp_bit_store(buf, count, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}

static struct kobj_attribute enabled_attr = __ATTR_RW(enabled);
static struct kobj_attribute defrag_attr = __ATTR_RW(defrag);
static struct kobj_attribute use_zero_page_attr = __ATTR_RW(use_zero_page);

static struct attribute *hugepage_attrs[] = {
	&enabled_attr.attr,
	&defrag_attr.attr,
	&use_zero_page_attr.attr,
	NULL,
};

static const struct attribute_group hugepage_attr_group = {
	.attrs = hugepage_attrs,
};

static struct kobject *hugepage_kobj;

static int __init hugepage_init_sysfs(void)
{
	hugepage_kobj = kobject_create_and_add("transparent_hugepage", mm_kobj);
	if (!hugepage_kobj) {
		pr_err("failed to create transparent hugepage kobject\n");
		return -ENOMEM;
	}
	if (sysfs_create_group(hugepage_kobj, &hugepage_attr_group))
		goto fail;
	if (sysfs_create_group(hugepage_kobj, &khugepaged_attr_group)) {
		sysfs_remove_group(hugepage_kobj, &hugepage_attr_group);
		goto fail;
	}
	return 0;
fail:
	pr_err("failed to register transparent hugepage group\n");
	kobject_put(hugepage_kobj);
	hugepage_kobj = NULL;
	return -ENOMEM;
}

static int __init setup_transparent_hugepage(char *str)
{
	static const unsigned long bits[] = {
		1UL << TRANSPARENT_HUGEPAGE_FLAG,
		1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG,
		0,
	};

	for (int i = 0; str && i < 3; i++) {
		if (!strcmp(str, thp_words[i])) {
			transparent_hugepage_flags &= ~((1UL << TRANSPARENT_HUGEPAGE_FLAG) |
							(1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG));
			transparent_hugepage_flags |= bits[i];
			return 1;
		}
	}
	pr_warn("transparent_hugepage= cannot parse, ignored\n");
	return 0;
}
__setup("transparent_hugepage=", setup_transparent_hugepage);

static int __init hugepage_init(void)
{
	int err;

	if (!boot_cpu_has(X86_FEATURE_PSE)) {
		transparent_hugepage_flags = 0;
		return -EINVAL;
	}
	err = hugepage_init_sysfs();
	if (err)
		return err;
	err = khugepaged_init();
	if (err)
		goto err_sysfs;
	register_shrinker(&huge_zero_page_shrinker);
	// Small machines would spend too much of their memory on 2 MiB pages: off until an
	// administrator turns them on.
	if (totalram_pages < (512UL << (20 - PAGE_SHIFT))) {
		transparent_hugepage_flags = 0;
		return 0;
	}
	mutex_lock(&khugepaged_mutex);
	err = start_stop_khugepaged();
	mutex_unlock(&khugepaged_mutex);
	if (err) {
		unregister_shrinker(&huge_zero_page_shrinker);
		goto err_sysfs;
	}
	return 0;
err_sysfs:
	sysfs_remove_group(hugepage_kobj, &khugepaged_attr_group);
	sysfs_remove_group(hugepage_kobj, &hugepage_attr_group);
	kobject_put(hugepage_kobj);
	hugepage_kobj = NULL;
	return err;
}
subsys_initcall(hugepage_init);
