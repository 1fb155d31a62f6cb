// The scheduler's private structures: run queues, fair queues, scheduling classes and task
// groups, shared by the files of this folder.
//
// Locking: rq->lock protects a run queue, every queue and entity below it and rq->curr; it is a
// raw spin lock always taken with interrupts disabled. A task's pi_lock is taken before any
// run-queue lock; two run-queue locks are taken lower address first.
#pragma once
#include <norvo/sched.h>
#include <norvo/sched/clock.h>
#include <norvo/jump_label.h>
#include <norvo/sched/signal.h>
#include <norvo/posix-timers.h>
#include <norvo/sched/topology.h>
#include <norvo/sched/autogroup.h>
#include <norvo/spinlock.h>
#include <norvo/llist.h>
#include <norvo/list.h>
#include <norvo/rculist.h>
#include <norvo/rbtree.h>
#include <norvo/cpumask.h>
#include <norvo/atomic.h>
#include <norvo/bug.h>
#include <norvo/jiffies.h>
#include <norvo/math64.h>
#include <asm/percpu.h>
#include <asm/sched_clock.h>
#include <norvo/stop_machine.h>
#include <norvo/plist.h>
#include <norvo/irq_work.h>
#include <norvo/hrtimer.h>
#include <norvo/bitmap.h>
#include <norvo/cgroup.h>

struct rq;
struct ctl_table;
struct seq_file;
struct sched_attr;

// ---- Scheduling classes ----
// Enqueue flags, dequeue flag.
#define ENQUEUE_WAKEUP 1
#define ENQUEUE_HEAD 2
#define ENQUEUE_WAKING 4
#define ENQUEUE_REPLENISH 8
#define DEQUEUE_SLEEP 1
// A wake flag of the activation alone: the woken task's virtual time is relative to the queue it
// left. A migration is what makes it so on most wake-ups, hence WF_MIGRATED's bit, which the
// preemption test does not read; the same bit as ENQUEUE_WAKING, which it turns into.
#define WF_RELATIVE WF_MIGRATED
static_assert(WF_RELATIVE == ENQUEUE_WAKING, "the fair activation turns one into the other");

// What a class's pick_next_task returns to have the class walk restarted from the top.
#define RETRY_TASK ((struct task_struct *)-1UL)

struct sched_class {
	const struct sched_class *next;

	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);
	void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int sd_flag, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int next_cpu);
	void (*post_schedule)(struct rq *this_rq);
	void (*task_waking)(struct task_struct *task);
	void (*task_woken)(struct rq *this_rq, struct task_struct *task);
	void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	void (*set_curr_task)(struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switched_from)(struct rq *this_rq, struct task_struct *task);
	void (*switched_to)(struct rq *this_rq, struct task_struct *task);
	void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
	void (*update_curr)(struct rq *rq);
	void (*task_move_group)(struct task_struct *p, int on_rq);
};

extern "C" {
extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
}

#define sched_class_highest (&stop_sched_class)
#define for_each_class(class) for (class = sched_class_highest; class; class = class->next)

// 64-bit counters read and advanced from several CPUs: locked compare-and-exchange of eight
// bytes, the only eight-byte atomic access every i686 has.
static inline s64 sched_atomic64_read(atomic64_t *v)
{
	return __sync_val_compare_and_swap(&v->counter, 0, 0);
}

static inline void sched_atomic64_set(atomic64_t *v, s64 i)
{
	s64 old = v->counter, seen;

	while ((seen = __sync_val_compare_and_swap(&v->counter, old, i)) != old)
		old = seen;
}

static inline void sched_atomic64_add(s64 i, atomic64_t *v)
{
	s64 old = v->counter, seen;

	while ((seen = __sync_val_compare_and_swap(&v->counter, old, old + i)) != old)
		old = seen;
}

// ---- Fair queues ----
struct cfs_rq {
	struct load_weight load;
	unsigned int nr_running, h_nr_running;

	u64 exec_clock;
	u64 min_vruntime;
	u64 min_vruntime_copy;

	struct rb_root tasks_timeline;
	struct rb_node *rb_leftmost;

	struct sched_entity *curr, *next, *last, *skip;

	unsigned int nr_spread_over;

	unsigned long runnable_load_avg, blocked_load_avg;
	unsigned long utilization_load_avg;
	atomic64_t decay_counter;
	u64 last_decay;
	atomic_t removed_load;	// long is 32 bits here
	u32 tg_runnable_contrib;
	unsigned long tg_load_contrib;
	unsigned long h_load;
	u64 last_h_load_update;
	struct sched_entity *h_load_next;

	struct rq *rq;
	int on_list;
	struct list_head leaf_cfs_rq_list;
	struct task_group *tg;
};

// ---- Real-time queues ----
// Budget value meaning unlimited (or throttling disabled).
#define RUNTIME_INF ((u64)~0ULL)

// One list per real-time priority and a bit per non-empty list; bit MAX_RT_PRIO is always set
// so that the search for the first set bit always ends.
struct rt_prio_array {
	DECLARE_BITMAP(bitmap, MAX_RT_PRIO + 1);
	struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
	struct rt_prio_array active;
	unsigned int rt_nr_running;
	struct {
		int curr;	// highest queued priority
		int next;	// highest pushable priority
	} highest_prio;
	unsigned long rt_nr_migratory;
	unsigned long rt_nr_total;
	int overloaded;
	struct plist_head pushable_tasks;
	int push_flags;
	int push_cpu;
	struct irq_work push_work;
	raw_spinlock_t push_lock;
	int rt_queued;

	// Under rt_runtime_lock.
	int rt_throttled;
	u64 rt_time;
	u64 rt_runtime;
	raw_spinlock_t rt_runtime_lock;
};

