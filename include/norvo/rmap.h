// Reverse mapping: which VMAs may map a page. Anonymous pages are found through the page's
// anon_vma and the chains that link VMAs and anon_vmas; file pages through their mapping's
// interval tree of VMAs (i_mmap).
#pragma once
#include <norvo/mm_types.h>
#include <norvo/rwsem.h>
#include <norvo/page-flags.h>
#include <asm/pgtable_types.h>

// Results of an rmap walk's visit and of try_to_unmap.
enum {
	UNMAP_SUCCESS = 0,	// no mapping left
	UNMAP_AGAIN = 1,	// go on
	UNMAP_FAIL = 2,		// stop: the page is busy or referenced
	UNMAP_MLOCK = 3,	// stop: a locked VMA maps the page
};

enum ttu_flags {
	TTU_UNMAP = 1,
	TTU_MIGRATION = 2,
	TTU_MUNLOCK = 4,
	TTU_IGNORE_MLOCK = 0x100,
	TTU_IGNORE_ACCESS = 0x200,
	TTU_IGNORE_HWPOISON = 0x400,
};

struct rmap_walk_control {
	void *arg;
	int (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long addr,
			void *arg);
	int (*done)(struct page *page);
	struct anon_vma *(*anon_lock)(struct page *page);
	int (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

struct page_referenced_arg {
	int mapcount;
	int referenced;
	unsigned long vm_flags;
	struct mem_cgroup *memcg;
};

static inline bool page_mapped(const struct page *page)
{
	return atomic_read(&page->_mapcount) >= 0;
}

// The swap-cache space of a slot, by the entry's value.
extern "C" struct address_space *__swap_address_space(unsigned long entry_val);

// The cache mapping of a page: its file's, or for a swap-cache page the swap space of its slot's
// area; null for other anonymous and unattached pages.
static inline struct address_space *page_mapping(const struct page *page)
{
	if (PageSwapCache(page))
		return __swap_address_space(page->private_);
	if ((unsigned long)page->mapping & PAGE_MAPPING_ANON)
		return nullptr;
	return page->mapping;
}

// A page's index in its cache mapping: a swap-cache page is filed under its slot.
static inline unsigned long page_index(const struct page *page)
{
	return PageSwapCache(page) ? page->private_ : page->index;
}

extern "C" {
void anon_vma_init(void);
int __anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_file_rmap(struct page *page);
void page_remove_rmap(struct page *page);
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
struct anon_vma *page_anon_vma(struct page *page);
void *page_rmapping(struct page *page);

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long first,
						    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node,
						   unsigned long first, unsigned long last);
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma);

struct anon_vma *page_get_anon_vma(struct page *page);
struct anon_vma *page_lock_anon_vma_read(struct page *page);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);
unsigned long vma_address(struct page *page, struct vm_area_struct *vma);
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address,
			    spinlock_t **ptlp, int sync);
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
int is_vma_temporary_stack(struct vm_area_struct *vma);
int rmap_walk(struct page *page, struct rmap_walk_control *rwc);
int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc);
struct anon_vma_chain *anon_vma_chain_first(struct anon_vma *anon_vma);
struct anon_vma_chain *anon_vma_chain_next(struct anon_vma_chain *avc);
int rmap_walk_anon_locked(struct page *page, struct rmap_walk_control *rwc);
int try_to_unmap(struct page *page, enum ttu_flags flags);
int try_to_munlock(struct page *page);
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg,
		    unsigned long *vm_flags);
int page_mkclean(struct page *page);
}

#define vma_interval_tree_foreach(vma, root, start, last)                                        \
	for (vma = vma_interval_tree_iter_first(root, start, last); vma;                         \
	     vma = vma_interval_tree_iter_next(vma, start, last))

static inline int anon_vma_prepare(struct vm_area_struct *vma)
{
	if (likely(vma->anon_vma))
		return 0;
	return __anon_vma_prepare(vma);
}

static inline void get_anon_vma(struct anon_vma *anon_vma) { atomic_inc(&anon_vma->refcount); }
static inline void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}
static inline void anon_vma_lock_write(struct anon_vma *anon_vma) { down_write(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) { up_write(&anon_vma->root->rwsem); }
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) { down_read(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }
