// Anonymous reverse mapping. Each VMA with anonymous pages has an anon_vma; a VMA copied by fork
// gets a new anon_vma whose parent is the original, and chains (anon_vma_chain) link every VMA to
// each anon_vma whose pages it may map. A page points to the anon_vma it was created under
// (mapping word with bit 0 set), so from a page all VMAs that may map it can be found.
//
// The root anon_vma's rwsem protects the chain trees of the whole family; a VMA's anon_vma is set
// under page_table_lock with mmap_sem held at least for reading. anon_vmas are freed only after
// an RCU grace period, as lock-free readers reach them through page->mapping.
#include <norvo/mm.h>
#include <norvo/rmap.h>
#include <norvo/swapops.h>
#include <norvo/swap.h>
#include <norvo/slab.h>
#include <norvo/rcupdate.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/vmstat.h>
#include <norvo/interval_tree_generic.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/sched.h>
#include <norvo/mmu_notifier.h>
#include <norvo/memcontrol.h>
#include <norvo/hugetlb.h>
#include <norvo/huge_mm.h>
#include <asm/tlbflush.h>
#include <asm/pgtable.h>
#include "internal.h"

static struct kmem_cache *anon_vma_cachep;
static struct kmem_cache *anon_vma_chain_cachep;

static void anon_vma_ctor(void *data)
{
	struct anon_vma *anon_vma = (struct anon_vma *)data;

	init_rwsem(&anon_vma->rwsem);
	atomic_set(&anon_vma->refcount, 0);
	anon_vma->rb_root = RB_ROOT;
}

void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_DESTROY_BY_RCU | SLAB_PANIC, anon_vma_ctor);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain),
						  0, SLAB_PANIC, NULL);
}

static __always_inline struct anon_vma *anon_vma_alloc(void)
{
	struct anon_vma *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);

	if (anon_vma) {
		atomic_set(&anon_vma->refcount, 1);
		anon_vma->degree = 1;
		anon_vma->parent = anon_vma;
		anon_vma->root = anon_vma;
	}
	return anon_vma;
}

static inline void anon_vma_free(struct anon_vma *anon_vma)
{
	WARN_ON_ONCE(atomic_read(&anon_vma->refcount));
	// A reader that found the page's anon_vma without locks may be about to take the root
	// lock: wait for it to leave before the memory can be reused.
	if (rwsem_is_locked(&anon_vma->root->rwsem)) {
		anon_vma_lock_write(anon_vma);
		anon_vma_unlock_write(anon_vma);
	}
	kmem_cache_free(anon_vma_cachep, anon_vma);
}

// The last reference to anon_vma is gone: it goes, and with it its family's hold on the root.
static __always_inline void put_anon_vma_last(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;

	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
	put_anon_vma_last(anon_vma);
}

static inline struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static inline void anon_vma_chain_free(struct anon_vma_chain *avc)
{
	kmem_cache_free(anon_vma_chain_cachep, avc);
}

// ---- the interval trees ----

static inline unsigned long vma_start_pgoff(struct vm_area_struct *v) { return v->vm_pgoff; }
static inline unsigned long vma_last_pgoff(struct vm_area_struct *v)
{
	return v->vm_pgoff + vma_pages(v) - 1;
}
static inline unsigned long avc_start_pgoff(struct anon_vma_chain *avc)
{
	return vma_start_pgoff(avc->vma);
}
static inline unsigned long avc_last_pgoff(struct anon_vma_chain *avc)
{
	return vma_last_pgoff(avc->vma);
}

INTERVAL_TREE_DEFINE(struct vm_area_struct, shared.rb, unsigned long, shared.rb_subtree_last,
		     vma_start_pgoff, vma_last_pgoff, static, vma_itree)
INTERVAL_TREE_DEFINE(struct anon_vma_chain, rb, unsigned long, rb_subtree_last, avc_start_pgoff,
		     avc_last_pgoff, static, avc_itree)

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root)
{
	vma_itree_insert(node, root);
}