struct rt_bandwidth {
	raw_spinlock_t rt_runtime_lock;
	ktime_t rt_period;
	u64 rt_runtime;
	struct hrtimer rt_period_timer;
	// The period timer is wanted; set and cleared under rt_runtime_lock, so that an enqueue
	// racing with the timer's last pass cannot be left without a timer.
	int rt_period_active;
};

struct dl_bandwidth {
	raw_spinlock_t dl_runtime_lock;
	u64 dl_runtime;
	u64 dl_period;
};

// A CPU's deadline tasks, in a tree by absolute deadline.
struct dl_rq {
	struct rb_root rb_root;
	struct rb_node *rb_leftmost;
	unsigned long dl_nr_running;
	// The earliest deadline here and the earliest a puller could take; 0: none.
	struct {
		u64 curr;
		u64 next;
	} earliest_dl;
	unsigned long dl_nr_migratory;
	int overloaded;
	// Queued tasks that are not running and may move, by deadline.
	struct rb_root pushable_dl_tasks_root;
	struct rb_node *pushable_dl_tasks_leftmost;
};

// ---- Task groups ----
struct task_group {
	// The cpu controller's state of the group, which finds the group from it; zero in the
	// automatic groups, which no hierarchy shows.
	struct cgroup_subsys_state css;
	struct sched_entity **se;
	struct cfs_rq **cfs_rq;
	unsigned long shares;
	atomic_t load_avg;
	atomic_t runnable_avg;
	// Freed a scheduler grace period after it is taken off-line.
	struct rcu_head rcu;

	// On task_groups and on the parent's children: changed under task_group_lock with the RCU
	// list operations, walked under rcu_read_lock alone.
	struct list_head list;
	struct task_group *parent;
	struct list_head siblings;
	struct list_head children;
	// The automatic group this is the task group of, or null.
	struct autogroup *autogroup;
};

// Share limits of a group.
#define MIN_SHARES (1UL << 1)
#define MAX_SHARES (1UL << 18)

extern "C" {
extern struct task_group root_task_group;
extern struct list_head task_groups;
}

// ---- Run queues ----
#define CPU_LOAD_IDX_MAX 5

struct rq {
	raw_spinlock_t lock;
	unsigned int nr_running;
	unsigned long cpu_load[CPU_LOAD_IDX_MAX];
	unsigned long last_load_update_tick;
	u64 nohz_stamp;
	unsigned long nohz_flags;
	// The weight of the root queue's entities, for the debug file. Nothing divides by it, so its
	// reciprocal is never formed and stays zero: the changes leave that word alone.
	struct load_weight load;
	unsigned long nr_load_updates;
	u64 nr_switches;

	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;

	struct list_head leaf_cfs_rq_list;
	struct sched_avg avg;

	unsigned long nr_uninterruptible;

	struct task_struct *curr, *idle, *stop;
	unsigned long next_balance;
	struct mm_struct *prev_mm;

	unsigned int clock_skip_update;
	u64 clock;
	u64 clock_task;

	atomic_t nr_iowait;

	struct root_domain *rd;
	struct sched_domain *sd;

	unsigned long cpu_capacity;
	unsigned long cpu_capacity_orig;

	unsigned char idle_balance;
	int post_schedule;
	int active_balance;
	int push_cpu;
	int cpu;
	int online;

	struct list_head cfs_tasks;
	struct cpu_stop_work active_balance_work;

	u64 rt_avg;
	u64 age_stamp;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	u64 prev_steal_time;

	unsigned long calc_load_update;
	long calc_load_active;

	struct llist_head wake_list;
	void *idle_state;
};

// A wake-up's stores to the waited-for condition are ordered before its test of the task's
// state; the lock that follows is a locked instruction, so the compiler is all that can reorder.
#define smp_mb__before_spinlock() smp_wmb()

// Bits of clock_skip_update.
#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02

extern "C" {
DECLARE_PER_CPU(struct rq, runqueues);
}

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

static inline int cpu_of(struct rq *rq)
{
	return rq->cpu;
}

// Every class charges its running task's time here at each update. The thread group's
// accumulator runs only while a process CPU-time timer or clock read needs it, so the common
// case is one load and a branch, without a call.
static __always_inline void sched_charge_group_runtime(struct task_struct *p, u64 ns)
{
	struct signal_struct *sig = p->signal;

	if (sig && READ_ONCE(sig->cputimer.running))
		account_group_exec_runtime(p, ns);
}

static inline int task_on_rq_queued(const struct task_struct *p)
{
	return p->on_rq == 1;
}
static inline int task_on_rq_migrating(const struct task_struct *p)
{
	return p->on_rq == 2;
}
#define TASK_ON_RQ_QUEUED 1
#define TASK_ON_RQ_MIGRATING 2

static inline struct cpumask *tsk_cpus_allowed(struct task_struct *p)
{
	return &p->cpus_allowed;
}

static inline int task_running(struct rq *, struct task_struct *p)
{
	return p->on_cpu;
}

static inline int task_current(struct rq *rq, struct task_struct *p)
{
	return rq->curr == p;
}

static inline u64 rq_clock(struct rq *rq)
{
	return rq->clock;
}
static inline u64 rq_clock_task(struct rq *rq)
{
	return rq->clock_task;
}

static inline void rq_clock_skip_update(struct rq *rq, bool skip)
{
	if (skip)
		rq->clock_skip_update |= RQCF_REQ_SKIP;
	else
		rq->clock_skip_update &= ~RQCF_REQ_SKIP;
}

// ---- Balancing between CPUs ----

// lb_env.flags
#define LBF_ALL_PINNED 0x01
#define LBF_NEED_BREAK 0x02
#define LBF_DST_PINNED 0x04
#define LBF_SOME_PINNED 0x08

