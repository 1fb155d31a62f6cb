// CPU reverse maps: allocation limits and the initial spread, adding objects, updates that
// move a CPU to an object and take it away again, and release at the last reference.
#include <norvo/ktest.h>
#include <norvo/cpu_rmap.h>
#include <norvo/smp.h>
#include <norvo/errno.h>
#include <norvo/ktest_mem.h>
#include <asm/smp_ops.h>

static void alloc_limits_and_spread(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct cpu_rmap *rmap;
	int cpu;

	ktest_mem_take(&before);
	KTEST_EXPECT(t, alloc_cpu_rmap(0, GFP_KERNEL) == NULL);
	KTEST_EXPECT(t, alloc_cpu_rmap(0x10000, GFP_KERNEL) == NULL);

	rmap = alloc_cpu_rmap(3, GFP_KERNEL);
	KTEST_ASSERT(t, rmap != NULL);
	KTEST_EXPECT_EQ(t, rmap->size, 3);
	KTEST_EXPECT_EQ(t, rmap->used, 0);
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, rmap->near[cpu].index, cpu % 3);
		KTEST_EXPECT_EQ(t, rmap->near[cpu].dist, CPU_RMAP_DIST_INF);
	}
	// The object array lies past the last near entry.
	KTEST_EXPECT_GE(t, (unsigned long)rmap->obj, (unsigned long)&rmap->near[nr_cpu_ids]);
	KTEST_EXPECT_EQ(t, cpu_rmap_put(rmap), 1);

	rmap = alloc_cpu_rmap(0xffff, GFP_KERNEL);
	KTEST_ASSERT(t, rmap != NULL);
	rmap->obj[0xfffe] = rmap;	// the last slot is inside the allocation
	kref_get(&rmap->refcount);
	KTEST_EXPECT_EQ(t, cpu_rmap_put(rmap), 0);
	KTEST_EXPECT_EQ(t, cpu_rmap_put(rmap), 1);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void update_moves_cpus(struct ktest *t)
{
	static int objs[3];
	unsigned int self = raw_smp_processor_id();
	struct cpu_rmap *rmap = alloc_cpu_rmap(3, GFP_KERNEL);

	KTEST_ASSERT(t, rmap != NULL);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, cpu_rmap_add(rmap, &objs[i]), i);
	KTEST_EXPECT_EQ(t, rmap->used, 3);

	KTEST_EXPECT_EQ(t, cpu_rmap_update(rmap, 1, cpumask_of(self)), 0);
	KTEST_EXPECT_EQ(t, cpu_rmap_lookup_index(rmap, self), 1);
	KTEST_EXPECT(t, cpu_rmap_lookup_obj(rmap, self) == &objs[1]);
	KTEST_EXPECT_EQ(t, rmap->near[self].dist, 0);
	// Every other CPU is as near as the topology makes it: a thread sibling, a core of the
	// package, or any other.
	int cpu;
	for_each_online_cpu(cpu) {
		if ((unsigned int)cpu == self)
			continue;
		u16 want = cpumask_test_cpu(cpu, cpu_sibling_mask((int)self)) ? 1 :
			   cpumask_test_cpu(cpu, cpu_core_mask((int)self))    ? 2 : 3;
		KTEST_EXPECT_EQ(t, rmap->near[cpu].dist, want);
		KTEST_EXPECT_EQ(t, cpu_rmap_lookup_index(rmap, cpu), 1);
	}

	// Another object losing all its CPUs leaves this CPU where it is.
	struct cpumask none;
	cpumask_clear(&none);
	KTEST_EXPECT_EQ(t, cpu_rmap_update(rmap, 2, &none), 0);
	KTEST_EXPECT_EQ(t, cpu_rmap_lookup_index(rmap, self), 1);
	KTEST_EXPECT_EQ(t, rmap->near[self].dist, 0);

	// Object 0 takes the CPU over.
	KTEST_EXPECT_EQ(t, cpu_rmap_update(rmap, 0, cpumask_of(self)), 0);
	KTEST_EXPECT_EQ(t, cpu_rmap_lookup_index(rmap, self), 0);
	KTEST_EXPECT_EQ(t, rmap->near[self].dist, 0);

	// Object 0 gives it up and no other CPU has an object: nothing is near any more.
	KTEST_EXPECT_EQ(t, cpu_rmap_update(rmap, 0, &none), 0);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, rmap->near[self].dist, CPU_RMAP_DIST_INF);

	// An index that was never added is refused.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, cpu_rmap_update(rmap, 3, cpumask_of(self)), -EINVAL);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, cpu_rmap_put(rmap), 1);
}

KTEST_SUITE(cpu_rmap, KTEST_CASE(alloc_limits_and_spread), KTEST_CASE(update_moves_cpus));
