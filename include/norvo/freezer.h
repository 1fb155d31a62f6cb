// The task freezer: tasks park themselves in the refrigerator at safe points while a system
// transition (or a freezing control group) asks them to, and leave it when thawed.
#pragma once

#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/sched.h>

extern "C" {
extern atomic_t system_freezing_cnt;
extern bool pm_freezing;
extern bool pm_nosig_freezing;
extern unsigned int freeze_timeout_msecs;

bool freezing_slow_path(struct task_struct *p);
bool __refrigerator(bool check_kthread_stop);
bool set_freezable(void);
bool freeze_task(struct task_struct *p);
void __thaw_task(struct task_struct *p);
// Whether the task's control group (or one above it) is freezing (kernel/cgroup_freezer.cc).
bool cgroup_freezing(struct task_struct *task);

int freeze_processes(void);
int freeze_kernel_threads(void);
void thaw_processes(void);
void thaw_kernel_threads(void);
}

static inline bool frozen(struct task_struct *p)
{
	return p->flags & PF_FROZEN;
}

// The per-task test costs one read while nothing freezes.
static inline bool freezing(struct task_struct *p)
{
	if (likely(!atomic_read(&system_freezing_cnt)))
		return false;
	return freezing_slow_path(p);
}

static inline bool try_to_freeze(void)
{
	if (likely(!freezing(current)))
		return false;
	return __refrigerator(false);
}

// The task sleeps where the freezer may count it as frozen (freezer_do_not_count).
static inline bool freezer_should_skip(struct task_struct *p)
{
	return p->flags & PF_FREEZER_SKIP;
}

// A sleep the freezer may count as frozen: the task cannot run user code or touch devices until
// it passes try_to_freeze on the way out.
static inline void freezer_do_not_count(void)
{
	current->flags |= PF_FREEZER_SKIP;
}

static inline void freezer_count(void)
{
	current->flags &= ~PF_FREEZER_SKIP;
	// Pairs with the barrier before freeze_task's flag test: either it saw the flag, or we see
	// its request here.
	smp_mb();
	try_to_freeze();
}
