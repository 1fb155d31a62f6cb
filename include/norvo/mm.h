// Page frames as the rest of the kernel sees them: pfn and address conversions, reference
// counts, compound pages, and the global page counts.
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>
#include <norvo/mm_types.h>
#include <norvo/page-flags.h>
#include <norvo/mmzone.h>
#include <norvo/gfp.h>
#include <norvo/pfn.h>
#include <asm/page.h>

#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)

extern "C" {
extern unsigned long max_mapnr;
extern unsigned long totalram_pages;
extern unsigned long totalhigh_pages;
extern unsigned long totalreserve_pages;
extern unsigned long totalcma_pages;
extern unsigned long dirty_balance_reserve;
extern void *high_memory;
extern unsigned long highest_memmap_pfn;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int percpu_pagelist_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
}

static inline unsigned long page_to_pfn(const struct page *page)
{
	return (unsigned long)(page - mem_map);
}
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }

static inline phys_addr_t virt_to_phys(const volatile void *address)
{
	return __pa(address);
}
static inline void *phys_to_virt(phys_addr_t address) { return __va((unsigned long)address); }

#define virt_to_pfn(kaddr) (__pa(kaddr) >> PAGE_SHIFT)
#define virt_to_page(kaddr) pfn_to_page(__pa(kaddr) >> PAGE_SHIFT)
#define pfn_to_kaddr(pfn) __va((pfn) << PAGE_SHIFT)
#define page_to_phys(page) ((phys_addr_t)page_to_pfn(page) << PAGE_SHIFT)

static inline enum zone_type page_zonenum(const struct page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
	return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= (unsigned long)zone << ZONES_PGSHIFT;
}
static inline int page_to_nid(const struct page *page) { (void)page; return 0; }
static inline bool PageHighMem(const struct page *page) { return is_highmem_idx(page_zonenum(page)); }
// PageHighMem where nearly every page is low (the copy paths' fragment pages): the zones from the
// high one up are the top half of the zone bits, so one compare of the flags word lets every
// page below them by, and only those ask whether their zone is high (the movable one may not be).
static __always_inline bool PageHighMemLowFirst(const struct page *page)
{
	static_assert(ZONES_PGSHIFT + ZONES_SHIFT == BITS_PER_LONG && ZONE_HIGHMEM == 2 &&
		      ZONE_MOVABLE == 3 && MAX_NR_ZONES == 4, "the high zones are the top half");
	return unlikely(page->flags >= (unsigned long)ZONE_HIGHMEM << ZONES_PGSHIFT) &&
	       PageHighMem(page);
}

static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

static inline struct page *compound_head(struct page *page)
{
	if (unlikely(PageTail(page)))
		return page->first_page;
	return page;
}
static inline unsigned int compound_order(struct page *page)
{
	if (!PageHead(page))
		return 0;
	return page[1].compound_order;
}
static inline void set_compound_order(struct page *page, unsigned long order)
{
	page[1].compound_order = order;
}
static inline void set_compound_page_dtor(struct page *page, compound_page_dtor *dtor)
{
	page[1].compound_dtor = dtor;
}

static inline int page_count(struct page *page)
{
	return atomic_read(&compound_head(page)->_count);
}
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_count, v); }
static inline void init_page_count(struct page *page) { atomic_set(&page->_count, 1); }
static inline int put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_count); }
static inline void get_page(struct page *page) { atomic_inc(&compound_head(page)->_count); }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline int page_mapcount(struct page *page) { return atomic_read(&page->_mapcount) + 1; }

// Frames handed out by an allocation that ignored watermarks carry this in index.
static inline bool page_is_pfmemalloc(struct page *page) { return page->index == -1UL; }
static inline void set_page_pfmemalloc(struct page *page) { page->index = -1UL; }
static inline void clear_page_pfmemalloc(struct page *page) { page->index = 0; }

static inline struct page *virt_to_head_page(const void *x)
{
	return compound_head(virt_to_page(x));
}

static inline void *lowmem_page_address(const struct page *page)
{
	return __va(PFN_PHYS(page_to_pfn(page)));
}

struct sysinfo;

