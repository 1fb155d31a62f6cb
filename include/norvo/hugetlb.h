// Huge-page pools: pages of one huge size taken from the page allocator and kept aside, the
// temporary surplus beyond them, the limits of each huge-page mount, and the reservations that
// let a mapping created successfully fault in every page it covers.
#pragma once
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/kref.h>
#include <norvo/mm_types.h>

struct seq_file;
struct inode;
struct ctl_table;
struct file;
struct user_struct;
struct mmu_gather;

// The huge size of the middle level.
#define HPAGE_SHIFT 21
#define HPAGE_SIZE (1UL << HPAGE_SHIFT)
#define HPAGE_MASK (~(HPAGE_SIZE - 1))

// Kinds of the unnamed files of hugetlb_file_setup.
#define HUGETLB_SHMFS_INODE 1
#define HUGETLB_ANONHUGE_INODE 2
// The name of an anonymous huge-page mapping's file.
#define HUGETLB_ANON_FILE "anon_hugepage"

#define HUGE_MAX_HSTATE 2
#define HSTATE_NAME_LEN 32
// Sizes of this order or more cannot be allocated from the page allocator.
#define HUGETLB_GIGANTIC_ORDER 11

struct hstate {
	int next_nid_to_alloc;
	int next_nid_to_free;
	unsigned int order;
	unsigned long mask;
	unsigned long max_huge_pages;
	unsigned long nr_huge_pages;
	unsigned long free_huge_pages;
	unsigned long resv_huge_pages;
	unsigned long surplus_huge_pages;
	unsigned long nr_overcommit_huge_pages;
	struct list_head hugepage_activelist;
	struct list_head hugepage_freelists[1];
	unsigned int nr_huge_pages_node[1];
	unsigned int free_huge_pages_node[1];
	unsigned int surplus_huge_pages_node[1];
	char name[HSTATE_NAME_LEN];
};

// The limits of one huge-page mount.
struct hugepage_subpool {
	spinlock_t lock;
	long count;      // references from the mount and its files
	long max_hpages; // -1: unlimited
	long used_hpages;
	struct hstate *hstate;
	long min_hpages; // -1: none
	long rsv_hpages; // the part of min_hpages not yet used
};

// Index ranges [from, to) in huge pages: a shared mapping's reserved ranges of the file, or a
// private mapping's ranges already faulted (whose reservation is used up).
struct resv_map {
	struct kref refs;
	spinlock_t lock;
	struct list_head regions;
};

struct file_region {
	struct list_head link;
	long from;
	long to;
};

// Low bits of a private huge-page VMA's vm_private_data beside its resv_map.
#define RESV_FLAG_OWNER (1UL << 0)
#define RESV_FLAG_UNMAPPED (1UL << 1)
#define RESV_FLAG_MASK (RESV_FLAG_OWNER | RESV_FLAG_UNMAPPED)

extern struct hstate hstates[HUGE_MAX_HSTATE];
extern unsigned int hugetlb_max_hstate;
extern unsigned int default_hstate_idx;
extern spinlock_t hugetlb_lock;
extern int sysctl_hugetlb_shm_group;
extern int hugepages_treat_as_movable;
extern const struct vm_operations_struct hugetlb_vm_ops;

#define default_hstate (hstates[default_hstate_idx])

static inline unsigned long huge_page_size(const struct hstate *h) { return 4096UL << h->order; }
static inline unsigned long huge_page_mask(const struct hstate *h) { return h->mask; }
static inline unsigned int huge_page_order(const struct hstate *h) { return h->order; }
static inline unsigned int huge_page_shift(const struct hstate *h) { return h->order + 12; }
static inline unsigned long pages_per_huge_page(const struct hstate *h) { return 1UL << h->order; }
static inline bool hstate_is_gigantic(const struct hstate *h)
{
	return h->order >= HUGETLB_GIGANTIC_ORDER;
}
// An address-space flag bit: the space has (or had) a huge-page VMA, so that its teardown looks
// for them, and no other teardown pays for the look.
#define MMF_HUGETLB_MAPPED 24

static inline bool is_vm_hugetlb_page(const struct vm_area_struct *vma)
{
	return vma->vm_flags & VMF_HUGETLB;
}

