// Same-page merging: the scanner thread ksmd, its two content-ordered trees, the registration
// of address spaces, the unsharing of merged pages and their reverse-map walk.
//
// A merged page is found again only through its mapping word (stable node + 3), which is tested
// again after every reference or lock taken on the page: the page may be freed and reused, or
// migrate (ksm_migrate_page updates kpfn before it retires the old page), at any moment.
// A merge is safe because the entry is write-protected with the reference count checked while it
// is clear (nobody else, such as direct I/O, holds the page), and the contents are compared again
// with the page locked.
//
// Locks: ksm_thread_mutex serialises a scanning batch with run changes, and guards both trees,
// the counters and the cursor's position within a slot; ksm_mmlist_lock (a spin lock, taken
// inside an address space's mmap_sem) guards the slot hash, the slot list and the cursor's slot.
#include <norvo/ksm.h>
#include <norvo/mm.h>
#include <norvo/rmap.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/migrate.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/kthread.h>
#include <norvo/freezer.h>
#include <norvo/wait.h>
#include <norvo/jhash.h>
#include <norvo/rbtree.h>
#include <norvo/highmem.h>
#include <norvo/pagemap.h>
#include <norvo/mmu_notifier.h>
#include <norvo/kobject.h>
#include <norvo/sysfs.h>
#include <norvo/kstrtox.h>
#include <norvo/mman.h>
#include <norvo/oom.h>
#include <norvo/jiffies.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include "internal.h"

// ---- records -------------------------------------------------------------------------------------

struct stable_node {
	union {
		struct rb_node node; // in one_stable_tree
		struct {
			struct list_head *head; // &migrate_nodes while parked off the tree
			struct list_head list;
		};
	};
	struct hlist_head hlist; // the rmap_items mapping this page
	unsigned long kpfn;
};

#define ITEM_SEQ_MASK 0xffUL
#define ITEM_UNSTABLE_BIT 0x100UL
#define ITEM_STABLE_BIT 0x200UL

struct rmap_item {
	struct rmap_item *rmap_list; // next item of the address space, ascending
	struct anon_vma *anon_vma; // while stable, a reference held
	struct mm_struct *mm;
	unsigned long address; // page address and the ITEM_* bits
	unsigned int oldchecksum;
	union {
		struct rb_node node; // while unstable
		struct {
			struct stable_node *head; // while stable
			struct hlist_node hlist;
		};
	};
};

struct mm_slot {
	struct hlist_node link; // in mm_slots_hash
	struct list_head mm_list; // in the list headed by ksm_mm_head
	struct rmap_item *rmap_list;
	struct mm_struct *mm; // an mm_count reference
};

struct ksm_scan {
	struct mm_slot *mm_slot;
	unsigned long address;
	struct rmap_item **rmap_list;
	unsigned long seqnr;
};

#define MM_SLOTS_HASH_BITS 10

static struct hlist_head mm_slots_hash[1 << MM_SLOTS_HASH_BITS];
static struct mm_slot ksm_mm_head = { .mm_list = LIST_HEAD_INIT(ksm_mm_head.mm_list) };
static struct ksm_scan ksm_scan = { .mm_slot = &ksm_mm_head };

static struct rb_root one_stable_tree = RB_ROOT;
static struct rb_root one_unstable_tree = RB_ROOT;
// Nodes parked off the tree; one memory node here, so nothing fills it.
static LIST_HEAD(migrate_nodes);

static struct kmem_cache *rmap_item_cache;
static struct kmem_cache *stable_node_cache;
static struct kmem_cache *mm_slot_cache;

static unsigned long ksm_pages_shared;
static unsigned long ksm_pages_sharing;
static unsigned long ksm_pages_unshared;
static unsigned long ksm_rmap_items;

static unsigned int ksm_thread_pages_to_scan = 100;
static unsigned int ksm_thread_sleep_millisecs = 20;
static unsigned long ksm_run = KSM_MODE_STOP;

static DECLARE_WAIT_QUEUE_HEAD(ksm_thread_wait);
static DEFINE_MUTEX(ksm_thread_mutex);
static DEFINE_SPINLOCK(ksm_mmlist_lock);

