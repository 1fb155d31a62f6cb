// Page-table walking and entry operations of three-level PAE paging. Entries are 64 bits; a
// present entry is always written so that the processor never sees half of it: the high half
// first for a new entry, the low (present) half first when clearing one.
#pragma once
#include <norvo/types.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include <asm/setup.h>

#define pgd_index(address) (((address) >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1))
#define pmd_index(address) (((address) >> PMD_SHIFT) & (PTRS_PER_PMD - 1))
#define pte_index(address) (((address) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1))

// The reference directory; its first four entries are the processor's pointer table.
#define swapper_pgd ((pgd_t *)swapper_pg_dir)
#define pgd_offset(pgd, address) ((pgd) + pgd_index(address))
#define pgd_offset_k(address) pgd_offset(swapper_pgd, (address))

static inline int pgd_none(pgd_t pgd) { return !pgd_val(pgd); }
static inline int pgd_present(pgd_t pgd) { return pgd_val(pgd) & _PAGE_PRESENT; }
static inline int pud_none(pud_t pud) { return !pud_val(pud); }
static inline int pud_present(pud_t pud) { return pud_val(pud) & _PAGE_PRESENT; }
static inline int pud_large(pud_t pud)
{
	return (pud_val(pud) & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT);
}
static inline int pmd_none(pmd_t pmd) { return !(u32)pmd_val(pmd) && !(pmd_val(pmd) >> 32); }
static inline int pmd_present(pmd_t pmd)
{
	return pmd_val(pmd) & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE);
}
static inline int pmd_large(pmd_t pmd) { return pmd_val(pmd) & _PAGE_PSE; }
static inline int pte_none(pte_t pte) { return !pte_val(pte); }
static inline int pte_present(pte_t pte) { return pte_val(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE); }
static inline int pte_young(pte_t pte) { return pte_val(pte) & _PAGE_ACCESSED; }
static inline int pte_dirty(pte_t pte) { return pte_val(pte) & _PAGE_DIRTY; }
static inline int pte_write(pte_t pte) { return pte_val(pte) & _PAGE_RW; }

