// The scheduler's trace events: switches, wake-ups, migrations, the life of processes and the
// run-time statistics. Each costs its call site a patched no-op while nobody listens.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM sched

#if !defined(_TRACE_SCHED_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_SCHED_H

#include <norvo/sched.h>
#include <norvo/tracepoint.h>
#include <norvo/binfmts.h>
#include <norvo/pid.h>

// The name is a fixed array copied whole, TASK_COMM_LEN bytes from a field of the same size. That
// needs no length scan and gives every record one size, but %s relies on the terminating zero
// being copied along.
TRACE_EVENT(sched_kthread_stop,
	TP_PROTO(struct task_struct *t),
	TP_ARGS(t),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
	),
	TP_fast_assign(
		memcpy(__entry->comm, t->comm, TASK_COMM_LEN);
		__entry->pid = t->pid;
	),
	TP_printk("comm=%s pid=%d", __entry->comm, __entry->pid)
);

// Carries the result alone, with no task; read it together with the sched_kthread_stop before it
// to know which thread it belongs to.
TRACE_EVENT(sched_kthread_stop_ret,
	TP_PROTO(int ret),
	TP_ARGS(ret),
	TP_STRUCT__entry(
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->ret = ret;
	),
	TP_printk("ret=%d", __entry->ret)
);

// target_cpu is read from the task, not passed in, so it is right only if the CPU has been chosen
// and set before the event fires. It is padded with zeros to three digits: CPU 2 prints as 002.
DECLARE_EVENT_CLASS(sched_wakeup_template,
	TP_PROTO(struct task_struct *p, int success),
	TP_ARGS(p, success),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, prio)
		__field(int, success)
		__field(int, target_cpu)
	),
	TP_fast_assign(
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->pid = p->pid;
		__entry->prio = p->prio;
		__entry->success = success;
		__entry->target_cpu = task_cpu(p);
	),
	TP_printk("comm=%s pid=%d prio=%d success=%d target_cpu=%03d",
		  __entry->comm, __entry->pid, __entry->prio,
		  __entry->success, __entry->target_cpu)
);

DEFINE_EVENT(sched_wakeup_template, sched_wakeup,
	TP_PROTO(struct task_struct *p, int success),
	TP_ARGS(p, success));

// Kept apart from sched_wakeup so that a task's first wake-up can be told from later ones; the
// record is the same.
DEFINE_EVENT(sched_wakeup_template, sched_wakeup_new,
	TP_PROTO(struct task_struct *p, int success),
	TP_ARGS(p, success));

// The state bits below this one are printed as letters; this one marks a preempted task.
#ifndef TRACE_SCHED_STATE_MAX
#define TRACE_SCHED_STATE_MAX 1024
#endif

// The state is stored raw and decoded when printed. Masking with 1024 - 1 = 1023 keeps the bits
// below the marker; if none is set, the task was runnable and shows "R". A state of 2 gives "D",
// 258 = 256 + 2 gives "D|W", and 1025 = 1024 + 1 gives "S+". The ten letters cover all ten bits of
// the mask, so no bit is left to print as a number. The plus sign appears only when the stored
// state itself contains 1024, as nothing here adds it.
TRACE_EVENT(sched_switch,
	TP_PROTO(struct task_struct *prev, struct task_struct *next),
	TP_ARGS(prev, next),
	TP_STRUCT__entry(
		__array(char, prev_comm, TASK_COMM_LEN)
		__field(pid_t, prev_pid)
		__field(int, prev_prio)
		__field(long, prev_state)
		__array(char, next_comm, TASK_COMM_LEN)
		__field(pid_t, next_pid)
		__field(int, next_prio)
	),
	TP_fast_assign(
		memcpy(__entry->prev_comm, prev->comm, TASK_COMM_LEN);
		__entry->prev_pid = prev->pid;
		__entry->prev_prio = prev->prio;
		__entry->prev_state = prev->state;
		memcpy(__entry->next_comm, next->comm, TASK_COMM_LEN);
		__entry->next_pid = next->pid;
		__entry->next_prio = next->prio;
	),
	TP_printk("prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d next_prio=%d",
		__entry->prev_comm, __entry->prev_pid, __entry->prev_prio,
		__entry->prev_state & (TRACE_SCHED_STATE_MAX-1) ?
		  __print_flags(__entry->prev_state & (TRACE_SCHED_STATE_MAX-1), "|",
				{ 1, "S"} , { 2, "D" }, { 4, "T" }, { 8, "t" },
				{ 16, "Z" }, { 32, "X" }, { 64, "x" },
				{ 128, "K" }, { 256, "W" }, { 512, "P" }) : "R",
		__entry->prev_state & TRACE_SCHED_STATE_MAX ? "+" : "",
		__entry->next_comm, __entry->next_pid, __entry->next_prio)
);

