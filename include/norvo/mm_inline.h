// The LRU list of a page and the steps that list and unlist it. Every list change is made under
// the zone's lru_lock with interrupts off, through the vector the page belongs to: its memory
// group's vector for the zone, or the zone's own one while the controller is off, which costs
// the lookup nothing but a patched jump.
#pragma once
#include <norvo/mm.h>
#include <norvo/swap.h>
#include <norvo/mmzone.h>
#include <norvo/vmstat.h>
#include <norvo/list.h>
#include <norvo/page-flags.h>
#include <norvo/memcontrol.h>

// Swap-backed file pages (tmpfs) are reclaimed as anonymous ones: to swap.
static __always_inline enum lru_list page_lru_base_type(struct page *page)
{
	if (PageAnon(page) || !page->mapping || PageSwapBacked(page))
		return LRU_INACTIVE_ANON;
	return LRU_INACTIVE_FILE;
}

static __always_inline enum lru_list page_lru(struct page *page)
{
	if (PageUnevictable(page))
		return LRU_UNEVICTABLE;
	return (enum lru_list)((int)page_lru_base_type(page) + (PageActive(page) ? 1 : 0));
}

static inline bool is_file_lru(enum lru_list lru)
{
	return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE;
}

static inline bool is_active_lru(enum lru_list lru)
{
	return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE;
}

static __always_inline struct zone *lruvec_zone(struct lruvec *lruvec)
{
	return lruvec->zone;
}

static __always_inline enum zone_stat_item lru_zone_stat(enum lru_list lru)
{
	return (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru);
}

// Under the zone's lru_lock: the page's group cannot change while it is listed.
static __always_inline struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone)
{
	if (static_key_false(&memcg_enabled_key))
		return __mem_cgroup_page_lruvec(page, zone);
	return &zone->lruvec;
}

static __always_inline void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru,
						       int nr_pages)
{
	if (static_key_false(&memcg_enabled_key))
		__mem_cgroup_update_lru_size(lruvec, lru, nr_pages);
}

static __always_inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec,
						 enum lru_list lru)
{
	mem_cgroup_update_lru_size(lruvec, lru, 1);
	list_add(&page->lru, &lruvec->lists[lru]);
	__mod_zone_page_state(lruvec_zone(lruvec), lru_zone_stat(lru), 1);
}

// Every page that leaves the LRU at its last reference passes here: list_del's checks in line.
static __always_inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec,
						   enum lru_list lru)
{
	mem_cgroup_update_lru_size(lruvec, lru, -1);
	list_del_inline(&page->lru);
	__mod_zone_page_state(lruvec_zone(lruvec), lru_zone_stat(lru), -1);
}
