// What the compressed swap cache shows its own suites beyond the debugfs files.
#pragma once
#include <norvo/types.h>

struct zpool;

struct zswap_counters {
	u64 pool_limit_hit;
	u64 reject_reclaim_fail;
	u64 reject_alloc_fail;
	u64 reject_kmemcache_fail;
	u64 reject_compress_poor;
	u64 written_back_pages;
	u64 duplicate_entry;
};

extern "C" {
extern struct zswap_counters zswap_stats;
extern atomic_t zswap_stored_pages;
extern u64 zswap_pool_total_size;
extern unsigned int zswap_max_pool_percent;
// Null unless zswap started (with "zswap.enabled=1").
extern struct zpool *zswap_pool;

// The pool holds more than `max_pool_percent` of RAM.
bool zswap_is_full(void);
}
