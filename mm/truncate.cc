// Truncation and invalidation of the page cache: removing a file's pages past a new size, zeroing
// the part of a partial page past it, and dropping clean unused pages on request.
#include <norvo/pagemap.h>
#include <norvo/fs.h>
#include <norvo/highmem.h>
#include <norvo/sched.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/rmap.h>
#include <norvo/writeback.h>
#include <norvo/errno.h>
#include <norvo/shmem_fs.h>
#include <norvo/workingset.h>

#define PAGEVEC_SIZE 14

// An entry is no page and has no page lock: it is checked again under tree_lock before it goes.
static void clear_exceptional_entry(struct address_space *mapping, unsigned long index,
				    void *entry)
{
	struct radix_tree_node *node;
	void **slot;

	spin_lock_irq(&mapping->tree_lock);
	if (!__radix_tree_lookup(&mapping->page_tree, index, &node, &slot) || *slot != entry)
		goto unlock;
	*slot = nullptr;
	mapping->nrshadows--;
	if (!node)
		goto unlock;
	workingset_node_shadows_dec(node);
	// Off the shrinker's list before the node can be freed.
	if (!workingset_node_shadows(node) && !list_empty(&node->private_list))
		list_lru_del(&workingset_shadow_nodes, &node->private_list);
	__radix_tree_delete_node(&mapping->page_tree, node);
unlock:
	spin_unlock_irq(&mapping->tree_lock);
}

// The shadow entries of [start, end] (inclusive) go with the pages they stood for. The
// shared-memory file system keeps swap entries in its trees and handles them itself.
static void clear_shadow_entries(struct address_space *mapping, unsigned long start,
				 unsigned long end)
{
	void *entries[PAGEVEC_SIZE];
	unsigned long indices[PAGEVEC_SIZE];
	unsigned long index = start;
	unsigned n;

	if (!mapping->nrshadows || shmem_mapping(mapping))
		return;
	while (index <= end &&
	       (n = find_get_entries(mapping, index, PAGEVEC_SIZE, entries, indices))) {
		for (unsigned i = 0; i < n; i++) {
			if (!radix_tree_exceptional_entry(entries[i]))
				put_page((struct page *)entries[i]);
			else if (indices[i] <= end)
				clear_exceptional_entry(mapping, indices[i], entries[i]);
		}
		index = indices[n - 1];
		if (index >= end)
			break;
		index++;
		cond_resched();
	}
}

static void truncate_complete_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return;
	// A page still mapped (a fault raced with the unmap before truncation) leaves every
	// mapping first; the offset is 64-bit, files may exceed 4 GiB.
	if (page_mapped(page))
		unmap_mapping_range(mapping, (loff_t)page->index << PAGE_CACHE_SHIFT, PAGE_CACHE_SIZE,
				    0);
	if (PagePrivate(page) && mapping->a_ops->invalidatepage)
		mapping->a_ops->invalidatepage(page, 0, PAGE_CACHE_SIZE);
	cancel_dirty_page(page);
	delete_from_page_cache(page);
}

int truncate_inode_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return -EIO;
	truncate_complete_page(mapping, page);
	return 0;
}

// Only a regular file's page can go: other hosts keep metadata in theirs.
int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
	if (!mapping)
		return -EINVAL;
	if (!S_ISREG(mapping->host->i_mode))
		return -EIO;
	return truncate_inode_page(mapping, page);
}

