// Memory pressure windows and their listeners. The reclaim path only adds to a window under a
// spinlock; the level is worked out and signalled later by a worker, so that listeners (and the
// mutex over them) never slow reclaim down. Windows that fill before the worker runs merge.
#include <norvo/vmpressure.h>
#include <norvo/memcontrol.h>
#include <norvo/eventfd.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>

static const unsigned long vmpressure_win = 512;
static const unsigned int vmpressure_level_med = 60;
static const unsigned int vmpressure_level_critical = 95;
// A reclaim pass this desperate counts as critical whatever it frees.
static const int vmpressure_level_critical_prio = 3;

static const char *const vmpressure_str_levels[] = {
	[VMPRESSURE_LOW] = "low",
	[VMPRESSURE_MEDIUM] = "medium",
	[VMPRESSURE_CRITICAL] = "critical",
};

struct vmpressure_event {
	struct eventfd_ctx *efd;
	enum vmpressure_levels level;
	struct list_head node;
};

static struct vmpressure *work_to_vmpressure(struct work_struct *work)
{
	return container_of(work, struct vmpressure, work);
}

static struct vmpressure *vmpressure_parent(struct vmpressure *vmpr)
{
	struct mem_cgroup *memcg = vmpressure_to_memcg(vmpr);

	memcg = parent_mem_cgroup(memcg);
	return memcg ? memcg_to_vmpressure(memcg) : nullptr;
}

enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed)
{
	unsigned long scale = scanned + reclaimed;
	unsigned long pressure;

	// A window that freed as much as it scanned, or more (pages freed beyond the ones counted as
	// scanned: a whole huge page, slab), relieved all pressure; the formula would wrap below 0.
	if (reclaimed >= scanned)
		return VMPRESSURE_LOW;
	pressure = scale - (reclaimed * scale / scanned);
	pressure = pressure * 100 / scale;
	pr_debug("%s: %3lu  (s: %lu  r: %lu)\n", __func__, pressure, scanned, reclaimed);
	if (pressure >= vmpressure_level_critical)
		return VMPRESSURE_CRITICAL;
	if (pressure >= vmpressure_level_med)
		return VMPRESSURE_MEDIUM;
	return VMPRESSURE_LOW;
}

static bool vmpressure_event(struct vmpressure *vmpr, enum vmpressure_levels level)
{
	struct vmpressure_event *ev;
	bool signalled = false;

	mutex_lock(&vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (level >= ev->level) {
			eventfd_signal(ev->efd, 1);
			signalled = true;
		}
	}
	mutex_unlock(&vmpr->events_lock);
	return signalled;
}

static void vmpressure_work_fn(struct work_struct *work)
{
	struct vmpressure *vmpr = work_to_vmpressure(work);
	unsigned long scanned, reclaimed;
	enum vmpressure_levels level;

	spin_lock(&vmpr->sr_lock);
	scanned = vmpr->scanned;
	if (!scanned) {
		spin_unlock(&vmpr->sr_lock);
		return;
	}
	reclaimed = vmpr->reclaimed;
	vmpr->scanned = 0;
	vmpr->reclaimed = 0;
	spin_unlock(&vmpr->sr_lock);

	level = vmpressure_calc_level(scanned, reclaimed);
	do {
		if (vmpressure_event(vmpr, level))
			break;
	} while ((vmpr = vmpressure_parent(vmpr)));
}

void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, unsigned long scanned,
		unsigned long reclaimed)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);

	// Pressure on low memory for allocations that cannot do I/O is nothing a program could
	// relieve by dropping its caches.
	if (!(gfp & (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS)))
		return;
	if (!scanned || !vmpr)
		return;
	spin_lock(&vmpr->sr_lock);
	vmpr->scanned += scanned;
	vmpr->reclaimed += reclaimed;
	scanned = vmpr->scanned;
	spin_unlock(&vmpr->sr_lock);
	if (scanned < vmpressure_win)
		return;
	schedule_work(&vmpr->work);
}

void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio)
{
	if (prio > vmpressure_level_critical_prio)
		return;
	vmpressure(gfp, memcg, vmpressure_win, 0);
}

int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
			      const char *args)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	struct vmpressure_event *ev;
	int level;

	for (level = 0; level < VMPRESSURE_NUM_LEVELS; level++) {
		if (!strcmp(vmpressure_str_levels[level], args))
			break;
	}
	if (level == VMPRESSURE_NUM_LEVELS)
		return -EINVAL;
	ev = (struct vmpressure_event *)kzalloc(sizeof(*ev), GFP_KERNEL);
	if (!ev)
		return -ENOMEM;
	ev->efd = eventfd;
	ev->level = (enum vmpressure_levels)level;
	mutex_lock(&vmpr->events_lock);
	list_add(&ev->node, &vmpr->events);
	mutex_unlock(&vmpr->events_lock);
	return 0;
}

void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	struct vmpressure_event *ev;

	mutex_lock(&vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (ev->efd != eventfd)
			continue;
		list_del(&ev->node);
		kfree(ev);
		break;
	}
	mutex_unlock(&vmpr->events_lock);
}

void vmpressure_init(struct vmpressure *vmpr)
{
	spin_lock_init(&vmpr->sr_lock);
	mutex_init(&vmpr->events_lock);
	INIT_LIST_HEAD(&vmpr->events);
	INIT_WORK(&vmpr->work, vmpressure_work_fn);
}

void vmpressure_cleanup(struct vmpressure *vmpr)
{
	flush_work(&vmpr->work);
}
