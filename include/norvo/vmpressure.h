// Memory pressure notification: reclaim reports what it scanned and freed per memory group;
// every window of 512 scanned pages becomes a level ("low", "medium", "critical") signalled to
// the listeners registered for it or a lower one, in the group or, failing that, its ancestors.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>

struct mem_cgroup;
struct eventfd_ctx;

enum vmpressure_levels {
	VMPRESSURE_LOW = 0,
	VMPRESSURE_MEDIUM,
	VMPRESSURE_CRITICAL,
	VMPRESSURE_NUM_LEVELS,
};

struct vmpressure {
	unsigned long scanned; // sr_lock
	unsigned long reclaimed; // sr_lock
	spinlock_t sr_lock;
	struct list_head events; // events_lock
	struct mutex events_lock;
	struct work_struct work;
};

extern "C" {
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, unsigned long scanned,
		unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
void vmpressure_init(struct vmpressure *vmpr);
void vmpressure_cleanup(struct vmpressure *vmpr);
int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
			      const char *args);
void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed);
}