// A fork's copy takes the place directly after its parent's VMA, so that a walk meets the parent
// first, even past copies made by earlier forks. Both cover the same offsets: the bounds of the
// parent's ancestors already include the copy's, and only the path down the parent's right
// subtree may need raising; no descent from the root.
notrace void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root *root)
{
	const unsigned long last = vma_last_pgoff(node);
	struct vm_area_struct *parent = prev;
	struct rb_node **link = &prev->shared.rb.rb_right;

	if (*link) {
		parent = rb_entry(*link, struct vm_area_struct, shared.rb);
		for (;;) {
			if (parent->shared.rb_subtree_last < last)
				parent->shared.rb_subtree_last = last;
			if (!parent->shared.rb.rb_left)
				break;
			parent = rb_entry(parent->shared.rb.rb_left, struct vm_area_struct, shared.rb);
		}
		link = &parent->shared.rb.rb_left;
	}
	node->shared.rb_subtree_last = last;
	rb_link_node(&node->shared.rb, &parent->shared.rb, link);
	rb_insert_augmented(&node->shared.rb, root, &vma_itree_augment);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root)
{
	vma_itree_remove(node, root);
}

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long first,
						    unsigned long last)
{
	return vma_itree_iter_first(root, first, last);
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node,
						   unsigned long first, unsigned long last)
{
	return vma_itree_iter_next(node, first, last);
}

// A VMA whose range or offset changes leaves the trees of its anon_vmas first and comes back
// after, under the anon_vma lock, so that the augmented bounds stay right.
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;

	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		avc_itree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;

	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		avc_itree_insert(avc, &avc->anon_vma->rb_root);
}

// A chain into its anon_vma's tree. An empty tree (a fork's new generation, a first fault's
// anon_vma) takes it as its black root, its bound its own, without the general insertion. A
// tree of its root alone (the forking VMA's own chain in its first generation, its earlier
// children gone) takes it as a red child on the side its start sends it to, as the descent
// would, under a black root that then needs no rebalancing.
static inline void anon_vma_interval_tree_insert(struct anon_vma_chain *avc, struct rb_root *root)
{
	struct rb_node *top = root->rb_node;

	if (!top) {
		avc->rb_subtree_last = avc_last_pgoff(avc);
		rb_link_node(&avc->rb, NULL, &root->rb_node);
		rb_set_parent_color(&avc->rb, NULL, RB_BLACK);
		return;
	}
	if (!top->rb_left && !top->rb_right) {
		struct anon_vma_chain *parent = rb_entry(top, struct anon_vma_chain, rb);
		const unsigned long last = avc_last_pgoff(avc);

		if (parent->rb_subtree_last < last)
			parent->rb_subtree_last = last;
		avc->rb_subtree_last = last;
		rb_link_node(&avc->rb, top,
			     avc_start_pgoff(avc) < avc_start_pgoff(parent) ? &top->rb_left
									: &top->rb_right);
		return;
	}
	avc_itree_insert(avc, root);
}

// fresh: the chain of a VMA that fork is still building. The caller emptied it, nobody else can
// reach it yet, and the chain record is just allocated, so the checked insertion could find
// nothing wrong.
template <bool fresh = false>
static __always_inline void anon_vma_chain_link(struct vm_area_struct *vma,
						struct anon_vma_chain *avc,
						struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	if constexpr (fresh)
		list_add_unchecked(&avc->same_vma, &vma->anon_vma_chain);
	else
		list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	struct anon_vma_chain *avc;

	if (likely(anon_vma))
		return 0;

	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma *allocated = NULL;

	avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;

	anon_vma = find_mergeable_anon_vma(vma);
	if (!anon_vma) {
		anon_vma = anon_vma_alloc();
		if (unlikely(!anon_vma)) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		allocated = anon_vma;
	}

	anon_vma_lock_write(anon_vma);
	spin_lock(&mm->page_table_lock);
	if (likely(!vma->anon_vma)) {
		vma->anon_vma = anon_vma;
		anon_vma_chain_link(vma, avc, anon_vma);
		// A merged neighbour's anon_vma gains a user.
		anon_vma->degree++;
		allocated = NULL;
		avc = NULL;
	}
	spin_unlock(&mm->page_table_lock);
	anon_vma_unlock_write(anon_vma);

	if (unlikely(allocated))
		put_anon_vma(allocated);
	if (unlikely(avc))
		anon_vma_chain_free(avc);
	return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma_chain *avc, *pavc;

	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = pavc->anon_vma;

		avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (unlikely(!avc))
			goto enomem_failure;
		anon_vma_lock_write(anon_vma);
		anon_vma_chain_link(dst, avc, anon_vma);
		// An intermediate generation that no VMA uses and that has at most one child is
		// adopted instead of a new anon_vma: long fork chains then do not grow the family
		// without bound.
		if (!dst->anon_vma && anon_vma != src->anon_vma && anon_vma->degree < 2)
			dst->anon_vma = anon_vma;
		anon_vma_unlock_write(anon_vma);
	}
	if (dst->anon_vma)
		dst->anon_vma->degree++;
	return 0;

