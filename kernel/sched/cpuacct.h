// CPU accounting groups: what the scheduling classes and the tick accounting charge, and the
// group operations behind the controller's files.
#pragma once
#include <norvo/types.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/cgroup.h>
#include <norvo/jump_label.h>

struct task_struct;
struct seq_file;
struct kernel_cpustat;

struct cpuacct {
	// The group's controller state; its parent leads to the parent group, none for the root.
	struct cgroup_subsys_state css;
	u64 __percpu *cpuusage;
	struct kernel_cpustat __percpu *cpustat;
};

extern "C" {
extern struct cpuacct root_cpuacct;
// Off until the first group below the root is made, and on for good after: until then every
// task charges the root.
extern struct static_key cpuacct_groups_made;
// The root's usage counters, which root_cpuacct.cpuusage points at.
DECLARE_PER_CPU(u64, root_cpuacct_cpuusage);

// Run time in nanoseconds, to the task's group and every ancestor including the root; run-queue
// lock held.
void cpuacct_charge(struct task_struct *tsk, u64 cputime);
// Ticks of one kind (cpu_usage_stat), to the task's group and its ancestors below the root, whose
// counters are the system's own; from the tick, interrupts off.
void cpuacct_account_field(struct task_struct *p, int index, u64 val);

// The walks above, from a given group: on the given CPU, and on this one.
void __cpuacct_charge(struct cpuacct *ca, int cpu, u64 cputime);
void __cpuacct_account_field(struct cpuacct *ca, int index, u64 val);

// A new group under parent (the root when parent is null), or ERR_PTR(-ENOMEM).
struct cpuacct *cpuacct_css_alloc(struct cpuacct *parent);
void cpuacct_css_free(struct cpuacct *ca);

// The "usage", "usage_percpu" and "stat" files.
u64 cpuusage_read(struct cpuacct *ca);
int cpuusage_write(struct cpuacct *ca, u64 val);
int cpuacct_percpu_seq_show(struct seq_file *m, struct cpuacct *ca);
int cpuacct_stats_show(struct seq_file *m, struct cpuacct *ca);
}

static inline struct cpuacct *css_ca(struct cgroup_subsys_state *css)
{
	return container_of(css, struct cpuacct, css);
}

static inline struct cpuacct *parent_ca(struct cpuacct *ca)
{
	return ca->css.parent ? css_ca(ca->css.parent) : NULL;
}

// The task's group: the root until a hierarchy with the controller moves it. Under RCU, or with
// the run-queue lock, which keeps the task's css_set.
static inline struct cpuacct *task_ca(struct task_struct *tsk)
{
	return css_ca(rcu_dereference_raw(tsk->cgroups)->subsys[cpuacct_cgrp_id]);
}

// ca is never null (every task is in a group, the root at least): the walk charges it before
// the first test, which the compiler would otherwise make on the root's address too.
static __always_inline void __cpuacct_charge_walk(struct cpuacct *ca, int cpu, u64 cputime)
{
	do
		*per_cpu_ptr(ca->cpuusage, cpu) += cputime;
	while ((ca = parent_ca(ca)));
}

// The fair class charges at every switch and wake-up preemption: it takes the walk inline
// rather than through cpuacct_charge's call. A task of the root group charges the root alone,
// which has no parent and never goes away: its counter is reached by its fixed address, without
// the walk's loads and test. The caller's run-queue lock, taken with interrupts off, keeps the
// task's set and the group chain as a read-side section would.
// local: tsk runs on this CPU (the switch's own queue), whose root counter is then reached
// through fs, without the task's CPU number and that CPU's offset.
template <bool local = false>
static __always_inline void root_cpuacct_charge(struct task_struct *tsk, u64 cputime)
{
	if (local) {
		u32 *w = (u32 *)&root_cpuacct_cpuusage;

		// Interrupts are off under the run-queue lock: the two halves change together.
		asm("addl %2, %%fs:%0\n\tadcl %3, %%fs:%1"
		    : "+m"(w[0]), "+m"(w[1])
		    : "r"((u32)cputime), "r"((u32)(cputime >> 32)));
		return;
	}
	per_cpu(root_cpuacct_cpuusage, (int)task_cpu(tsk)) += cputime;
}

template <bool local = false>
static __always_inline void cpuacct_charge_inline(struct task_struct *tsk, u64 cputime)
{
	if (!static_key_false(&cpuacct_groups_made)) {
		root_cpuacct_charge<local>(tsk, cputime);
		return;
	}
	struct cpuacct *ca = task_ca(tsk);

	if (ca == &root_cpuacct) {
		root_cpuacct_charge<local>(tsk, cputime);
		return;
	}
	__cpuacct_charge_walk(ca, (int)task_cpu(tsk), cputime);
}