enum fbq_type { regular = 0, remote = 1, all = 2 };

// One balancing pass.
struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	struct cpumask *dst_grpmask;
	int new_dst_cpu;
	enum cpu_idle_type idle;
	long imbalance;
	struct cpumask *cpus;
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_break;
	unsigned int loop_max;
	enum fbq_type fbq_type;
	struct list_head tasks;
};

enum group_type { group_other = 0, group_imbalanced = 1, group_overloaded = 2 };

struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long sum_weighted_load;
	unsigned long load_per_task;
	unsigned long group_capacity;
	unsigned long group_usage;
	unsigned int sum_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	enum group_type group_type;
	int group_no_capacity;
};

struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load;
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

extern "C" {
// The steps of a pass, each usable on its own.
bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
			    struct sg_lb_stats *sgs);
void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds);
void fix_small_imbalance(struct lb_env *env, struct sd_lb_stats *sds);
// find_busiest_group once the statistics are gathered.
struct sched_group *busiest_group_from_stats(struct lb_env *env, struct sd_lb_stats *sds);
struct sched_group *find_busiest_group(struct lb_env *env);
struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group);
bool group_has_capacity(struct lb_env *env, struct sg_lb_stats *sgs);
int should_we_balance(struct lb_env *env);
int can_migrate_task(struct task_struct *p, struct lb_env *env);
int task_hot(struct task_struct *p, struct lb_env *env);
int detach_tasks(struct lb_env *env);
void attach_tasks(struct lb_env *env);
void attach_task(struct rq *rq, struct task_struct *p);
bool check_cpu_capacity(struct rq *rq, struct sched_domain *sd);
}

// ---- Policies and weights ----
extern "C" {
extern const int prio_to_weight[40];
extern const u32 prio_to_wmult[40];
}
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 1431655765U
#define WMULT_CONST (~0U)
#define WMULT_SHIFT 32

static inline int idle_policy(int policy)
{
	return policy == SCHED_IDLE;
}
static inline int fair_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH;
}
static inline int rt_policy(int policy)
{
	return policy == SCHED_FIFO || policy == SCHED_RR;
}
static inline int dl_policy(int policy)
{
	return policy == SCHED_DEADLINE;
}

// Scheduler feature bits (sysctl_sched_features), default 0x5E7B.
enum {
	__SCHED_FEAT_GENTLE_FAIR_SLEEPERS,
	__SCHED_FEAT_START_DEBIT,
	__SCHED_FEAT_NEXT_BUDDY,
	__SCHED_FEAT_LAST_BUDDY,
	__SCHED_FEAT_CACHE_HOT_BUDDY,
	__SCHED_FEAT_WAKEUP_PREEMPTION,
	__SCHED_FEAT_ARCH_CAPACITY,
	__SCHED_FEAT_HRTICK,
	__SCHED_FEAT_DOUBLE_TICK,
	__SCHED_FEAT_LB_BIAS,
	__SCHED_FEAT_NONTASK_CAPACITY,
	__SCHED_FEAT_TTWU_QUEUE,
	__SCHED_FEAT_RT_PUSH_IPI,
	__SCHED_FEAT_FORCE_SD_OVERLAP,
	__SCHED_FEAT_RT_RUNTIME_SHARE,
	__SCHED_FEAT_LB_MIN,
	__SCHED_FEAT_NR,
};
#define SCHED_FEAT_DEFAULT 0x5E7BU

extern "C" {
extern unsigned int sysctl_sched_features;
extern const char *const sched_feat_names[__SCHED_FEAT_NR];
// Sets a feature by name, or clears it for "NO_" and its name: the feature's bit, or -EINVAL.
int sched_feat_set(const char *cmp);
}
// A plain read: the word changes only by a whole store, and a test of one bit is then a single
// instruction on the word in memory, not a load and a test.
#define sched_feat(x) (!!(sysctl_sched_features & (1U << __SCHED_FEAT_##x)))

// ---- Fair entities ----

#define for_each_sched_entity(se) for (; se; se = (se)->parent)

static inline struct task_struct *task_of(struct sched_entity *se)
{
	return container_of(se, struct task_struct, se);
}
// A group's entity owns a queue; a task's does not.
static inline bool entity_is_task(const struct sched_entity *se)
{
	return !se->my_q;
}
static inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq;
}
// The root queue is the one embedded in its run queue: no load to find the run queue.
static __always_inline struct rq *rq_of_root(struct cfs_rq *cfs_rq)
{
	return container_of(cfs_rq, struct rq, cfs);
}
static inline struct cfs_rq *task_cfs_rq(struct task_struct *p)
{
	return p->se.cfs_rq;
}
static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se)
{
	return se->cfs_rq;
}
static inline struct cfs_rq *group_cfs_rq(struct sched_entity *grp)
{
	return grp->my_q;
}
static inline struct sched_entity *parent_entity(struct sched_entity *se)
{
	return se->parent;
}

// The leaf list is changed under the run queue's lock but also walked with interrupts off alone
// (the debug file): a reader on a queue taken off must still find its way on.
static inline void list_del_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
	if (cfs_rq->on_list) {
		list_del_rcu(&cfs_rq->leaf_cfs_rq_list);
		cfs_rq->on_list = 0;
	}
}

static inline long abs_long(long v)
{
	return v < 0 ? -v : v;
}

// ---- The deadline class ----
struct seq_file;

extern "C" {
// The real-time limits in microseconds ("sched_rt_period_us", "sched_rt_runtime_us"); a negative
// runtime means no limit.
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
}

static inline bool dl_time_before(u64 a, u64 b)
{
	return (s64)(a - b) < 0;
}

static inline int dl_bandwidth_enabled(void)
{
	return sysctl_sched_rt_runtime >= 0;
}