enomem_failure:
	// Drop what was linked; the VMA keeps no anon_vma of its own from this call.
	dst->anon_vma = NULL;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

// The fork of a VMA linked to its own anon_vma alone (a first generation, the usual case): what
// anon_vma_clone and the new generation's link would do, under one hold of the family's lock.
// Nothing can be adopted: the one anon_vma of the chain is the parent VMA's own.
static int anon_vma_fork_first(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	struct anon_vma *parent = pvma->anon_vma, *anon_vma;
	struct anon_vma_chain *pavc, *avc;

	pavc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!pavc)
		return -ENOMEM;
	anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto free_pavc;
	avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		goto free_anon_vma;

	anon_vma->root = parent->root;
	anon_vma->parent = parent;
	// The root lives as long as any anon_vma of its family.
	get_anon_vma(anon_vma->root);
	vma->anon_vma = anon_vma;
	anon_vma_lock_write(parent);
	// The chain keeps the order the general path gives: the VMA's own anon_vma first.
	anon_vma_chain_link<true>(vma, pavc, parent);
	anon_vma_chain_link<true>(vma, avc, anon_vma);
	parent->degree++;
	anon_vma_unlock_write(parent);
	return 0;

free_anon_vma:
	put_anon_vma(anon_vma);
free_pavc:
	anon_vma_chain_free(pavc);
	return -ENOMEM;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	struct anon_vma_chain *avc;
	struct anon_vma *anon_vma;
	int error;

	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = NULL;
	if (list_is_singular(&pvma->anon_vma_chain))
		return anon_vma_fork_first(vma, pvma);
	error = anon_vma_clone(vma, pvma);
	if (error)
		return error;
	if (vma->anon_vma)
		return 0; // an unused generation was adopted

	anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto out_error;
	avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		goto out_error_free_anon_vma;

	anon_vma->root = pvma->anon_vma->root;
	anon_vma->parent = pvma->anon_vma;
	// The root lives as long as any anon_vma of its family.
	get_anon_vma(anon_vma->root);
	vma->anon_vma = anon_vma;
	anon_vma_lock_write(anon_vma);
	anon_vma_chain_link(vma, avc, anon_vma);
	anon_vma->parent->degree++;
	anon_vma_unlock_write(anon_vma);
	return 0;

out_error_free_anon_vma:
	put_anon_vma(anon_vma);
out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

// A chain's removal from its anon_vma's tree. The only chain of the tree (the new generation a
// fork made, usually, when the child exits) leaves an empty tree without the general erase. A
// red leaf (that child's chain in its parent's generation, usually, put there as the insertion
// above does) is taken off its parent without rebalancing, as it carries no black height; only
// the bounds above it may fall.
static inline void avc_tree_remove(struct anon_vma_chain *avc, struct rb_root *root)
{
	struct rb_node *node = &avc->rb;

	if (!node->rb_left && !node->rb_right) {
		struct rb_node *parent = rb_parent(node);

		if (root->rb_node == node) {
			root->rb_node = NULL;
			return;
		}
		if (rb_is_red(node)) {
			if (parent->rb_left == node)
				parent->rb_left = NULL;
			else
				parent->rb_right = NULL;
			avc_itree_augment_propagate(parent, NULL);
			return;
		}
	}
	avc_itree_remove(avc, root);
}