extern "C" {
struct hstate *size_to_hstate(unsigned long size);
struct hstate *hstate_vma(struct vm_area_struct *vma);
void hugetlb_add_hstate(unsigned int order);

struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve);
void free_huge_page(struct page *page);
int PageHuge(struct page *page);
int PageHeadHuge(struct page *page);
bool page_huge_active(struct page *page);
unsigned long __basepage_index(struct page *page);
unsigned long linear_hugepage_index(struct vm_area_struct *vma, unsigned long address);
unsigned long vma_kernel_pagesize(struct vm_area_struct *vma);
unsigned long vma_mmu_pagesize(struct vm_area_struct *vma);
unsigned long hugetlb_total_pages(void);

struct page *alloc_huge_page_node(struct hstate *h, int nid);
bool isolate_huge_page(struct page *page, struct list_head *list);
void putback_active_hugepage(struct page *page);
int dequeue_hwpoisoned_huge_page(struct page *hpage);
bool is_hugetlb_entry_migration(pte_t pte);
void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *ptep);
bool try_to_unmap_huge_migration(struct page *hpage);
int hugetlb_try_to_unmap_one(struct page *page, struct vm_area_struct *vma,
			     unsigned long address, unsigned int flags);
int remove_huge_migration_pte(struct page *newpage, struct vm_area_struct *vma,
			      unsigned long addr, struct page *old);
void hugetlb_move_state(struct page *oldpage, struct page *newpage);

unsigned long set_max_huge_pages(struct hstate *h, unsigned long count);
int hugetlb_acct_memory(struct hstate *h, long delta);

int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
			  unsigned long vm_flags);
void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed);
void hugetlb_vm_op_open(struct vm_area_struct *vma);
void hugetlb_vm_op_close(struct vm_area_struct *vma);
long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr);
void vma_commit_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr);
bool vma_has_reserves(struct vm_area_struct *vma, long chg);
struct resv_map *vma_resv_map(struct vm_area_struct *vma);
void reset_vma_resv_huge_pages(struct vm_area_struct *vma);

struct resv_map *resv_map_alloc(void);
void resv_map_release(struct kref *ref);
long region_chg(struct resv_map *resv, long f, long t);
long region_add(struct resv_map *resv, long f, long t);
long region_truncate(struct resv_map *resv, long end);
long region_count(struct resv_map *resv, long f, long t);

struct hugepage_subpool *hugepage_new_subpool(struct hstate *h, long max_hpages, long min_hpages);
void hugepage_put_subpool(struct hugepage_subpool *spool);
long hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta);
long hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta);

int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
		  unsigned int flags);
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr);
pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz);
int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src,
			    struct vm_area_struct *vma);
void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma,
			    unsigned long start, unsigned long end, struct page *ref_page);
void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma,
				  unsigned long start, unsigned long end, struct page *ref_page);
void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  struct page *ref_page);
void unmap_ref_private(struct mm_struct *mm, struct vm_area_struct *vma, struct page *page,
		       unsigned long address);
unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address,
					unsigned long end, pgprot_t newprot);
int follow_huge_addr(struct mm_struct *mm, unsigned long address, int write);
int pmd_huge(pmd_t pmd);
int pud_huge(pud_t pud);
struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags);
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position,
			 unsigned long *nr_pages, long i, unsigned int flags);

// The huge-page file system.
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag,
				struct user_struct **user, int creat_flags, int page_size_log);
bool is_file_hugepages(struct file *file);
unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags);

void hugetlb_report_meminfo(struct seq_file *m);
void hugetlb_show_meminfo(void);
int hugetlb_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
			   size_t *length, loff_t *ppos);
int hugetlb_overcommit_handler(struct ctl_table *table, int write, void __user *buffer,
			       size_t *length, loff_t *ppos);
}

#define HUGETLBFS_MAGIC 0x958458f6

// A huge-page mount's own record (its super block's s_fs_info).
struct hugetlbfs_sb_info {
	long max_inodes;  // -1: unlimited
	long free_inodes;
	spinlock_t stat_lock;
	struct hstate *hstate;
	struct hugepage_subpool *spool;
};
