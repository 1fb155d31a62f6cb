// Page-directory life cycle and page-table pages of address spaces, the fixed-address entries,
// and the entry operations that must be atomic. pgd_lock guards pgd_list and the copying of
// kernel entries into new directories; it is never taken from interrupt context.
//
// A table page is all zero when it is freed at teardown (every entry was cleared before the
// table was let go), so a few such pages wait for the next table instead of being freed and
// cleared again. pgtable_zero_lock guards them; nothing else is taken under it. Only tasks take
// it: user tables are made and let go of in process context, never from interrupts.
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/vmstat.h>
#include <asm/pgtable.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/fixmap.h>
#include <norvo/ktest.h>

gfp_t __userpte_alloc_gfp = PGALLOC_GFP | __GFP_HIGHMEM;
DEFINE_SPINLOCK(pgd_lock);
LIST_HEAD(pgd_list);
// Bare hardware: every address space shares the kernel's middle directory.
int shared_kernel_pmd = 1;
unsigned long __FIXADDR_TOP = 0xfffff000;
EXPORT_SYMBOL(__FIXADDR_TOP);
int fixmaps_set;
pte_t *pkmap_page_table;

struct mm_struct init_mm = {
	.mm_rb = RB_ROOT,
	.pgd = (pgd_t *)swapper_pg_dir,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.nr_pmds = ATOMIC_INIT(0),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.cpu_vm_mask_var = CPU_MASK_ALL,
	.ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm.ioctx_lock),
};

static struct kmem_cache *pgd_cache;

static int __init setup_userpte(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (strcmp(arg, "nohigh") == 0)
		__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
	else
		return -EINVAL;
	return 0;
}
early_param("userpte", setup_userpte);

// ---- zeroed table pages ------------------------------------------------------------------------

// A fork and exit builds and drops half a dozen tables; this many carry a few such processes at
// once, on every CPU, while holding little memory back from the allocator.
#define PGTABLE_ZERO_PAGES 32

static DEFINE_SPINLOCK(pgtable_zero_lock);
static unsigned int pgtable_zero_nr;
static struct page *pgtable_zero_pages[PGTABLE_ZERO_PAGES];

// Bare hardware: a directory whose address space is gone waits whole, its user middle
// directories still in it and all zero (exit leaves them there), so that the next address space
// takes it without the allocations, the kernel entry's copy and the links of a new one. A fork
// and exit needs one; a few carry several such processes at once. Under pgtable_zero_lock.
#define PGD_WAITING 4

static unsigned int pgd_waiting_nr;
static pgd_t *pgd_waiting[PGD_WAITING];

// ---- checks of the test image ------------------------------------------------------------------

// A table page handed out while it is still in use is written through two page tables at once:
// the damage shows far from its cause (a kernel mapping gone under a fault, a stray user entry).
// The test image checks every table page where it enters the waiting pages and where a new table
// is handed out; the plain image pays one test of a link-time constant.
static __always_inline bool pgtable_checks(void)
{
	return ktest_main != NULL;
}

// The kernel's own tables: its middle directory and every last-level table that directory points
// at. They live as long as the system and are never any address space's to give up.
static bool pgtable_kernel_table(const struct page *page)
{
	const unsigned long pfn = page_to_pfn(page);
	const pgd_t k = swapper_pgd[KERNEL_PGD_BOUNDARY];
	const pmd_t *kpmd = (const pmd_t *)__va((unsigned long)(pgd_val(k) & PTE_PFN_MASK));

	if ((unsigned long)((pgd_val(k) & PTE_PFN_MASK) >> PAGE_SHIFT) == pfn)
		return true;
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++) {
		const pmdval_t v = pmd_val(kpmd[i]);

		if ((v & _PAGE_PRESENT) && !(v & _PAGE_PSE) &&
		    (unsigned long)((v & PTE_PFN_MASK) >> PAGE_SHIFT) == pfn)
			return true;
	}
	return false;
}