static inline struct rmap_item *alloc_rmap_item(void)
{
	struct rmap_item *item;

	if (!rmap_item_cache)
		return NULL;
	item = (struct rmap_item *)kmem_cache_zalloc(rmap_item_cache,
						     GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	if (item)
		ksm_rmap_items++;
	return item;
}

static inline void free_rmap_item(struct rmap_item *item)
{
	ksm_rmap_items--;
	item->mm = NULL;
	kmem_cache_free(rmap_item_cache, item);
}

static inline struct stable_node *alloc_stable_node(void)
{
	return (struct stable_node *)kmem_cache_alloc(stable_node_cache, GFP_KERNEL);
}

static inline void free_stable_node(struct stable_node *node)
{
	kmem_cache_free(stable_node_cache, node);
}

static inline struct mm_slot *alloc_mm_slot(void)
{
	if (!mm_slot_cache)
		return NULL;
	return (struct mm_slot *)kmem_cache_zalloc(mm_slot_cache, GFP_KERNEL);
}

static inline void free_mm_slot(struct mm_slot *slot)
{
	kmem_cache_free(mm_slot_cache, slot);
}

// The top bits of the product: the multiplier spreads neighbouring addresses apart.
static inline unsigned int mm_slot_bucket(struct mm_struct *mm)
{
	return (u32)((u32)(unsigned long)mm * 0x9E370001U) >> (32 - MM_SLOTS_HASH_BITS);
}

static struct mm_slot *get_mm_slot(struct mm_struct *mm)
{
	struct mm_slot *slot;

	hlist_for_each_entry(slot, &mm_slots_hash[mm_slot_bucket(mm)], link)
		if (slot->mm == mm)
			return slot;
	return NULL;
}

// Drops a slot that is already off the hash and the list.
static void release_mm_slot(struct mm_slot *slot, struct mm_struct *mm)
{
	free_mm_slot(slot);
	clear_bit(MMFL_VM_MERGEABLE, &mm->flags);
	mmdrop(mm);
}

// The address space is going: it has no mappings left to scan or to unshare.
static inline bool ksm_test_exit(struct mm_struct *mm)
{
	return atomic_read(&mm->mm_users) == 0;
}

static inline struct stable_node *page_stable_node(struct page *page)
{
	return PageKsm(page) ? (struct stable_node *)((unsigned long)page->mapping & ~3UL) : NULL;
}

static inline void set_page_stable_node(struct page *page, struct stable_node *node)
{
	page->mapping = (struct address_space *)((unsigned long)node + PAGE_MAPPING_FLAGS);
}

// ---- unsharing -----------------------------------------------------------------------------------

// A page on its way to another frame shows as a migration entry: waits until it is mapped
// again, and says whether there was one. Unsharing that passed it by would leave a merged page
// mapped once the move ends.
static bool wait_for_migration(struct vm_area_struct *vma, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(vma->vm_mm, addr);
	pte_t *ptep;
	bool moving;

	if (!pmd || !pmd_present(*pmd) || pmd_large(*pmd))
		return false;
	// Read unlocked as a hint: the wait looks again under the table lock.
	ptep = (pte_t *)kmap_atomic(pfn_to_page(pmd_pfn(*pmd))) + pte_index(addr);
	moving = is_migration_pte(*ptep);
	kunmap_atomic(ptep);
	if (moving)
		migration_entry_wait(vma->vm_mm, pmd, addr);
	return moving;
}

// Gives the mapping at addr its own copy if it maps a merged page. The fault may be retried
// (a racing fault, a page being locked or moved), hence the loop.
static int break_ksm(struct vm_area_struct *vma, unsigned long addr)
{
	struct page *page;
	int ret = 0;

	do {
		cond_resched();
		page = follow_page_mask(vma, addr, FOLL_GET | FOLL_MIGRATION);
		if (IS_ERR_OR_NULL(page)) {
			if (!wait_for_migration(vma, addr))
				break;
			ret = 0;
			continue;
		}
		if (PageKsm(page))
			ret = handle_mm_fault(vma->vm_mm, vma, addr, FF_WRITE);
		else
			ret = FR_WRITE;
		put_page(page);
	} while (!(ret & (FR_WRITE | FR_SIGBUS | FR_SIGSEGV | FR_OOM)));
	return (ret & FR_OOM) ? -ENOMEM : 0;
}

static struct vm_area_struct *find_mergeable_vma(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma;

	if (ksm_test_exit(mm))
		return NULL;
	vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr)
		return NULL;
	if (!(vma->vm_flags & VMF_MERGEABLE) || !vma->anon_vma)
		return NULL;
	return vma;
}

static void break_cow(struct rmap_item *item)
{
	struct mm_struct *mm = item->mm;
	unsigned long addr = item->address & PAGE_MASK;
	struct vm_area_struct *vma;

	// The item was merged and then failed to join a node: it gives up its anon_vma reference.
	put_anon_vma(item->anon_vma);
	down_read(&mm->mmap_sem);
	vma = find_mergeable_vma(mm, addr);
	if (vma)
		break_ksm(vma, addr);
	up_read(&mm->mmap_sem);
}

static int unmerge_ksm_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	int err = 0;

	for (unsigned long addr = start; addr < end && !err; addr += PAGE_SIZE) {
		if (ksm_test_exit(vma->vm_mm))
			break;
		if (signal_pending(current))
			err = -ERESTARTSYS;
		else
			err = break_ksm(vma, addr);
	}
	return err;
}

// ---- the trees -----------------------------------------------------------------------------------

static void remove_node_from_stable_tree(struct stable_node *node)
{
	struct rmap_item *item;

	hlist_for_each_entry(item, &node->hlist, hlist) {
		if (item->hlist.next)
			ksm_pages_sharing--;
		else
			ksm_pages_shared--;
		put_anon_vma(item->anon_vma);
		item->address &= PAGE_MASK;
		cond_resched();
	}
	rb_erase(&node->node, &one_stable_tree);
	free_stable_node(node);
}

// The node's page with a reference (and locked if asked), or NULL when the node is stale, in
// which case it is gone from the tree.
static struct page *get_ksm_page(struct stable_node *node, bool lock_it)
{
	const void *expected = (const void *)((unsigned long)node + PAGE_MAPPING_FLAGS);
	struct page *page;
	unsigned long kpfn;

again:
	kpfn = READ_ONCE(node->kpfn);
	page = pfn_to_page(kpfn);
	// Pairs with the write barrier of ksm_migrate_page: a new kpfn is seen before the old
	// page's retired mapping.
	smp_rmb();
	if (READ_ONCE(page->mapping) != expected)
		goto stale;
	// A zero count while in the swap cache is the cache freezing it for a moment; any other
	// zero is a page on its way to being freed.
	while (!atomic_inc_not_zero(&page->_count)) {
		if (!PageSwapCache(page) || READ_ONCE(page->mapping) != expected)
			goto stale;
		cpu_relax();
	}
	if (READ_ONCE(page->mapping) != expected) {
		put_page(page);
		goto stale;
	}
	if (lock_it) {
		lock_page(page);
		if (READ_ONCE(page->mapping) != expected) {
			unlock_page(page);
			put_page(page);
			goto stale;
		}
	}
	return page;

stale:
	smp_rmb();
	if (READ_ONCE(node->kpfn) != kpfn)
		goto again;
	remove_node_from_stable_tree(node);
	return NULL;
}