extern "C" {
extern struct dl_bandwidth def_dl_bandwidth;
void init_dl_rq(struct dl_rq *dl_rq);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_bw(struct dl_bw *dl_b);
void init_dl_task_timer(struct sched_dl_entity *dl_se);
// The replenishment timer's function, and its set-up inline in the fork, which makes it for every
// child: init_dl_task_timer is the call.
enum hrtimer_restart dl_task_timer(struct hrtimer *timer);
static __always_inline void __init_dl_task_timer(struct sched_dl_entity *dl_se)
{
	hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	dl_se->dl_timer.function = dl_task_timer;
}
void init_sched_dl_class(void);
void print_dl_stats(struct seq_file *m, int cpu);
// Steps of the class the tests drive one by one.
void replenish_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se);
bool dl_entity_overflow(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, u64 t);
void update_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se);
int find_later_rq(struct task_struct *task);
int pull_dl_task(struct rq *this_rq);
// The policy layer's: a task's deadline parameters back to those of a task that never had any.
void __dl_clear_params(struct task_struct *p);
}

// Two run queues locked for a move: this_rq is held on entry; busiest is taken, and this_rq
// dropped and retaken when the address order asks for it. Returns whether this_rq was dropped
// (what the caller saw under it may have changed).
static inline int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	int ret = 0;

	if (unlikely(!raw_spin_trylock(&busiest->lock))) {
		if (busiest < this_rq) {
			raw_spin_unlock(&this_rq->lock);
			raw_spin_lock(&busiest->lock);
			raw_spin_lock(&this_rq->lock);
			ret = 1;
		} else {
			raw_spin_lock(&busiest->lock);
		}
	}
	return ret;
}

static inline void double_unlock_balance(struct rq *, struct rq *busiest)
{
	raw_spin_unlock(&busiest->lock);
}

// ---- Core helpers shared by the classes ----
extern "C" {
void set_load_weight(struct task_struct *p);
void resched_curr(struct rq *rq);
void resched_curr_remote(struct task_struct *curr, int cpu);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
void update_rq_clock(struct rq *rq);
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
void dequeue_task(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void add_nr_running(struct rq *rq, unsigned count);
void sub_nr_running(struct rq *rq, unsigned count);
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags);
void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags);
struct rq *__task_rq_lock(struct task_struct *p);
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);
bool set_nr_and_not_polling(struct task_struct *p);
bool set_nr_if_polling(struct task_struct *p);
u64 sched_clock_cpu(int cpu);
// set_tsk_need_resched with the flags' offset in the instruction: through the bit helper's memory
// operand the compiler added the offset to the thread's pointer first.
static __always_inline void __set_tsk_need_resched(struct task_struct *p)
{
	asm volatile("lock; btsl %2, %c1(%0)"
		     :
		     : "r"(task_thread_info(p)), "i"(__builtin_offsetof(struct thread_info, flags)),
		       "I"(THREAD_NEED_RESCHED)
		     : "memory", "cc");
}

// test_tsk_need_resched as one test of the word in memory, where the helper's volatile read loads
// it first; one read all the same, for a caller under the task's run-queue lock.
static __always_inline bool __test_tsk_need_resched(struct task_struct *p)
{
	bool set;

	asm volatile("testl %2, %1"
		     : "=@ccnz"(set)
		     : "m"(task_thread_info(p)->flags), "i"(1u << THREAD_NEED_RESCHED));
	return set;
}

// resched_curr's body, inline in the wake-up preemption: the asking CPU is nearly always the
// queue's own, where setting the flags is all there is to do.
// Its steps after the test of the flag, for a caller that found the flag clear under the run
// queue's lock, which every setter of another task's flag holds (only the task itself clears it,
// in the switch, under the same lock): the flag is still clear.
// curr: rq's running task, as the caller read it under the lock.
static __always_inline void __resched_curr_clear_task(struct rq *rq, struct task_struct *curr)
{
	int cpu = cpu_of(rq);

	if (cpu == (int)smp_processor_id()) {
		__set_tsk_need_resched(curr);
		set_preempt_need_resched();
		return;
	}
	resched_curr_remote(curr, cpu);
}

static __always_inline void __resched_curr_clear(struct rq *rq)
{
	__resched_curr_clear_task(rq, rq->curr);
}

static __always_inline void __resched_curr(struct rq *rq)
{
	if (test_tsk_need_resched(rq->curr))
		return;
	__resched_curr_clear(rq);
}

// Behind sched_clock_cpu, owned by clock.cc: the run-queue clock reads the stable clock inline at
// every switch, enqueue and dequeue, with interrupts off under the run-queue lock.
extern struct static_key __sched_clock_stable;
extern u64 __sched_clock_offset;
extern struct static_key __sched_clock_offset_key;
u64 sched_clock_cpu_unstable(int cpu);
// The run queue, not its CPU's number: only the unstable clock needs that, and loaded before the
// mode's patched jump it would be read at every switch.
static __always_inline u64 sched_clock_cpu_inline(struct rq *rq)
{
	// The offset is 64-bit and changes only at a change of mode: read whole by exchange, once
	// one was ever written (a clock stable from start-up has none).
	if (likely(static_key_false(&__sched_clock_stable))) {
		u64 ns = __native_sched_clock_irqs_off();

		if (unlikely(static_key_false(&__sched_clock_offset_key)))
			ns += __sync_val_compare_and_swap(&__sched_clock_offset, 0, 0);
		return ns;
	}
	return sched_clock_cpu_unstable(cpu_of(rq));
}

