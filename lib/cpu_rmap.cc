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
#include <norvo/interrupt.h>
#include <norvo/printk.h>
#include <norvo/export.h>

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

// ---- maps over interrupts ----

// One per interrupt of the map: its affinity notifier, and where the interrupt sits in the map.
struct irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap;
	u16 index;
};

static void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
	struct irq_glue *glue = container_of(notify, struct irq_glue, notify);
	int rc;

	rc = cpu_rmap_update(glue->rmap, glue->index, mask);
	if (rc)
		pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

static void irq_cpu_rmap_release(struct kref *ref)
{
	struct irq_glue *glue = container_of(ref, struct irq_glue, notify.kref);

	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	struct irq_glue *glue;

	if (!rmap)
		return;
	for (u16 index = 0; index < rmap->used; index++) {
		glue = (struct irq_glue *)rmap->obj[index];
		irq_set_affinity_notifier(glue->notify.irq, NULL);
	}
	cpu_rmap_put(rmap);
}
EXPORT_SYMBOL(free_irq_cpu_rmap);

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	struct irq_glue *glue = (struct irq_glue *)kzalloc(sizeof(*glue), GFP_KERNEL);
	int rc;

	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	// The glue holds the map until the interrupt layer lets go of the glue.
	kref_get(&rmap->refcount);
	glue->index = (u16)cpu_rmap_add(rmap, glue);
	rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
	if (rc) {
		// The slot goes back: left used, it would name the freed glue, which freeing the
		// map then unregisters.
		rmap->obj[glue->index] = NULL;
		rmap->used--;
		cpu_rmap_put(glue->rmap);
		kfree(glue);
	}
	return rc;
}
EXPORT_SYMBOL(irq_cpu_rmap_add);
