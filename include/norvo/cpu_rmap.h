// CPU reverse maps: for each CPU, the nearest of a set of objects (typically the interrupt
// queues of one device) by a simple topology distance.
//
// Updates come from the owner when an object's CPU affinity changes; they take no lock against
// readers, which may briefly see an older object.
#pragma once
#include <norvo/types.h>
#include <norvo/kref.h>
#include <norvo/cpumask.h>
#include <norvo/gfp.h>

#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap {
	struct kref refcount;
	u16 size, used;
	void **obj;
	struct {
		u16 index;
		u16 dist;
	} near[];
};

static inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->near[cpu].index;
}

static inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}

extern "C" {
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(struct cpu_rmap *rmap);
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);

// Maps over interrupts: each object is an interrupt whose affinity notifier keeps the map current.
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
}

static inline struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size)
{
	return alloc_cpu_rmap(size, GFP_KERNEL);
}