// update_rq_clock's body, for the paths that run at every switch and wake-up. outside_switch: the
// caller runs with interrupts off on a CPU that is not in its scheduler entry's locked stretch,
// the only one where the skip is active (the entry makes it so after taking the lock and clears
// it before the switch lets the lock go).
extern "C++" {
template <bool outside_switch = false>
static __always_inline void __update_rq_clock(struct rq *rq)
{
	if (!outside_switch && (rq->clock_skip_update & RQCF_ACT_SKIP))
		return;
	s64 delta = (s64)(sched_clock_cpu_inline(rq) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += delta;
	rq->clock_task += delta;
}
}

// Fair class.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sched_nr_latency;
void init_cfs_rq(struct cfs_rq *cfs_rq);
void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se,
		       int cpu, struct sched_entity *parent);
int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent);
void free_fair_sched_group(struct task_group *tg);
void unregister_fair_sched_group(struct task_group *tg, int cpu);
int sched_group_set_shares(struct task_group *tg, unsigned long shares);
void init_sched_fair_class(void);
int sched_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			      loff_t *ppos);
int sched_rr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		     loff_t *ppos);
extern struct ctl_table sched_fair_sysctls[];
extern struct ctl_table sched_policy_sysctls[];
void update_sysctl(void);
// As with that many CPUs online.
void update_sysctl_for(unsigned int cpus);
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 __sched_period(unsigned long nr_running);
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial);
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se);
void init_task_runnable_average(struct task_struct *p);
// A sleep's dequeue and pick, as the switch makes them in line (for the class's test fixtures).
struct task_struct *sleep_pick_next_task_fair(struct rq *rq, struct task_struct *prev);
// WF_RELATIVE in wake_flags: the wakee's virtual time was made relative to the queue it left. One
// flag word rather than a fourth argument, which would go on the stack at every wake-up.
void wake_up_activate_fair(struct rq *rq, struct task_struct *p, int wake_flags);
// With the new task's first load (init_task_runnable_average).
void new_task_activate_fair(struct rq *rq, struct task_struct *p);
void idle_enter_fair(struct rq *this_rq);
void idle_exit_fair(struct rq *this_rq);

// Load tracking.
u64 decay_load(u64 val, u64 n);
u32 __compute_runnable_contrib(u64 n);
int __update_entity_runnable_avg(u64 now, int cpu, struct sched_avg *sa, int runnable, int running);
int __update_entity_runnable_avg_wide(u64 now, struct sched_avg *sa, int runnable, int running);
long __update_entity_load_avg_contrib(struct sched_entity *se);
u64 __synchronize_entity_decay(struct sched_entity *se);
void subtract_blocked_load_contrib(struct cfs_rq *cfs_rq, long load_contrib);
void __update_entity_load_contrib(struct sched_entity *se, int update_cfs_rq);
void __update_cfs_rq_blocked_load(struct cfs_rq *cfs_rq, int force_update);
void update_rq_runnable_avg(struct rq *rq, int runnable);

// A task's contributions from its sums: load and load tracking's own, and a new task's first.
static inline void __update_task_entity_contrib(struct sched_entity *se)
{
	// runnable_avg_sum x weight reaches 47742 x 88761: taken in 64 bits.
	u64 contrib = (u64)se->avg.runnable_avg_sum * se->load.weight;
	se->avg.load_avg_contrib = (unsigned long)div_u64(contrib, se->avg.avg_period + 1);
}

static inline void __update_task_entity_utilization(struct sched_entity *se)
{
	u64 contrib = (u64)se->avg.running_avg_sum * NICE_0_LOAD;
	se->avg.utilization_avg_contrib = (unsigned long)div_u64(contrib, se->avg.avg_period + 1);
}

struct runnable_flags {
	int runnable, running;
};

extern "C++" {

// Updates come microseconds apart, so nearly all of them stay inside the current period: only
// the partial sums grow and nothing decays. That case is taken inline; anything else (a clock
// that went back, a gap of seconds, a period boundary crossed) goes to the full update, which
// computes the same result from the unchanged record. Returns whether the sums decayed.
// flags() gives whether the owner is runnable and running; it is asked only once the update is
// known to change the sums, so that the returns before keep only the clock and the record live.
template <typename F>
static __always_inline int update_runnable_avg_lazy(u64 now, struct sched_avg *sa, F flags)
{
	u64 delta = now - sa->last_runnable_update;
	struct runnable_flags f;
	u32 us;

	if (unlikely((u32)(delta >> 32)))
		goto full;
	us = (u32)delta >> 10;
	if (!us)
		return 0;
	if (unlikely(us + sa->avg_period % 1024 >= 1024))
		goto full;
	f = flags();
	sa->last_runnable_update = now;
	if (f.runnable)
		sa->runnable_avg_sum += us;
	if (f.running)
		sa->running_avg_sum += us;
	sa->avg_period += us;
	return 0;
full:
	f = flags();
	return __update_entity_runnable_avg(now, 0, sa, f.runnable, f.running);
}

static __always_inline int update_runnable_avg(u64 now, struct sched_avg *sa, int runnable,
					       int running)
{
	return update_runnable_avg_lazy(now, sa, [=] { return runnable_flags{ runnable, running }; });
}
}

// The contributions follow the sums only when they decayed, at a period's end. cfs_rq is se's
// queue and now its run queue's task clock: the enqueue and dequeue pass what they read before
// their own stores, which the compiler cannot tell leave the clock alone.
static __always_inline void update_entity_load_avg_at(struct cfs_rq *cfs_rq,
						      struct sched_entity *se, u64 now,
						      int update_cfs_rq)
{
	if (update_runnable_avg_lazy(now, &se->avg, [=] {
		    return runnable_flags{ (int)se->on_rq, cfs_rq->curr == se };
	    }))
		__update_entity_load_contrib(se, update_cfs_rq);
}