static void remove_rmap_item_from_tree(struct rmap_item *item)
{
	if (item->address & ITEM_STABLE_BIT) {
		struct stable_node *node = item->head;
		struct page *page = get_ksm_page(node, true);

		// A stale node has released all its items already.
		if (!page)
			goto out;
		hlist_del(&item->hlist);
		unlock_page(page);
		put_page(page);
		if (!hlist_empty(&node->hlist))
			ksm_pages_sharing--;
		else
			ksm_pages_shared--;
		put_anon_vma(item->anon_vma);
		item->address &= PAGE_MASK;
	} else if (item->address & ITEM_UNSTABLE_BIT) {
		const unsigned char age = (unsigned char)(ksm_scan.seqnr - item->address);

		// The tree was emptied when this scan began: only this scan's nodes are in it.
		BUG_ON(age > 1);
		if (!age)
			rb_erase(&item->node, &one_unstable_tree);
		ksm_pages_unshared--;
		item->address &= PAGE_MASK;
	}
out:
	cond_resched();
}

static void remove_trailing_rmap_items(struct rmap_item **rmap_list)
{
	while (*rmap_list) {
		struct rmap_item *item = *rmap_list;

		*rmap_list = item->rmap_list;
		remove_rmap_item_from_tree(item);
		free_rmap_item(item);
	}
}

static u32 calc_checksum(struct page *page)
{
	void *addr = kmap_atomic(page);
	u32 checksum = jhash2((const u32 *)addr, PAGE_SIZE / 4, 17);

	kunmap_atomic(addr);
	return checksum;
}

static int memcmp_pages(struct page *page1, struct page *page2)
{
	void *a = kmap_atomic(page1);
	void *b = kmap_atomic(page2);
	int ret = memcmp(a, b, PAGE_SIZE);

	kunmap_atomic(b);
	kunmap_atomic(a);
	return ret;
}

// The stable page with the same contents, with a reference; NULL if none.
static struct page *stable_tree_search(struct page *page)
{
	struct stable_node *page_node = page_stable_node(page);
	struct rb_node *n = one_stable_tree.rb_node;

	// A forked merged page is its own answer.
	if (page_node && page_node->head != &migrate_nodes) {
		get_page(page);
		return page;
	}
	while (n) {
		struct stable_node *node = rb_entry(n, struct stable_node, node);
		struct page *tree_page;
		int ret;

		cond_resched();
		// A stale node leaves the tree, which may rebalance under the descent: stop.
		tree_page = get_ksm_page(node, false);
		if (!tree_page)
			return NULL;
		ret = memcmp_pages(page, tree_page);
		put_page(tree_page);
		if (ret < 0) {
			n = n->rb_left;
		} else if (ret > 0) {
			n = n->rb_right;
		} else {
			// The lock waits out a migration or a merge of the page in progress.
			tree_page = get_ksm_page(node, true);
			if (!tree_page)
				return NULL;
			unlock_page(tree_page);
			return tree_page;
		}
	}
	return NULL;
}

// A node for the newly merged, locked kpage; NULL when an equal or stale node is met (the page
// may have changed before it was write-protected) or none can be allocated.
static struct stable_node *stable_tree_insert(struct page *kpage)
{
	struct rb_node **link = &one_stable_tree.rb_node, *parent = NULL;
	struct stable_node *node;

	while (*link) {
		struct stable_node *tree_node = rb_entry(*link, struct stable_node, node);
		struct page *tree_page;
		int ret;

		cond_resched();
		tree_page = get_ksm_page(tree_node, false);
		if (!tree_page)
			return NULL;
		ret = memcmp_pages(kpage, tree_page);
		put_page(tree_page);
		parent = *link;
		if (ret < 0)
			link = &parent->rb_left;
		else if (ret > 0)
			link = &parent->rb_right;
		else
			return NULL;
	}
	node = alloc_stable_node();
	if (!node)
		return NULL;
	INIT_HLIST_HEAD(&node->hlist);
	node->kpfn = page_to_pfn(kpage);
	set_page_stable_node(kpage, node);
	rb_link_node(&node->node, parent, link);
	rb_insert_color(&node->node, &one_stable_tree);
	return node;
}

static void stable_tree_append(struct rmap_item *item, struct stable_node *node)
{
	item->head = node;
	item->address |= ITEM_STABLE_BIT;
	hlist_add_head(&item->hlist, &node->hlist);
	if (item->hlist.next)
		ksm_pages_sharing++;
	else
		ksm_pages_shared++;
}

// The item's page if it is still an anonymous page of a mergeable area, with a reference.
static struct page *get_mergeable_page(struct rmap_item *item)
{
	struct mm_struct *mm = item->mm;
	unsigned long addr = item->address & PAGE_MASK;
	struct vm_area_struct *vma;
	struct page *page = NULL;

	down_read(&mm->mmap_sem);
	vma = find_mergeable_vma(mm, addr);
	if (!vma)
		goto out;
	page = follow_page_mask(vma, addr, FOLL_GET);
	if (IS_ERR_OR_NULL(page)) {
		page = NULL;
		goto out;
	}
	if (!PageAnon(page)) {
		put_page(page);
		page = NULL;
	}
out:
	up_read(&mm->mmap_sem);
	return page;
}

