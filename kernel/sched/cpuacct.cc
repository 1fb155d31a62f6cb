// CPU accounting groups: for every group, the run time its tasks and its descendants' tasks used,
// in nanoseconds per CPU, and their user and system ticks by kind. The root's tick counters are
// the system-wide kernel_cpustat, so the root is never charged ticks here.
//
// A CPU's usage counter is written under that CPU's run-queue lock (by the classes' run-time
// accounting) and read or reset under it too: a 64-bit value cannot be read in one access on this
// 32-bit system. The tick counters are written only by their own CPU, interrupts off, and read
// without locks. The group chain is read under RCU.
#include "sched.h"
#include "cpuacct.h"
#include <norvo/kernel_stat.h>
#include <norvo/percpu.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>
#include <norvo/rcupdate.h>

enum cpuacct_stat_index {
	CPUACCT_STAT_USER,
	CPUACCT_STAT_SYSTEM,
	CPUACCT_STAT_NSTATS,
};

static const char *const cpuacct_stat_desc[CPUACCT_STAT_NSTATS] = { "user", "system" };

DEFINE_PER_CPU(u64, root_cpuacct_cpuusage);

struct cpuacct root_cpuacct = {
	.css = {},
	.cpuusage = &root_cpuacct_cpuusage,
	.cpustat = &kernel_cpustat,
};


struct static_key cpuacct_groups_made = STATIC_KEY_INIT_FALSE;

struct cpuacct *cpuacct_css_alloc(struct cpuacct *parent)
{
	struct cpuacct *ca;

	if (!parent)
		return &root_cpuacct;
	ca = (struct cpuacct *)kzalloc(sizeof(*ca), GFP_KERNEL);
	if (!ca)
		goto out;
	ca->cpuusage = alloc_percpu(u64);
	if (!ca->cpuusage)
		goto out_free_ca;
	ca->cpustat = alloc_percpu(struct kernel_cpustat);
	if (!ca->cpustat)
		goto out_free_cpuusage;
	// The hierarchy sets the same link when it adds the group; a group made without one still
	// charges its ancestors.
	ca->css.parent = &parent->css;
	if (!static_key_enabled(&cpuacct_groups_made))
		static_key_slow_inc(&cpuacct_groups_made);
	return ca;

out_free_cpuusage:
	free_percpu(ca->cpuusage);
out_free_ca:
	kfree(ca);
out:
	return (struct cpuacct *)ERR_PTR(-ENOMEM);
}

void cpuacct_css_free(struct cpuacct *ca)
{
	if (ca == &root_cpuacct)
		return;
	free_percpu(ca->cpustat);
	free_percpu(ca->cpuusage);
	kfree(ca);
}

static u64 cpuacct_cpuusage_read(struct cpuacct *ca, int cpu)
{
	u64 *cpuusage = per_cpu_ptr(ca->cpuusage, cpu);
	u64 data;

	raw_spin_lock_irq(&cpu_rq(cpu)->lock);
	data = *cpuusage;
	raw_spin_unlock_irq(&cpu_rq(cpu)->lock);
	return data;
}

static void cpuacct_cpuusage_write(struct cpuacct *ca, int cpu, u64 val)
{
	u64 *cpuusage = per_cpu_ptr(ca->cpuusage, cpu);

	raw_spin_lock_irq(&cpu_rq(cpu)->lock);
	*cpuusage = val;
	raw_spin_unlock_irq(&cpu_rq(cpu)->lock);
}

u64 cpuusage_read(struct cpuacct *ca)
{
	u64 totalcpuusage = 0;
	int i;

	for_each_present_cpu(i)
		totalcpuusage += cpuacct_cpuusage_read(ca, i);
	return totalcpuusage;
}

int cpuusage_write(struct cpuacct *ca, u64 val)
{
	int i;

	// Only a reset.
	if (val)
		return -EINVAL;
	for_each_present_cpu(i)
		cpuacct_cpuusage_write(ca, i, 0);
	return 0;
}