static bool pgtable_page_zero(const struct page *page)
{
	const unsigned long *w = (const unsigned long *)lowmem_page_address(page);

	for (unsigned int i = 0; i < PAGE_SIZE / sizeof(*w); i++)
		if (w[i])
			return false;
	return true;
}

const char *pgtable_handout_fault(const struct page *page, bool waited)
{
	if (pgtable_kernel_table(page))
		return "is a live kernel table";
	if (waited && !pgtable_page_zero(page))
		return "has entries";
	return NULL;
}

const char *pgtable_waiting_fault(const struct page *page)
{
	if (PageReserved(page))
		return "is a reserved page";
	if (pgtable_kernel_table(page))
		return "is a live kernel table";
	for (unsigned int i = 0; i < pgtable_zero_nr; i++)
		if (pgtable_zero_pages[i] == page)
			return "is waiting already";
	if (!pgtable_page_zero(page))
		return "has entries";
	return NULL;
}

static noinline void pgtable_check_handed_out(const struct page *page, bool waited)
{
	const char *fault = pgtable_handout_fault(page, waited);

	if (unlikely(fault)) {
		pr_emerg("pgtable: page %#lx handed out as a new table %s\n", page_to_pfn(page), fault);
		BUG();
	}
}

static noinline void pgtable_check_waiting(const struct page *page)
{
	const char *fault = pgtable_waiting_fault(page);

	if (unlikely(fault)) {
		pr_emerg("pgtable: page %#lx let go of as a table %s\n", page_to_pfn(page), fault);
		BUG();
	}
}

static __always_inline struct page *pgtable_zero_pop(void)
{
	struct page *page = NULL;

	spin_lock(&pgtable_zero_lock);
	if (pgtable_zero_nr)
		page = pgtable_zero_pages[--pgtable_zero_nr];
	spin_unlock(&pgtable_zero_lock);
	if (page && pgtable_checks())
		pgtable_check_handed_out(page, true);
	return page;
}

// A zeroed page for a table, as alloc_pages(gfp | __GFP_ZERO, 0) would give. The waiting pages
// are low ones, which serve every table. In line in the table allocations of this file, which
// take a waiting page without a call.
static __always_inline struct page *__pgtable_page_alloc(gfp_t gfp)
{
	struct page *page = pgtable_zero_pop();

	if (page)
		return page;
	page = alloc_pages(gfp | __GFP_ZERO, 0);
	if (page && pgtable_checks())
		pgtable_check_handed_out(page, false);
	return page;
}

struct page *pgtable_page_alloc(gfp_t gfp)
{
	return __pgtable_page_alloc(gfp);
}

// The caller's reference to a table page whose entries are all clear. A high page, or one that
// someone else still holds a reference to, goes back the usual way.
void pgtable_page_free(struct page *page)
{
	if (!PageHighMem(page) && page_count(page) == 1) {
		spin_lock(&pgtable_zero_lock);
		if (pgtable_checks())
			pgtable_check_waiting(page);
		if (pgtable_zero_nr < PGTABLE_ZERO_PAGES) {
			pgtable_zero_pages[pgtable_zero_nr++] = page;
			spin_unlock(&pgtable_zero_lock);
			return;
		}
		spin_unlock(&pgtable_zero_lock);
	}
	put_page(page);
}

static pgd_t *pgd_waiting_pop(void)
{
	pgd_t *pgd = NULL;

	spin_lock(&pgtable_zero_lock);
	if (pgd_waiting_nr)
		pgd = pgd_waiting[--pgd_waiting_nr];
	spin_unlock(&pgtable_zero_lock);
	return pgd;
}

static inline struct page *pgd_user_pmd_page(pgd_t pgd)
{
	return pfn_to_page((unsigned long)((pgd_val(pgd) & PTE_PFN_MASK) >> PAGE_SHIFT));
}