extern "C" {
void *page_address(const struct page *page);
void set_page_address(struct page *page, void *virt);
void page_address_init(void);

void put_page(struct page *page);
void prep_compound_page(struct page *page, unsigned long order);
void free_compound_page(struct page *page);
void split_page(struct page *page, unsigned int order);
int split_free_page(struct page *page);
int __isolate_free_page(struct page *page, unsigned int order);
bool is_free_buddy_page(struct page *page);
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
		   int migratetype);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype);
void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size);

void __free_pages_bootmem(struct page *page, unsigned int order);
void free_highmem_page(struct page *page);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void adjust_managed_page_count(struct page *page, long count);
void mem_init_print_info(const char *str);
void free_area_init_nodes(unsigned long *max_zone_pfn);
void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone);
void setup_per_cpu_pageset(void);
int init_per_zone_wmark_min(void);
void setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
int zone_batchsize(struct zone *zone);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp);
void set_dma_reserve(unsigned long new_dma_reserve);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
unsigned long nr_free_zone_pages(int offset);
void si_meminfo(struct sysinfo *val);
void show_free_areas(unsigned int filter);
void show_mem(unsigned int filter);
void warn_alloc_failed(gfp_t gfp_mask, int order, const char *fmt, ...) __printf(3, 4);
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);

int get_pfnblock_migratetype(struct page *page, unsigned long pfn);
unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn,
				      unsigned long end_bitidx, unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
		       int classzone_idx, int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int classzone_idx, int alloc_flags);

void mem_init(void);
void mm_init(void);
}

#define HASH_EARLY 0x00000001
#define HASH_SMALL 0x00000002

// Page-block bitmap fields.
enum pageblock_bits {
	PB_migrate,
	PB_migrate_end = PB_migrate + 3 - 1,
	PB_migrate_skip,
	NR_PAGEBLOCK_BITS
};
#define MIGRATETYPE_MASK ((1UL << (PB_migrate_end + 1)) - 1)

static inline int get_pageblock_migratetype(struct page *page)
{
	return get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK);
}

struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
	char _f[8];
};

// ---- user address spaces ----------------------------------------------------------------------

#include <norvo/rwsem.h>
#include <norvo/mman.h>

#define TASK_SIZE 0xC0000000UL
#define STACK_TOP TASK_SIZE
// The bottom-up layout's fallback base: a third of the user size.
#define TASK_UNMAPPED_BASE (PAGE_ALIGN(TASK_SIZE / 3))
#define DEFAULT_MAX_MAP_COUNT 65530

// Overcommit policies.
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2


struct vm_unmapped_area_info {
#define VM_UNMAPPED_AREA_TOPDOWN 1
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};

// A batch of pages waiting for the TLB flush; an extra batch keeps its slots in the rest of its
// own page, the embedded first batch in the gather.
struct mmu_gather_batch {
	struct mmu_gather_batch *next;
	unsigned int nr;
	unsigned int max;
	struct page **pages;
};

#define MMU_GATHER_BUNDLE 8
#define MAX_GATHER_BATCH ((PAGE_SIZE - sizeof(struct mmu_gather_batch)) / sizeof(void *))
#define MAX_GATHER_BATCH_COUNT (10000UL / MAX_GATHER_BATCH)

struct mmu_gather {
	struct mm_struct *mm;
	unsigned long start;
	unsigned long end;
	unsigned int fullmm : 1;
	unsigned int need_flush_all : 1;
	struct mmu_gather_batch *active;
	struct mmu_gather_batch local;
	struct page *__pages[MMU_GATHER_BUNDLE];
	unsigned int batch_count;
};

struct zap_details {
	struct address_space *check_mapping;
	unsigned long first_index;
	unsigned long last_index;
};

// Page-table walker callbacks: each returns 0 to continue or a value that ends the walk.
struct mm_walk {
	int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*test_walk)(unsigned long addr, unsigned long next, struct mm_walk *walk);
	struct mm_struct *mm;
	struct vm_area_struct *vma;
	void *priv;
};

// get_user_pages flags.
#define FOLL_WRITE 0x01
#define FOLL_TOUCH 0x02
#define FOLL_GET 0x04
#define FOLL_DUMP 0x08
#define FOLL_FORCE 0x10
#define FOLL_NOWAIT 0x20
#define FOLL_MLOCK 0x40
#define FOLL_SPLIT 0x80
#define FOLL_HWPOISON 0x100
#define FOLL_NUMA 0x200
#define FOLL_MIGRATION 0x400
#define FOLL_TRIED 0x800

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}
static inline unsigned long vma_start_gap_end(const struct vm_area_struct *vma)
{
	return vma->vm_start;
}