// Every anon_vma a VMA is chained to belongs to one family: the root's lock is taken once for the
// whole chain (again only should the root differ). The anon_vmas left without chains lose the
// reference their last chain held once it is dropped, as freeing one may take that lock; they
// are marked meanwhile by a chain without its VMA. The chain list goes as a whole.
void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc, *next;
	struct anon_vma *root = NULL;

	if (list_empty(&vma->anon_vma_chain)) {
		if (vma->anon_vma)
			vma->anon_vma->degree--;
		vma->anon_vma = NULL;
		return;
	}
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;

		if (anon_vma->root != root) {
			if (root)
				up_write(&root->rwsem);
			root = anon_vma->root;
			down_write(&root->rwsem);
		}
		avc_tree_remove(avc, &anon_vma->rb_root);
		if (RB_EMPTY_ROOT(&anon_vma->rb_root)) {
			anon_vma->parent->degree--;
			avc->vma = NULL;
		}
	}
	if (vma->anon_vma)
		vma->anon_vma->degree--;
	up_write(&root->rwsem);
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		// put_anon_vma with its last-reference work in line: an exiting child's chain
		// ends its own generation.
		if (!avc->vma && atomic_dec_and_test(&avc->anon_vma->refcount))
			put_anon_vma_last(avc->anon_vma);
		anon_vma_chain_free(avc);
	}
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	vma->anon_vma = NULL;
}

void *page_rmapping(struct page *page)
{
	page = compound_head(page);
	return (void *)((unsigned long)page->mapping & ~3UL);
}

struct anon_vma *page_anon_vma(struct page *page)
{
	unsigned long mapping = (unsigned long)compound_head(page)->mapping;

	if ((mapping & 3) != PAGE_MAPPING_ANON)
		return NULL;
	return (struct anon_vma *)(mapping & ~3UL);
}

static void __page_set_anon_rmap(struct page *page, struct vm_area_struct *vma,
				 unsigned long address, int exclusive)
{
	struct anon_vma *anon_vma = vma->anon_vma;

	BUG_ON(!anon_vma);
	if (PageAnon(page))
		return;
	// A page not exclusive to this VMA goes to the family's root so every VMA can find it.
	if (!exclusive)
		anon_vma = anon_vma->root;
	page->mapping = (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON);
	page->index = linear_page_index(vma, address);
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	__page_add_new_anon_rmap(page, vma, address);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	if (atomic_inc_and_test(&page->_mapcount))
		__mod_zone_page_state(page_zone(page), NR_ANON_PAGES, 1);
	__page_set_anon_rmap(page, vma, address, 0);
}

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	(void)address;
	__page_move_anon_rmap(page, vma);
}

// Mappings come and go only in tasks, never in interrupts, and the kernel does not preempt: the
// mapped-page counts take the plain per-CPU update, as the anonymous additions above do.
void page_add_file_rmap(struct page *page)
{
	__page_add_file_rmap(page);
}

void page_remove_rmap(struct page *page)
{
	__page_remove_rmap(page);
}

notrace void page_remove_rmap_counted(struct page *page)
{
	if (PageAnon(page))
		__mod_zone_page_state(page_zone(page), NR_ANON_PAGES, -1);
	else
		__mod_zone_page_state(page_zone(page), NR_FILE_MAPPED, -1);
	if (unlikely(PageMlocked(page)))
		clear_page_mlock(page);
}

// ---- finding a page's mappings ----

// The anon_vma of a mapped anonymous page with a reference taken, or null. Readers reach it
// without locks: the slab keeps freed anon_vmas typed until a grace period has passed, and a
// zero count means it is going.
struct anon_vma *page_get_anon_vma(struct page *page)
{
	struct anon_vma *anon_vma = NULL;
	unsigned long mapping;

	rcu_read_lock();
	mapping = (unsigned long)READ_ONCE(page->mapping);
	if ((mapping & 3) != PAGE_MAPPING_ANON)
		goto out;
	if (!page_mapped(page))
		goto out;
	anon_vma = (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		anon_vma = NULL;
		goto out;
	}
	// The page may have been unmapped and its anon_vma reused meanwhile.
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return NULL;
	}
out:
	rcu_read_unlock();
	return anon_vma;
}

struct anon_vma *page_lock_anon_vma_read(struct page *page)
{
	struct anon_vma *anon_vma = NULL, *root;
	unsigned long mapping;