// The waiting pages and directories go back to the allocator, for those who count free pages
// exactly.
void pgtable_zero_pages_drain(void)
{
	struct page *page;
	pgd_t *pgd;

	bool freed = false;

	while ((pgd = pgd_waiting_pop())) {
		for (unsigned long i = 0; i < PREALLOCATED_PMDS; i++)
			__free_page(pgd_user_pmd_page(pgd[i]));
		kmem_cache_free(pgd_cache, pgd);
		freed = true;
	}
	// Nor do the directories wait in the cache's per-CPU stacks, where they would still
	// count as objects in use.
	if (freed)
		kmem_cache_shrink(pgd_cache);
	while ((page = pgtable_zero_pop()))
		__free_page(page);
}

pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address)
{
	(void)mm;
	(void)address;
	return (pte_t *)__get_free_page(PGALLOC_GFP);
}

static __always_inline struct page *__pte_alloc_one(void)
{
	struct page *pte = __pgtable_page_alloc(__userpte_alloc_gfp);

	if (!pte)
		return NULL;
	spin_lock_init(&pte->ptl);
	// Table pages are counted only from tasks (here and where teardown lets them go), and the
	// kernel does not preempt: this CPU's difference needs no interrupt-safe update.
	__inc_zone_page_state(pte, NR_PAGETABLE);
	return pte;
}

struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address)
{
	(void)mm;
	(void)address;
	return __pte_alloc_one();
}

// A last-level table for the empty middle entry pmd of mm, unless another fault put one there
// first. Here, beside the table pages, so that the allocation is in line: every fork, exec and
// first touch of a 2 MiB block makes one.
int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd, unsigned long address)
{
	struct page *page = __pte_alloc_one();

	(void)vma;
	(void)address;
	if (!page)
		return -ENOMEM;
	// The zeroed table must be visible before the entry that points at it.
	smp_wmb();
	spin_lock(&mm->page_table_lock);
	if (likely(pmd_none(*pmd))) {
		atomic_inc(&mm->nr_ptes);
		set_pmd(pmd, __pmd(((pmdval_t)page_to_pfn(page) << PAGE_SHIFT) | _PAGE_TABLE));
		page = NULL;
	}
	spin_unlock(&mm->page_table_lock);
	if (page) {
		// Table pages are counted only from tasks, never from interrupts.
		__dec_zone_page_state(page, NR_PAGETABLE);
		__free_page(page);
	}
	return 0;
}

// With PAE a changed top-level entry takes effect only once CR3 is reloaded.
void pud_populate(struct mm_struct *mm, pud_t *pudp, pmd_t *pmd)
{
	set_pud(pudp, (pud_t){ __pgd(__pa(pmd) | _PAGE_PRESENT) });
	flush_tlb_mm(mm);
}

static inline int preallocated_pmds(void)
{
	return shared_kernel_pmd ? PREALLOCATED_PMDS : PTRS_PER_PGD;
}

struct mm_struct *pgd_page_get_mm(struct page *page)
{
	return (struct mm_struct *)page->index;
}

static void free_pmds(struct mm_struct *mm, pmd_t *pmds[], int n)
{
	for (int i = 0; i < n; i++) {
		if (pmds[i]) {
			pgtable_page_free(virt_to_page(pmds[i]));
			atomic_dec(&mm->nr_pmds);
		}
	}
}

