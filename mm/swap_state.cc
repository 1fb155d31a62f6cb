// The swap cache: anonymous pages on their way to or from a swap slot, filed by slot in one
// address space per swap area, so that every page table that holds the slot's entry finds the
// same page; the swap-in path with its read-ahead window; and the release of pages that takes
// their slots along when nothing else names them.
//
// Only the task that set a slot's cache bit (swapcache_prepare, or get_swap_page for a new
// slot) adds a page for it; the bit is dropped when the page leaves the cache.
#include <norvo/swap.h>
#include <norvo/swapops.h>
#include <norvo/mm.h>
#include <norvo/pagemap.h>
#include <norvo/rmap.h>
#include <norvo/radix-tree.h>
#include <norvo/blkdev.h>
#include <norvo/backing-dev.h>
#include <norvo/vmstat.h>
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/migrate.h>

static const struct address_space_operations swap_aops = {
	.writepage = swap_writepage,
	.set_page_dirty = swap_set_page_dirty,
	.migratepage = migrate_page,
};

static struct address_space swapper_spaces[MAX_SWAPFILES];
struct swap_cache_stats swap_cache_info;

// Read-ahead state: hits since the last fault that looked, the last window, and the offset of
// the last fault that found no hits.
atomic_t swapin_readahead_hits = ATOMIC_INIT(4);
static atomic_t last_readahead_pages;
static unsigned long prev_offset;

struct address_space *__swap_address_space(unsigned long entry_val)
{
	return &swapper_spaces[entry_val >> SWP_TYPE_SHIFT];
}

static int __init swapper_spaces_init(void)
{
	for (int i = 0; i < MAX_SWAPFILES; i++) {
		struct address_space *space = &swapper_spaces[i];

		address_space_init_once(space);
		// Node allocations run under the tree lock with interrupts off; a failed one is
		// answered by the caller, not by a warning.
		INIT_RADIX_TREE(&space->page_tree, GFP_ATOMIC | __GFP_NOWARN);
		space->a_ops = &swap_aops;
		space->backing_dev_info = &noop_backing_dev_info;
	}
	return 0;
}
core_initcall(swapper_spaces_init);

unsigned long total_swapcache_pages(void)
{
	unsigned long ret = 0;

	for (int i = 0; i < MAX_SWAPFILES; i++)
		ret += READ_ONCE(swapper_spaces[i].nrpages);
	return ret;
}

void show_swap_cache_info(void)
{
	printk("%lu pages in swap cache\n", total_swapcache_pages());
	printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
	       swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
	printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", total_swap_pages << (PAGE_SHIFT - 10));
}

// ---- adding and deleting ----------------------------------------------------------------------

int __add_to_swap_cache(struct page *page, swp_entry_t entry)
{
	struct address_space *space = swap_address_space(entry);
	int error;

	get_page(page);
	SetPageSwapCache(page);
	set_page_private(page, entry.val);
	spin_lock_irq(&space->tree_lock);
	error = radix_tree_insert(&space->page_tree, entry.val, page);
	if (likely(!error)) {
		space->nrpages++;
		__inc_zone_page_state(page, NR_FILE_PAGES);
		swap_cache_info.add_total++;
	}
	spin_unlock_irq(&space->tree_lock);
	if (unlikely(error)) {
		// Only the holder of the cache bit adds: another page in the slot is a bug.
		WARN_ON(error == -EEXIST);
		set_page_private(page, 0UL);
		ClearPageSwapCache(page);
		put_page(page);
	}
	return error;
}

int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask)
{
	int error = radix_tree_maybe_preload(gfp_mask);

	if (!error) {
		error = __add_to_swap_cache(page, entry);
		radix_tree_preload_end();
	}
	return error;
}

// Tree lock held, interrupts off.
void __delete_from_swap_cache(struct page *page)
{
	struct address_space *space = page_mapping(page);

	radix_tree_delete(&space->page_tree, page_private(page));
	set_page_private(page, 0);
	ClearPageSwapCache(page);
	space->nrpages--;
	__dec_zone_page_state(page, NR_FILE_PAGES);
	swap_cache_info.del_total++;
}

// The page is locked; the cache bit and the cache's reference go with it.
void delete_from_swap_cache(struct page *page)
{
	const swp_entry_t entry = { page_private(page) };
	struct address_space *space = swap_address_space(entry);

	spin_lock_irq(&space->tree_lock);
	__delete_from_swap_cache(page);
	spin_unlock_irq(&space->tree_lock);
	swapcache_free(entry);
	put_page(page);
}

// A page reclaim chose gets a slot and a place in the cache; dirty, so that it is written.
// Without emergency reserves: swapping out must not eat the memory it is meant to free.
int add_to_swap(struct page *page, struct list_head *list)
{
	swp_entry_t entry;

	(void)list; // compound pages are not reclaimed through here: nothing is split
	BUG_ON(!PageLocked(page));
	entry = get_swap_page();
	if (!entry.val)
		return 0;
	if (add_to_swap_cache(page, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN)) {
		swapcache_free(entry);
		return 0;
	}
	SetPageDirty(page);
	return 1;
}

// ---- releasing pages ----------------------------------------------------------------------------