// Removes the pages wholly inside [lstart, lend] and zeroes the covered parts of the pages at its
// edges; lend is inclusive, -1 for the end of the file.
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	struct page *pages[PAGEVEC_SIZE];
	unsigned long start, end, index;
	unsigned partial_start, partial_end;
	unsigned n;

	if (mapping->nrpages == 0 && mapping->nrshadows == 0)
		return;
	partial_start = lstart & (PAGE_CACHE_SIZE - 1);
	partial_end = (lend + 1) & (PAGE_CACHE_SIZE - 1);
	start = (unsigned long)((lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	if (lend == -1)
		end = ~0UL;
	else
		end = (unsigned long)((lend + 1) >> PAGE_CACHE_SHIFT);

	index = start;
	while (index < end && (n = find_get_pages(mapping, index, PAGEVEC_SIZE, pages))) {
		for (unsigned i = 0; i < n; i++) {
			struct page *page = pages[i];

			index = page->index;
			if (index >= end) {
				for (; i < n; i++)
					put_page(pages[i]);
				goto partial;
			}
			lock_page(page);
			truncate_complete_page(mapping, page);
			unlock_page(page);
			put_page(page);
		}
		index++;
		cond_resched();
	}
partial:
	if (partial_start) {
		struct page *page = find_lock_page(mapping, start - 1);
		if (page) {
			unsigned top = PAGE_CACHE_SIZE;
			if (start > end) {
				// The range lies inside this one page.
				top = partial_end;
				partial_end = 0;
			}
			zero_user_segment(page, partial_start, top);
			unlock_page(page);
			put_page(page);
		}
	}
	if (partial_end) {
		struct page *page = find_lock_page(mapping, end);
		if (page) {
			zero_user_segment(page, 0, partial_end);
			unlock_page(page);
			put_page(page);
		}
	}
	if (end == ~0UL)
		clear_shadow_entries(mapping, start, ~0UL);
	else if (start < end)
		clear_shadow_entries(mapping, start, end - 1);
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

// From here on reclaim leaves no shadows in the mapping, so that none outlives the inode. A
// page leaving by reclaim raises nrshadows before it lowers nrpages: read in the other order,
// the two are never both seen zero while one is going.
notrace void truncate_inode_pages_final(struct address_space *mapping)
{
	unsigned long nrpages, nrshadows;

	mapping_set_exiting(mapping);
	nrpages = mapping->nrpages;
	smp_rmb();
	nrshadows = mapping->nrshadows;
	if (nrpages || nrshadows) {
		// A reclaimer that took tree_lock before the mark was set may still be adding a
		// shadow: wait for it.
		spin_lock_irq(&mapping->tree_lock);
		spin_unlock_irq(&mapping->tree_lock);
		truncate_inode_pages(mapping, 0);
	}
}

// Mappings lose the pages beyond the new size before and after the cache does: the first pass
// unmaps the bulk, the second what a racing fault mapped while the pages went. Faults past the
// size then get a bus error.
void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t holebegin = (loff_t)round_up((u64)newsize, PAGE_CACHE_SIZE);

	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	i_size_write(inode, newsize);
	truncate_pagecache(inode, newsize);
}

// Punching a hole: the whole pages inside it leave every mapping once, before the cache loses
// them; the partial pages at its edges stay mapped and are zeroed in place. Private copies are
// left alone: a hole in the file is no reason to change what a process has made its own.
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t unmap_start = (loff_t)round_up((u64)lstart, PAGE_CACHE_SIZE);

	// To the end of the file: a length of 0. Otherwise only a hole that holds a whole page
	// unmaps anything; one inside the first page ends "before" page 0, and an unsigned compare
	// would take that for the end of the file.
	if (lend == -1) {
		unmap_mapping_range(mapping, unmap_start, 0, 0);
	} else {
		loff_t unmap_end = (loff_t)round_down((u64)lend + 1, PAGE_CACHE_SIZE) - 1;

		if (unmap_end > unmap_start)
			unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	}
	truncate_inode_pages_range(mapping, lstart, lend);
}

static bool release_private(struct address_space *mapping, struct page *page, gfp_t gfp);

// A locked page leaves the cache only when nobody but the cache and the caller holds it; the
// caller's reference stays. 1 if it went.
int invalidate_inode_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (!mapping || PageDirty(page) || PageWriteback(page) || page_mapped(page))
		return 0;
	if (page->mapping != mapping || !release_private(mapping, page, (gfp_t)0))
		return 0;
	spin_lock_irq(&mapping->tree_lock);
	if (PageDirty(page) || page_count(page) != 2) {
		spin_unlock_irq(&mapping->tree_lock);
		return 0;
	}
	__delete_from_page_cache(page, nullptr);
	spin_unlock_irq(&mapping->tree_lock);
	if (mapping->a_ops->freepage)
		mapping->a_ops->freepage(page);
	put_page(page);
	return 1;
}