// An item of the unstable tree whose page equals ours (that page in *tree_pagep, with a
// reference); else the item is inserted and NULL returned.
static struct rmap_item *unstable_tree_search_insert(struct rmap_item *item, struct page *page,
						     struct page **tree_pagep)
{
	struct rb_node **link = &one_unstable_tree.rb_node, *parent = NULL;

	while (*link) {
		struct rmap_item *tree_item = rb_entry(*link, struct rmap_item, node);
		struct page *tree_page;
		int ret;

		cond_resched();
		tree_page = get_mergeable_page(tree_item);
		if (!tree_page)
			return NULL;
		// A page of our own fork: no merge with itself.
		if (page == tree_page) {
			put_page(tree_page);
			return NULL;
		}
		ret = memcmp_pages(page, tree_page);
		parent = *link;
		if (ret < 0) {
			put_page(tree_page);
			link = &parent->rb_left;
		} else if (ret > 0) {
			put_page(tree_page);
			link = &parent->rb_right;
		} else {
			*tree_pagep = tree_page;
			return tree_item;
		}
	}
	item->address |= ITEM_UNSTABLE_BIT | (ksm_scan.seqnr & ITEM_SEQ_MASK);
	rb_link_node(&item->node, parent, link);
	rb_insert_color(&item->node, &one_unstable_tree);
	ksm_pages_unshared++;
	return NULL;
}

// ---- merging -------------------------------------------------------------------------------------

// Makes the entry of page in vma read-only and clean, proving first that only its mappings and
// our lookup hold the page. 0 with the entry in *orig_pte, or -EFAULT.
static int write_protect_page(struct vm_area_struct *vma, struct page *page, pte_t *orig_pte)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long addr = page_address_in_vma(page, vma);
	spinlock_t *ptl;
	pte_t *ptep;
	int err = -EFAULT;

	if (addr == (unsigned long)-EFAULT)
		return err;
	mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
	ptep = __page_check_address(page, mm, addr, &ptl, 0);
	if (!ptep)
		goto out_mn;
	if (pte_write(*ptep) || pte_dirty(*ptep)) {
		const int swapped = PageSwapCache(page);
		pte_t entry = ptep_clear_flush(vma, addr, ptep);

		mmu_notifier_invalidate_range(mm, addr, addr + PAGE_SIZE);
		// With the entry clear nobody can take a new reference through it: any beyond the
		// mappings', ours and the swap cache's is a pin such as direct I/O.
		if (page_mapcount(page) + 1 + swapped != page_count(page)) {
			set_pte(ptep, entry);
			goto out_unlock;
		}
		if (pte_dirty(entry))
			set_page_dirty(page);
		entry = pte_mkclean(pte_wrprotect(entry));
		mmu_notifier_change_pte(mm, addr, entry);
		set_pte(ptep, entry);
	}
	*orig_pte = *ptep;
	err = 0;
out_unlock:
	kunmap_atomic(ptep);
	spin_unlock(ptl);
out_mn:
	mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
	return err;
}

// Maps kpage instead of page at page's address, if the entry is still orig_pte.
static int replace_page(struct vm_area_struct *vma, struct page *page, struct page *kpage,
			pte_t orig_pte)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long addr = page_address_in_vma(page, vma);
	spinlock_t *ptl;
	pmd_t *pmd;
	pte_t *ptep;
	int err = -EFAULT;

	if (addr == (unsigned long)-EFAULT)
		return err;
	pmd = mm_find_pmd(mm, addr);
	if (!pmd || !pmd_present(*pmd) || pmd_large(*pmd))
		return err;
	mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
	ptl = &pfn_to_page(pmd_pfn(*pmd))->ptl;
	spin_lock(ptl);
	ptep = (pte_t *)kmap_atomic(pfn_to_page(pmd_pfn(*pmd))) + pte_index(addr);
	if (!pte_same(*ptep, orig_pte)) {
		kunmap_atomic(ptep);
		spin_unlock(ptl);
		goto out_mn;
	}
	get_page(kpage);
	page_add_anon_rmap(kpage, vma, addr);
	ptep_clear_flush(vma, addr, ptep);
	mmu_notifier_invalidate_range(mm, addr, addr + PAGE_SIZE);
	{
		const pte_t entry = pfn_pte(page_to_pfn(kpage), vma->vm_page_prot);

		mmu_notifier_change_pte(mm, addr, entry);
		set_pte(ptep, entry);
	}
	page_remove_rmap(page);
	if (!page_mapped(page))
		try_to_free_swap(page);
	put_page(page);
	kunmap_atomic(ptep);
	spin_unlock(ptl);
	err = 0;
out_mn:
	mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
	return err;
}

// Merges page into kpage, or without kpage makes page a merged page of its own. 0 or -EFAULT.
static int try_to_merge_one_page(struct vm_area_struct *vma, struct page *page, struct page *kpage)
{
	pte_t orig_pte = __pte(0);
	int err = -EFAULT;

	if (page == kpage)
		return 0;
	if (PageCompound(page) || !PageAnon(page))
		return err;
	// No waiting: the page will be met again.
	if (!trylock_page(page))
		return err;
	if (write_protect_page(vma, page, &orig_pte) == 0) {
		if (!kpage) {
			set_page_stable_node(page, NULL);
			mark_page_accessed(page);
			err = 0;
		} else if (!memcmp_pages(page, kpage)) {
			err = replace_page(vma, page, kpage, orig_pte);
		}
	}
	if ((vma->vm_flags & VMF_LOCKED) && kpage && !err) {
		munlock_vma_page(page);
		if (!PageMlocked(kpage)) {
			unlock_page(page);
			lock_page(kpage);
			mlock_vma_page(kpage);
			page = kpage; // unlocked below
		}
	}
	unlock_page(page);
	return err;
}