// The same for a caller that knows whether se is queued and whether it runs: the flags need no
// loads.
static __always_inline void update_entity_load_avg_known(struct sched_entity *se, u64 now,
							 int update_cfs_rq, int runnable,
							 int running)
{
	if (update_runnable_avg(now, &se->avg, runnable, running))
		__update_entity_load_contrib(se, update_cfs_rq);
}

static inline void update_entity_load_avg(struct sched_entity *se, int update_cfs_rq)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	update_entity_load_avg_at(cfs_rq, se, rq_clock_task(rq_of(cfs_rq)), update_cfs_rq);
}

// The CPU's runnable average at every fair enqueue and dequeue: the within-period step inline,
// the group's figure published out of line when a period ended.
void update_rq_tg_runnable_avg(struct rq *rq);
static __always_inline void __update_rq_runnable_avg(struct rq *rq, int runnable)
{
	if (update_runnable_avg(rq_clock_task(rq), &rq->avg, runnable, runnable))
		update_rq_tg_runnable_avg(rq);
}

// Blocked load decays once per 2^20 ns; between those steps only a forced update does work.
static __always_inline void update_cfs_rq_blocked_load_at(struct cfs_rq *cfs_rq, u64 now,
							  int force_update)
{
	if (force_update || (now >> 20) != cfs_rq->last_decay)
		__update_cfs_rq_blocked_load(cfs_rq, force_update);
}

static inline void update_cfs_rq_blocked_load(struct cfs_rq *cfs_rq, int force_update)
{
	update_cfs_rq_blocked_load_at(cfs_rq, rq_clock_task(rq_of(cfs_rq)), force_update);
}

// The forced update that every enqueue other than a wake-up makes (a fork child's first, among
// them): within the decay period and with nothing removed it only publishes the queue's load to
// its group, which is done inline; anything else takes the full update.
static __always_inline void update_cfs_rq_blocked_load_forced(struct cfs_rq *cfs_rq, u64 now)
{
	long tg_contrib;

	if (unlikely((now >> 20) != cfs_rq->last_decay ||
		     atomic_read(&cfs_rq->removed_load))) {
		__update_cfs_rq_blocked_load(cfs_rq, 1);
		return;
	}
	tg_contrib = (long)(cfs_rq->runnable_load_avg + cfs_rq->blocked_load_avg);
	tg_contrib -= (long)cfs_rq->tg_load_contrib;
	if (tg_contrib) {
		atomic_add((int)tg_contrib, &cfs_rq->tg->load_avg);
		cfs_rq->tg_load_contrib += tg_contrib;
	}
}

// Reads min_vruntime without the queue's lock (the wake-up's steps before it locks the run queue):
// copy first, value second, retry until equal.
static __always_inline u64 cfs_rq_min_vruntime_unlocked(struct cfs_rq *cfs_rq)
{
	u64 min_vruntime, copy;

	do {
		copy = READ_ONCE(cfs_rq->min_vruntime_copy);
		smp_rmb();
		min_vruntime = READ_ONCE(cfs_rq->min_vruntime);
	} while (min_vruntime != copy);
	return min_vruntime;
}

static __always_inline void record_wakee(struct task_struct *p)
{
	// Forget half of the flips every second, so the count reflects recent behaviour.
	if (time_after(jiffies, current->wakee_flip_decay_ts + HZ)) {
		current->wakee_flips >>= 1;
		current->wakee_flip_decay_ts = jiffies;
	}
	if (current->last_wakee != p) {
		current->last_wakee = p;
		current->wakee_flips++;
	}
}

// The fair class's step at every wake-up, before the run queue is locked: inline in the wake-up,
// task_waking_fair is the class's call. A sleeper's virtual time stays absolute: a wake-up onto
// its own queue, nearly every one, enqueues it as it is. One that moves it takes its lag from the
// queue it leaves (migrate_task_rq_fair, or the wake list's step in ttwu_queue), and its enqueue
// adds the new queue's minimum.
static __always_inline void __task_waking_fair(struct task_struct *p)
{
	record_wakee(p);
}

static __always_inline void vruntime_relative_unlocked(struct sched_entity *se)
{
	se->vruntime -= cfs_rq_min_vruntime_unlocked(cfs_rq_of(se));
}

// Every writer of a queue's decay counter holds its run-queue lock: a reader that holds it too
// cannot see a torn value, and needs no locked exchange.
static __always_inline u64 decay_counter_locked(struct cfs_rq *cfs_rq)
{
	return (u64)cfs_rq->decay_counter.counter;
}

static __always_inline void __subtract_blocked_load_contrib(struct cfs_rq *cfs_rq,
							    long load_contrib)
{
	if (likely(load_contrib < (long)cfs_rq->blocked_load_avg))
		cfs_rq->blocked_load_avg -= load_contrib;
	else
		cfs_rq->blocked_load_avg = 0;
}

