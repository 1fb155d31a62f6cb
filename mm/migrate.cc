// Page migration. The caller isolates pages onto a list and supplies a target frame for each;
// every page is locked, its mappings are replaced by migration entries, its cache slot is moved
// to the new frame under a frozen reference count, its data and state are copied, and the
// migration entries become mappings of the new frame. A task faulting on a migration entry
// sleeps on the old page's lock, which is held from before the unmapping until the new mappings
// are in place (or the old ones are back).
#include <norvo/memcontrol.h>
#include <norvo/migrate.h>
#include <norvo/mm.h>
#include <norvo/ksm.h>
#include <norvo/fs.h>
#include <norvo/gfp.h>
#include <norvo/rmap.h>
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/writeback.h>
#include <norvo/vmstat.h>
#include <norvo/radix-tree.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/balloon_compaction.h>
#include <norvo/hugetlb.h>
#include <norvo/huge_mm.h>
#include <trace/events/migrate.h>
#include "internal.h"

static const char *const reason_names[] = {
	"compaction", "memory_failure", "memory_hotplug", "syscall_or_cpuset",
	"mempolicy_mbind", "numa_misplaced", "cma",
};

const char *migrate_reason_name(int reason)
{
	if (reason < 0 || reason >= (int)ARRAY_SIZE(reason_names))
		return "unknown";
	return reason_names[reason];
}

const char *migrate_mode_name(enum migrate_mode mode)
{
	switch (mode) {
	case MIGRATE_ASYNC:
		return "MIGRATE_ASYNC";
	case MIGRATE_SYNC_LIGHT:
		return "MIGRATE_SYNC_LIGHT";
	case MIGRATE_SYNC:
		return "MIGRATE_SYNC";
	}
	return "unknown";
}

int migrate_prep(void)
{
	lru_add_drain_all();
	return 0;
}

int migrate_prep_local(void)
{
	lru_add_drain();
	return 0;
}

static void dec_isolated(struct page *page)
{
	mod_zone_page_state(page_zone(page),
			    PageSwapBacked(page) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, -1);
}

void putback_movable_pages(struct list_head *l)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, l, lru) {
		if (unlikely(PageHuge(page))) {
			putback_active_hugepage(page);
			continue;
		}
		list_del(&page->lru);
		dec_isolated(page);
		if (unlikely(isolated_balloon_page(page)))
			balloon_page_putback(page);
		else
			putback_lru_page(page);
	}
}

// ---- migration entries --------------------------------------------------------------------

static pte_t *migration_pte_map_lock(struct mm_struct *mm, unsigned long addr, spinlock_t **ptlp)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	struct page *table;

	if (!pmd || pmd_none(*pmd) || pmd_large(*pmd))
		return NULL;
	table = pfn_to_page(pmd_pfn(*pmd));
	*ptlp = &table->ptl;
	spin_lock(*ptlp);
	return (pte_t *)kmap_atomic(table) + pte_index(addr);
}

static int remove_migration_pte(struct page *newpage, struct vm_area_struct *vma,
				unsigned long addr, void *arg)
{
	struct page *old = (struct page *)arg;
	spinlock_t *ptl;
	pte_t *ptep, pte;
	swp_entry_t entry;

	if (PageHuge(newpage))
		return remove_huge_migration_pte(newpage, vma, addr, old);
	ptep = migration_pte_map_lock(vma->vm_mm, addr, &ptl);
	if (!ptep)
		return UNMAP_AGAIN;
	pte = *ptep;
	if (!is_migration_pte(pte))
		goto unlock;
	entry = pte_to_swp_entry(pte);
	if (migration_entry_to_page(entry) != old)
		goto unlock;
	get_page(newpage);
	pte = pte_mkold(pfn_pte(page_to_pfn(newpage), vma->vm_page_prot));
	if (is_write_migration_entry(entry) && (vma->vm_flags & VMF_WRITE))
		pte = pte_mkwrite(pte);
	set_pte(ptep, pte);
	if (PageAnon(newpage))
		page_add_anon_rmap(newpage, vma, addr);
	else
		page_add_file_rmap(newpage);
unlock:
	kunmap_atomic(ptep);
	spin_unlock(ptl);
	return UNMAP_AGAIN;
}