	rcu_read_lock();
	mapping = (unsigned long)READ_ONCE(page->mapping);
	if ((mapping & 3) != PAGE_MAPPING_ANON)
		goto out;
	if (!page_mapped(page))
		goto out;
	anon_vma = (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
	root = READ_ONCE(anon_vma->root);
	if (down_read_trylock(&root->rwsem)) {
		// Still mapped: the anon_vma cannot go while its root lock is held.
		if (!page_mapped(page)) {
			up_read(&root->rwsem);
			anon_vma = NULL;
		}
		goto out;
	}
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		anon_vma = NULL;
		goto out;
	}
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return NULL;
	}
	rcu_read_unlock();
	anon_vma_lock_read(anon_vma);
	if (atomic_dec_and_test(&anon_vma->refcount)) {
		// The last user left while we slept: we free it.
		anon_vma_unlock_read(anon_vma);
		__put_anon_vma(anon_vma);
		return NULL;
	}
	return anon_vma;
out:
	rcu_read_unlock();
	return anon_vma;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma)
{
	anon_vma_unlock_read(anon_vma);
}

// A file's huge page is indexed in huge pages; its mappings are found in small ones.
static inline unsigned long page_pgoff(struct page *page)
{
	if (unlikely(PageHeadHuge(page)) && !PageAnon(page))
		return page->index << compound_order(page);
	return page->index;
}

unsigned long vma_address(struct page *page, struct vm_area_struct *vma)
{
	return vma->vm_start + ((page_pgoff(page) - vma->vm_pgoff) << PAGE_SHIFT);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	unsigned long address;

	if (PageAnon(page)) {
		struct anon_vma *page_av = page_anon_vma(page);

		if (!vma->anon_vma || !page_av || vma->anon_vma->root != page_av->root)
			return -EFAULT;
	} else if (page->mapping) {
		if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping)
			return -EFAULT;
	} else {
		return -EFAULT;
	}
	address = vma_address(page, vma);
	if (unlikely(address < vma->vm_start || address >= vma->vm_end))
		return -EFAULT;
	return address;
}

static inline pte_t *rmap_pte_map_lock(pmd_t *pmd, unsigned long address, spinlock_t **ptlp)
{
	struct page *table = pfn_to_page(pmd_pfn(*pmd));

	*ptlp = &table->ptl;
	spin_lock(*ptlp);
	return (pte_t *)kmap_atomic(table) + pte_index(address);
}

static inline void rmap_pte_unmap_unlock(pte_t *pte, spinlock_t *ptl)
{
	kunmap_atomic(pte);
	spin_unlock(ptl);
}

// The entry mapping exactly this page at address, mapped and locked; null if there is none.
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address,
			    spinlock_t **ptlp, int sync)
{
	pmd_t *pmd = mm_find_pmd(mm, address);
	spinlock_t *ptl;
	pte_t *pte;

	// A huge entry is no table: its page is split before it is unmapped by entries.
	if (!pmd || pmd_none(*pmd) || pmd_large(*pmd))
		return NULL;
	pte = rmap_pte_map_lock(pmd, address, &ptl);
	if (!sync && !pte_present(*pte)) {
		rmap_pte_unmap_unlock(pte, ptl);
		return NULL;
	}
	if (pte_present(*pte) && page_to_pfn(page) == pte_pfn(*pte)) {
		*ptlp = ptl;
		return pte;
	}
	rmap_pte_unmap_unlock(pte, ptl);
	return NULL;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
{
	unsigned long address = vma_address(page, vma);
	spinlock_t *ptl;
	pte_t *pte;

	if (address < vma->vm_start || address >= vma->vm_end)
		return 0;
	pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
	if (!pte)
		return 0;
	rmap_pte_unmap_unlock(pte, ptl);
	return 1;
}

int is_vma_temporary_stack(struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VMF_GROWS_DOWN))
		return 0;
	return (vma->vm_flags & (VMF_SEQ_READ | VMF_RAND_READ)) == (VMF_SEQ_READ | VMF_RAND_READ);
}

static struct anon_vma *rmap_walk_anon_lock(struct page *page, struct rmap_walk_control *rwc)
{
	struct anon_vma *anon_vma;

	if (rwc->anon_lock)
		return rwc->anon_lock(page);
	anon_vma = page_anon_vma(page);
	if (!anon_vma)
		return NULL;
	anon_vma_lock_read(anon_vma);
	return anon_vma;
}

// The walk of an anonymous page whose anon_vma root the caller holds (a huge-page split holds
// it for writing across several walks).
static int __rmap_walk_anon(struct page *page, struct anon_vma *anon_vma,
			    struct rmap_walk_control *rwc)
{
	unsigned long pgoff = page->index;
	struct anon_vma_chain *avc;
	int ret = UNMAP_AGAIN;

