// Automatic task groups: one fair-class group per process session, and the hooks by which process
// creation, setsid(2), exit and /proc/<pid>/autogroup reach them.
#pragma once
#include <norvo/types.h>

struct task_struct;
struct signal_struct;
struct seq_file;
struct task_group;

extern "C" {
// 0 or 1: whether a task's group is recomputed into its session's group (off by default).
extern int sysctl_sched_autogroup_enabled;

void autogroup_init(struct task_struct *init_task);
void sched_autogroup_create_attach(struct task_struct *p);
void sched_autogroup_detach(struct task_struct *p);
void sched_autogroup_fork(struct signal_struct *sig);
void sched_autogroup_exit(struct signal_struct *sig);
// An exiting task leaves its session's group, which may be freed with the signal structure
// before the task's last switch.
void sched_autogroup_exit_task(struct task_struct *p);

void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m);
int proc_sched_autogroup_set_nice(struct task_struct *p, int nice);

// Re-evaluates the task's group: called for a new task before its first wake-up.
void sched_move_task(struct task_struct *tsk);
// Fork's re-evaluation of a child's group, once its signal structure exists: the caller's group,
// as sched_move_task gives it, without the move when nothing would change.
void sched_fork_regroup(struct task_struct *p);
}
