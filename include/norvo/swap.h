// The LRU lists of pages that user mappings and caches hold, and the reclaim entry points. With
// no swap area, anonymous pages stay resident: reclaim can only shrink caches.
#pragma once
#include <norvo/types.h>
#include <norvo/mm_types.h>
#include <norvo/gfp.h>

struct zonelist;
struct zone;

enum lru_list {
	LRU_INACTIVE_ANON = 0,
	LRU_ACTIVE_ANON = 1,
	LRU_INACTIVE_FILE = 2,
	LRU_ACTIVE_FILE = 3,
	LRU_UNEVICTABLE = 4,
};

#define PAGEVEC_SIZE 14
#define SWAP_CLUSTER_MAX 32UL

struct pagevec {
	unsigned long nr;
	unsigned long cold;
	struct page *pages[PAGEVEC_SIZE];
};

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = cold;
}
static inline unsigned pagevec_count(struct pagevec *pvec) { return pvec->nr; }
static inline unsigned pagevec_space(struct pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
	pvec->pages[pvec->nr++] = page;
	return pagevec_space(pvec);
}

extern "C" {
extern int vm_swappiness;

void lru_cache_add(struct page *page);
void lru_cache_add_active_or_unevictable_page(struct page *page, bool locked);
void __page_cache_release(struct page *page);
void release_pages(struct page **pages, int nr, bool cold);
void __pagevec_release(struct pagevec *pvec);
void lru_add_drain(void);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all(void);
void add_page_to_unevictable_list(struct page *page);
void lru_move_page(struct page *page, bool unevictable);
int isolate_lru_page(struct page *page);
int __isolate_lru_page_locked(struct zone *zone, struct page *page);
void putback_lru_page(struct page *page);

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				void *nodemask);
bool zone_reclaimable(struct zone *zone);
unsigned long zone_reclaimable_pages(struct zone *zone);
unsigned long shrink_zone_file(struct zone *zone, unsigned long nr_to_scan);
}