// A page whose last mapping went need not keep its slot: nothing will read it back.
void free_swap_cache(struct page *page)
{
	if (PageSwapCache(page) && !page_mapped(page) && trylock_page(page)) {
		try_to_free_swap(page);
		unlock_page(page);
	}
}

void free_page_and_swap_cache(struct page *page)
{
	free_swap_cache(page);
	put_page(page);
}

void free_pages_and_swap_cache(struct page **pages, int nr)
{
	lru_add_drain();
	for (int i = 0; i < nr; i++)
		free_swap_cache(pages[i]);
	release_pages(pages, nr, false);
}

// ---- finding and reading ------------------------------------------------------------------------

struct page *lookup_swap_cache(swp_entry_t entry)
{
	struct page *page = find_get_page(swap_address_space(entry), entry.val);

	if (page) {
		swap_cache_info.find_success++;
		if (TestClearPageReclaim(page))
			atomic_inc(&swapin_readahead_hits);
	}
	swap_cache_info.find_total++;
	return page;
}

// The page of the slot, found, or new (then locked, in the cache and on its LRU list, and
// `*new_page_allocated` set) for the caller to fill. Null when no memory could be had or the
// slot was freed meanwhile.
struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, bool *new_page_allocated)
{
	struct address_space *space = swap_address_space(entry);
	struct page *found_page, *new_page = NULL;
	int err;

	*new_page_allocated = false;
	do {
		found_page = find_get_page(space, entry.val);
		if (found_page)
			break;
		if (!new_page) {
			new_page = alloc_pages(gfp_mask, 0);
			if (!new_page)
				break;
		}
		err = radix_tree_maybe_preload(gfp_mask & GFP_KERNEL);
		if (err)
			break;
		err = swapcache_prepare(entry);
		if (err == -EEXIST) {
			// Another task is adding the page, or removing it: it shows up (or goes)
			// shortly.
			radix_tree_preload_end();
			cond_resched();
			continue;
		}
		if (err) {
			radix_tree_preload_end();
			break; // the slot was freed
		}
		__SetPageLocked(new_page);
		__SetPageSwapBacked(new_page);
		err = __add_to_swap_cache(new_page, entry);
		if (likely(!err)) {
			radix_tree_preload_end();
			// On the inactive list: a page read in ahead that nobody uses goes again first;
			// the page a fault maps is young there, and reclaim activates it when it looks.
			lru_cache_add(new_page);
			*new_page_allocated = true;
			return new_page;
		}
		radix_tree_preload_end();
		__ClearPageSwapBacked(new_page);
		__ClearPageLocked(new_page);
		swapcache_free(entry);
	} while (err != -ENOMEM);

	if (new_page)
		put_page(new_page);
	return found_page;
}

// The page of the slot, found or read; locked until its read completes. Null when no memory
// could be had or the slot was freed meanwhile.
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				   unsigned long addr)
{
	bool new_page_allocated;
	struct page *page = __read_swap_cache_async(entry, gfp_mask, &new_page_allocated);

	(void)vma;
	(void)addr;
	if (new_page_allocated)
		swap_readpage(page);
	return page;
}

unsigned long swapin_nr_pages(unsigned long offset)
{
	unsigned long pages, max_pages, last_ra;
	unsigned int hits;

	max_pages = 1UL << READ_ONCE(page_cluster);
	if (max_pages <= 1)
		return 1;
	hits = (unsigned int)atomic_xchg(&swapin_readahead_hits, 0);
	pages = hits + 2;
	if (pages == 2) {
		// No hits: only a fault next to the last missed one reads its neighbour.
		if (offset != prev_offset + 1 && offset != prev_offset - 1)
			pages = 1;
		prev_offset = offset;
	} else {
		unsigned long roundup = 4;

		while (roundup < pages)
			roundup <<= 1;
		pages = roundup;
	}
	if (pages > max_pages)
		pages = max_pages;
	// Shrinks by half at most per fault.
	last_ra = (unsigned long)atomic_read(&last_readahead_pages) / 2;
	if (pages < last_ra)
		pages = last_ra;
	atomic_set(&last_readahead_pages, (int)pages);
	return pages;
}

// The fault path's swap-in: the aligned block of slots around the faulting one is read under
// one plug, the others marked as read ahead, and the faulting slot's page returned.
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
			      unsigned long addr)
{
	const unsigned long entry_offset = swp_offset(entry);
	const unsigned long mask = swapin_nr_pages(entry_offset) - 1;
	struct swap_info_struct *si = swap_info[swp_type(entry)];
	unsigned long start_offset, end_offset, offset;
	struct blk_plug plug;

	if (!mask)
		goto skip;
	start_offset = entry_offset & ~mask;
	end_offset = entry_offset | mask;
	if (!start_offset)
		start_offset++; // the header
	// A block past the area's end would name slots of no area.
	if (end_offset >= si->max)
		end_offset = si->max - 1;

	blk_start_plug(&plug);
	for (offset = start_offset; offset <= end_offset; offset++) {
		const swp_entry_t slot = swp_entry(swp_type(entry), offset);
		struct page *page = read_swap_cache_async(slot, gfp_mask, vma, addr);

		if (!page)
			continue;
		if (offset != entry_offset)
			SetPageReclaim(page);
		put_page(page);
	}
	blk_finish_plug(&plug);
	lru_add_drain();
skip:
	return read_swap_cache_async(entry, gfp_mask, vma, addr);
}
