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
#include <norvo/pagemap.h>
#include <norvo/rmap.h>

// The list type is the page's PG_swapbacked alone: anonymous pages get it when they are made,
// tmpfs and swap-cache pages when they are added, and nothing changes it while the page is
// listed, so that a page leaves the list (and the count) it entered. Tmpfs pages, file pages
// to their file system, are reclaimed as anonymous ones: to swap.
static __always_inline enum lru_list page_lru_base_type(struct page *page)
{
	return PageSwapBacked(page) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
}

// File cache: pages whose data has a home on a file system to be written back to.
static __always_inline bool page_is_file_cache(struct page *page)
{
	return !PageSwapBacked(page);
}

static __always_inline enum lru_list page_lru(struct page *page)
{
	const unsigned long flags = READ_ONCE(page->flags);

	if (flags & (1UL << PG_unevictable))
		return LRU_UNEVICTABLE;
	return (enum lru_list)(((flags & (1UL << PG_swapbacked)) ? LRU_INACTIVE_ANON
								 : LRU_INACTIVE_FILE) +
			       ((flags & (1UL << PG_active)) ? 1 : 0));
}

// A locked file, or a page of a locked mapping, stays in memory.
static inline bool page_evictable(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	return !(mapping && mapping_unevictable(mapping)) && !PageMlocked(page);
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

// The part whose list sizes count the vector's pages: the root group's for the zone's own.
static __always_inline struct mem_cgroup_per_zone *lruvec_zoneinfo(struct lruvec *lruvec)
{
	struct zone *zone = lruvec_zone(lruvec);

	if (lruvec == &zone->lruvec)
		return &root_mem_cgroup->nodeinfo[0]->zoneinfo[zone_idx(zone)];
	return container_of(lruvec, struct mem_cgroup_per_zone, lruvec);
}

// Under the zone's lru_lock: the page's group cannot change while it is listed. The root
// group's pages (and every page with the controller off) are the zone's own vector's; only a
// group gone offline takes the walk to its ancestors.
static __always_inline struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone)
{
	if (static_key_false(&memcg_enabled_key)) {
		struct mem_cgroup *memcg = page->mem_cgroup;

		if (memcg && memcg != root_mem_cgroup) {
			struct mem_cgroup_per_zone *mz =
				&memcg->nodeinfo[0]->zoneinfo[page_zonenum(page)];

			if (unlikely(mz->lru_reparented))
				return __mem_cgroup_page_lruvec(page, zone);
			return &mz->lruvec;
		}
	}
	return &zone->lruvec;
}

static __always_inline void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru,
						       int nr_pages)
{
	if (static_key_false(&memcg_enabled_key))
		lruvec_zoneinfo(lruvec)->lru_size[lru] += (unsigned long)(long)nr_pages;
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

// The same from the paths that free pages, whose zone is at hand: with the controller off one
// patched jump is all that stands between them and the zone's own list.
static __always_inline void del_page_from_zone_lru(struct page *page, struct zone *zone,
						   enum lru_list lru)
{
	if (static_key_false(&memcg_enabled_key))
		lruvec_zoneinfo(mem_cgroup_page_lruvec(page, zone))->lru_size[lru]--;
	list_del_inline(&page->lru);
	__mod_zone_page_state(zone, lru_zone_stat(lru), -1);
}
