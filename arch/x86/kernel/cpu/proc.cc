// /proc/cpuinfo: one block per online CPU in the tab-and-colon layout that programs parse.
#include <norvo/seq_file.h>
#include <norvo/cpumask.h>
#include <norvo/percpu.h>
#include <norvo/kernel.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/smp_ops.h>
#include <asm/tsc.h>

// Prints one text block per online CPU through the seq_file iterator: start and next find a CPU's
// record, show formats it, and stop has nothing to release. Most values come from that record,
// while the sibling mask, the fdiv, f00f and coma bugs and the clock rate are read from outside
// it. Labels and their order are the interface, so renaming or moving one can break a reader.
static const char *yes_no(bool b)
{
	return b ? "yes" : "no";
}

static void show_cpuinfo_core(struct seq_file *m, const struct cpuinfo_x86 *c, unsigned int cpu)
{
	seq_printf(m, "physical id\t: %d\n", c->phys_proc_id);
	seq_printf(m, "siblings\t: %d\n", cpumask_weight(cpu_core_mask((int)cpu)));
	seq_printf(m, "core id\t\t: %d\n", c->cpu_core_id);
	seq_printf(m, "cpu cores\t: %d\n", c->booted_cores);
	seq_printf(m, "apicid\t\t: %d\n", c->apicid);
	seq_printf(m, "initial apicid\t: %d\n", c->initial_apicid);
}

static void show_cpuinfo_misc(struct seq_file *m, const struct cpuinfo_x86 *c)
{
	seq_printf(m,
		   "fdiv_bug\t: %s\nf00f_bug\t: %s\ncoma_bug\t: %s\nfpu\t\t: %s\n"
		   "fpu_exception\t: %s\ncpuid level\t: %d\nwp\t\t: %s\n",
		   yes_no(boot_cpu_has_bug(X86_BUG_FDIV)), yes_no(boot_cpu_has_bug(X86_BUG_F00F)),
		   yes_no(boot_cpu_has_bug(X86_BUG_COMA)), "yes", "yes", c->cpuid_level,
		   yes_no(c->wp_works_ok));
}

extern "C" int show_cpuinfo(struct seq_file *m, void *v)
{
	const struct cpuinfo_x86 *c = (const struct cpuinfo_x86 *)v;
	unsigned int cpu = c->cpu_index;
	int i;

	seq_printf(m, "processor\t: %u\nvendor_id\t: %s\ncpu family\t: %d\nmodel\t\t: %u\n"
		      "model name\t: %s\n",
		   cpu, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86,
		   c->x86_model, c->x86_model_id[0] ? c->x86_model_id : "unknown");
	// A stepping of 0 is genuine when CPUID exists; without CPUID (level -1) it only means that
	// nothing was found.
	if (c->x86_mask || c->cpuid_level >= 0)
		seq_printf(m, "stepping\t: %d\n", c->x86_mask);
	else
		seq_puts(m, "stepping\t: unknown\n");
	if (c->microcode)
		seq_printf(m, "microcode\t: 0x%x\n", c->microcode);
	if (cpu_has(c, X86_FEATURE_TSC)) {
		// No frequency-scaling driver reports a current rate: the calibrated one stands.
		unsigned long khz = cpu_khz;

		// The remainder is padded to three digits: 2400050 kHz prints as 2400.050, not 2400.50.
		seq_printf(m, "cpu MHz\t\t: %u.%03u\n", (unsigned)(khz / 1000), (unsigned)(khz % 1000));
	}
	// Negative means unknown and drops the line, while 0 is still printed.
	if (c->x86_cache_size >= 0)
		seq_printf(m, "cache size\t: %d KB\n", c->x86_cache_size);
	show_cpuinfo_core(m, c, cpu);
	show_cpuinfo_misc(m, c);

	seq_puts(m, "flags\t\t:");
	for (i = 0; i < 32 * NCAPINTS; i++)
		if (cpu_has(c, (unsigned)i) && x86_cap_flags[i])
			seq_printf(m, " %s", x86_cap_flags[i]);
	seq_puts(m, "\nbugs\t\t:");
	for (i = 0; i < 32 * NBUGINTS; i++)
		if (cpu_has(c, (unsigned)X86_BUG(i)) && x86_bug_flags[i])
			seq_printf(m, " %s", x86_bug_flags[i]);

	// Integer arithmetic only: at HZ 250 the divisors are 2000 and 20, so 4999999 gives 2499 and
	// 249999 % 100 = 99, printed as 2499.99.
	seq_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / (500000 / HZ),
		   (c->loops_per_jiffy / (5000 / HZ)) % 100);
	seq_printf(m, "clflush size\t: %u\n", c->x86_clflush_size);
	seq_printf(m, "cache_alignment\t: %d\n", c->x86_cache_alignment);
	seq_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->x86_phys_bits,
		   c->x86_virt_bits);

	seq_puts(m, "power management:");
	for (i = 0; i < 32; i++) {
		if (!(c->x86_power & (1 << i)))
			continue;
		if (x86_power_flags[i])
			seq_printf(m, "%s%s", x86_power_flags[i][0] ? " " : "", x86_power_flags[i]);
		else
			seq_printf(m, " [%d]", i);
	}
	seq_puts(m, "\n\n");
	return 0;
}

// Rounds *pos up to the next online CPU, starting the search at *pos itself, and writes it back.
// Offline CPUs are thus skipped, and NULL ends the walk.
static void *c_start(struct seq_file *, loff_t *pos)
{
	*pos = cpumask_next((int)*pos - 1, cpu_online_mask);
	if ((*pos) < nr_cpu_ids)
		return &cpu_data((int)*pos);
	return NULL;
}

// Steps past the current CPU first, or c_start would return the same one again.
static void *c_next(struct seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	return c_start(m, pos);
}

static void c_stop(struct seq_file *, void *)
{
}

extern "C" const struct seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};
