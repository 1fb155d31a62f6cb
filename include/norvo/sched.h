// Tasks and the scheduler's interface to the rest of the kernel.
//
// Every thread of execution, kernel thread or user thread, is one task_struct. The scheduler owns
// the scheduling fields (state, on_cpu, on_rq, priorities, class and entities, policy, allowed
// CPUs); the process layer owns the rest. Fields are in their specified order, each present with
// its owner's code.
//
// A task's wake-up state, CPU and priority are protected by its pi_lock; its queueing by the lock
// of its CPU's run queue, always taken after pi_lock.
//
// Protection keys used on the task's fields:
//   (p) pi_lock           (q) the run-queue lock of the task's CPU
//   (pq) written with both held, so either suffices to read
//   (t) tasklist_lock held for writing; readers hold it for reading or use RCU as noted
//   (s) sighand->siglock  (a) alloc_lock (task_lock)
//   (o) the task itself (before it first runs, fork on its behalf); others read it racily
//   (1) set once, at fork or exec, and read-only after   (c) atomic operations
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/list.h>
#include <norvo/llist.h>
#include <norvo/plist.h>
#include <norvo/rbtree.h>
#include <norvo/hrtimer.h>
#include <norvo/cpumask.h>
#include <norvo/nodemask.h>
#include <norvo/seqlock.h>
#include <norvo/spinlock.h>
#include <norvo/preempt.h>
#include <norvo/smp.h>
#include <norvo/bitops.h>
#include <norvo/pid.h>
#include <norvo/resource.h>
#include <norvo/signal_types.h>
#include <norvo/mm_types.h>
#include <norvo/sem.h>
#include <norvo/task_io_accounting.h>
#include <norvo/shm.h>
#include <asm/atomic.h>
#include <asm/current.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

// Scheduler functions: never reported as the place where a sleeping task waits.
#define __sched __attribute__((__section__(".sched.text")))
#ifndef __visible
#define __visible __attribute__((externally_visible))
#endif

struct mem_cgroup;
struct mm_struct;
struct completion;
struct callback_head;
struct task_group;
struct sched_class;
struct cfs_rq;
struct rq;
struct pt_regs;
struct fs_struct;
struct files_struct;
struct pipe_inode_info;
struct rt_mutex_waiter;
struct robust_list_head;
struct futex_pi_state;
struct seccomp_filter;

// A thread's secure-computing state (kernel/seccomp.cc).
struct seccomp {
	int mode;
	struct seccomp_filter *filter;
};
struct task_delay_info;
struct cred;
struct nsproxy;
struct signal_struct;
struct sighand_struct;
struct tty_struct;

// ---- Task states (the state word) and exit states ----
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define __TASK_STOPPED 4
#define __TASK_TRACED 8
#define EXIT_DEAD 16
#define EXIT_ZOMBIE 32
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_WAKING 256
#define TASK_PARKED 512

#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED (TASK_WAKEKILL | __TASK_TRACED)
// Either sleep: the mode of an ordinary wake-up.
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// ---- Task flags (task_struct.flags) ----
#define PF_EXITING 0x00000004
#define PF_EXITPIDONE 0x00000008
#define PF_VCPU 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200
#define PF_SIGNALED 0x00000400
// Reclaiming memory: the task may use the reserves, and its allocations never recurse into
// reclaim.
#define PF_MEMALLOC 0x00000800
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_USED_MATH 0x00002000
#define PF_USED_ASYNC 0x00004000
#define PF_NOFREEZE 0x00008000
#define PF_FROZEN 0x00010000
// The task's allocations must not start I/O: a device it resumes may be the one I/O needs.
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_KSWAPD 0x00040000 // the background reclaim thread
#define PF_KTHREAD 0x00200000
#define PF_NO_SETAFFINITY 0x04000000
#define PF_FREEZER_SKIP 0x40000000
#define PF_SUSPEND_TASK 0x80000000

// ---- Scheduling policies and priorities ----
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

#define MAX_NICE 19
#define MIN_NICE -20
#define NICE_WIDTH (MAX_NICE - MIN_NICE + 1)
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO (MAX_RT_PRIO + NICE_WIDTH / 2)
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)
#define MAX_DL_PRIO 0

// Round-robin slice in ticks (100 ms at 250 Hz).
#define RR_TIMESLICE 25