	for (avc = avc_itree_iter_first(&anon_vma->rb_root, pgoff, pgoff); avc;
	     avc = avc_itree_iter_next(avc, pgoff, pgoff)) {
		struct vm_area_struct *vma = avc->vma;
		unsigned long address = vma_address(page, vma);

		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		ret = rwc->rmap_one(page, vma, address, rwc->arg);
		if (ret != UNMAP_AGAIN)
			break;
		if (rwc->done && rwc->done(page))
			break;
	}
	return ret;
}

int rmap_walk_anon_locked(struct page *page, struct rmap_walk_control *rwc)
{
	struct anon_vma *anon_vma = page_anon_vma(page);

	return anon_vma ? __rmap_walk_anon(page, anon_vma, rwc) : UNMAP_AGAIN;
}

static int rmap_walk_anon(struct page *page, struct rmap_walk_control *rwc)
{
	struct anon_vma *anon_vma = rmap_walk_anon_lock(page, rwc);
	int ret;

	if (!anon_vma)
		return UNMAP_AGAIN;
	ret = __rmap_walk_anon(page, anon_vma, rwc);
	anon_vma_unlock_read(anon_vma);
	return ret;
}

// The page is locked, so its mapping cannot be freed under the walk.
static int rmap_walk_file(struct page *page, struct rmap_walk_control *rwc)
{
	struct address_space *mapping = page->mapping;
	unsigned long pgoff = page_pgoff(page);
	struct vm_area_struct *vma;
	int ret = UNMAP_AGAIN;

	BUG_ON(!PageLocked(page));
	if (!mapping)
		return ret;
	i_mmap_lock_read(mapping);
	for (vma = vma_itree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
	     vma = vma_itree_iter_next(vma, pgoff, pgoff)) {
		unsigned long address = vma_address(page, vma);

		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		ret = rwc->rmap_one(page, vma, address, rwc->arg);
		if (ret != UNMAP_AGAIN)
			break;
		if (rwc->done && rwc->done(page))
			break;
	}
	i_mmap_unlock_read(mapping);
	return ret;
}

// Every chain of the anon_vma's tree: a merged page has no one offset to look up.
struct anon_vma_chain *anon_vma_chain_first(struct anon_vma *anon_vma)
{
	return avc_itree_iter_first(&anon_vma->rb_root, 0, ULONG_MAX);
}

struct anon_vma_chain *anon_vma_chain_next(struct anon_vma_chain *avc)
{
	return avc_itree_iter_next(avc, 0, ULONG_MAX);
}

int rmap_walk(struct page *page, struct rmap_walk_control *rwc)
{
	if (unlikely(PageKsm(page)))
		return rmap_walk_ksm(page, rwc);
	if (PageAnon(page))
		return rmap_walk_anon(page, rwc);
	return rmap_walk_file(page, rwc);
}

// ---- the walk's clients ----

static void rmap_flush_page(struct vm_area_struct *vma, unsigned long address)
{
	flush_tlb_mm_range(vma->vm_mm, address, address + PAGE_SIZE, vma->vm_flags);
}

// Young through the primary entry or through any secondary mapping of the page; both are
// cleared.
static inline int ptep_clear_flush_young_notify(struct vm_area_struct *vma, unsigned long address,
						pte_t *pte)
{
	int young = ptep_clear_flush_young(vma, address, pte);

	young |= mmu_notifier_clear_flush_young(vma->vm_mm, address, address + PAGE_SIZE);
	return young;
}