extern "C" {
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern int sysctl_max_map_count;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern unsigned long mmap_min_addr;
extern int randomize_va_space;
extern unsigned long total_swap_pages;
extern unsigned long zero_pfn;
extern struct kmem_cache *vm_area_cachep;
extern struct kmem_cache *mm_cachep;
extern const pgprot_t protection_map[16];

// Records and life cycle.
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
struct mm_struct *dup_mm(struct task_struct *tsk);
int copy_mm(unsigned long clone_flags, struct task_struct *tsk);
void exit_mm_release(struct task_struct *tsk);
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
void kvfree(const void *addr);
struct task_struct *task_of_stack(struct task_struct *task, struct vm_area_struct *vma,
				  bool in_group);
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
void vma_do_get_file(struct vm_area_struct *vma);
void vma_do_fput(struct vm_area_struct *vma);
void vma_do_file_update_time(struct vm_area_struct *vma);
struct file *vma_do_pr_or_file(struct vm_area_struct *vma);
struct mm_struct *get_task_mm(struct task_struct *task);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
void sync_mm_rss(struct mm_struct *mm);
void mm_init_cpumask(struct mm_struct *mm);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
void proc_caches_init(void);
void mmap_init(void);
void arch_pick_mmap_layout(struct mm_struct *mm);
unsigned long mmap_legacy_base(unsigned long random_factor);

// Tree and search.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev);
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
		   struct vm_area_struct **pprev, struct rb_node ***rb_link,
		   struct rb_node **rb_parent);
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
		   struct rb_node *rb_parent);
void vma_rb_build(struct mm_struct *mm, struct vm_area_struct *last);
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent);
void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev);
void vma_gap_update(struct vm_area_struct *vma);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags);
unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info);

// Mapping and unmapping.
pgprot_t vm_get_page_prot(unsigned long vm_flags);
void vma_set_page_prot(struct vm_area_struct *vma);
int vma_wants_writenotify(struct vm_area_struct *vma);
unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flags, unsigned long pgoff,
			    unsigned long *populate);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
			  unsigned long vm_flags, unsigned long pgoff);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flag, unsigned long offset);
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev,
				 unsigned long addr, unsigned long end, unsigned long vm_flags,
				 struct anon_vma *anon_vma, struct file *file, unsigned long pgoff,
				 void *policy);
int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end,
	       unsigned long pgoff, struct vm_area_struct *insert);
int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
	      int new_below);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
int vm_munmap(unsigned long start, size_t len);
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);
void exit_mmap(struct mm_struct *mm);
int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
				unsigned long len, unsigned long pgoff, bool *need_rmap_locks);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages);
int may_expand_vm(struct mm_struct *mm, unsigned long npages);
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
int __vm_enough_memory_fork(struct mm_struct *mm, long pages, long largest, int cap_sys_admin);
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
int security_vm_enough_memory_fork(struct mm_struct *mm, long pages, long largest);
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
void vm_unacct_memory(long pages);
void vm_acct_memory(long pages);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr,
						 unsigned long len, unsigned long vm_flags,
						 const struct vm_operations_struct *ops,
						 void *priv);
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr,
						unsigned long len, unsigned long vm_flags,
						const struct vm_special_mapping *sm);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, struct page **pages);

// Heap and stack.
unsigned long do_brk(unsigned long addr, unsigned long len);
unsigned long vm_brk(unsigned long addr, unsigned long len);
int expand_stack(struct vm_area_struct *vma, unsigned long address);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);

// Faults and page tables.
int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
		    unsigned int flags);
int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd,
		unsigned long address);
