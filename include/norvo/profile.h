// The kernel profiler: a histogram of kernel text addresses fed by the tick (or the scheduler),
// read and reset through /proc/profile, and the notifier chains other profilers hang on.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>

struct notifier_block;
struct task_struct;
struct pt_regs;
struct cpumask;

// What feeds the histogram (prof_on).
enum {
	CPU_PROFILING = 1,
	SCHED_PROFILING = 2,
	KVM_PROFILING = 4,
};

enum profile_type {
	PROFILE_TASK_EXIT = 0,
	PROFILE_MUNMAP = 1,
};

extern "C" {
extern int prof_on;
extern unsigned long prof_shift;
extern unsigned long prof_len;
extern atomic_t *prof_buffer;
extern struct cpumask prof_cpu_mask;

int profile_setup(char *str);
int profile_init(void);
// The per-CPU hit pages and /proc/profile, once profiling is on (at boot, or from
// /sys/kernel/profiling).
int create_proc_profile(void);
void create_prof_cpu_mask(void);
void profile_tick(int type);
void profile_hits(int type, void *ip, unsigned int nr_hits);

int profile_event_register(enum profile_type type, struct notifier_block *n);
int profile_event_unregister(enum profile_type type, struct notifier_block *n);
int task_handoff_register(struct notifier_block *n);
int task_handoff_unregister(struct notifier_block *n);
void profile_task_exit(struct task_struct *task);
void profile_munmap(unsigned long addr);
int profile_handoff_task(struct task_struct *task);

// The architecture's profiling-timer multiplier (the local APIC timer code owns it).
int setup_profiling_timer(unsigned int multiplier);
}

static inline void profile_hit(int type, void *ip)
{
	profile_hits(type, ip, 1);
}