// orig_cpu is taken from the task while dest_cpu comes from the caller, so the event must fire
// before the task is moved; afterwards both would show the new CPU.
TRACE_EVENT(sched_migrate_task,
	TP_PROTO(struct task_struct *p, int dest_cpu),
	TP_ARGS(p, dest_cpu),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, prio)
		__field(int, orig_cpu)
		__field(int, dest_cpu)
	),
	TP_fast_assign(
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->pid = p->pid;
		__entry->prio = p->prio;
		__entry->orig_cpu = task_cpu(p);
		__entry->dest_cpu = dest_cpu;
	),
	TP_printk("comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d",
		  __entry->comm, __entry->pid, __entry->prio,
		  __entry->orig_cpu, __entry->dest_cpu)
);

// Identifies a task by name, pid and priority at one point of its life. Everything is copied, so
// the record outlives the task.
DECLARE_EVENT_CLASS(sched_process_template,
	TP_PROTO(struct task_struct *p),
	TP_ARGS(p),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, prio)
	),
	TP_fast_assign(
		memcpy(__entry->comm, p->comm, TASK_COMM_LEN);
		__entry->pid = p->pid;
		__entry->prio = p->prio;
	),
	TP_printk("comm=%s pid=%d prio=%d",
		  __entry->comm, __entry->pid, __entry->prio)
);

// Reads the name, pid and priority from p, so it has to come before the task's memory is given
// back.
DEFINE_EVENT(sched_process_template, sched_process_free,
	TP_PROTO(struct task_struct *p),
	TP_ARGS(p));

// Marks the end of the task's run, where sched_process_free marks the end of its structure.
DEFINE_EVENT(sched_process_template, sched_process_exit,
	TP_PROTO(struct task_struct *p),
	TP_ARGS(p));

// Here p is the task being waited for, whereas sched_process_wait records the name of the waiter.
DEFINE_EVENT(sched_process_template, sched_wait_task,
	TP_PROTO(struct task_struct *p),
	TP_ARGS(p));

// A parent waiting for a child: the waiter's name and priority, the pid it waits for.
TRACE_EVENT(sched_process_wait,
	TP_PROTO(struct pid *pid),
	TP_ARGS(pid),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, prio)
	),
	TP_fast_assign(
		memcpy(__entry->comm, current->comm, TASK_COMM_LEN);
		__entry->pid = pid_nr(pid);
		__entry->prio = current->prio;
	),
	TP_printk("comm=%s pid=%d prio=%d",
		  __entry->comm, __entry->pid, __entry->prio)
);

// Both tasks are recorded in one line, so a tool can rebuild the process tree from these events.
// Child name and pid must be set before the event fires. In the text the plain labels comm and pid
// belong to the parent.
TRACE_EVENT(sched_process_fork,
	TP_PROTO(struct task_struct *parent, struct task_struct *child),
	TP_ARGS(parent, child),
	TP_STRUCT__entry(
		__array(char, parent_comm, TASK_COMM_LEN)
		__field(pid_t, parent_pid)
		__array(char, child_comm, TASK_COMM_LEN)
		__field(pid_t, child_pid)
	),
	TP_fast_assign(
		memcpy(__entry->parent_comm, parent->comm, TASK_COMM_LEN);
		__entry->parent_pid = parent->pid;
		memcpy(__entry->child_comm, child->comm, TASK_COMM_LEN);
		__entry->child_pid = child->pid;
	),
	TP_printk("comm=%s pid=%d child_comm=%s child_pid=%d",
		__entry->parent_comm, __entry->parent_pid,
		__entry->child_comm, __entry->child_pid)
);