static int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
			    void *arg)
{
	struct mm_struct *mm = vma->vm_mm;
	enum ttu_flags flags = (enum ttu_flags)(unsigned long)arg;
	int ret = UNMAP_AGAIN;
	spinlock_t *ptl;
	pte_t *pte, pteval;

	// One huge entry maps the whole page; no table below it to walk.
	if (PageHuge(page))
		return hugetlb_try_to_unmap_one(page, vma, address, flags);
	pte = __page_check_address(page, mm, address, &ptl, 0);
	if (!pte)
		return ret;

	if (!(flags & TTU_IGNORE_MLOCK)) {
		if (vma->vm_flags & VMF_LOCKED) {
			rmap_pte_unmap_unlock(pte, ptl);
			if (down_read_trylock(&mm->mmap_sem)) {
				if (vma->vm_flags & VMF_LOCKED) {
					mlock_vma_page(page);
					ret = UNMAP_MLOCK;
				}
				up_read(&mm->mmap_sem);
			}
			return ret;
		}
		if (flags & TTU_MUNLOCK) {
			rmap_pte_unmap_unlock(pte, ptl);
			return ret;
		}
	}
	if (!(flags & TTU_IGNORE_ACCESS)) {
		if (ptep_clear_flush_young_notify(vma, address, pte)) {
			rmap_pte_unmap_unlock(pte, ptl);
			rmap_flush_page(vma, address);
			return UNMAP_FAIL;
		}
	}

	// A poisoned page's entries keep its frame number in a poison entry, so that a later touch
	// is told the data is gone rather than finding a fresh page.
	bool poison = PageHWPoison(page) && !(flags & TTU_IGNORE_HWPOISON);

	// An anonymous page goes to a new frame, or to the swap slot of its swap-cache place;
	// without one the caller keeps it.
	if (PageAnon(page) && !poison && !(flags & TTU_MIGRATION)) {
		if (!PageSwapCache(page) ||
		    swap_duplicate((swp_entry_t){ page_private(page) }) < 0) {
			rmap_pte_unmap_unlock(pte, ptl);
			return UNMAP_FAIL;
		}
	}
	pteval = ptep_get_and_clear(pte);
	rmap_flush_page(vma, address);
	if (pte_dirty(pteval))
		set_page_dirty(page);
	update_hiwater_rss(mm);
	if (poison) {
		dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
		set_pte(pte, swp_entry_to_pte(swp_entry(SWP_TYPE_HWPOISON, page_to_pfn(page))));
	} else if (flags & TTU_MIGRATION) {
		// The entry keeps counting as the page's kind until it maps the new frame.
		set_pte(pte, swp_entry_to_pte(make_migration_entry(page, pte_write(pteval))));
	} else if (PageAnon(page)) {
		set_pte(pte, swp_entry_to_pte((swp_entry_t){ page_private(page) }));
		mm_add_to_swap_list(mm);
		dec_mm_counter(mm, MM_ANONPAGES);
		inc_mm_counter(mm, MM_SWAPENTS);
	} else {
		dec_mm_counter(mm, MM_FILEPAGES);
	}
	page_remove_rmap(page);
	put_page(page);
	rmap_pte_unmap_unlock(pte, ptl);
	mmu_notifier_invalidate_page(mm, address);
	return ret;
}

static int page_not_mapped(struct page *page)
{
	return !page_mapped(page);
}

int try_to_unmap(struct page *page, enum ttu_flags flags)
{
	struct rmap_walk_control rwc = {};
	int ret;

	rwc.rmap_one = try_to_unmap_one;
	rwc.arg = (void *)(unsigned long)flags;
	rwc.done = page_not_mapped;
	rwc.anon_lock = page_lock_anon_vma_read;
	ret = rmap_walk(page, &rwc);
	if (ret != UNMAP_MLOCK && !page_mapped(page))
		ret = UNMAP_SUCCESS;
	return ret;
}

int try_to_munlock(struct page *page)
{
	struct rmap_walk_control rwc = {};

	BUG_ON(!PageLocked(page) || PageLRU(page));
	rwc.rmap_one = try_to_unmap_one;
	rwc.arg = (void *)(unsigned long)TTU_MUNLOCK;
	rwc.done = page_not_mapped;
	rwc.anon_lock = page_lock_anon_vma_read;
	return rmap_walk(page, &rwc);
}