// The weight of a nice-0 task.
#define NICE_0_LOAD 1024
#define NICE_0_SHIFT 10

#define TASK_COMM_LEN 16

// ---- Scheduling entities ----
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

struct sched_avg {
	u64 last_runnable_update;
	s64 decay_count;
	unsigned long load_avg_contrib;
	unsigned long utilization_avg_contrib;
	u32 runnable_avg_sum;
	u32 avg_period;
	u32 running_avg_sum;
};

struct sched_entity {
	struct load_weight load;
	struct rb_node run_node;
	struct list_head group_node;
	unsigned int on_rq;

	u64 exec_start;
	u64 sum_exec_runtime;
	u64 vruntime;
	u64 prev_sum_exec_runtime;

	u64 nr_migrations;

	int depth;
	struct sched_entity *parent;
	struct cfs_rq *cfs_rq;	// the queue this entity is (or will be) queued on
	struct cfs_rq *my_q;	// the queue a group entity owns; null for a task

	struct sched_avg avg;
};

struct sched_rt_entity {
	struct list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	struct sched_rt_entity *back;
};

struct sched_dl_entity {
	struct rb_node rb_node;
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	u64 dl_bw;
	s64 runtime;
	u64 deadline;
	unsigned int flags;
	int dl_throttled, dl_new, dl_boosted, dl_yielded;
	// Replenishes the runtime at the deadline of a throttled instance.
	struct hrtimer dl_timer;
};

struct sched_info {
	unsigned long pcount;
	unsigned long long run_delay;
	unsigned long long last_arrival;
	unsigned long long last_queued;
};

struct preempt_notifier;
struct preempt_ops {
	void (*sched_in)(struct preempt_notifier *notifier, int cpu);
	void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};

struct preempt_notifier {
	struct hlist_node link;
	struct preempt_ops *ops;
};

static inline void preempt_notifier_init(struct preempt_notifier *notifier, struct preempt_ops *ops)
{
	INIT_HLIST_NODE(&notifier->link);
	notifier->ops = ops;
}

typedef unsigned long cputime_t;

// The last user and system times reported for a task or a thread group; never decrease.
struct cputime {
	cputime_t utime;
	cputime_t stime;
};

// User, system and exact run time of a task or a thread group; also the earliest CPU-timer
// expiries of each kind (0: none).
struct task_cputime {
	cputime_t utime;
	cputime_t stime;
	unsigned long long sum_exec_runtime;
};

// ---- The task ----
struct backing_dev_info;

struct audit_context;
struct bio_list;
struct blk_plug;
struct io_context;
struct task_struct {
	volatile long state; // (o) the task itself; a waker writes it under pi_lock
	void *stack; // (1) set at fork
	atomic_t usage; // (c)
	unsigned int flags; // (o) PF_*; others only before the task first runs
	unsigned int ptrace; // (t) written with tasklist_lock held for writing

	struct llist_node wake_entry; // (c) lock-free list of the target CPU's wake-ups
	int on_cpu; // (q) set in the switch, cleared with a release store after it
	struct task_struct *last_wakee; // (o) written by the waker on its own record
	unsigned long wakee_flips; // (o) as last_wakee
	unsigned long wakee_flip_decay_ts; // (o) as last_wakee
	int wake_cpu; // (p)
	int on_rq; // (q)

	int prio, static_prio, normal_prio; // (pq)
	unsigned int rt_priority; // (pq)
	const struct sched_class *sched_class; // (pq)
	struct sched_entity se; // (q)
	struct sched_rt_entity rt; // (q)
	struct task_group *sched_task_group; // (pq)
	struct sched_dl_entity dl; // (q)

	struct hlist_head preempt_notifiers; // (o)

	unsigned int btrace_seq; // (1) zeroed at fork, otherwise unused
	unsigned int policy; // (pq)
	int nr_cpus_allowed; // (pq)
	cpumask_t cpus_allowed; // (pq)
	struct sched_info sched_info; // (q)

	struct list_head tasks; // (t) readers RCU
	struct plist_node pushable_tasks; // (q)
	struct rb_node pushable_dl_tasks; // (q)

