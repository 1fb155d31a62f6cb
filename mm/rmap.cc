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
#include <norvo/swap.h>
#include <norvo/slab.h>
#include <norvo/rcupdate.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/vmstat.h>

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

static struct anon_vma *anon_vma_alloc(void)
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

void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;

	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

static inline struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static void anon_vma_chain_free(struct anon_vma_chain *avc)
{
	kmem_cache_free(anon_vma_chain_cachep, avc);
}

// The chains of an anon_vma are ordered by the page offset of their VMA.
static void anon_vma_interval_tree_insert(struct anon_vma_chain *avc, struct rb_root *root)
{
	struct rb_node **link = &root->rb_node, *parent = NULL;
	unsigned long key = avc->vma->vm_pgoff;

	avc->rb_subtree_last = avc->vma->vm_pgoff + vma_pages(avc->vma) - 1;
	while (*link) {
		struct anon_vma_chain *cur = rb_entry(*link, struct anon_vma_chain, rb);

		parent = *link;
		if (key < cur->vma->vm_pgoff)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	rb_link_node(&avc->rb, parent, link);
	rb_insert_color(&avc->rb, root);
}

static void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc,
				struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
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

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	struct anon_vma_chain *avc;
	struct anon_vma *anon_vma;
	int error;

	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = NULL;
	error = anon_vma_clone(vma, pvma);
	if (error)
		return error;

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

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc, *next;

	if (vma->anon_vma)
		vma->anon_vma->degree--;
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		bool empty;

		anon_vma_lock_write(anon_vma);
		rb_erase(&avc->rb, &anon_vma->rb_root);
		empty = RB_EMPTY_ROOT(&anon_vma->rb_root);
		if (empty)
			anon_vma->parent->degree--;
		anon_vma_unlock_write(anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
		// The last chain of an anon_vma held its reference: drop it outside the lock.
		if (empty)
			put_anon_vma(anon_vma);
	}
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
	atomic_set(&page->_mapcount, 0);
	__mod_zone_page_state(page_zone(page), NR_ANON_PAGES, 1);
	__page_set_anon_rmap(page, vma, address, 1);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	if (atomic_inc_and_test(&page->_mapcount))
		__mod_zone_page_state(page_zone(page), NR_ANON_PAGES, 1);
	__page_set_anon_rmap(page, vma, address, 0);
}

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	struct anon_vma *anon_vma = vma->anon_vma;

	(void)address;
	page->mapping = (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON);
}

void page_add_file_rmap(struct page *page)
{
	if (atomic_inc_and_test(&page->_mapcount))
		mod_zone_page_state(page_zone(page), NR_FILE_MAPPED, 1);
}

void page_remove_rmap(struct page *page)
{
	if (!atomic_add_negative(-1, &page->_mapcount))
		return;
	if (PageAnon(page))
		mod_zone_page_state(page_zone(page), NR_ANON_PAGES, -1);
	else
		mod_zone_page_state(page_zone(page), NR_FILE_MAPPED, -1);
	if (unlikely(PageMlocked(page)))
		clear_page_mlock(page);
}