// Walks the reverse mappings of newpage, which by now has old's mapping and index (or is old
// itself, when a failed migration puts the old mappings back).
void remove_migration_ptes(struct page *old, struct page *newpage)
{
	struct rmap_walk_control rwc = {};

	rwc.rmap_one = remove_migration_pte;
	rwc.arg = old;
	rmap_walk(newpage, &rwc);
}

void __migration_entry_wait(struct mm_struct *mm, pte_t *ptep, spinlock_t *ptl)
{
	pte_t pte = *ptep;
	struct page *page;

	(void)mm;
	if (!is_migration_pte(pte))
		goto out;
	page = migration_entry_to_page(pte_to_swp_entry(pte));
	// A zero count: the cache slot is being replaced right now. The fault is simply retried.
	if (!atomic_inc_not_zero(&page->_count))
		goto out;
	kunmap_atomic(ptep);
	spin_unlock(ptl);
	wait_on_page_locked(page);
	put_page(page);
	return;
out:
	kunmap_atomic(ptep);
	spin_unlock(ptl);
}

void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
	struct page *table = pfn_to_page(pmd_pfn(*pmd));
	spinlock_t *ptl = &table->ptl;

	spin_lock(ptl);
	__migration_entry_wait(mm, (pte_t *)kmap_atomic(table) + pte_index(address), ptl);
}

// ---- moving the cache slot and copying ----------------------------------------------------

int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage,
			      struct page *page, void *head, enum migrate_mode mode,
			      int extra_count)
{
	int expected = 1 + extra_count;
	unsigned long index;
	void **slot;

	(void)head;
	(void)mode;
	if (!mapping) {
		if (page_count(page) != expected)
			return -EAGAIN;
		return 0;
	}
	spin_lock_irq(&mapping->tree_lock);
	index = PageSwapCache(page) ? page_private(page) : page->index;
	slot = radix_tree_lookup_slot(&mapping->page_tree, index);
	expected += 1 + (PagePrivate(page) ? 1 : 0);
	if (page_count(page) != expected || !slot || radix_tree_deref_slot(slot) != page) {
		spin_unlock_irq(&mapping->tree_lock);
		return -EAGAIN;
	}
	// Lookups take their reference under tree_lock, which is held: the freeze only keeps
	// lock-free takers (a zero count tells them to retry) off the page meanwhile.
	if (atomic_cmpxchg(&page->_count, expected, 0) != expected) {
		spin_unlock_irq(&mapping->tree_lock);
		return -EAGAIN;
	}
	get_page(newpage);
	if (PageSwapCache(page)) {
		SetPageSwapCache(newpage);
		set_page_private(newpage, page_private(page));
	}
	radix_tree_replace_slot(slot, newpage);
	// The cache's reference went with the slot.
	atomic_set(&page->_count, expected - 1);
	// The caches count as file pages only what is swap-backed (tmpfs and the swap cache): a
	// page of another cache has no count to move, and moving one anyway would leave a zone's
	// figure short and another's over whenever the two pages lie in different zones.
	if (PageSwapBacked(page)) {
		__dec_zone_page_state(page, NR_FILE_PAGES);
		__inc_zone_page_state(newpage, NR_FILE_PAGES);
		if (!PageSwapCache(page)) {
			__dec_zone_page_state(page, NR_SHMEM);
			__inc_zone_page_state(newpage, NR_SHMEM);
		}
	}
	spin_unlock_irq(&mapping->tree_lock);
	return 0;
}

int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage,
				   struct page *page)
{
	int expected;
	void **slot;

	if (!mapping) {
		if (page_count(page) != 1)
			return -EAGAIN;
		return 0;
	}
	spin_lock_irq(&mapping->tree_lock);
	slot = radix_tree_lookup_slot(&mapping->page_tree, page->index);
	expected = 2 + (PagePrivate(page) ? 1 : 0);
	if (page_count(page) != expected || !slot || radix_tree_deref_slot(slot) != page ||
	    atomic_cmpxchg(&page->_count, expected, 0) != expected) {
		spin_unlock_irq(&mapping->tree_lock);
		return -EAGAIN;
	}
	get_page(newpage);
	radix_tree_replace_slot(slot, newpage);
	atomic_set(&page->_count, expected - 1);
	spin_unlock_irq(&mapping->tree_lock);
	return 0;
}

