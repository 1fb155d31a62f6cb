// The CPU priority map: for each map priority, the CPUs running at it. Written by each CPU for
// itself under its run-queue lock and read without any lock by CPUs looking for somewhere to
// push a task; the order of the mask and count updates keeps a reader from missing a CPU that
// is in the middle of moving between levels (it may see it twice, which is harmless).
#include "sched.h"
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/string.h>

// Task priority 140 (idle) maps to 0, 100..139 to 1, real-time prio p to 101 - p.
static int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == MAX_PRIO)
		return CPUPRI_IDLE;
	if (prio >= MAX_RT_PRIO)
		return CPUPRI_NORMAL;
	return MAX_RT_PRIO - prio + 1;
}

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	int idx, task_pri;

	// A deadline task (-1) or the idle task (140) has nowhere less important to go.
	if (p->prio < 0 || p->prio >= MAX_PRIO)
		return 0;
	task_pri = convert_prio(p->prio);
	BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);

	for (idx = 0; idx < task_pri; idx++) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[idx];

		if (!atomic_read(&vec->count))
			continue;
		// The count is read before the mask: a CPU is put in the mask before it is counted.
		smp_rmb();
		if (!cpumask_intersects(tsk_cpus_allowed(p), vec->mask))
			continue;
		if (lowest_mask) {
			cpumask_and(lowest_mask, tsk_cpus_allowed(p), vec->mask);
			// The CPUs may have left this level since the test above.
			if (cpumask_empty(lowest_mask))
				continue;
		}
		return 1;
	}
	return 0;
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;

	newpri = convert_prio(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;

	// Mask before count when joining, count before mask when leaving: a reader that sees the
	// count sees the CPU.
	if (newpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];

		cpumask_set_cpu((unsigned int)cpu, vec->mask);
		smp_mb__before_atomic();
		atomic_inc(&vec->count);
	}
	if (oldpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];

		atomic_dec(&vec->count);
		smp_mb__after_atomic();
		cpumask_clear_cpu((unsigned int)cpu, vec->mask);
	}
	*currpri = newpri;
}

int cpupri_init(struct cpupri *cp)
{
	int i;

	memset(cp, 0, sizeof(*cp));
	for (i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
		atomic_set(&cp->pri_to_cpu[i].count, 0);
		cpumask_clear(cp->pri_to_cpu[i].mask);
	}
	// The default root domain is set up before interrupts are enabled.
	cp->cpu_to_pri = (int *)kcalloc(nr_cpu_ids, sizeof(int), scheduler_running ? GFP_KERNEL : GFP_NOWAIT);
	if (!cp->cpu_to_pri)
		return -ENOMEM;
	for_each_possible_cpu(i)
		cp->cpu_to_pri[i] = CPUPRI_INVALID;
	return 0;
}

void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = NULL;
}