int __pte_alloc_kernel(pmd_t *pmd, unsigned long address);
// The kernel's last-level table for address, made when the middle-level entry is empty; null when
// no memory is left.
pte_t *pte_alloc_kernel(pmd_t *pmd, unsigned long address);
// A last-level table page, as handed to an apply_to_page_range callback.
typedef struct page *pgtable_t;
typedef int (*pte_fn_t)(pte_t *pte, pgtable_t token, unsigned long addr, void *data);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
			void *data);
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);
// Whether fork copies a VMA's page-table entries: those a fault can recreate are not copied.
static inline bool vma_copies_page_tables(const struct vm_area_struct *vma)
{
	return vma->anon_vma || (vma->vm_flags & (VMF_HUGETLB | VMF_PFN_MAP | VMF_MIXED_MAP));
}
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm,
		    struct vm_area_struct *vma);
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
		unsigned long end_addr);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
		    struct zap_details *details);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address,
			   unsigned long size, struct zap_details *details);
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling);
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start,
		    unsigned long end);
void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb);
void tlb_flush_mmu_free(struct mmu_gather *tlb);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
void tlb_spare_batch_drain(void);
int __tlb_remove_page(struct mmu_gather *tlb, struct page *page);
void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, pte_t *pte,
		bool write, bool anon);
void unmap_mapping_range(struct address_space *mapping, long long holebegin, long long holelen,
			 int even_cows);
void unlink_file_vma(struct vm_area_struct *vma);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot);
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start,
				unsigned long end, pgprot_t newprot, int dirty_accountable);
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev,
		   unsigned long start, unsigned long end, unsigned long newflags);
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
			       struct vm_area_struct *new_vma, unsigned long new_addr,
			       unsigned long len, bool need_rmap_locks);
pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address,
			      unsigned int flags);
int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk);
int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk);

// Pinning and remote access.
long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		      unsigned long nr_pages, unsigned int foll_flags, struct page **pages,
		      struct vm_area_struct **vmas, int *nonblocking);
long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		    unsigned long nr_pages, int write, int force, struct page **pages,
		    struct vm_area_struct **vmas);
long get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			     unsigned long nr_pages, int write, int force, struct page **pages);
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start,
			     unsigned long end, int *nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
		      int write);
int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr,
		       void *buf, int len, int write);

// Locking and advice.
int can_do_mlock(void);
// Whether a total of pages locked would pass the caller's memory-lock limit, which only holds for
// a caller without CAP_IPC_LOCK.
bool mlock_limit_exceeded(unsigned long pages);
struct user_struct;
// Charges a lock of size bytes of shared memory to user (1 and a reference on user when allowed,
// 0 when refused); the unlock returns the charge and the reference.
int user_shm_lock(size_t size, struct user_struct *user);
void user_shm_unlock(size_t size, struct user_struct *user);
int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		unsigned long end, unsigned long newflags);
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void mlock_vma_page(struct page *page);
unsigned int munlock_vma_page(struct page *page);
void clear_page_mlock(struct page *page);

// The page-fault entry's last resort.
void pagefault_out_of_memory(void);
}

static inline void mmdrop(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		__mmdrop(mm);
}

static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
	long val = atomic_long_read(&mm->rss_stat.count[member]);
	// Per-task caches may make the atomic value briefly negative.
	return val < 0 ? 0 : (unsigned long)val;
}
static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat.count[member]);
}
static inline void inc_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, 1); }
static inline void dec_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, -1); }
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES);
}
static inline void update_hiwater_rss(struct mm_struct *mm)
{
	unsigned long rss = get_mm_rss(mm);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
}
// The peak resident size: the recorded mark is only brought up to date when pages go, so the
// current size may be above it.
static inline unsigned long get_mm_hiwater_rss(struct mm_struct *mm)
{
	return max(mm->hiwater_rss, get_mm_rss(mm));
}
static inline void setmax_mm_hiwater_rss(unsigned long *maxrss, struct mm_struct *mm)
{
	unsigned long hiwater_rss = get_mm_hiwater_rss(mm);

	if (*maxrss < hiwater_rss)
		*maxrss = hiwater_rss;
}
static inline void update_hiwater_vm(struct mm_struct *mm)
{
	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
}

// The linear page offset of addr in a VMA.
static inline unsigned long linear_page_index(const struct vm_area_struct *vma, unsigned long addr)
{
	return ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

static inline struct vm_area_struct *find_vma_intersection(struct mm_struct *mm,
							   unsigned long start_addr,
							   unsigned long end_addr)
{
	struct vm_area_struct *vma = find_vma(mm, start_addr);
	if (vma && end_addr <= vma->vm_start)
		vma = NULL;
	return vma;
}