static void copy_page_data(struct page *newpage, struct page *page)
{
	void *dst = kmap_atomic(newpage);
	void *src = kmap_atomic(page);

	memcpy(dst, src, PAGE_SIZE);
	kunmap_atomic(src);
	kunmap_atomic(dst);
}

static void copy_flag(struct page *newpage, struct page *page, int bit)
{
	if (page_flag_test(page, bit))
		page_flag_set(newpage, bit);
}

void migrate_page_copy(struct page *newpage, struct page *page)
{
	if (PageCompound(page)) {
		unsigned long n = 1UL << compound_order(page);

		for (unsigned long i = 0; i < n; i++) {
			cond_resched();
			copy_page_data(newpage + i, page + i);
		}
	} else {
		copy_page_data(newpage, page);
	}

	copy_flag(newpage, page, PG_error);
	copy_flag(newpage, page, PG_referenced);
	copy_flag(newpage, page, PG_uptodate);
	if (TestClearPageActive(page)) {
		SetPageActive(newpage);
	} else if (TestClearPageUnevictable(page)) {
		SetPageUnevictable(newpage);
	}
	copy_flag(newpage, page, PG_checked);
	copy_flag(newpage, page, PG_mappedtodisk);

	if (PageDirty(page)) {
		clear_page_dirty_for_io(page);
		// A swap-backed page has no writeback accounting to move: the flag is enough.
		if (PageSwapBacked(page))
			SetPageDirty(newpage);
		else
			__set_page_dirty_nobuffers(newpage);
	}

	if (TestClearPageMlocked(page)) {
		unsigned long flags;
		int nr = PageCompound(page) ? 1 << compound_order(page) : 1;

		local_irq_save(flags);
		__mod_zone_page_state(page_zone(page), NR_MLOCK, -nr);
		SetPageMlocked(newpage);
		__mod_zone_page_state(page_zone(newpage), NR_MLOCK, nr);
		local_irq_restore(flags);
	}

	ksm_migrate_page(newpage, page);
	ClearPageSwapCache(page);
	ClearPagePrivate(page);
	set_page_private(page, 0);

	// Waiters on the new page would otherwise sleep on writeback nobody ends.
	if (PageWriteback(newpage))
		end_page_writeback(newpage);
}

int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
		 enum migrate_mode mode)
{
	int rc;

	BUG_ON(PageWriteback(page));
	rc = migrate_page_move_mapping(mapping, newpage, page, NULL, mode, 0);
	if (rc)
		return rc;
	migrate_page_copy(newpage, page);
	return 0;
}

// A dirty page without a migratepage operation is written out; a later pass moves it clean.
static int writeout(struct address_space *mapping, struct page *page)
{
	struct writeback_control wbc = {};
	int rc;

	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.for_reclaim = 1;
	if (!mapping->a_ops->writepage)
		return -EINVAL;
	if (!clear_page_dirty_for_io(page))
		return -EAGAIN;
	// The page stays locked by us; put its old mappings back first, for writepage unlocks it
	// and a migration entry is valid only while its page is locked.
	remove_migration_ptes(page, page);
	rc = mapping->a_ops->writepage(page, &wbc);
	if (rc != AOP_WRITEPAGE_ACTIVATE)
		lock_page(page);
	return rc < 0 ? -EIO : -EAGAIN;
}

static int fallback_migrate_page(struct address_space *mapping, struct page *newpage,
				 struct page *page, enum migrate_mode mode)
{
	if (PageDirty(page)) {
		if (mode != MIGRATE_SYNC)
			return -EBUSY;
		return writeout(mapping, page);
	}
	// Private data (a file system's, beside the page) must go first.
	if (PagePrivate(page) &&
	    !(mapping->a_ops->releasepage && mapping->a_ops->releasepage(page, GFP_KERNEL)))
		return -EAGAIN;
	return migrate_page(mapping, newpage, page, mode);
}