	struct mm_struct *mm, *active_mm; // (a) mm; active_mm (o), swapped in the switch under (q)
	// The address-space layer's per-task state: the VMA cache (valid while the sequence number
	// equals the address space's) and the uncommitted resident-set changes. (The OOM bias is the
	// process's: signal->oom_score_adj.)
	u32 vmacache_seqnum; // (o)
	struct vm_area_struct *vmacache[4]; // (o)
	struct task_rss_stat rss_stat; // (o) folded into the mm's counters by the task
	// Dirty throttling: pages dirtied since the last check, the pages between checks (0 reads
	// as the first value, 32), when the last pause ended, and the device written to by a
	// write call in progress (read by reclaim).
	int nr_dirtied; // (o)
	int nr_dirtied_pause; // (o)
	unsigned long dirty_paused_when; // (o)
	struct backing_dev_info *backing_dev_info; // (o)

	int exit_state; // (t)
	int exit_code, exit_signal; // (t) exit_code also (s) in stops and ptrace
	int pdeath_signal; // (o) prctl; reset at fork, exec and credential change
	unsigned int jobctl; // (s)
	unsigned int personality; // (o)

	unsigned in_execve : 1; // (o)
	unsigned in_iowait : 1; // (o)
	unsigned sched_reset_on_fork : 1; // (pq)
	// A byte of its own after the bits above, in the word they leave free: every wake-up stores
	// it, which as a bit was a read, a mask and a write back of the others.
	bool sched_contributes_to_load; // (p) stored by the waker in try_to_wake_up

	unsigned long atomic_flags; // (c)

	pid_t pid; // (1)
	pid_t tgid; // (1) a thread that takes over a group in exec gets its leader's

	unsigned long stack_canary; // (1)

	struct task_struct *real_parent; // (t) readers RCU
	struct task_struct *parent; // (t) readers RCU
	struct list_head children; // (t)
	struct list_head sibling; // (t)
	struct task_struct *group_leader; // (t) changes only in exec's group take-over

	struct list_head ptraced; // (t)
	struct list_head ptrace_entry; // (t)

	struct list_head thread_group; // (t) readers RCU
	struct list_head thread_node; // (t) readers RCU

	// Process identity and the state a process shares (the process layer): the pids the task
	// uses as thread, process-group and session id; its objective and subjective credentials;
	// namespaces; the thread group's signal record and handler table.
	struct pid_link pids[PIDTYPE_MAX]; // (t) readers RCU
	const struct cred *real_cred; // (o) replaced by the task itself; readers RCU
	const struct cred *cred; // (o) as real_cred
	struct nsproxy *nsproxy; // (a) written by the task itself; others read under (a)
	struct signal_struct *signal; // (1) shared by the thread group
	struct sighand_struct *sighand; // (t)+(s) replaced only in exec; readers RCU
	sigset_t blocked; // (s)
	// The signal code's per-thread state (kernel/signal.cc): under sighand->siglock but for the
	// alternate stack and the restart block, which only the thread itself touches.
	sigset_t real_blocked; // (s)
	sigset_t saved_sigmask; // (o)
	struct sigpending pending; // (s)
	unsigned long sas_ss_sp; // (o)
	size_t sas_ss_size; // (o)
	int (*notifier)(void *priv); // (s)
	void *notifier_data; // (s)
	sigset_t *notifier_mask; // (s)
	struct siginfo *last_siginfo; // (s)
	// Function tracing's recursion guard (kernel/trace/ftrace.cc); only the task itself touches it.
	unsigned long trace_recursion; // (o)
	// Bit 0: traced under function tracing's pid filter; set by others, atomic bit operations.
	unsigned long trace;
	// Tracing (kernel/ptrace.cc): the message of the last event stop, read by the tracer.
	unsigned long ptrace_message; // (o) written by the tracee before it stops
	// Secure computing (kernel/seccomp.cc): mode and newest filter, changed under siglock.
	struct seccomp seccomp; // (s)
	struct restart_block restart_block; // (o)
	u32 parent_exec_id; // (1) at fork
	u32 self_exec_id; // (o) bumped by the task's exec
	// The record is freed a grace period after its release: lookups by pid hold no lock.
	struct rcu_head rcu; // (1) used once, by the release

	struct completion *vfork_done; // (a) taken by mm_release under task_lock
	int __user *set_child_tid; // (1) at fork
	int __user *clear_child_tid; // (o) set_tid_address; fork sets the child's