static inline unsigned long pte_pfn(pte_t pte) { return (pte_val(pte) & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline unsigned long pmd_pfn(pmd_t pmd) { return (pmd_val(pmd) & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
	return __pte(((pteval_t)pfn << PAGE_SHIFT) | massage_pgprot(prot));
}
static inline pmd_t pfn_pmd(unsigned long pfn, pgprot_t prot)
{
	return __pmd(((pmdval_t)pfn << PAGE_SHIFT) | massage_pgprot(prot));
}

static inline unsigned long pud_page_vaddr(pud_t pud)
{
	return (unsigned long)__va((unsigned long)(pud_val(pud) & PTE_PFN_MASK));
}
static inline unsigned long pmd_page_vaddr(pmd_t pmd)
{
	return (unsigned long)__va((unsigned long)(pmd_val(pmd) & PTE_PFN_MASK));
}

static inline pud_t *pud_offset(pgd_t *pgd, unsigned long address)
{
	(void)address;
	return (pud_t *)pgd;
}
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long address)
{
	return (pmd_t *)pud_page_vaddr(*pud) + pmd_index(address);
}
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long address)
{
	return (pte_t *)pmd_page_vaddr(*pmd) + pte_index(address);
}

static inline void native_set_pte(pte_t *ptep, pte_t pte)
{
	volatile u32 *p = (volatile u32 *)ptep;
	p[1] = (u32)(pte.pte >> 32);
	asm volatile("" ::: "memory");
	p[0] = (u32)pte.pte;
}
static inline void native_pte_clear(pte_t *ptep)
{
	volatile u32 *p = (volatile u32 *)ptep;
	p[0] = 0;
	asm volatile("" ::: "memory");
	p[1] = 0;
}
// One locked 8-byte write: the processor never sees half of the entry.
static inline void set_64bit(volatile u64 *ptr, u64 value)
{
	u32 low = (u32)value;
	u32 high = (u32)(value >> 32);
	u64 prev = *ptr;

	asm volatile("1:\tlock; cmpxchg8b %0\n\tjnz 1b"
		     : "=m"(*ptr), "+A"(prev)
		     : "b"(low), "c"(high)
		     : "memory");
}

static inline void native_set_pmd(pmd_t *pmdp, pmd_t pmd)
{
	set_64bit(&pmdp->pmd, pmd.pmd);
}
static inline void native_pmd_clear(pmd_t *pmdp)
{
	volatile u32 *p = (volatile u32 *)pmdp;
	p[0] = 0;
	asm volatile("" ::: "memory");
	p[1] = 0;
}
static inline void native_set_pgd(pgd_t *pgdp, pgd_t pgd)
{
	set_64bit(&pgdp->pgd, pgd.pgd);
}
static inline void native_set_pud(pud_t *pudp, pud_t pud) { native_set_pgd(&pudp->pgd, pud.pgd); }

#define set_pte(ptep, pte) native_set_pte(ptep, pte)
#define set_pte_atomic(ptep, pte) native_set_pmd((pmd_t *)(ptep), __pmd(pte_val(pte)))
#define pte_clear(mm, addr, ptep) native_pte_clear(ptep)
#define set_pmd(pmdp, pmd) native_set_pmd(pmdp, pmd)
#define pmd_clear(pmdp) native_pmd_clear(pmdp)
#define set_pgd(pgdp, pgd) native_set_pgd(pgdp, pgd)
#define set_pud(pudp, pud) native_set_pud(pudp, pud)

// ptep_set_access_flags' body, in line for the fault paths: entry widens a present entry's
// access (accessed, dirty, writable) and is stored only with dirty set, without a flush (a stale,
// narrower translation faults and is dropped then). 1 if it differs from the entry in place.
static inline int __ptep_set_access_flags(pte_t *ptep, pte_t entry, int dirty)
{
	int changed = pte_val(*ptep) != pte_val(entry);

	if (changed && dirty)
		*ptep = entry;
	return changed;
}

// ---- entry builders and atomic entry operations of user page tables ----

static inline int pte_special(pte_t pte) { return pte_val(pte) & _PAGE_SPECIAL; }
static inline int pte_same(pte_t a, pte_t b) { return pte_val(a) == pte_val(b); }
static inline pte_t pte_set_flags(pte_t pte, pteval_t set) { return __pte(pte_val(pte) | set); }
static inline pte_t pte_clear_flags(pte_t pte, pteval_t clear) { return __pte(pte_val(pte) & ~clear); }
static inline pte_t pte_mkwrite(pte_t pte) { return pte_set_flags(pte, _PAGE_RW); }
static inline pte_t pte_wrprotect(pte_t pte) { return pte_clear_flags(pte, _PAGE_RW); }
static inline pte_t pte_mkdirty(pte_t pte) { return pte_set_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkclean(pte_t pte) { return pte_clear_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkyoung(pte_t pte) { return pte_set_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkold(pte_t pte) { return pte_clear_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkspecial(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL); }

// The bits an entry keeps when its protection changes: frame, caching, accessed, dirty, special.
#define _PAGE_CHG_MASK (PTE_PFN_MASK | _PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | _PAGE_ACCESSED | \
			_PAGE_DIRTY)
static inline pte_t pte_modify(pte_t pte, pgprot_t newprot)
{
	pteval_t val = pte_val(pte) & _PAGE_CHG_MASK;
	val |= massage_pgprot(newprot) & ~_PAGE_CHG_MASK;
	return __pte(val);
}

static inline int pud_bad(pud_t pud) { return (pud_val(pud) & ~(PTE_PFN_MASK | _PAGE_PRESENT)) != 0; }
static inline int pmd_bad(pmd_t pmd)
{
	return (pmd_val(pmd) & ~(PTE_PFN_MASK | _PAGE_USER | _PAGE_NX)) != _KERNPG_TABLE;
}
#define pud_clear(pudp) native_set_pud(pudp, (pud_t){ __pgd(0) })

// One locked exchange of the low (present) half, then the high half: the processor never sees
// a half-cleared present entry.
static inline pte_t ptep_get_and_clear(pte_t *ptep)
{
	volatile u32 *p = (volatile u32 *)ptep;
	u32 low = __atomic_exchange_n((u32 *)ptep, 0U, __ATOMIC_SEQ_CST);
	u32 high = p[1];
	p[1] = 0;
	return __pte(((pteval_t)high << 32) | low);
}
static inline void ptep_set_wrprotect(pte_t *ptep)
{
	__atomic_fetch_and((u32 *)ptep, ~(u32)_PAGE_RW, __ATOMIC_SEQ_CST);
}

struct page;
struct mm_struct;
struct vm_area_struct;

extern "C" {
extern unsigned long empty_zero_page[1024];
extern int after_bootmem;
extern int direct_gbpages;
extern int page_size_mask;
extern int kernel_set_to_readonly;
extern int disable_nx;
extern unsigned long max_low_pfn_mapped;
extern unsigned long min_pfn_mapped;
extern unsigned long highstart_pfn, highend_pfn;
extern long highmem_pages;
extern int nr_pfn_mapped;

void set_pte_vaddr(unsigned long vaddr, pte_t pteval);
void native_pagetable_init(void);
void paging_init(void);
void find_low_pfn_range(void);
void initmem_init(void);
void init_mem_mapping(void);
void early_alloc_pgt_buf(void);
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
					   unsigned long page_size_mask);
void *alloc_low_pages(unsigned int num);
int pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
void page_table_range_init(unsigned long start, unsigned long end, pgd_t *pgd_base);
pte_t *populate_extra_pte(unsigned long vaddr);
void x86_configure_nx(void);
void x86_report_nx(void);
void cr4_set_bits_and_update_boot(unsigned long mask);
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_initmem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
int devmem_is_allowed(unsigned long pagenr);
struct file;
// The cache mode of a /dev/mem mapping: 0 refuses it.
int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				 pgprot_t *vma_prot);
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
			      pgprot_t vma_prot);
bool __virt_addr_valid(unsigned long x);
void mark_rodata_ro(void);
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
pte_t *lookup_address(unsigned long address, unsigned int *level);
void set_kernel_text_rw(void);
void set_kernel_text_ro(void);

int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot);
int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot);
int pud_clear_huge(pud_t *pud);
int pmd_clear_huge(pmd_t *pmd);
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
			  pte_t entry, int dirty);
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp,
			  pmd_t entry, int dirty);
int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp);
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
void pmdp_splitting_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
}

#define virt_addr_valid(kaddr) __virt_addr_valid((unsigned long)(kaddr))