static int try_to_merge_with_ksm_page(struct rmap_item *item, struct page *page, struct page *kpage)
{
	struct mm_struct *mm = item->mm;
	struct vm_area_struct *vma;
	int err = -EFAULT;

	down_read(&mm->mmap_sem);
	vma = find_mergeable_vma(mm, item->address & PAGE_MASK);
	if (!vma)
		goto out;
	err = try_to_merge_one_page(vma, page, kpage);
	if (err)
		goto out;
	remove_rmap_item_from_tree(item);
	// The reverse-map walk reaches the mappings through it.
	item->anon_vma = vma->anon_vma;
	get_anon_vma(vma->anon_vma);
out:
	up_read(&mm->mmap_sem);
	return err;
}

static struct page *try_to_merge_two_pages(struct rmap_item *item, struct page *page,
					   struct rmap_item *tree_item, struct page *tree_page)
{
	int err = try_to_merge_with_ksm_page(item, page, NULL);

	if (!err) {
		err = try_to_merge_with_ksm_page(tree_item, tree_page, page);
		if (err)
			break_cow(item);
	}
	return err ? NULL : page;
}

static void cmp_and_merge_page(struct page *page, struct rmap_item *item)
{
	struct stable_node *node = page_stable_node(page);
	struct rmap_item *tree_item;
	struct page *kpage, *tree_page;
	u32 checksum;

	if (node && (item->address & ITEM_STABLE_BIT) && item->head == node)
		return;
	kpage = stable_tree_search(page);
	if (kpage == page && node && (item->address & ITEM_STABLE_BIT) && item->head == node) {
		put_page(kpage);
		return;
	}
	remove_rmap_item_from_tree(item);
	if (kpage) {
		if (!try_to_merge_with_ksm_page(item, page, kpage)) {
			lock_page(kpage);
			node = page_stable_node(kpage);
			if (node)
				stable_tree_append(item, node);
			unlock_page(kpage);
		}
		put_page(kpage);
		return;
	}
	// A page that changed since the last visit is left until it stays still for a scan.
	checksum = calc_checksum(page);
	if (item->oldchecksum != checksum) {
		item->oldchecksum = checksum;
		return;
	}
	tree_item = unstable_tree_search_insert(item, page, &tree_page);
	if (!tree_item)
		return;
	kpage = try_to_merge_two_pages(item, page, tree_item, tree_page);
	put_page(tree_page);
	if (!kpage)
		return;
	lock_page(kpage);
	node = stable_tree_insert(kpage);
	if (node) {
		stable_tree_append(tree_item, node);
		stable_tree_append(item, node);
	}
	unlock_page(kpage);
	if (!node) {
		break_cow(tree_item);
		break_cow(item);
	}
}

// ---- the scan ------------------------------------------------------------------------------------

static struct rmap_item *get_next_rmap_item(struct mm_slot *slot, struct rmap_item **rmap_list,
					    unsigned long addr)
{
	struct rmap_item *item;

	while (*rmap_list) {
		item = *rmap_list;
		if ((item->address & PAGE_MASK) == addr)
			return item;
		if (item->address > addr)
			break;
		// No page at its address any more.
		*rmap_list = item->rmap_list;
		remove_rmap_item_from_tree(item);
		free_rmap_item(item);
	}
	item = alloc_rmap_item();
	if (item) {
		item->mm = slot->mm;
		item->address = addr;
		item->rmap_list = *rmap_list;
		*rmap_list = item;
	}
	return item;
}

// The next anonymous page of a mergeable area (with a reference) and its item; NULL at the end
// of a full scan, when no slot is left, or when no item can be allocated.
static struct rmap_item *scan_get_next_rmap_item(struct page **page)
{
	struct mm_slot *slot;

	if (list_empty(&ksm_mm_head.mm_list))
		return NULL;
	slot = ksm_scan.mm_slot;
	if (slot == &ksm_mm_head) {
		// Pages waiting in the per-CPU add batches carry a reference that would stop
		// their merge.
		lru_add_drain_all();
		one_unstable_tree = RB_ROOT;
		spin_lock(&ksm_mmlist_lock);
		slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
		ksm_scan.mm_slot = slot;
		spin_unlock(&ksm_mmlist_lock);
		// The last address space left meanwhile.
		if (slot == &ksm_mm_head)
			return NULL;
		ksm_scan.address = 0;
		ksm_scan.rmap_list = &slot->rmap_list;
	}