	// (o) in effect: the tick charges them on the CPU the task runs on, interrupts off
	cputime_t utime, stime, utimescaled, stimescaled;
	cputime_t gtime; // as utime
	struct cputime prev_cputime; // (c) readers advance it by compare-and-exchange
	unsigned long nvcsw, nivcsw; // (q) counted in __schedule
	u64 start_time; // (1) at fork; exec's group take-over copies the leader's
	u64 real_start_time; // (1) as start_time
	unsigned long min_flt, maj_flt; // (o) counted by the task's own faults

	char comm[TASK_COMM_LEN]; // (a) set_task_comm; readers copy under (a) or accept a torn name

	unsigned long last_switch_count; // (o) of the hung-task watchdog, its only writer

	struct thread_struct thread; // (o) the task's saved registers; the switch writes them

	struct fs_struct *fs; // (a)
	struct files_struct *files; // (a)
	// System V IPC (ipc/): the semaphore undo list and the segments the task created.
	struct sysv_sem sysvsem; // (o)
	struct sysv_shm sysvshm; // (o)
	// The splice engine's pipe for file-to-file transfers, made at the first one.
	struct pipe_inode_info *splice_pipe; // (o)

	spinlock_t alloc_lock; // the lock (a) itself
	raw_spinlock_t pi_lock; // the lock (p) itself

	// Callbacks the task runs itself before returning to user mode (kernel/task_work.cc).
	struct callback_head *task_works; // (c) lock-free list: cmpxchg to add and to take

	// Priority inheritance (kernel/locking/rtmutex.cc), under pi_lock: the top waiters of the
	// rt_mutexes this task owns, the first of them cached, and the waiter this task is blocked on.
	struct rb_root pi_waiters; // (p)
	struct rb_node *pi_waiters_leftmost; // (p)
	struct rt_mutex_waiter *pi_blocked_on; // (p)

	// Futexes (kernel/futex.cc): the robust list the thread registered, and the priority-
	// inheritance states it owns (under pi_lock) with one spare to allocate before locking.
	struct robust_list_head __user *robust_list; // (o)
	struct list_head pi_state_list; // (p)
	struct futex_pi_state *pi_state_cache; // (o)

	unsigned long timer_slack_ns; // (o)
	unsigned long default_timer_slack_ns; // (1) at fork

	// Accounting (kernel/tsacct.cc, kernel/delayacct.cc): memory integrals in pages x
	// microseconds, the CPU time they were last brought up to, and the delay record (NULL
	// when delay accounting is off or its allocation failed).
	u64 acct_rss_mem1; // (o) brought up to date by the task itself
	u64 acct_vm_mem1; // (o)
	cputime_t acct_timexpd; // (o)
	struct task_delay_info *delays; // (1) at fork; its counts have the record's own lock

	// CPU-time timers on this thread's clocks (kernel/time/posix-cpu-timers.cc), one list per
	// kind (profiling, virtual, scheduler) sorted by expiry, and the earliest expiry of each;
	// under sighand->siglock.
	struct task_cputime cputime_expires; // (s)
	struct list_head cpu_timers[3]; // (s)

	// Audit identity: the login user (INVALID_UID until a login sets it) and its session,
	// inherited across fork.
	kuid_t loginuid; // (o) set by the task for itself; inherited at fork
	unsigned int sessionid; // (o) as loginuid
	struct audit_context *audit_context; // (o) the task's system-call auditing, or none

	// Control groups (kernel/cgroup*.cc): the task's css_set, and its link in that set's task
	// list (empty until the first hierarchy is mounted and after the task exits).
	struct css_set *cgroups; // (w) css_set_rwsem for writing; readers RCU
	struct list_head cg_list; // (w)
	// A memory-group OOM met by a user fault's charge, handled once the fault has unwound and
	// its locks are gone (mm/memcontrol.cc); may_oom marks the user fault in progress.
	struct {
		struct mem_cgroup *memcg;
		gfp_t gfp_mask;
		int order;
		unsigned int may_oom : 1;
	} memcg_oom; // (o)
	// Memory nodes the task may allocate on (kernel/cpuset.cc): rewritten under the task lock,
	// read without locks under mems_allowed_seq; the spread rotors are the task's own (-1 unset).
	nodemask_t mems_allowed; // (a)
	seqcount_t mems_allowed_seq; // (a)
	int cpuset_mem_spread_rotor; // (o)
	int cpuset_slab_spread_rotor; // (o)