// The path has no fixed length, so it is a dynamic string and not an array like the names
// elsewhere. old_pid is passed in because the task holds only its present pid; when the two
// differ, this line links the events before the exec with those after it.
TRACE_EVENT(sched_process_exec,
	TP_PROTO(struct task_struct *p, pid_t old_pid, struct norvo_binprm *bprm),
	TP_ARGS(p, old_pid, bprm),
	TP_STRUCT__entry(
		__string(filename, bprm->filename)
		__field(pid_t, pid)
		__field(pid_t, old_pid)
	),
	TP_fast_assign(
		__assign_str(filename, bprm->filename);
		__entry->pid = p->pid;
		__entry->old_pid = old_pid;
	),
	TP_printk("filename=%s pid=%d old_pid=%d", __get_str(filename),
		  __entry->pid, __entry->old_pid)
);

// The delay is the caller's measurement, in nanoseconds: delay=1500000 is 1.5 ms. The event's name
// says what the task was waiting for.
DECLARE_EVENT_CLASS(sched_stat_template,
	TP_PROTO(struct task_struct *tsk, u64 delay),
	TP_ARGS(tsk, delay),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(u64, delay)
	),
	TP_fast_assign(
		memcpy(__entry->comm, tsk->comm, TASK_COMM_LEN);
		__entry->pid = tsk->pid;
		__entry->delay = delay;
	),
	TP_printk("comm=%s pid=%d delay=%Lu [ns]",
			__entry->comm, __entry->pid,
			(unsigned long long)__entry->delay)
);

// Lets time spent waiting to run be added up separately from time spent asleep, which the next
// event reports.
DEFINE_EVENT(sched_stat_template, sched_stat_wait,
	TP_PROTO(struct task_struct *tsk, u64 delay),
	TP_ARGS(tsk, delay));

DEFINE_EVENT(sched_stat_template, sched_stat_sleep,
	TP_PROTO(struct task_struct *tsk, u64 delay),
	TP_ARGS(tsk, delay));

// Waiting for I/O has an event of its own, so it can be measured without filtering the other
// delays.
DEFINE_EVENT(sched_stat_template, sched_stat_iowait,
	TP_PROTO(struct task_struct *tsk, u64 delay),
	TP_ARGS(tsk, delay));

DEFINE_EVENT(sched_stat_template, sched_stat_blocked,
	TP_PROTO(struct task_struct *tsk, u64 delay),
	TP_ARGS(tsk, delay));

// Both times are arguments and not read from tsk, so the line shows the values the caller worked
// with. It does not fit sched_stat_template, whose record has room for one time only.
TRACE_EVENT(sched_stat_runtime,
	TP_PROTO(struct task_struct *tsk, u64 runtime, u64 vruntime),
	TP_ARGS(tsk, runtime, vruntime),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(u64, runtime)
		__field(u64, vruntime)
	),
	TP_fast_assign(
		memcpy(__entry->comm, tsk->comm, TASK_COMM_LEN);
		__entry->pid = tsk->pid;
		__entry->runtime = runtime;
		__entry->vruntime = vruntime;
	),
	TP_printk("comm=%s pid=%d runtime=%Lu [ns] vruntime=%Lu [ns]",
			__entry->comm, __entry->pid,
			(unsigned long long)__entry->runtime,
			(unsigned long long)__entry->vruntime)
);

// The old priority is read from the task, so the event must fire before newprio is stored; later
// both numbers would be equal.
TRACE_EVENT(sched_pi_setprio,
	TP_PROTO(struct task_struct *tsk, int newprio),
	TP_ARGS(tsk, newprio),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
		__field(int, oldprio)
		__field(int, newprio)
	),
	TP_fast_assign(
		memcpy(__entry->comm, tsk->comm, TASK_COMM_LEN);
		__entry->pid = tsk->pid;
		__entry->oldprio = tsk->prio;
		__entry->newprio = newprio;
	),
	TP_printk("comm=%s pid=%d oldprio=%d newprio=%d",
			__entry->comm, __entry->pid,
			__entry->oldprio, __entry->newprio)
);

// Records only who hangs, not for how long.
TRACE_EVENT(sched_process_hang,
	TP_PROTO(struct task_struct *tsk),
	TP_ARGS(tsk),
	TP_STRUCT__entry(
		__array(char, comm, TASK_COMM_LEN)
		__field(pid_t, pid)
	),
	TP_fast_assign(
		memcpy(__entry->comm, tsk->comm, TASK_COMM_LEN);
		__entry->pid = tsk->pid;
	),
	TP_printk("comm=%s pid=%d", __entry->comm, __entry->pid)
);