// The waiting zeroed pages are taken under one hold of their lock, as many as there are up to
// n; the rest come from the allocator one by one, as __pgtable_page_alloc would get them.
static int preallocate_pmds(struct mm_struct *mm, pmd_t *pmds[], int n)
{
	bool failed = false;
	int i = 0;

	spin_lock(&pgtable_zero_lock);
	for (; i < n && pgtable_zero_nr; i++)
		pmds[i] = (pmd_t *)lowmem_page_address(pgtable_zero_pages[--pgtable_zero_nr]);
	spin_unlock(&pgtable_zero_lock);
	atomic_add(i, &mm->nr_pmds);
	if (pgtable_checks())
		for (int w = 0; w < i; w++)
			pgtable_check_handed_out(virt_to_page(pmds[w]), true);
	for (; i < n; i++) {
		struct page *page = alloc_pages(PGALLOC_GFP | __GFP_ZERO, 0);
		pmd_t *pmd = NULL;

		if (!page) {
			failed = true;
		} else {
			if (pgtable_checks())
				pgtable_check_handed_out(page, false);
			pmd = (pmd_t *)lowmem_page_address(page);
			atomic_inc(&mm->nr_pmds);
		}
		pmds[i] = pmd;
	}
	if (failed) {
		free_pmds(mm, pmds, n);
		return -ENOMEM;
	}
	return 0;
}

// With no last-level table left in the address space, no user middle entry points anywhere:
// those middle directories are zero and may wait for reuse. A private copy of the kernel's
// middle directory is never zero.
static void pgd_free_pmds(struct mm_struct *mm, pgd_t *pgdp)
{
	const bool clear = atomic_read(&mm->nr_ptes) == 0;

	for (int i = 0; i < preallocated_pmds(); i++) {
		pgd_t pgd = pgdp[i];
		if (pgd_val(pgd) != 0) {
			pmd_t *pmd = (pmd_t *)__va((unsigned long)(pgd_val(pgd) & PTE_PFN_MASK));
			pgdp[i] = __pgd(0);
			if (clear && (unsigned long)i < KERNEL_PGD_BOUNDARY)
				pgtable_page_free(virt_to_page(pmd));
			else
				free_page((unsigned long)pmd);
			atomic_dec(&mm->nr_pmds);
		}
	}
}

// A directory of an address space without tables, its user middle directories all present
// (and so all zero), waits whole if there is room; false if it cannot.
static bool pgd_wait(struct mm_struct *mm, pgd_t *pgd)
{
	if (!shared_kernel_pmd || atomic_read(&mm->nr_ptes))
		return false;
	for (unsigned long i = 0; i < PREALLOCATED_PMDS; i++)
		if (!pgd_val(pgd[i]))
			return false;
	spin_lock(&pgtable_zero_lock);
	if (pgd_waiting_nr == PGD_WAITING) {
		spin_unlock(&pgtable_zero_lock);
		return false;
	}
	if (pgtable_checks()) {
		for (unsigned long i = 0; i < PREALLOCATED_PMDS; i++)
			pgtable_check_waiting(pgd_user_pmd_page(pgd[i]));
		for (unsigned int w = 0; w < pgd_waiting_nr; w++)
			BUG_ON(pgd_waiting[w] == pgd);
	}
	// As a new directory has them: the middle directory and the present bit alone (a
	// processor may have set the accessed bit while the space ran).
	for (unsigned long i = 0; i < PREALLOCATED_PMDS; i++)
		pgd[i] = __pgd((pgd_val(pgd[i]) & PTE_PFN_MASK) | _PAGE_PRESENT);
	pgd_waiting[pgd_waiting_nr++] = pgd;
	spin_unlock(&pgtable_zero_lock);
	atomic_sub((int)PREALLOCATED_PMDS, &mm->nr_pmds);
	return true;
}

