// What the processor reports of its topology, as CPU masks: the hyper-thread siblings, the CPUs
// of one package and the CPUs sharing the last-level cache. A CPU records itself when it comes
// up (on that CPU, after its identification) and leaves the masks when it goes down.
#pragma once
#include <norvo/cpumask.h>
#include <asm/percpu.h>

struct cpuinfo_x86;

// The identifiers a CPU's place in the machine is known by.
struct x86_cpu_topology {
	u16 pkg_id;	// physical package
	u16 core_id;	// core within the package
	u16 llc_id;	// last-level cache, unique across packages
	bool known;
};

extern "C" {
DECLARE_PER_CPU(struct cpumask, cpu_sibling_map);
DECLARE_PER_CPU(struct cpumask, cpu_core_map);
DECLARE_PER_CPU(struct cpumask, cpu_llc_shared_map);
DECLARE_PER_CPU(struct x86_cpu_topology, cpu_topology);

// Works out cpu's identifiers from c and CPUID (run on cpu itself) and joins it to the masks
// of the recorded CPUs it shares a core, package or cache with.
void set_cpu_sibling_map(int cpu, const struct cpuinfo_x86 *c);
// Records cpu with given identifiers: the arithmetic of set_cpu_sibling_map, usable on any CPU.
void set_cpu_topology(int cpu, u16 pkg_id, u16 core_id, u16 llc_id);
// Takes a CPU that goes down out of every mask.
void remove_cpu_topology(int cpu);
}

#define topology_physical_package_id(cpu) (per_cpu(cpu_topology, cpu).pkg_id)
#define topology_core_id(cpu) (per_cpu(cpu_topology, cpu).core_id)
#define topology_thread_cpumask(cpu) (&per_cpu(cpu_sibling_map, cpu))
#define topology_core_cpumask(cpu) (&per_cpu(cpu_core_map, cpu))