static int move_to_new_page(struct page *newpage, struct page *page, bool page_was_mapped,
			    enum migrate_mode mode)
{
	struct address_space *mapping;
	int rc;

	if (!trylock_page(newpage))
		BUG();
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	if (PageSwapBacked(page))
		SetPageSwapBacked(newpage);

	mapping = page_mapping(page);
	if (!mapping)
		rc = migrate_page(mapping, newpage, page, mode);
	else if (mapping->a_ops->migratepage)
		rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
	else
		rc = fallback_migrate_page(mapping, newpage, page, mode);

	if (rc != MIGRATEPAGE_SUCCESS) {
		newpage->mapping = NULL;
	} else {
		// The charge goes with the contents: the old page leaves without uncharging.
		mem_cgroup_migrate(page, newpage, false);
		if (page_was_mapped)
			remove_migration_ptes(page, newpage);
		page->mapping = NULL;
	}
	unlock_page(newpage);
	return rc;
}

static int __unmap_and_move(struct page *page, struct page *newpage, int force,
			    enum migrate_mode mode)
{
	int rc = -EAGAIN;
	bool page_was_mapped = false;
	struct anon_vma *anon_vma = NULL;

	if (!trylock_page(page)) {
		if (!force || mode == MIGRATE_ASYNC)
			goto out;
		lock_page(page);
	}

	if (PageWriteback(page)) {
		if (mode != MIGRATE_SYNC) {
			rc = -EBUSY;
			goto out_unlock;
		}
		if (!force)
			goto out_unlock;
		wait_on_page_writeback(page);
	}

	// The anon_vma must outlive the unmapping, or the entries could never be found again.
	// A merged page's mappings are found through its node, which the page lock keeps.
	if (PageAnon(page) && !PageKsm(page)) {
		anon_vma = page_get_anon_vma(page);
		if (!anon_vma && !PageSwapCache(page))
			goto out_unlock;
	}

	if (unlikely(isolated_balloon_page(page))) {
		rc = balloon_page_migrate(newpage, page, mode);
		goto out_unlock;
	}

	if (!page->mapping) {
		// A page its cache dropped while private data remained: it goes when that does,
		// which is not migration's to hurry.
		if (PagePrivate(page))
			goto out_unlock;
		goto skip_unmap;
	}

	if (page_mapped(page)) {
		try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK |
						    TTU_IGNORE_ACCESS));
		page_was_mapped = true;
	}

skip_unmap:
	if (!page_mapped(page))
		rc = move_to_new_page(newpage, page, page_was_mapped, mode);
	if (rc && page_was_mapped)
		remove_migration_ptes(page, page);

out_unlock:
	if (anon_vma)
		put_anon_vma(anon_vma);
	unlock_page(page);
out:
	return rc;
}

static int unmap_and_move(new_page_t get_new_page, free_page_t put_new_page,
			  unsigned long private_, struct page *page, int force,
			  enum migrate_mode mode)
{
	int rc = 0;
	int *result = NULL;
	struct page *newpage = get_new_page(page, private_, &result);

	if (!newpage)
		return -ENOMEM;
	// Freed by its last user since it was isolated: nothing left to move.
	if (page_count(page) == 1)
		goto out;
	rc = __unmap_and_move(page, newpage, force, mode);

out:
	if (rc != -EAGAIN) {
		list_del(&page->lru);
		dec_isolated(page);
		// A balloon page the driver did not take goes back to its balloon, not to an LRU.
		if (unlikely(isolated_balloon_page(page)))
			balloon_page_putback(page);
		else
			putback_lru_page(page);
	}
	if (rc != MIGRATEPAGE_SUCCESS && put_new_page) {
		ClearPageSwapBacked(newpage);
		put_new_page(newpage, private_);
	} else if (unlikely(__is_movable_balloon_page(newpage))) {
		// The balloon took its own reference to the new page.
		put_page(newpage);
	} else {
		putback_lru_page(newpage);
	}
	if (result)
		*result = rc ? rc : 0;
	return rc;
}

