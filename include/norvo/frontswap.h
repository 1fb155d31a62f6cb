// Frontswap: the hooks through which the swap code offers pages to a back end that keeps them
// somewhere faster than the swap device, asks it first on swap-in, and tells it when slots and
// areas go away. One back end at a time; until one registers, each hook is a single test of
// `frontswap_ops`, so swap I/O costs nothing more when none is there.
#pragma once
#include <norvo/types.h>
#include <norvo/swap.h>
#include <norvo/bitops.h>

struct page;

struct frontswap_ops {
	void (*init)(unsigned type);
	int (*store)(unsigned type, unsigned long offset, struct page *page);
	int (*load)(unsigned type, unsigned long offset, struct page *page);
	void (*invalidate_page)(unsigned type, unsigned long offset);
	void (*invalidate_area)(unsigned type);
};

extern "C" {
// The registered back end; none at start, never unregistered.
extern struct frontswap_ops *frontswap_ops;
extern u64 frontswap_loads;
extern u64 frontswap_succ_stores;
extern u64 frontswap_failed_stores;
extern u64 frontswap_invalidates;

struct frontswap_ops *frontswap_register_ops(struct frontswap_ops *ops);
void frontswap_writethrough(bool enable);
void frontswap_tmem_exclusive_gets(bool enable);
void __frontswap_init(unsigned type, unsigned long *map);
bool __frontswap_test(struct swap_info_struct *sis, unsigned long offset);
int __frontswap_store(struct page *page);
int __frontswap_load(struct page *page);
void __frontswap_invalidate_page(unsigned type, unsigned long offset);
void __frontswap_invalidate_area(unsigned type);
unsigned long frontswap_curr_pages(void);
void frontswap_shrink(unsigned long target_pages);
}

static inline bool frontswap_test(struct swap_info_struct *sis, unsigned long offset)
{
	return frontswap_ops && __frontswap_test(sis, offset);
}

// 0 when the back end took the page (the device write is skipped).
static inline int frontswap_store(struct page *page)
{
	return frontswap_ops ? __frontswap_store(page) : -1;
}

// 0 when the back end filled the page (the device read is skipped).
static inline int frontswap_load(struct page *page)
{
	return frontswap_ops ? __frontswap_load(page) : -1;
}

static inline void frontswap_invalidate_page(unsigned type, unsigned long offset)
{
	if (frontswap_ops)
		__frontswap_invalidate_page(type, offset);
}

static inline void frontswap_invalidate_area(unsigned type) { __frontswap_invalidate_area(type); }

static inline void frontswap_init(unsigned type, unsigned long *map)
{
	__frontswap_init(type, map);
}