	for (;;) {
		struct mm_struct *mm = slot->mm;
		struct vm_area_struct *vma;

		down_read(&mm->mmap_sem);
		vma = ksm_test_exit(mm) ? NULL : find_vma(mm, ksm_scan.address);
		for (; vma; vma = vma->vm_next) {
			if (!(vma->vm_flags & VMF_MERGEABLE))
				continue;
			if (ksm_scan.address < vma->vm_start)
				ksm_scan.address = vma->vm_start;
			if (!vma->anon_vma)
				ksm_scan.address = vma->vm_end;
			while (ksm_scan.address < vma->vm_end) {
				struct rmap_item *item;

				if (ksm_test_exit(mm))
					break;
				*page = follow_page_mask(vma, ksm_scan.address, FOLL_GET);
				if (IS_ERR_OR_NULL(*page)) {
					ksm_scan.address += PAGE_SIZE;
					cond_resched();
					continue;
				}
				if (PageAnon(*page)) {
					item = get_next_rmap_item(slot, ksm_scan.rmap_list,
								  ksm_scan.address);
					if (item) {
						ksm_scan.rmap_list = &item->rmap_list;
						ksm_scan.address += PAGE_SIZE;
					} else {
						put_page(*page);
					}
					up_read(&mm->mmap_sem);
					return item;
				}
				put_page(*page);
				ksm_scan.address += PAGE_SIZE;
				cond_resched();
			}
		}

		if (ksm_test_exit(mm)) {
			ksm_scan.address = 0;
			ksm_scan.rmap_list = &slot->rmap_list;
		}
		// Items left from areas that are no longer mergeable.
		remove_trailing_rmap_items(ksm_scan.rmap_list);

		spin_lock(&ksm_mmlist_lock);
		ksm_scan.mm_slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
		if (ksm_scan.address == 0) {
			// Nothing mergeable was found, or the address space is going.
			hlist_del(&slot->link);
			list_del(&slot->mm_list);
			spin_unlock(&ksm_mmlist_lock);
			up_read(&mm->mmap_sem);
			release_mm_slot(slot, mm);
		} else {
			spin_unlock(&ksm_mmlist_lock);
			up_read(&mm->mmap_sem);
		}

		slot = ksm_scan.mm_slot;
		if (slot == &ksm_mm_head)
			break;
		ksm_scan.address = 0;
		ksm_scan.rmap_list = &slot->rmap_list;
	}
	ksm_scan.seqnr++;
	return NULL;
}

static void ksm_do_scan(unsigned int scan_npages)
{
	struct rmap_item *item;
	struct page *page;

	while (scan_npages-- && likely(!freezing(current))) {
		cond_resched();
		item = scan_get_next_rmap_item(&page);
		if (!item)
			return;
		cmp_and_merge_page(page, item);
		put_page(page);
	}
}

static bool ksmd_should_run(void)
{
	return (READ_ONCE(ksm_run) & KSM_MODE_MERGE) && !list_empty(&ksm_mm_head.mm_list);
}

static int ksm_scan_thread(void *)
{
	set_freezable();
	set_user_nice(current, 5);
	while (!kthread_should_stop()) {
		mutex_lock(&ksm_thread_mutex);
		if (ksmd_should_run())
			ksm_do_scan(READ_ONCE(ksm_thread_pages_to_scan));
		mutex_unlock(&ksm_thread_mutex);
		try_to_freeze();
		if (ksmd_should_run()) {
			schedule_timeout_interruptible(
				msecs_to_jiffies(READ_ONCE(ksm_thread_sleep_millisecs)));
		} else {
			// The freezer wakes a kernel thread without a signal: the wait must end for it.
			wait_event_interruptible(ksm_thread_wait, ksmd_should_run() ||
								  kthread_should_stop() ||
								  freezing(current));
		}
	}
	return 0;
}

// ---- registration and advice ---------------------------------------------------------------------

int __ksm_enter(struct mm_struct *mm)
{
	struct mm_slot *slot = alloc_mm_slot();
	bool needs_wakeup;

	if (!slot)
		return -ENOMEM;
	slot->mm = mm;
	spin_lock(&ksm_mmlist_lock);
	needs_wakeup = list_empty(&ksm_mm_head.mm_list);
	hlist_add_head(&slot->link, &mm_slots_hash[mm_slot_bucket(mm)]);
	// During an unmerge pass a newcomer goes last, where the pass will still reach it; else
	// just before the cursor, so that it waits a whole scan before its pages merge.
	if (ksm_run & KSM_MODE_UNMERGE)
		list_add_tail(&slot->mm_list, &ksm_mm_head.mm_list);
	else
		list_add_tail(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
	spin_unlock(&ksm_mmlist_lock);
	set_bit(MMFL_VM_MERGEABLE, &mm->flags);
	atomic_inc(&mm->mm_count);
	if (needs_wakeup)
		wake_up_interruptible(&ksm_thread_wait);
	return 0;
}

void __ksm_exit(struct mm_struct *mm)
{
	struct mm_slot *slot;
	bool easy_to_free = false;

	spin_lock(&ksm_mmlist_lock);
	slot = get_mm_slot(mm);
	if (slot && ksm_scan.mm_slot != slot) {
		if (!slot->rmap_list) {
			hlist_del(&slot->link);
			list_del(&slot->mm_list);
			easy_to_free = true;
		} else {
			// The scanner frees it soon, with its items.
			list_move(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
		}
	}
	spin_unlock(&ksm_mmlist_lock);
	if (easy_to_free) {
		release_mm_slot(slot, mm);
	} else if (slot) {
		// Waits for an unsharing or a scan of this address space to finish before its
		// tables go.
		down_write(&mm->mmap_sem);
		up_write(&mm->mmap_sem);
	}
}

int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	int err;

	switch (advice) {
	case MEMADV_MERGEABLE:
		if (*vm_flags & (VMF_MERGEABLE | VMF_SHARED | VMF_MAY_SHARE | VMF_PFN_MAP | VMF_IO |
				 VMF_DONT_EXPAND | VMF_HUGETLB | VMF_MIXED_MAP))
			return 0;
		if (!test_bit(MMFL_VM_MERGEABLE, &mm->flags)) {
			err = __ksm_enter(mm);
			if (err)
				return err;
		}
		*vm_flags |= VMF_MERGEABLE;
		break;
	case MEMADV_UNMERGEABLE:
		if (!(*vm_flags & VMF_MERGEABLE))
			return 0;
		if (vma->anon_vma) {
			err = unmerge_ksm_pages(vma, start, end);
			if (err)
				return err;
		}
		*vm_flags &= ~VMF_MERGEABLE;
		break;
	}
	return 0;
}

// ---- run 2: unsharing everything -----------------------------------------------------------------

static int remove_stable_node(struct stable_node *node)
{
	struct page *page = get_ksm_page(node, true);
	int err = 0;

	if (!page)
		return 0; // stale: gone with the fetch
	if (WARN_ON_ONCE(page_mapped(page))) {
		// Mapped although every registered area was unshared: leave it and the rest.
		err = -EBUSY;
	} else {
		// The page stays a merged page (the swap cache may still hold it) without a node.
		set_page_stable_node(page, NULL);
		remove_node_from_stable_tree(node);
	}
	unlock_page(page);
	put_page(page);
	return err;
}

static void remove_all_stable_nodes(void)
{
	while (one_stable_tree.rb_node) {
		if (remove_stable_node(rb_entry(one_stable_tree.rb_node, struct stable_node, node)))
			break;
		cond_resched();
	}
}

static int unmerge_and_remove_all_rmap_items(void)
{
	struct mm_slot *slot;
	int err = 0;

	spin_lock(&ksm_mmlist_lock);
	ksm_scan.mm_slot = list_entry(ksm_mm_head.mm_list.next, struct mm_slot, mm_list);
	spin_unlock(&ksm_mmlist_lock);

	for (slot = ksm_scan.mm_slot; slot != &ksm_mm_head; slot = ksm_scan.mm_slot) {
		struct mm_struct *mm = slot->mm;

		down_read(&mm->mmap_sem);
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (ksm_test_exit(mm))
				break;
			if (!(vma->vm_flags & VMF_MERGEABLE) || !vma->anon_vma)
				continue;
			err = unmerge_ksm_pages(vma, vma->vm_start, vma->vm_end);
			if (err) {
				up_read(&mm->mmap_sem);
				goto error;
			}
		}
		remove_trailing_rmap_items(&slot->rmap_list);
		up_read(&mm->mmap_sem);

		spin_lock(&ksm_mmlist_lock);
		ksm_scan.mm_slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
		if (ksm_test_exit(mm)) {
			hlist_del(&slot->link);
			list_del(&slot->mm_list);
			spin_unlock(&ksm_mmlist_lock);
			release_mm_slot(slot, mm);
		} else {
			spin_unlock(&ksm_mmlist_lock);
		}
	}
	remove_all_stable_nodes();
	ksm_scan.seqnr = 0;
	return 0;

error:
	spin_lock(&ksm_mmlist_lock);
	ksm_scan.mm_slot = &ksm_mm_head;
	spin_unlock(&ksm_mmlist_lock);
	return err;
}

