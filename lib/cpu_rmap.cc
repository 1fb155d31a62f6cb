// CPU reverse maps (see cpu_rmap.h). Distances: 0 on one of the object's own CPUs, 1 on a
// hyper-thread sibling of such a CPU, 2 in the same core package, 3 anywhere online.
//
// The map is one allocation: the header, one near entry per CPU id, then the object pointers.
#include <norvo/cpu_rmap.h>
#include <norvo/slab.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <asm/smp_ops.h>

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	struct cpu_rmap *rmap;
	size_t obj_offset, total;
	int cpu;

	// A map without objects would divide by zero below and could never answer a lookup.
	if (size == 0 || size > 0xffff)
		return NULL;

	obj_offset = ALIGN(sizeof(*rmap) + nr_cpu_ids * sizeof(rmap->near[0]), sizeof(void *));
	total = obj_offset + size * sizeof(rmap->obj[0]);
	rmap = (struct cpu_rmap *)kzalloc(total, flags);
	if (!rmap)
		return NULL;

	kref_init(&rmap->refcount);
	rmap->obj = (void **)((char *)rmap + obj_offset);

	// Until the owner reports affinities, spread the CPUs over the objects so that every
	// lookup finds one, and mark each as infinitely far so the first update replaces it.
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = cpu % size;
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}
	rmap->size = size;
	return rmap;
}

static void cpu_rmap_release(struct kref *ref)
{
	kfree(container_of(ref, struct cpu_rmap, refcount));
}

int cpu_rmap_put(struct cpu_rmap *rmap)
{
	return kref_put(&rmap->refcount, cpu_rmap_release);
}

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	u16 index;

	BUG_ON(rmap->used >= rmap->size);
	index = rmap->used++;
	rmap->obj[index] = obj;
	return index;
}

// Nearness follows the topology the CPU bring-up records: hyper-thread siblings, then the other
// cores of the package.
static const struct cpumask *cpu_rmap_thread_siblings(unsigned int cpu)
{
	return cpu_sibling_mask((int)cpu);
}

static const struct cpumask *cpu_rmap_core_siblings(unsigned int cpu)
{
	return cpu_core_mask((int)cpu);
}

// Takes the object of the first CPU of mask that is at distance dist or nearer, if that
// improves cpu's distance.
static bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu,
				const struct cpumask *mask, u16 dist)
{
	int neigh;

	if (rmap->near[cpu].dist <= dist)
		return false;
	for_each_cpu(neigh, mask) {
		if (rmap->near[neigh].dist <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	struct cpumask update_mask;
	int cpu;

	if (WARN_ON(index >= rmap->used))
		return -EINVAL;

	cpumask_clear(&update_mask);

	// CPUs that relied on this object lose it; they must find their nearest again.
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, &update_mask);
		}
	}

	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].index = index;
		rmap->near[cpu].dist = 0;
	}
	// A new distance-0 CPU may be nearer than what any online CPU has now.
	cpumask_or(&update_mask, &update_mask, cpu_online_mask);

	for_each_cpu(cpu, &update_mask) {
		if (cpu_rmap_copy_neigh(rmap, cpu, cpu_rmap_thread_siblings(cpu), 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, cpu_rmap_core_siblings(cpu), 2))
			continue;
		cpu_rmap_copy_neigh(rmap, cpu, cpu_online_mask, 3);
	}
	return 0;
}