static int page_referenced_one(struct page *page, struct vm_area_struct *vma,
			       unsigned long address, void *arg)
{
	struct page_referenced_arg *pra = (struct page_referenced_arg *)arg;
	spinlock_t *ptl;
	pte_t *pte;
	int referenced = 0;

	// A huge page is asked as it is mapped, whole: splitting it first would age it as 512
	// pages nobody touched yet.
	if (unlikely(PageTransHuge(page))) {
		pmd_t *pmd = page_check_address_pmd(page, vma->vm_mm, address, false, &ptl);

		if (!pmd)
			return UNMAP_AGAIN;
		if (vma->vm_flags & VMF_LOCKED) {
			spin_unlock(ptl);
			pra->vm_flags |= VMF_LOCKED;
			return UNMAP_FAIL;
		}
		if (pmdp_clear_flush_young_notify(vma, address, pmd) &&
		    likely(!(vma->vm_flags & VMF_SEQ_READ)))
			referenced++;
		spin_unlock(ptl);
		goto counted;
	}
	pte = __page_check_address(page, vma->vm_mm, address, &ptl, 0);
	if (!pte)
		return UNMAP_AGAIN;
	if (vma->vm_flags & VMF_LOCKED) {
		rmap_pte_unmap_unlock(pte, ptl);
		pra->vm_flags |= VMF_LOCKED;
		return UNMAP_FAIL; // a locked page is referenced enough
	}
	if (ptep_clear_flush_young_notify(vma, address, pte)) {
		// Sequential-read advice says the page will not be needed again soon.
		if (likely(!(vma->vm_flags & VMF_SEQ_READ)))
			referenced++;
	}
	rmap_pte_unmap_unlock(pte, ptl);
	if (referenced)
		rmap_flush_page(vma, address);
counted:
	if (referenced) {
		pra->referenced++;
		pra->vm_flags |= vma->vm_flags;
	}
	pra->mapcount--;
	if (!pra->mapcount)
		return UNMAP_SUCCESS;
	return UNMAP_AGAIN;
}

// A group's reclaim ages its pages by the group's own use: a page shared with another group's
// address space is not kept in memory here by what that group does with it.
static int invalid_page_referenced_vma(struct vm_area_struct *vma, void *arg)
{
	struct page_referenced_arg *pra = (struct page_referenced_arg *)arg;

	return !mm_match_cgroup(vma->vm_mm, pra->memcg);
}

int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg,
		    unsigned long *vm_flags)
{
	struct page_referenced_arg pra = {};
	struct rmap_walk_control rwc = {};
	bool we_locked = false;

	*vm_flags = 0;
	if (!page_mapped(page) || !page_rmapping(page))
		return 0;
	pra.mapcount = page_mapcount(page);
	pra.memcg = memcg;
	// A merged page's walk needs the lock that keeps its node.
	if (!is_locked && (!PageAnon(page) || PageKsm(page))) {
		if (!trylock_page(page))
			return 1;
		we_locked = true;
	}
	rwc.rmap_one = page_referenced_one;
	rwc.arg = &pra;
	rwc.anon_lock = page_lock_anon_vma_read;
	if (memcg)
		rwc.invalid_vma = invalid_page_referenced_vma;
	rmap_walk(page, &rwc);
	*vm_flags = pra.vm_flags;
	if (we_locked)
		unlock_page(page);
	return pra.referenced;
}

static int page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
			    void *arg)
{
	int *cleaned = (int *)arg;
	spinlock_t *ptl;
	pte_t *pte;

	pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
	if (!pte)
		return UNMAP_AGAIN;
	if (pte_dirty(*pte) || pte_write(*pte)) {
		pte_t entry = ptep_get_and_clear(pte);

		rmap_flush_page(vma, address);
		entry = pte_wrprotect(entry);
		entry = pte_mkclean(entry);
		set_pte(pte, entry);
		(*cleaned)++;
		rmap_pte_unmap_unlock(pte, ptl);
		mmu_notifier_invalidate_page(vma->vm_mm, address);
		return UNMAP_AGAIN;
	}
	rmap_pte_unmap_unlock(pte, ptl);
	return UNMAP_AGAIN;
}

static int invalid_mkclean_vma(struct vm_area_struct *vma, void *arg)
{
	(void)arg;
	return !(vma->vm_flags & VMF_SHARED);
}

// Write-protects and cleans every shared mapping of a file page, so that the next write through
// any of them faults and dirties the page again; returns how many entries were cleaned.
int page_mkclean(struct page *page)
{
	struct rmap_walk_control rwc = {};
	int cleaned = 0;

	BUG_ON(!PageLocked(page));
	if (!page_mapped(page) || !page_mapping(page))
		return 0;
	rwc.rmap_one = page_mkclean_one;
	rwc.arg = &cleaned;
	rwc.invalid_vma = invalid_mkclean_vma;
	rmap_walk(page, &rwc);
	return cleaned;
}
