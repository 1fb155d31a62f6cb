// Hierarchical page counters: a count with a hard limit at every level of a chain, charged
// bottom-up. Only the count is exact; the limit test and the high watermark race, which is fine
// for limits that are themselves only best effort.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic-long.h>

struct page_counter {
	atomic_long_t count;
	unsigned long limit;
	struct page_counter *parent;
	unsigned long watermark;
	unsigned long failcnt;
};

// The largest count a 32-bit word of pages can hold: no limit.
#define PAGE_COUNTER_MAX 0x7fffffffUL

static inline void page_counter_init(struct page_counter *counter, struct page_counter *parent)
{
	atomic_long_set(&counter->count, 0);
	counter->limit = PAGE_COUNTER_MAX;
	counter->parent = parent;
	counter->watermark = 0;
	counter->failcnt = 0;
}

static inline unsigned long page_counter_read(struct page_counter *counter)
{
	return (unsigned long)atomic_long_read(&counter->count);
}

extern "C" {
void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages);
void page_counter_charge(struct page_counter *counter, unsigned long nr_pages);
int page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages,
			    struct page_counter **fail);
void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages);
int page_counter_limit(struct page_counter *counter, unsigned long limit);
int page_counter_memparse(const char *buf, const char *max, unsigned long *nr_pages);
}