// Drops the clean, unlocked, unused pages of [start, end]; returns how many went.
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
				       unsigned long end)
{
	struct page *pages[PAGEVEC_SIZE];
	unsigned long index = start, count = 0;
	unsigned n;

	while (index <= end && (n = find_get_pages(mapping, index, PAGEVEC_SIZE, pages))) {
		for (unsigned i = 0; i < n; i++) {
			struct page *page = pages[i];

			index = page->index;
			if (index > end) {
				put_page(page);
				continue;
			}
			if (trylock_page(page)) {
				// Our reference and the cache's: nobody else uses it.
				if (!PageDirty(page) && !PageWriteback(page) &&
				    page_count(page) == 2 && page->mapping == mapping) {
					delete_from_page_cache(page);
					count++;
					unlock_page(page);
				} else {
					unlock_page(page);
					// Still in use: the one who asked wants it gone soon all the same.
					deactivate_file_page(page);
				}
			}
			put_page(page);
		}
		if (index == ~0UL)
			break;
		index++;
		cond_resched();
	}
	clear_shadow_entries(mapping, start, end);
	return count;
}

// A page's private data (what its file system keeps beside it) must go before the page can.
static bool release_private(struct address_space *mapping, struct page *page, gfp_t gfp)
{
	if (!PagePrivate(page))
		return true;
	return mapping->a_ops->releasepage && mapping->a_ops->releasepage(page, gfp);
}

// Removes a locked, unmapped page whatever references it has, unless it was dirtied again.
static bool invalidate_complete_page2(struct address_space *mapping, struct page *page)
{
	void (*freepage)(struct page *) = mapping->a_ops->freepage;

	if (page->mapping != mapping)
		return false;
	if (!release_private(mapping, page, GFP_KERNEL))
		return false;
	spin_lock_irq(&mapping->tree_lock);
	if (PageDirty(page)) {
		spin_unlock_irq(&mapping->tree_lock);
		return false;
	}
	__delete_from_page_cache(page, nullptr);
	spin_unlock_irq(&mapping->tree_lock);
	if (freepage)
		freepage(page);
	// The cache's reference.
	put_page(page);
	return true;
}

// Written back through the file system, so that its data is not lost with the page.
static int do_launder_page(struct address_space *mapping, struct page *page)
{
	if (!PageDirty(page))
		return 0;
	if (page->mapping != mapping || !mapping->a_ops->launder_page)
		return 0;
	return mapping->a_ops->launder_page(page);
}

int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start,
				  unsigned long end)
{
	struct page *pages[PAGEVEC_SIZE];
	unsigned long index = start;
	bool did_range_unmap = false;
	int ret = 0;
	unsigned n;

	while (index <= end &&
	       (n = find_get_pages(mapping, index, (unsigned)min(end - index, 13UL) + 1, pages))) {
		bool past_end = false;

		for (unsigned i = 0; i < n; i++) {
			struct page *page = pages[i];
			int ret2 = 0;

			if (past_end || page->index > end) {
				past_end = true;
				put_page(page);
				continue;
			}
			index = page->index;
			lock_page(page);
			if (page->mapping != mapping) {
				unlock_page(page);
				put_page(page);
				continue;
			}
			wait_on_page_writeback(page);
			if (page_mapped(page)) {
				// The first mapped page takes the rest of the range out of the
				// mappings at once; later ones can only have been faulted in since.
				if (!did_range_unmap) {
					unmap_mapping_range(mapping, (loff_t)index << PAGE_CACHE_SHIFT,
							    (loff_t)(1 + end - index) << PAGE_CACHE_SHIFT,
							    0);
					did_range_unmap = true;
				} else {
					unmap_mapping_range(mapping, (loff_t)index << PAGE_CACHE_SHIFT,
							    PAGE_CACHE_SIZE, 0);
				}
			}
			if (page_mapped(page))
				ret2 = -EBUSY;
			if (!ret2)
				ret2 = do_launder_page(mapping, page);
			if (!ret2 && !invalidate_complete_page2(mapping, page))
				ret2 = -EBUSY;
			if (ret2 < 0)
				ret = ret2;
			unlock_page(page);
			put_page(page);
		}
		if (past_end || index == ~0UL)
			break;
		index++;
		cond_resched();
	}
	clear_shadow_entries(mapping, start, end);
	return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, ~0UL);
}
