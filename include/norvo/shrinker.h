// Caches that can give memory back under pressure register a shrinker: reclaim asks each how
// much it could free (count_objects) and then to free a share of it (scan_objects).
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/gfp.h>
#include <norvo/atomic-long.h>

struct shrink_control {
	gfp_t gfp_mask;
	unsigned long nr_to_scan;
	int nid;
};

#define SHRINK_STOP (~0UL)
#define DEFAULT_SEEKS 2
#define SHRINKER_NUMA_AWARE (1 << 0)
#define SHRINKER_MEMCG_AWARE (1 << 1)

struct shrinker {
	unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
	unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
	int seeks;
	long batch;
	unsigned long flags;
	struct list_head list;
	atomic_long_t *nr_deferred;
};

extern "C" {
int register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_pages_scanned,
			  unsigned long lru_pages);
// Asks every shrinker until a round frees next to nothing (vm.drop_caches with 2).
void drop_slab(void);
}
