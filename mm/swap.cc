// The LRU lists: pages that user mappings hold are kept on their zone's lists, active or
// unevictable (mlocked), so that reclaim can find them; a page leaves its list when its last
// reference goes.
//
// zone->lru_lock (taken with interrupts off) protects the lists, PG_lru, PG_active and
// PG_unevictable of listed pages, and the list-size counters.
#include <norvo/mm.h>
#include <norvo/swap.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/vmstat.h>
#include <norvo/page-flags.h>

int vm_swappiness = 60;

static void add_page_to_lru_list(struct zone *zone, struct page *page, enum lru_list lru)
{
	list_add(&page->lru, &zone->lruvec.lists[lru]);
	__mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), 1);
}

static void del_page_from_lru_list(struct zone *zone, struct page *page, enum lru_list lru)
{
	list_del(&page->lru);
	__mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), -1);
}

static enum lru_list page_lru(struct page *page)
{
	if (PageUnevictable(page))
		return LRU_UNEVICTABLE;
	if (PageAnon(page) || !page->mapping)
		return PageActive(page) ? LRU_ACTIVE_ANON : LRU_INACTIVE_ANON;
	return PageActive(page) ? LRU_ACTIVE_FILE : LRU_INACTIVE_FILE;
}

static void __lru_add(struct page *page, bool unevictable)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;

	spin_lock_irqsave(&zone->lru_lock, flags);
	if (!PageLRU(page)) {
		if (unevictable) {
			SetPageUnevictable(page);
			ClearPageActive(page);
		} else {
			SetPageActive(page);
		}
		SetPageLRU(page);
		add_page_to_lru_list(zone, page, page_lru(page));
	}
	spin_unlock_irqrestore(&zone->lru_lock, flags);
}

// Pages are added one by one: the per-CPU batches that spare the lock come with reclaim's
// background thread.
void lru_cache_add(struct page *page)
{
	__lru_add(page, false);
}

void add_page_to_unevictable_list(struct page *page)
{
	__lru_add(page, true);
}

void lru_cache_add_active_or_unevictable_page(struct page *page, bool locked)
{
	__lru_add(page, locked);
}

// Moves a listed page between the evictable and the unevictable list (after mlock or munlock).
void lru_move_page(struct page *page, bool unevictable)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;

	spin_lock_irqsave(&zone->lru_lock, flags);
	if (PageLRU(page)) {
		del_page_from_lru_list(zone, page, page_lru(page));
		if (unevictable) {
			SetPageUnevictable(page);
			ClearPageActive(page);
		} else {
			ClearPageUnevictable(page);
			SetPageActive(page);
		}
		add_page_to_lru_list(zone, page, page_lru(page));
	}
	spin_unlock_irqrestore(&zone->lru_lock, flags);
}

void __page_cache_release(struct page *page)
{
	if (PageLRU(page)) {
		struct zone *zone = page_zone(page);
		unsigned long flags;

		spin_lock_irqsave(&zone->lru_lock, flags);
		ClearPageLRU(page);
		del_page_from_lru_list(zone, page, page_lru(page));
		ClearPageActive(page);
		ClearPageUnevictable(page);
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	}
}

void release_pages(struct page **pages, int nr, bool cold)
{
	(void)cold;
	for (int i = 0; i < nr; i++)
		put_page(pages[i]);
}

void __pagevec_release(struct pagevec *pvec)
{
	release_pages(pvec->pages, (int)pagevec_count(pvec), pvec->cold);
	pvec->nr = 0;
}

// Nothing waits in per-CPU batches: pages go to their lists at once.
void lru_add_drain(void)
{
}

void lru_add_drain_all(void)
{
}