	// Block I/O: the submission loop running in this task (block/blk-core.cc), its plug, and its
	// I/O context (changed under the task lock); fork sets all three anew.
	struct bio_list *bio_list; // (o)
	struct blk_plug *plug; // (o)
	struct io_context *io_context; // (t) task lock
	struct task_io_accounting ioac; // (o) counted by the task's own reads and writes
};

// The block that holds a task's kernel stack with its thread_info at the base.
union thread_union {
	struct thread_info thread_info;
	unsigned long stack[THREAD_SIZE / sizeof(long)];
};

extern "C" {
extern union thread_union init_thread_union;
extern struct task_struct init_task;
extern struct mm_struct init_mm;
}

#define task_thread_info(task) ((struct thread_info *)(task)->stack)
#define task_stack_page(task) ((task)->stack)
#define end_of_stack(task) ((unsigned long *)(task_thread_info(task) + 1))
#define STACK_END_MAGIC 0x57AC6E9D

static inline unsigned int task_cpu(const struct task_struct *p)
{
	return task_thread_info(p)->cpu;
}

static inline bool is_idle_task(const struct task_struct *p)
{
	return p->pid == 0;
}

// ---- Thread flags of a task ----
static inline void set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	set_bit(flag, (unsigned long *)&task_thread_info(tsk)->flags);
}
static inline void clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	clear_bit(flag, (unsigned long *)&task_thread_info(tsk)->flags);
}
static inline int test_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return test_bit(flag, (unsigned long *)&task_thread_info(tsk)->flags);
}
static inline int test_and_set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return test_and_set_bit(flag, (unsigned long *)&task_thread_info(tsk)->flags);
}
static inline int test_and_clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return test_and_clear_bit(flag, (unsigned long *)&task_thread_info(tsk)->flags);
}

static inline void set_tsk_need_resched(struct task_struct *tsk)
{
	set_tsk_thread_flag(tsk, THREAD_NEED_RESCHED);
}
static inline void clear_tsk_need_resched(struct task_struct *tsk)
{
	clear_tsk_thread_flag(tsk, THREAD_NEED_RESCHED);
}
static inline int test_tsk_need_resched(struct task_struct *tsk)
{
	return test_tsk_thread_flag(tsk, THREAD_NEED_RESCHED);
}
// The running thread's flags through the per-CPU stack top, as the entry code reaches them: one
// load fewer than through the task.
static __always_inline bool need_resched(void)
{
	// One constant from the stack top to the word, which the load then carries.
	const volatile unsigned long *flags = (const volatile unsigned long *)(
		this_cpu_kernel_stack() - THREAD_SIZE + __builtin_offsetof(struct thread_info, flags));

	return (*flags >> THREAD_NEED_RESCHED) & 1;
}