// ---- swap-in, migration and the reverse map ------------------------------------------------------

struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma,
				    unsigned long address)
{
	struct anon_vma *anon_vma = page_anon_vma(page);
	struct page *new_page;

	if (PageKsm(page)) {
		if (page_stable_node(page) && !(READ_ONCE(ksm_run) & KSM_MODE_UNMERGE))
			return page; // the reverse map finds it through the node
	} else if (!anon_vma) {
		return page;
	} else if (anon_vma->root == vma->anon_vma->root &&
		   page->index == linear_page_index(vma, address)) {
		return page;
	}
	// The caller reports the read error.
	if (!PageUptodate(page))
		return page;
	new_page = alloc_highuser_movable_page();
	if (new_page) {
		void *src = kmap_atomic(page);
		void *dst = kmap_atomic(new_page);

		memcpy(dst, src, PAGE_SIZE);
		kunmap_atomic(dst);
		kunmap_atomic(src);
		SetPageDirty(new_page);
		SetPageUptodate(new_page);
		if (!trylock_page(new_page))
			BUG(); // nobody else knows the page yet
	}
	return new_page;
}

int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc)
{
	struct stable_node *node = page_stable_node(page);
	struct rmap_item *item;
	int ret = UNMAP_AGAIN;

	if (!node)
		return ret;
	// First the mappings the items were made for, then those of forks made since the merge.
	for (int search_new_forks = 0; search_new_forks < 2; search_new_forks++) {
		hlist_for_each_entry(item, &node->hlist, hlist) {
			struct anon_vma *anon_vma = item->anon_vma;
			const unsigned long addr = item->address & PAGE_MASK;

			cond_resched();
			anon_vma_lock_read(anon_vma);
			for (struct anon_vma_chain *avc = anon_vma_chain_first(anon_vma); avc;
			     avc = anon_vma_chain_next(avc)) {
				struct vm_area_struct *vma = avc->vma;

				if (addr < vma->vm_start || addr >= vma->vm_end)
					continue;
				if ((item->mm == vma->vm_mm) == (search_new_forks != 0))
					continue;
				if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
					continue;
				ret = rwc->rmap_one(page, vma, addr, rwc->arg);
				if (ret != UNMAP_AGAIN || (rwc->done && rwc->done(page))) {
					anon_vma_unlock_read(anon_vma);
					return ret;
				}
			}
			anon_vma_unlock_read(anon_vma);
		}
	}
	return ret;
}

void ksm_migrate_page(struct page *newpage, struct page *oldpage)
{
	struct stable_node *node = page_stable_node(newpage);

	if (!node)
		return;
	BUG_ON(node->kpfn != page_to_pfn(oldpage));
	node->kpfn = page_to_pfn(newpage);
	// Pairs with the read barrier of get_ksm_page: the new kpfn shows before the old page
	// stops being the node's, so the move is not taken for a stale node.
	smp_wmb();
	set_page_stable_node(oldpage, NULL);
}

// ---- /sys/kernel/mm/ksm --------------------------------------------------------------------------

