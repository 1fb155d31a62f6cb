// Bringing up the CPUs: which CPUs can ever exist. The firmware tables list the processors
// (generic_processor_info); this fixes the possible set and nr_cpu_ids before the per-CPU areas
// are laid out. Runs once during single-threaded boot.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/cmdline.h>
#include <norvo/cpumask.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/mpspec.h>

#undef pr_fmt
#define pr_fmt(fmt) "smpboot: " fmt

// "possible_cpus=": how many CPUs may exist (-1: as the tables list them).
static int setup_possible_cpus = -1;

static int __init _setup_possible_cpus(char *str)
{
	get_option(&str, &setup_possible_cpus);
	return 0;
}
early_param("possible_cpus", _setup_possible_cpus);

// The generic "maxcpus=" limit (0 boots one CPU); no limit is set in this system yet.
static unsigned int prefill_max_cpus(void)
{
	return NR_CPUS;
}

void __init prefill_possible_map(void)
{
	unsigned int max_cpus = prefill_max_cpus();
	int i, possible;

	// No processor from the tables: the boot CPU.
	if (!num_processors)
		num_processors = 1;
	i = max_cpus ? (int)max_cpus : 1;
	if (setup_possible_cpus == -1) {
		possible = (int)num_processors;
		// Disabled processors may be added by hot-plug.
		if (max_cpus)
			possible += (int)disabled_cpus;
	} else {
		possible = setup_possible_cpus;
	}
	if (possible > nr_cpu_ids) {
		pr_warn("%d Processors exceeds NR_CPUS limit of %d\n", possible, nr_cpu_ids);
		possible = nr_cpu_ids;
	}
	if (!max_cpus && possible > i) {
		pr_warn("%d Processors exceeds max_cpus limit of %u\n", possible, max_cpus);
		possible = i;
	}
	pr_info("Allowing %d CPUs, %d hotplug CPUs\n", possible,
		max(possible - (int)num_processors, 0));
	for (i = 0; i < NR_CPUS; i++) {
		if (i < possible)
			cpumask_set_cpu((unsigned int)i, to_cpumask(cpu_possible_bits));
		else
			cpumask_clear_cpu(i, to_cpumask(cpu_possible_bits));
	}
	nr_cpu_ids = possible;
}