static inline int signal_pending(struct task_struct *p)
{
	return test_tsk_thread_flag(p, THREAD_SIGNAL_PENDING);
}
// SIGKILL is queued in the thread's private set: a group death or a direct kill.
static inline int __fatal_signal_pending(struct task_struct *p)
{
	return (p->pending.signal.sig[0] >> (SIGKILL - 1)) & 1;
}
static inline int fatal_signal_pending(struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}
// A signal interrupts a sleep in `state`: only interruptible or wake-kill sleeps can be
// interrupted, a wake-kill one only by SIGKILL.
static inline int signal_pending_state(long state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return 0;
	if (!signal_pending(p))
		return 0;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

// The state is stored before the caller tests its wake-up condition: a full barrier (an atomic
// exchange) so that a waker that changes the condition and then wakes sees the new state.
#define __set_task_state(tsk, state_value) do { (tsk)->state = (state_value); } while (0)
#define set_task_state(tsk, state_value) \
	((void)__atomic_exchange_n(&(tsk)->state, (long)(state_value), __ATOMIC_SEQ_CST))
#define __set_current_state(state_value) do { current->state = (state_value); } while (0)
#define set_current_state(state_value) \
	((void)__atomic_exchange_n(&current->state, (long)(state_value), __ATOMIC_SEQ_CST))

static inline void get_task_struct(struct task_struct *t)
{
	atomic_inc(&t->usage);
}
extern "C" void __put_task_struct(struct task_struct *t);
static inline void put_task_struct(struct task_struct *t)
{
	if (atomic_dec_and_test(&t->usage))
		__put_task_struct(t);
}

static inline int task_nice(const struct task_struct *p)
{
	return PRIO_TO_NICE(p->static_prio);
}
static inline int rt_prio(int prio)
{
	return prio < MAX_RT_PRIO;
}
static inline int rt_task(const struct task_struct *p)
{
	return rt_prio(p->prio);
}
static inline int dl_prio(int prio)
{
	return prio < MAX_DL_PRIO;
}
static inline int dl_task(const struct task_struct *p)
{
	return dl_prio(p->prio);
}

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

// Wake flags and the domain flags placement passes to select_task_rq.
#define WF_SYNC 0x01
#define WF_FORK 0x02
#define WF_MIGRATED 0x04
#define SD_BALANCE_EXEC 0x0004
#define SD_BALANCE_FORK 0x0008
#define SD_BALANCE_WAKE 0x0010

extern "C" {
// ---- Scheduler entry and voluntary reschedule points ----
// The scheduler's part of the tick, from update_process_times.
void scheduler_tick(void);
asmlinkage void schedule(void);
void schedule_preempt_disabled(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long io_schedule_timeout(long timeout);
void io_schedule(void);
asmlinkage void schedule_tail(struct task_struct *prev);
int _cond_resched(void);
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_softirq(void);
void yield(void);
int yield_to(struct task_struct *p, bool preempt);

// ---- Wake-up and placement ----
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int try_to_wake_up_irqs_off(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
void wake_up_new_task(struct task_struct *p);
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void sched_exec(void);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
void sched_ttwu_pending(void);
void scheduler_ipi(void);
void kick_process(struct task_struct *p);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
int task_curr(const struct task_struct *p);
int idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
bool single_task_running(void);
int task_prio(const struct task_struct *p);
int in_sched_functions(unsigned long addr);
void resched_cpu(int cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);
void wake_up_if_idle(int cpu);
void wake_up_nohz_cpu(int cpu);

// ---- Policies and weights ----
void set_user_nice(struct task_struct *p, long nice);
bool can_nice(const struct task_struct *p, const int nice);
struct sched_param {
	int sched_priority;
};
// The record of sched_setattr and sched_getattr; size lets later versions grow it.
struct sched_attr {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime;
	u64 sched_deadline;
	u64 sched_period;
};
#define SCHED_ATTR_SIZE_VER0 48
#define SCHED_FLAG_RESET_ON_FORK 0x01
// Reset-on-fork as the legacy calls pass it, in the policy argument.
#define SCHED_RESET_ON_FORK 0x40000000
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
void normalize_rt_tasks(void);
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
extern int sched_rr_timeslice;

// ---- Start-up, idle and stop tasks ----
void sched_init(void);
void sched_init_smp(void);
void init_idle(struct task_struct *idle, int cpu);
void init_idle_bootup_task(struct task_struct *idle);
void __noreturn cpu_startup_entry(int state);
void cpu_idle_poll_ctrl(bool enable);
void sched_set_stop_task(int cpu, struct task_struct *stop);
extern int scheduler_running;

void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);

// ---- Creation and exit (the process layer) ----
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	     int __user *parent_tidptr, int __user *child_tidptr);
void fork_init(void);
void __noreturn complete_and_exit(struct completion *comp, long code);
void release_task(struct task_struct *p);
// A new group leader joins its process group, session and own pid, in that order; a released
// task leaves its pid and, when its group is dead, its process group and session. Under
// tasklist_lock for writing, as attach_pid and detach_pid one type at a time.
void attach_leader_pids(struct task_struct *task);
void detach_task_pids(struct task_struct *task, bool group_dead);
extern rwlock_t tasklist_lock;
extern struct task_struct *child_reaper;
extern unsigned long total_forks;
extern int max_threads;
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
void __noreturn do_exit(long code);
// No other thread shares the caller's thread group or address space.
bool current_is_single_threaded(void);
// The system call a stopped (or the calling) task is in: its number (-1 outside any), the first
// maxargs arguments, and the user stack and instruction pointers. -EAGAIN while it runs.
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
			 unsigned int maxargs, unsigned long *sp, unsigned long *pc);
struct task_struct *find_task_by_vpid(pid_t nr);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg,
		struct task_struct *p);