static ssize_t run_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_run);
}

static ssize_t run_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t len)
{
	unsigned long flags;
	int err = kstrtoul(buf, 10, &flags);

	if (err || flags > KSM_MODE_UNMERGE)
		return -EINVAL;
	mutex_lock(&ksm_thread_mutex);
	if (ksm_run != flags) {
		ksm_run = flags;
		if (flags & KSM_MODE_UNMERGE) {
			// The unsharing allocates a page per merged mapping: if that runs out, this
			// task is the one to go.
			const short oom_adj = current->signal->oom_score_adj;

			current->signal->oom_score_adj = OOM_SCORE_ADJ_MAX;
			err = unmerge_and_remove_all_rmap_items();
			current->signal->oom_score_adj = oom_adj;
			if (err)
				ksm_run = KSM_MODE_STOP;
		}
	}
	mutex_unlock(&ksm_thread_mutex);
	if (flags & KSM_MODE_MERGE)
		wake_up_interruptible(&ksm_thread_wait);
	return err ? err : (ssize_t)len;
}

static ssize_t pages_to_scan_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", ksm_thread_pages_to_scan);
}

static ssize_t pages_to_scan_store(struct kobject *, struct kobj_attribute *, const char *buf,
				   size_t count)
{
	unsigned int n;

	if (kstrtouint(buf, 10, &n))
		return -EINVAL;
	WRITE_ONCE(ksm_thread_pages_to_scan, n);
	return (ssize_t)count;
}

static ssize_t sleep_millisecs_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", ksm_thread_sleep_millisecs);
}

static ssize_t sleep_millisecs_store(struct kobject *, struct kobj_attribute *, const char *buf,
				     size_t count)
{
	unsigned int msecs;

	if (kstrtouint(buf, 10, &msecs))
		return -EINVAL;
	WRITE_ONCE(ksm_thread_sleep_millisecs, msecs);
	return (ssize_t)count;
}

static long pages_volatile(void)
{
	long n = (long)ksm_rmap_items - (long)ksm_pages_shared - (long)ksm_pages_sharing -
		 (long)ksm_pages_unshared;

	// The counters are read unlocked and may be caught mid-update.
	return n < 0 ? 0 : n;
}

static ssize_t pages_shared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_pages_shared);
}

static ssize_t pages_sharing_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_pages_sharing);
}

static ssize_t pages_unshared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_pages_unshared);
}

static ssize_t pages_volatile_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%ld\n", pages_volatile());
}

static ssize_t full_scans_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_scan.seqnr);
}

static struct kobj_attribute run_attr = __ATTR_RW(run);
static struct kobj_attribute pages_to_scan_attr = __ATTR_RW(pages_to_scan);
static struct kobj_attribute sleep_millisecs_attr = __ATTR_RW(sleep_millisecs);
static struct kobj_attribute pages_shared_attr = __ATTR_RO(pages_shared);
static struct kobj_attribute pages_sharing_attr = __ATTR_RO(pages_sharing);
static struct kobj_attribute pages_unshared_attr = __ATTR_RO(pages_unshared);
static struct kobj_attribute pages_volatile_attr = __ATTR_RO(pages_volatile);
static struct kobj_attribute full_scans_attr = __ATTR_RO(full_scans);

static struct attribute *ksm_attrs[] = {
	&sleep_millisecs_attr.attr,
	&pages_to_scan_attr.attr,
	&run_attr.attr,
	&pages_shared_attr.attr,
	&pages_sharing_attr.attr,
	&pages_unshared_attr.attr,
	&pages_volatile_attr.attr,
	&full_scans_attr.attr,
	NULL,
};

static const struct attribute_group ksm_attr_group = {
	.name = "ksm",
	.attrs = ksm_attrs,
};

void ksm_scan_batch(unsigned int pages)
{
	mutex_lock(&ksm_thread_mutex);
	if (ksm_run & KSM_MODE_MERGE)
		ksm_do_scan(pages);
	mutex_unlock(&ksm_thread_mutex);
}

// ---- start-up ------------------------------------------------------------------------------------

static void ksm_slab_free(void)
{
	kmem_cache_destroy(mm_slot_cache);
	kmem_cache_destroy(stable_node_cache);
	kmem_cache_destroy(rmap_item_cache);
	mm_slot_cache = NULL;
	stable_node_cache = NULL;
	rmap_item_cache = NULL;
}

static int __init ksm_init(void)
{
	struct task_struct *ksm_thread;

	rmap_item_cache = kmem_cache_create("ksm_rmap_item", sizeof(struct rmap_item),
					    __alignof__(struct rmap_item), 0, NULL);
	stable_node_cache = kmem_cache_create("ksm_stable_node", sizeof(struct stable_node),
					      __alignof__(struct stable_node), 0, NULL);
	mm_slot_cache = kmem_cache_create("ksm_mm_slot", sizeof(struct mm_slot),
					  __alignof__(struct mm_slot), 0, NULL);
	if (!rmap_item_cache || !stable_node_cache || !mm_slot_cache) {
		ksm_slab_free();
		return -ENOMEM;
	}
	ksm_thread = kthread_run(ksm_scan_thread, NULL, "ksmd");
	if (IS_ERR(ksm_thread)) {
		pr_err("ksm: creating kthread failed\n");
		ksm_slab_free();
		return (int)PTR_ERR(ksm_thread);
	}
	if (sysfs_create_group(mm_kobj, &ksm_attr_group)) {
		pr_err("ksm: register sysfs failed\n");
		kthread_stop(ksm_thread);
		ksm_slab_free();
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(ksm_init);
