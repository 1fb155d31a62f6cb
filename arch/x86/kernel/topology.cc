// The CPU topology masks the scheduler builds its domain levels from: hyper-thread siblings
// (same package and core), package mates, and the CPUs sharing a last-level cache.
//
// A CPU records its identifiers once, on itself, while it comes up; the masks of all recorded
// CPUs are then updated together. Bring-up and take-down of CPUs are serialised by the hot-plug
// code, which is the only writer, so the masks need no lock of their own; the scheduler reads
// them while it rebuilds its domains under the same serialisation.
#include <norvo/kernel.h>
#include <norvo/bitops.h>
#include <asm/processor.h>
#include <asm/topology.h>

DEFINE_PER_CPU(struct cpumask, cpu_sibling_map);
DEFINE_PER_CPU(struct cpumask, cpu_core_map);
DEFINE_PER_CPU(struct cpumask, cpu_llc_shared_map);
DEFINE_PER_CPU(struct x86_cpu_topology, cpu_topology);

// The CPUs recorded so far.
static struct cpumask topology_recorded;

// CPUID leaf 4 (deterministic cache parameters): the cache type in EAX bits 0-4 (0 ends the
// list), its level in bits 5-7, and the most logical CPUs that share it, less one, in bits
// 14-25. The last-level cache is the one of the highest level.
static unsigned int llc_sharing_from_cpuid(const struct cpuinfo_x86 *c)
{
	unsigned int eax, ebx, ecx, edx, best_level = 0, sharing = 0;

	if (c->cpuid_level < 4)
		return 0;
	for (unsigned int i = 0; i < 16; i++) {
		cpuid_count(4, i, &eax, &ebx, &ecx, &edx);
		if (!(eax & 0x1f))
			break;
		unsigned int level = (eax >> 5) & 7;
		if (level >= best_level) {
			best_level = level;
			sharing = ((eax >> 14) & 0xfff) + 1;
		}
	}
	return sharing;
}

void set_cpu_sibling_map(int cpu, const struct cpuinfo_x86 *c)
{
	u16 llc = amd_get_nb_id(cpu);

	if (llc == 0xffff) {
		unsigned int sharing = llc_sharing_from_cpuid(c);

		// Without cache information the package is the last-level cache.
		if (sharing)
			llc = (u16)(c->initial_apicid >> get_count_order(sharing));
		else
			llc = c->phys_proc_id;
	}
	set_cpu_topology(cpu, c->phys_proc_id, c->cpu_core_id, llc);
}

void set_cpu_topology(int cpu, u16 pkg_id, u16 core_id, u16 llc_id)
{
	struct x86_cpu_topology *me = &per_cpu(cpu_topology, cpu);
	int i;

	me->pkg_id = pkg_id;
	me->core_id = core_id;
	me->llc_id = llc_id;
	me->known = true;
	cpumask_set_cpu((unsigned int)cpu, &topology_recorded);

	cpumask_clear(&per_cpu(cpu_sibling_map, cpu));
	cpumask_clear(&per_cpu(cpu_core_map, cpu));
	cpumask_clear(&per_cpu(cpu_llc_shared_map, cpu));
	for_each_cpu(i, &topology_recorded) {
		const struct x86_cpu_topology *o = &per_cpu(cpu_topology, i);

		if (o->pkg_id == pkg_id) {
			cpumask_set_cpu((unsigned int)i, &per_cpu(cpu_core_map, cpu));
			cpumask_set_cpu((unsigned int)cpu, &per_cpu(cpu_core_map, i));
			if (o->core_id == core_id) {
				cpumask_set_cpu((unsigned int)i, &per_cpu(cpu_sibling_map, cpu));
				cpumask_set_cpu((unsigned int)cpu, &per_cpu(cpu_sibling_map, i));
			}
		}
		if (o->llc_id == llc_id) {
			cpumask_set_cpu((unsigned int)i, &per_cpu(cpu_llc_shared_map, cpu));
			cpumask_set_cpu((unsigned int)cpu, &per_cpu(cpu_llc_shared_map, i));
		}
	}
}

void remove_cpu_topology(int cpu)
{
	int i;

	cpumask_clear_cpu(cpu, &topology_recorded);
	for_each_cpu(i, &topology_recorded) {
		cpumask_clear_cpu(cpu, &per_cpu(cpu_sibling_map, i));
		cpumask_clear_cpu(cpu, &per_cpu(cpu_core_map, i));
		cpumask_clear_cpu(cpu, &per_cpu(cpu_llc_shared_map, i));
	}
	// A CPU always shares everything with itself.
	cpumask_copy(&per_cpu(cpu_sibling_map, cpu), cpumask_of(cpu));
	cpumask_copy(&per_cpu(cpu_core_map, cpu), cpumask_of(cpu));
	cpumask_copy(&per_cpu(cpu_llc_shared_map, cpu), cpumask_of(cpu));
	per_cpu(cpu_topology, cpu).known = false;
}