pgd_t *pgd_alloc(struct mm_struct *mm)
{
	pgd_t *pgd;
	pmd_t *pmds[PTRS_PER_PGD];
	int n = preallocated_pmds();

	if (shared_kernel_pmd && (pgd = pgd_waiting_pop())) {
		if (pgtable_checks())
			for (unsigned long i = 0; i < PREALLOCATED_PMDS; i++)
				pgtable_check_handed_out(pgd_user_pmd_page(pgd[i]), true);
		mm->pgd = pgd;
		atomic_add((int)PREALLOCATED_PMDS, &mm->nr_pmds);
		return pgd;
	}

	// A shared kernel middle directory leaves one top entry to the kernel and the directory
	// gets every one of its entries below: clearing it first would be work undone.
	static_assert(KERNEL_PGD_PTRS == 1 && PREALLOCATED_PMDS + KERNEL_PGD_PTRS == PTRS_PER_PGD);
	if (shared_kernel_pmd)
		pgd = pgd_cache ? (pgd_t *)kmem_cache_alloc(pgd_cache, PGALLOC_GFP & ~__GFP_ZERO)
				: NULL;
	else
		pgd = (pgd_t *)__get_free_page(PGALLOC_GFP);
	if (!pgd)
		return NULL;

	mm->pgd = pgd;
	if (preallocate_pmds(mm, pmds, n) != 0)
		goto out_free_pgd;

	spin_lock(&pgd_lock);
	if (shared_kernel_pmd) {
		pgd[KERNEL_PGD_BOUNDARY] = swapper_pgd[KERNEL_PGD_BOUNDARY];
	} else {
		struct page *page = virt_to_page(pgd);
		page->index = (unsigned long)mm;
		list_add(&page->lru, &pgd_list);
	}
	for (int i = 0; i < n; i++) {
		if (i == KERNEL_PGD_BOUNDARY) {
			pmd_t *kpmd = (pmd_t *)pud_page_vaddr(*(pud_t *)&swapper_pgd[i]);
			memcpy(pmds[i], kpmd, PTRS_PER_PMD * sizeof(pmd_t));
		}
		// No CPU has loaded the new directory yet: nothing to flush, and no walker can
		// see half of an entry, so a plain store does.
		pgd[i] = __pgd(__pa(pmds[i]) | _PAGE_PRESENT);
	}
	spin_unlock(&pgd_lock);
	return pgd;

out_free_pgd:
	if (shared_kernel_pmd)
		kmem_cache_free(pgd_cache, pgd);
	else
		free_page((unsigned long)pgd);
	return NULL;
}

void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	if (pgd_wait(mm, pgd))
		return;
	pgd_free_pmds(mm, pgd);
	if (shared_kernel_pmd) {
		kmem_cache_free(pgd_cache, pgd);
		return;
	}
	{
		spin_lock_guard g(&pgd_lock);
		list_del(&virt_to_page(pgd)->lru);
	}
	free_page((unsigned long)pgd);
}

void __init pgd_cache_init(void)
{
	if (!shared_kernel_pmd)
		return;
	pgd_cache = kmem_cache_create("pgd_cache", PTRS_PER_PGD * sizeof(pgd_t), 32, CACHEF_PANIC,
				      NULL);
}

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
			  pte_t entry, int dirty)
{
	(void)vma;
	(void)address;
	return __ptep_set_access_flags(ptep, entry, dirty);
}

int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	(void)vma;
	(void)addr;
	u32 old = __atomic_fetch_and((u32 *)&ptep->pte, ~(u32)_PAGE_ACCESSED, __ATOMIC_SEQ_CST);
	return (old & _PAGE_ACCESSED) != 0;
}

// A stale accessed bit in the TLB only delays aging; it never corrupts data, so no flush.
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	return ptep_test_and_clear_young(vma, address, ptep);
}

// A 2 MiB entry's range, on every CPU that may hold the address space of vma.
static void flush_pmd_range(struct vm_area_struct *vma, unsigned long address)
{
	flush_tlb_mm_range(vma->vm_mm, address, address + PMD_SIZE, vma->vm_flags);
}

int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp,
			  pmd_t entry, int dirty)
{
	(void)vma;
	(void)address;
	int changed = pmd_val(*pmdp) != pmd_val(entry);

	if (changed && dirty)
		*pmdp = entry;
	return changed;
}

int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp)
{
	(void)vma;
	(void)addr;
	u32 old = __atomic_fetch_and((u32 *)pmdp, ~(u32)_PAGE_ACCESSED, __ATOMIC_SEQ_CST);
	return (old & _PAGE_ACCESSED) != 0;
}

