// Page-block isolation. Both directions change the block's type and move its free blocks under
// the zone lock; frames still parked on the per-CPU lists reach the isolate lists by the drain
// that follows (the free path looks up the block type of every frame while a zone has
// isolated blocks).
#include <norvo/page-isolation.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/gfp.h>
#include <norvo/vmstat.h>
#include <norvo/errno.h>
#include "internal.h"

bool has_unmovable_pages(struct zone *zone, struct page *page, int count,
			 bool skip_hwpoisoned_pages)
{
	unsigned long pfn = page_to_pfn(page), iter, found = 0;

	if (zone_idx(zone) == ZONE_MOVABLE)
		return false;
	if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE)
		return false;
	for (iter = 0; iter < pageblock_nr_pages; iter++) {
		unsigned long check = pfn + iter;
		struct page *p;

		if (!pfn_valid(check))
			continue;
		p = pfn_to_page(check);
		// Free, or a compound tail; a free block is skipped whole.
		if (!atomic_read(&p->_count)) {
			if (PageBuddy(p))
				iter += (1UL << page_order(p)) - 1;
			continue;
		}
		if (skip_hwpoisoned_pages && page_flag_test(p, PG_hwpoison))
			continue;
		if (!PageLRU(p))
			found++;
		if (found > (unsigned long)count)
			return true;
	}
	return false;
}

static struct page *block_start(struct page *page)
{
	return pfn_to_page(page_to_pfn(page) & ~(pageblock_nr_pages - 1));
}

// The page may lie anywhere in its block (a suspect page's, say): the walk covers the block.
int set_migratetype_isolate(struct page *page, bool skip_hwpoisoned_pages)
{
	struct zone *zone = page_zone(page);
	unsigned long flags, nr_pages;

	spin_lock_irqsave(&zone->lock, flags);
	page = block_start(page);
	if (has_unmovable_pages(zone, page, 0, skip_hwpoisoned_pages)) {
		spin_unlock_irqrestore(&zone->lock, flags);
		return -EBUSY;
	}
	set_pageblock_migratetype(page, MIGRATE_ISOLATE);
	zone->nr_isolate_pageblock++;
	nr_pages = (unsigned long)move_freepages_block(zone, page, MIGRATE_ISOLATE);
	__mod_zone_page_state(zone, NR_FREE_PAGES, -(long)nr_pages);
	spin_unlock_irqrestore(&zone->lock, flags);
	drain_all_pages(zone);
	return 0;
}

void unset_migratetype_isolate(struct page *page, unsigned migratetype)
{
	struct zone *zone = page_zone(page);
	unsigned long flags, nr_pages;
	struct page *isolated_page = NULL;
	unsigned int order = 0;

	page = block_start(page);
	spin_lock_irqsave(&zone->lock, flags);
	if (!is_migrate_isolate(get_pageblock_migratetype(page)))
		goto out;
	// Isolated blocks never merge with their neighbours: a whole free block whose buddy is in
	// circulation is freed again after the type change, so that the two merge.
	if (PageBuddy(page)) {
		order = page_order(page);
		if (order >= pageblock_order) {
			unsigned long pfn = page_to_pfn(page);
			unsigned long buddy_pfn = pfn ^ (1UL << order);
			struct page *buddy = pfn_to_page(buddy_pfn);

			if (pfn_valid(buddy_pfn) && zone_spans_pfn(zone, buddy_pfn) &&
			    !is_migrate_isolate(get_pageblock_migratetype(buddy))) {
				__isolate_free_page(page, order);
				set_page_count(page, 1);
				isolated_page = page;
			}
		}
	}
	if (!isolated_page) {
		nr_pages = (unsigned long)move_freepages_block(zone, page, (int)migratetype);
		__mod_zone_page_state(zone, NR_FREE_PAGES, (long)nr_pages);
	}
	set_pageblock_migratetype(page, (int)migratetype);
	zone->nr_isolate_pageblock--;
out:
	spin_unlock_irqrestore(&zone->lock, flags);
	if (isolated_page)
		__free_pages(isolated_page, order);
}
