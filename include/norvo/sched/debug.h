// The scheduler's debug views: the text of /proc/sched_debug (also to the kernel log) and of
// /proc/<pid>/sched.
#pragma once

struct seq_file;
struct task_struct;
struct cfs_rq;
struct rt_rq;
struct dl_rq;

extern "C" {
void proc_sched_show_task(struct task_struct *p, struct seq_file *m);
void proc_sched_set_task(struct task_struct *p);
void sysrq_sched_debug_show(void);
void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq);
void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq);
void print_dl_rq(struct seq_file *m, int cpu, struct dl_rq *dl_rq);

// Task dumps to the kernel log: one task with its stack; one CPU's running task.
void sched_show_task(struct task_struct *p);
void dump_cpu_task(int cpu);
}