// A pool page moves to another pool page whole: it has no LRU to go back to, and its
// mappings are huge entries of the page-middle level.
static int unmap_and_move_huge_page(new_page_t get_new_page, free_page_t put_new_page,
				    unsigned long private_, struct page *hpage, int force,
				    enum migrate_mode mode)
{
	int rc = -EAGAIN;
	int *result = NULL;
	bool page_was_mapped = false;
	struct anon_vma *anon_vma = NULL;
	struct page *new_hpage = get_new_page(hpage, private_, &result);

	if (!new_hpage)
		return -ENOMEM;
	if (!trylock_page(hpage)) {
		if (!force || mode != MIGRATE_SYNC)
			goto out;
		lock_page(hpage);
	}
	// Its entries are found again through the anon_vma, which must outlive the unmapping.
	if (PageAnon(hpage))
		anon_vma = page_get_anon_vma(hpage);
	if (page_mapped(hpage)) {
		try_to_unmap_huge_migration(hpage);
		page_was_mapped = true;
	}
	if (!page_mapped(hpage)) {
		hugetlb_move_state(hpage, new_hpage);
		rc = move_to_new_page(new_hpage, hpage, page_was_mapped, mode);
		if (rc)
			hugetlb_move_state(new_hpage, hpage);
	}
	if (rc && page_was_mapped)
		remove_migration_ptes(hpage, hpage);
	if (anon_vma)
		put_anon_vma(anon_vma);
	unlock_page(hpage);
out:
	// A moved page is freed by this: it goes to the free lists with nothing left in it.
	if (rc != -EAGAIN)
		putback_active_hugepage(hpage);
	if (rc != MIGRATEPAGE_SUCCESS && put_new_page)
		put_new_page(new_hpage, private_);
	else
		putback_active_hugepage(new_hpage);
	if (result)
		*result = rc;
	return rc;
}

// A huge page moves as its 512 small pages: split on the list, the tails join it behind the
// head. A pinned page waits for the next pass; one that cannot be split at all goes back.
static int split_huge_for_migration(struct page *page, struct list_head *from)
{
	int rc = split_huge_page_to_list(page, from);

	if (rc == 0) {
		// Counted as dec_isolated will uncount them, by the flag the tails took over.
		mod_zone_page_state(page_zone(page),
				    PageSwapBacked(page) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE,
				    HPAGE_PMD_NR - 1);
		return 0;
	}
	if (rc < 0)
		return -EAGAIN;
	list_del(&page->lru);
	dec_isolated(page);
	putback_lru_page(page);
	return -EBUSY;
}

int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
		  unsigned long private_, enum migrate_mode mode, int reason)
{
	int retry = 1, nr_failed = 0, nr_succeeded = 0, pass, rc;
	struct page *page, *next;

	for (pass = 0; pass < 10 && retry; pass++) {
		retry = 0;
		list_for_each_entry_safe(page, next, from, lru) {
			cond_resched();
			if (unlikely(PageTransHuge(page)) && page_count(page) != 1) {
				rc = split_huge_for_migration(page, from);
				if (rc)
					goto counted;
				// The tails may have become the rest of the list.
				next = list_entry(page->lru.next, struct page, lru);
			}
			if (PageHuge(page))
				rc = unmap_and_move_huge_page(get_new_page, put_new_page, private_,
							      page, pass > 2, mode);
			else
				rc = unmap_and_move(get_new_page, put_new_page, private_, page,
						    pass > 2, mode);
counted:
			switch (rc) {
			case -ENOMEM:
				goto out;
			case -EAGAIN:
				retry++;
				break;
			case MIGRATEPAGE_SUCCESS:
				nr_succeeded++;
				break;
			default:
				nr_failed++;
				break;
			}
		}
	}
	rc = nr_failed + retry;
out:
	if (nr_succeeded)
		count_vm_events(PGMIGRATE_SUCCESS, nr_succeeded);
	if (nr_failed)
		count_vm_events(PGMIGRATE_FAIL, nr_failed);
	trace_mm_migrate_pages((unsigned long)nr_succeeded, (unsigned long)nr_failed, mode, reason);
	return rc;
}
