// The per-root-domain heap of the CPUs' earliest deadlines (struct cpudl, in the root domain).
#pragma once
#include <norvo/sched/topology.h>

struct task_struct;

#define IDX_INVALID -1

extern "C" {
int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid);
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);
void cpudl_set_freecpu(struct cpudl *cp, int cpu);
void cpudl_clear_freecpu(struct cpudl *cp, int cpu);
}

static inline int cpudl_maximum(struct cpudl *cp)
{
	return cp->elements[0].cpu;
}