void exit_thread(void);
void release_thread(struct task_struct *dead_task);
void arch_release_task_struct(struct task_struct *tsk);
unsigned long thread_saved_pc(struct task_struct *tsk);
unsigned long get_wchan(struct task_struct *p);
void set_task_comm(struct task_struct *tsk, const char *from);
char *get_task_comm(char *to, struct task_struct *tsk);
extern int nr_threads;

void proc_caches_init(void);
void free_task(struct task_struct *tsk);
struct task_struct *fork_idle(int cpu);
struct sighand_struct *alloc_sighand(void);
void __cleanup_sighand(struct sighand_struct *sighand);
void put_signal_struct(struct signal_struct *sig);
extern int unprivileged_userns_clone;
void __noreturn do_group_exit(int exit_code);
long kernel_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage __user *ru);
bool is_current_pgrp_orphaned(void);
}

// Clone flags (user ABI).
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_DETACHED 0x00400000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWNET 0x40000000
#define CLONE_IO 0x80000000

// ---- Process identity (the process layer) ----
static inline struct pid *task_pid(struct task_struct *task)
{
	return task->pids[PIDTYPE_PID].pid;
}
static inline struct pid *task_tgid(struct task_struct *task)
{
	return task->group_leader->pids[PIDTYPE_PID].pid;
}
static inline struct pid *task_pgrp(struct task_struct *task)
{
	return task->group_leader->pids[PIDTYPE_PGID].pid;
}
static inline struct pid *task_session(struct task_struct *task)
{
	return task->group_leader->pids[PIDTYPE_SID].pid;
}
static inline bool pid_alive(const struct task_struct *p)
{
	return p->pids[PIDTYPE_PID].pid != NULL;
}
static inline pid_t task_pid_vnr(struct task_struct *tsk)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PID, NULL);
}
static inline pid_t task_tgid_vnr(struct task_struct *tsk)
{
	return task_tgid_nr_ns(tsk, NULL);
}
static inline pid_t task_pgrp_vnr(struct task_struct *tsk)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PGID, NULL);
}
static inline pid_t task_session_vnr(struct task_struct *tsk)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_SID, NULL);
}
static inline bool thread_group_leader(const struct task_struct *p)
{
	return p->exit_signal >= 0;
}
static inline struct task_struct *next_thread(const struct task_struct *p)
{
	return container_of(READ_ONCE(p->thread_group.next), struct task_struct, thread_group);
}
static inline bool same_thread_group(struct task_struct *p1, struct task_struct *p2)
{
	return p1->tgid == p2->tgid;
}
// Process 1 of the initial namespace.
static inline bool is_global_init(struct task_struct *tsk)
{
	return task_tgid_nr_ns(tsk, NULL) == 1 && pid_nr(task_tgid(tsk)) == 1;
}
static inline bool thread_group_empty(struct task_struct *p)
{
	return list_empty(&p->thread_group);
}
#define while_each_thread(g, t) while ((t = next_thread(t)) != g)
#define next_task(p) container_of(READ_ONCE((p)->tasks.next), struct task_struct, tasks)
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)

extern "C" void show_state_filter(unsigned long state_filter);
static inline void show_state(void)
{
	show_state_filter(0);
}

// The test is inline: reschedule points sit in loops over pages and table entries, and the
// call is needed only when a reschedule is due.
static __always_inline int cond_resched(void)
{
	return unlikely(should_resched()) ? _cond_resched() : 0;
}
#define cond_resched_lock(lock) __cond_resched_lock(lock)
#define cond_resched_softirq() __cond_resched_softirq()

// STAND-IN: the allocator drops __GFP_IO from the masks of a task with PF_MEMALLOC_NOIO; until
// it does, the flag is only kept for the span its setter asked.
static inline unsigned int memalloc_noio_save(void)
{
	unsigned int flags = current->flags & PF_MEMALLOC_NOIO;

	current->flags |= PF_MEMALLOC_NOIO;
	return flags;
}

static inline void memalloc_noio_restore(unsigned int flags)
{
	current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | flags;
}

// Task-lock: protects mm, files, fs and vfork_done against concurrent readers and writers.
static inline void task_lock(struct task_struct *p)
{
	spin_lock(&p->alloc_lock);
}
static inline void task_unlock(struct task_struct *p)
{
	spin_unlock(&p->alloc_lock);
}