int cpuacct_percpu_seq_show(struct seq_file *m, struct cpuacct *ca)
{
	int i;

	for_each_present_cpu(i)
		seq_printf(m, "%llu ", cpuacct_cpuusage_read(ca, i));
	seq_printf(m, "\n");
	return 0;
}

int cpuacct_stats_show(struct seq_file *m, struct cpuacct *ca)
{
	s64 val = 0;
	int cpu;

	for_each_online_cpu(cpu) {
		struct kernel_cpustat *kcpustat = per_cpu_ptr(ca->cpustat, cpu);

		val += (s64)kcpustat->cpustat[CPUTIME_USER];
		val += (s64)kcpustat->cpustat[CPUTIME_NICE];
	}
	val = (s64)jiffies_64_to_clock_t((u64)val);
	seq_printf(m, "%s %lld\n", cpuacct_stat_desc[CPUACCT_STAT_USER], val);

	val = 0;
	for_each_online_cpu(cpu) {
		struct kernel_cpustat *kcpustat = per_cpu_ptr(ca->cpustat, cpu);

		val += (s64)kcpustat->cpustat[CPUTIME_SYSTEM];
		val += (s64)kcpustat->cpustat[CPUTIME_IRQ];
		val += (s64)kcpustat->cpustat[CPUTIME_SOFTIRQ];
	}
	val = (s64)jiffies_64_to_clock_t((u64)val);
	seq_printf(m, "%s %lld\n", cpuacct_stat_desc[CPUACCT_STAT_SYSTEM], val);
	return 0;
}

void __cpuacct_charge(struct cpuacct *ca, int cpu, u64 cputime)
{
	__cpuacct_charge_walk(ca, cpu, cputime);
}

void cpuacct_charge(struct task_struct *tsk, u64 cputime)
{
	cpuacct_charge_inline(tsk, cputime);
}

void __cpuacct_account_field(struct cpuacct *ca, int index, u64 val)
{
	rcu_read_lock();
	for (; ca != &root_cpuacct; ca = parent_ca(ca))
		this_cpu_ptr(ca->cpustat)->cpustat[index] += val;
	rcu_read_unlock();
}

void cpuacct_account_field(struct task_struct *p, int index, u64 val)
{
	rcu_read_lock();
	__cpuacct_account_field(task_ca(p), index, val);
	rcu_read_unlock();
}

// ---- The controller ----

static struct cgroup_subsys_state *cpuacct_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct cpuacct *ca = cpuacct_css_alloc(parent_css ? css_ca(parent_css) : NULL);

	if (IS_ERR(ca))
		return (struct cgroup_subsys_state *)ca;
	return &ca->css;
}

static void cpuacct_cgroup_css_free(struct cgroup_subsys_state *css)
{
	cpuacct_css_free(css_ca(css));
}

static u64 cpuusage_read_u64(struct cgroup_subsys_state *css, struct cftype *)
{
	return cpuusage_read(css_ca(css));
}

static int cpuusage_write_u64(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	return cpuusage_write(css_ca(css), val);
}

static int cpuacct_percpu_show(struct seq_file *m, void *)
{
	return cpuacct_percpu_seq_show(m, css_ca(seq_css(m)));
}

static int cpuacct_stat_show(struct seq_file *m, void *)
{
	return cpuacct_stats_show(m, css_ca(seq_css(m)));
}

static struct cftype files[] = {
	{
		.name = "usage",
		.read_u64 = cpuusage_read_u64,
		.write_u64 = cpuusage_write_u64,
	},
	{
		.name = "usage_percpu",
		.seq_show = cpuacct_percpu_show,
	},
	{
		.name = "stat",
		.seq_show = cpuacct_stat_show,
	},
	{} // terminator
};

struct cgroup_subsys cpuacct_cgrp_subsys = {
	.css_alloc = cpuacct_cgroup_css_alloc,
	.css_free = cpuacct_cgroup_css_free,
	.early_init = 1,
	.legacy_cftypes = files,
};
