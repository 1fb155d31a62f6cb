// The reclaim pass's control and the decisions made from it, for reclaim itself and its suite.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/swap.h>

struct mem_cgroup;
struct lruvec;
struct page;

// One reclaim pass, on the caller's stack.
struct scan_control {
	unsigned long nr_to_reclaim; // pages to free before the pass may stop
	gfp_t gfp_mask;
	int order;
	void *nodemask;
	struct mem_cgroup *target_mem_cgroup; // null: the zones' reclaim, not a group's
	int priority; // each list is scanned by its size shifted by this
	unsigned int may_writepage : 1;
	unsigned int may_unmap : 1;
	unsigned int may_swap : 1;
	unsigned int may_thrash : 1; // groups below their low boundary too
	unsigned int hibernation_mode : 1;
	unsigned int compaction_ready : 1;
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
};

enum page_references {
	PAGEREF_RECLAIM,
	PAGEREF_RECLAIM_CLEAN,
	PAGEREF_KEEP,
	PAGEREF_ACTIVATE,
};

enum scan_balance {
	SCAN_EQUAL,
	SCAN_FRACT,
	SCAN_ANON,
	SCAN_FILE,
};

#define NR_EVICTABLE_LRU LRU_UNEVICTABLE

extern "C" {
// The page is locked and isolated.
enum page_references page_check_references(struct page *page, struct scan_control *sc);
// nr: one scan count per evictable list; *lru_pages: the evictable pages counted.
void get_scan_count(struct lruvec *lruvec, int swappiness, struct scan_control *sc,
		    unsigned long *nr, unsigned long *lru_pages);
}