// A task's load at every wake-up and sleep, inline in the fair class's enqueue and dequeue; the
// named functions below are the same steps out of line. asleep: the caller knows se to be a task
// that is neither queued nor running, as every task a wake-up queues is (a group's entity may
// still be its queue's running one); the updates of the sleep then need no loads for the flags.
static __always_inline void __enqueue_entity_load_avg_at(struct cfs_rq *cfs_rq,
							 struct sched_entity *se, int wakeup,
							 u64 now, bool asleep = false)
{
	auto update = [&]() __attribute__((always_inline)) {
		if (asleep)
			update_entity_load_avg_known(se, now, 0, 0, 0);
		else
			update_entity_load_avg_at(cfs_rq, se, now, 0);
	};

	if (unlikely(se->avg.decay_count <= 0)) {
		se->avg.last_runnable_update = now;
		if (se->avg.decay_count) {
			// Migrated while asleep: account the sleep before arriving.
			se->avg.last_runnable_update -= (u64)(-se->avg.decay_count) << 20;
			update();
			se->avg.decay_count = 0;
		}
		wakeup = 0;
	} else if (decay_counter_locked(cfs_rq) != (u64)se->avg.decay_count) {
		__synchronize_entity_decay(se);
	} else {
		// Woken within the decay period it slept in (every quick sleep): nothing to catch up,
		// and no call to find that out.
		se->avg.decay_count = 0;
	}
	if (wakeup) {
		__subtract_blocked_load_contrib(cfs_rq, (long)se->avg.load_avg_contrib);
		update();
	}
	cfs_rq->runnable_load_avg += se->avg.load_avg_contrib;
	cfs_rq->utilization_load_avg += se->avg.utilization_avg_contrib;
	if (wakeup)
		update_cfs_rq_blocked_load_at(cfs_rq, now, 0);
	else
		update_cfs_rq_blocked_load_forced(cfs_rq, now);
}

static __always_inline void __enqueue_entity_load_avg(struct cfs_rq *cfs_rq,
						      struct sched_entity *se, int wakeup)
{
	__enqueue_entity_load_avg_at(cfs_rq, se, wakeup, rq_clock_task(rq_of(cfs_rq)));
}

// running: the caller knows se to be its queue's running entity, and so queued as well: the
// update's flags need no loads.
static __always_inline void __dequeue_entity_load_avg_at(struct cfs_rq *cfs_rq,
							 struct sched_entity *se, int sleep,
							 u64 now, bool running = false)
{
	if (running) {
		update_entity_load_avg_known(se, now, 1, 1, 1);
	} else {
		update_entity_load_avg_at(cfs_rq, se, now, 1);
	}
	update_cfs_rq_blocked_load_at(cfs_rq, now, !sleep);
	// Read once: the queue's sums have its type, so each store to them would make the compiler
	// load it again.
	unsigned long contrib = se->avg.load_avg_contrib;

	cfs_rq->runnable_load_avg -= contrib;
	cfs_rq->utilization_load_avg -= se->avg.utilization_avg_contrib;
	if (sleep) {
		cfs_rq->blocked_load_avg += contrib;
		se->avg.decay_count = (s64)decay_counter_locked(cfs_rq);
	}
}

static __always_inline void __dequeue_entity_load_avg(struct cfs_rq *cfs_rq,
						      struct sched_entity *se, int sleep)
{
	__dequeue_entity_load_avg_at(cfs_rq, se, sleep, rq_clock_task(rq_of(cfs_rq)));
}

void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int wakeup);
void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int sleep);
void update_cfs_shares(struct cfs_rq *cfs_rq);
long calc_tg_weight(struct task_group *tg, struct cfs_rq *cfs_rq);
unsigned long weighted_cpuload(const int cpu);
unsigned long source_load(int cpu, int type);
unsigned long target_load(int cpu, int type);
void update_blocked_averages(int cpu);
long effective_load(struct task_group *tg, int cpu, long wl, long wg);
int wake_wide(struct task_struct *p, unsigned int factor);
int wake_affine(struct sched_domain *sd, struct task_struct *p, int prev_cpu, int sync);
int select_idle_sibling(struct task_struct *p, int target);
struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu,
				      int sd_flag);
int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu);

// Domains and root domains (topology.cc).
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void set_rq_online(struct rq *rq);
// CPU hot-plug of run queues (core.cc).
void migrate_tasks(unsigned int dead_cpu);
void calc_load_migrate(struct rq *rq);
void set_rq_offline(struct rq *rq);
int sd_degenerate(struct sched_domain *sd);
int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent);
struct sched_domain *sched_domain_collapse(struct sched_domain *sd);
void sched_domain_debug(struct sched_domain *sd, int cpu);
// Builds the hierarchy of every CPU of cpu_map into lowest[] (NR_CPUS entries) without
// attaching it. machine: the map is of this machine's run queues, whose capacities are
// measured; otherwise every CPU counts as a full one (for arrangements that are not this
// machine's).
int build_sched_domain_tree(const struct cpumask *cpu_map, struct sched_domain_attr *attr,
			    struct sched_domain **lowest, bool machine);
// Frees a hierarchy built and not attached, after a grace period.
void free_sched_domain_tree(struct sched_domain **lowest);
// The tuning files of one domain; "kernel/sched_domain" of /proc/sys is sd_ctl_root.
struct ctl_table *sd_alloc_ctl_domain_table(struct sched_domain *sd);
extern struct ctl_table sd_ctl_root[];

// Balancing between CPUs (balance.cc).
extern unsigned int sysctl_sched_nr_migrate;
extern struct ctl_table sched_balance_sysctls[];
extern unsigned long max_load_balance_interval;
void update_group_capacity(struct sched_domain *sd, int cpu);
void update_max_interval(void);
unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy);
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd,
		 enum cpu_idle_type idle, int *continue_balancing);
int idle_balance(struct rq *this_rq);
void rebalance_domains(struct rq *rq, enum cpu_idle_type idle);
void trigger_load_balance(struct rq *rq);
int active_load_balance_cpu_stop(void *data);
unsigned long task_h_load(struct task_struct *p);
unsigned long capacity_of(int cpu);
unsigned long get_cpu_usage(int cpu);
void init_sched_balance(void);
bool got_nohz_idle_kick(void);

extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
u64 to_ratio(u64 period, u64 runtime);
// The real-time budget as set by the sysctls, in nanoseconds.
static inline u64 global_rt_period(void)
{
	return (u64)READ_ONCE(sysctl_sched_rt_period) * NSEC_PER_USEC;
}
static inline u64 global_rt_runtime(void)
{
	int runtime = READ_ONCE(sysctl_sched_rt_runtime);

	return runtime < 0 ? RUNTIME_INF : (u64)runtime * NSEC_PER_USEC;
}
// The deadline limit per CPU as a share of 2^20 (all ones: unlimited).
static inline u64 global_rt_bw(void)
{
	return global_rt_runtime() == RUNTIME_INF ? RUNTIME_INF
						  : to_ratio(global_rt_period(), global_rt_runtime());
}

// Real-time class and its bandwidth (rt.cc).
extern struct rt_bandwidth def_rt_bandwidth;
extern struct dl_bandwidth def_dl_bandwidth;
void init_rt_rq(struct rt_rq *rt_rq);
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);
int alloc_rt_sched_group(struct task_group *tg, struct task_group *parent);
void free_rt_sched_group(struct task_group *tg);
void print_rt_stats(struct seq_file *m, int cpu);
void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq);
void init_sched_rt_class(void);
int sched_rt_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		     loff_t *ppos);

// Deadline parameters and their admission (policy.cc).
int __checkparam_dl(const struct sched_attr *attr);
void __setparam_dl(struct task_struct *p, const struct sched_attr *attr);
void __getparam_dl(struct task_struct *p, struct sched_attr *attr);
bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr);
void __dl_clear_params(struct task_struct *p);
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr);
int sched_dl_global_validate(void);
void sched_dl_do_global(void);

// Idle and stop classes.
extern int cpu_idle_force_poll;

// Load figures (loadavg.cc).
extern atomic_t calc_load_tasks;
extern unsigned long calc_load_update;
extern atomic_t calc_load_idle[2];
extern int calc_load_idx;
extern unsigned int sysctl_sched_time_avg;
void __update_cpu_load(struct rq *this_rq, unsigned long this_load, unsigned long pending_updates);
void update_cpu_load_active(struct rq *this_rq);
void update_idle_cpu_load(struct rq *this_rq);
void sched_avg_update(struct rq *rq);

// Task groups.
struct task_group *sched_create_group(struct task_group *parent);
void sched_online_group(struct task_group *tg, struct task_group *parent);
void sched_offline_group(struct task_group *tg);
void sched_destroy_group(struct task_group *tg);
// Re-homes the task in the group its cpu controller state names (or that group's automatic
// stand-in); __sched_move_task places it under tg instead, which may be any online group.
void sched_move_task(struct task_struct *tsk);
void __sched_move_task(struct task_struct *tsk, struct task_group *tg);

// Automatic groups (autogroup.cc).
extern struct ctl_table sched_autogroup_sysctls[];
void autogroup_free(struct task_group *tg);
bool task_wants_autogroup(struct task_struct *p, struct task_group *tg);
// tg, or the task's session group when the switch is on and the task qualifies.
struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg);
int autogroup_path(struct task_group *tg, char *buf, int buflen);
}

// The switch is off unless set: every fork asks, and with the switch off the answer is tg
// without a call. autogroup_task_group reads the switch again, as it would alone.
static __always_inline struct task_group *autogroup_task_group_inline(struct task_struct *p,
								       struct task_group *tg)
{
	if (likely(!READ_ONCE(sysctl_sched_autogroup_enabled)))
		return tg;
	return autogroup_task_group(p, tg);
}

static inline struct task_group *css_tg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct task_group, css) : NULL;
}

// The group the task's cpu controller state names: the root until a hierarchy with the
// controller moves it. Under RCU, or a lock that keeps the task's css_set.
static inline struct task_group *task_css_tg(struct task_struct *p)
{
	return css_tg(rcu_dereference_raw(p->cgroups)->subsys[cpu_cgrp_id]);
}

// The task's group queue and entity for a CPU.
static inline void set_task_rq(struct task_struct *p, unsigned int cpu)
{
	struct task_group *tg = p->sched_task_group;

	p->se.cfs_rq = tg->cfs_rq[cpu];
	p->se.parent = tg->se[cpu];
}

static inline void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
	set_task_rq(p, cpu);
	// The queue pointers are visible before the CPU number that other CPUs read without the
	// lock.
	smp_wmb();
	task_thread_info(p)->cpu = cpu;
	p->wake_cpu = cpu;
}

// add_nr_running's and sub_nr_running's bodies, inline for the fair class, whose enqueue and
// dequeue run at every wake-up and sleep.
// attached: rq is a CPU's own, which has its root domain from sched_init on (rq_attach_root only
// replaces it); only the classes' test queues have none.
template <bool attached = false>
static __always_inline void __add_nr_running(struct rq *rq, unsigned count)
{
	unsigned prev_nr = rq->nr_running;

	rq->nr_running = prev_nr + count;
	if (prev_nr < 2 && rq->nr_running >= 2 && (attached || rq->rd)) {
		// One compare of the mark in memory, where READ_ONCE's load and its test take two.
		bool clear;

		asm volatile("cmpb $0, %1" : "=@ccz"(clear) : "m"(rq->rd->overload));
		if (clear)
			WRITE_ONCE(rq->rd->overload, true);
	}
}

static __always_inline void __sub_nr_running(struct rq *rq, unsigned count)
{
	rq->nr_running -= count;
}

static inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}
static inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}
static inline void update_load_set(struct load_weight *lw, unsigned long w)
{
	lw->weight = w;
	lw->inv_weight = 0;
}

static inline void put_prev_task(struct rq *rq, struct task_struct *prev)
{
	prev->sched_class->put_prev_task(rq, prev);
}

static inline void set_curr_task(struct rq *rq, struct task_struct *curr)
{
	curr->sched_class->set_curr_task(rq);
}

static inline u64 __rq_clock_broken(struct rq *rq)
{
	return READ_ONCE(rq->clock);
}