// Nodes and NUMA groups do not exist on this system: every task is in group 0 on node 0.
DECLARE_EVENT_CLASS(sched_move_task_template,
	TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
	TP_ARGS(tsk, src_cpu, dst_cpu),
	TP_STRUCT__entry(
		__field(pid_t, pid)
		__field(pid_t, tgid)
		__field(pid_t, ngid)
		__field(int, src_cpu)
		__field(int, src_nid)
		__field(int, dst_cpu)
		__field(int, dst_nid)
	),
	TP_fast_assign(
		__entry->pid = tsk->pid;
		__entry->tgid = tsk->tgid;
		__entry->ngid = 0;
		__entry->src_cpu = src_cpu;
		__entry->src_nid = 0;
		__entry->dst_cpu = dst_cpu;
		__entry->dst_nid = 0;
	),
	TP_printk("pid=%d tgid=%d ngid=%d src_cpu=%d src_nid=%d dst_cpu=%d dst_nid=%d",
			__entry->pid, __entry->tgid, __entry->ngid,
			__entry->src_cpu, __entry->src_nid,
			__entry->dst_cpu, __entry->dst_nid)
);

// A completed move and the failed attempt reported by sched_stick_numa share one record, so
// compare the event names, not the fields.
DEFINE_EVENT(sched_move_task_template, sched_move_numa,
	TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
	TP_ARGS(tsk, src_cpu, dst_cpu));

DEFINE_EVENT(sched_move_task_template, sched_stick_numa,
	TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
	TP_ARGS(tsk, src_cpu, dst_cpu));

// Two tasks trade places, so each side has its own pid, tgid and CPU: src_tsk on src_cpu, dst_tsk
// on dst_cpu. Group and node are the constant 0 here as well, but stay in the record and the text,
// so a tool that looks for src_nid or dst_ngid finds them.
TRACE_EVENT(sched_swap_numa,
	TP_PROTO(struct task_struct *src_tsk, int src_cpu,
		 struct task_struct *dst_tsk, int dst_cpu),
	TP_ARGS(src_tsk, src_cpu, dst_tsk, dst_cpu),
	TP_STRUCT__entry(
		__field(pid_t, src_pid)
		__field(pid_t, src_tgid)
		__field(pid_t, src_ngid)
		__field(int, src_cpu)
		__field(int, src_nid)
		__field(pid_t, dst_pid)
		__field(pid_t, dst_tgid)
		__field(pid_t, dst_ngid)
		__field(int, dst_cpu)
		__field(int, dst_nid)
	),
	TP_fast_assign(
		__entry->src_pid = src_tsk->pid;
		__entry->src_tgid = src_tsk->tgid;
		__entry->src_ngid = 0;
		__entry->src_cpu = src_cpu;
		__entry->src_nid = 0;
		__entry->dst_pid = dst_tsk->pid;
		__entry->dst_tgid = dst_tsk->tgid;
		__entry->dst_ngid = 0;
		__entry->dst_cpu = dst_cpu;
		__entry->dst_nid = 0;
	),
	TP_printk("src_pid=%d src_tgid=%d src_ngid=%d src_cpu=%d src_nid=%d dst_pid=%d dst_tgid=%d dst_ngid=%d dst_cpu=%d dst_nid=%d",
			__entry->src_pid, __entry->src_tgid, __entry->src_ngid,
			__entry->src_cpu, __entry->src_nid,
			__entry->dst_pid, __entry->dst_tgid, __entry->dst_ngid,
			__entry->dst_cpu, __entry->dst_nid)
);

// Names the idle CPU that was woken without an interrupt; no task is recorded, as the event
// concerns the CPU alone.
TRACE_EVENT(sched_wake_idle_without_ipi,
	TP_PROTO(int cpu),
	TP_ARGS(cpu),
	TP_STRUCT__entry(
		__field(int, cpu)
	),
	TP_fast_assign(
		__entry->cpu = cpu;
	),
	TP_printk("cpu=%d", __entry->cpu)
);

#endif // _TRACE_SCHED_H

#include <trace/define_trace.h>