// The cleared accessed bit of a 2 MiB entry is flushed from the TLB as well, so that the next
// access through the entry sets it again.
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	int young = pmdp_test_and_clear_young(vma, address, pmdp);

	if (young)
		flush_pmd_range(vma, address);
	return young;
}

void pmdp_splitting_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	u32 old = __atomic_fetch_or((u32 *)pmdp, (u32)_PAGE_SPLITTING, __ATOMIC_SEQ_CST);

	if (!(old & _PAGE_SPLITTING))
		flush_pmd_range(vma, address);
}

// Large-page form of a protection: the PAT bit moves from bit 7 to bit 12 and bit 7 becomes the
// large-page bit.
static pgprotval_t pgprot_4k_to_large(pgprot_t prot)
{
	pgprotval_t v = pgprot_val(prot);
	pgprotval_t pat = (v & _PAGE_PAT) ? _PAGE_PAT_LARGE : 0;
	return (v & ~_PAGE_PAT) | pat | _PAGE_PSE;
}

// STAND-IN: the memory-type lookup of the MTRR code; until it is built every range reads as
// having no MTRR, which allows the large entry.
static u8 huge_mtrr_type(phys_addr_t start, phys_addr_t end)
{
	(void)start;
	(void)end;
	return 0xFF;
}

// A top-level PAE entry is a pointer-table entry: the processor takes only present and the
// address there (other bits are reserved and fault), so it can never map a 1 GiB page.
int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot)
{
	(void)pud;
	(void)addr;
	(void)prot;
	return 0;
}

int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot)
{
	u8 mtrr = huge_mtrr_type(addr, addr + PMD_SIZE);
	if (mtrr != 0xFF && mtrr != 6)
		return 0;
	set_pmd(pmd, __pmd((addr & PTE_PFN_MASK) | massage_pgprot(__pgprot(pgprot_4k_to_large(prot)))));
	return 1;
}

int pud_clear_huge(pud_t *pud)
{
	if ((pud_val(*pud) & (_PAGE_PRESENT | _PAGE_PSE)) == (_PAGE_PRESENT | _PAGE_PSE)) {
		set_pud(pud, (pud_t){ __pgd(0) });
		return 1;
	}
	return 0;
}

int pmd_clear_huge(pmd_t *pmd)
{
	if (pmd_large(*pmd)) {
		pmd_clear(pmd);
		return 1;
	}
	return 0;
}

void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
	pgd_t *pgd = swapper_pgd + pgd_index(vaddr);
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;

	BUG_ON(pgd_none(*pgd));
	pud = pud_offset(pgd, vaddr);
	BUG_ON(pud_none(*pud));
	pmd = pmd_offset(pud, vaddr);
	BUG_ON(pmd_none(*pmd));
	pte = pte_offset_kernel(pmd, vaddr);
	if (!pte_none(pteval))
		set_pte(pte, pteval);
	else
		pte_clear(&init_mm, vaddr, pte);

	__flush_tlb_one(vaddr);
}

void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
	unsigned long address = __fix_to_virt(idx);

	BUG_ON(idx >= __end_of_fixed_addresses);
	set_pte_vaddr(address, pte);
	fixmaps_set++;
}

void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	__native_set_fixmap(idx, __pte((phys & PTE_PFN_MASK & ~(phys_addr_t)(PAGE_SIZE - 1)) |
				       massage_pgprot(flags)));
}

void __init reserve_top_address(unsigned long reserve)
{
	BUG_ON(fixmaps_set > 0);
	__FIXADDR_TOP = round_down(-reserve, 1UL << PMD_SHIFT) - PAGE_SIZE;
	printk(KERN_INFO "Reserving virtual address space above 0x%08lx (rounded to 0x%08lx)\n",
	       -reserve, __FIXADDR_TOP + PAGE_SIZE);
}
