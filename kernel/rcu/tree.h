// Tree RCU's private state, shared by the grace-period machinery (tree.cc) and the idle tracking
// and stall warnings (tree_plugin.cc).
//
// Lock order: a child node's lock is released before its parent's is taken; orphan_lock nests
// inside nothing. A CPU's rcu_data is touched by that CPU with interrupts disabled, or under its
// leaf's lock for the fields the grace-period thread sets.
#pragma once
#include <norvo/rcupdate.h>
#include <norvo/rcutree.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/wait.h>
#include <norvo/completion.h>
#include <norvo/list.h>
#include <norvo/percpu.h>
#include <norvo/atomic.h>
#include <norvo/llist.h>

// The standard geometry: 32 possible CPUs, leaves of 16, interior fan-out 32.
#define RCU_FANOUT 32
#define RCU_FANOUT_LEAF 16
#define RCU_NUM_LVLS 2
#define NUM_RCU_NODES 3
#define RCU_MAX_LVLS 4

// Callback segments of a CPU's list.
#define RCU_DONE_TAIL 0
#define RCU_WAIT_TAIL 1
#define RCU_NEXT_READY_TAIL 2
#define RCU_NEXT_TAIL 3
#define RCU_NEXT_SIZE 4

// gp_flags bits and gp_state values.
#define RCU_GP_FLAG_INIT 0x1
#define RCU_GP_FLAG_FQS 0x2
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_WAIT_FQS 2

// fqs_state: idle, first pass (collect dyntick snapshots), later passes.
#define RCU_GP_IDLE 0
#define RCU_SAVE_DYNTICK 2
#define RCU_FORCE_QS 3

#define RCU_JIFFIES_TILL_FORCE_QS 1
#define RCU_JIFFIES_FQS_DIV 256
#define RCU_STALL_RAT_DELAY 2
#define RCU_LONG_BLIMIT 0x7FFFFFFFL

// Task-level unit and initial value of dynticks_nesting.
#define DYNTICK_TASK_NEST_WIDTH 7
#define DYNTICK_TASK_NEST_MASK 0x7F00000000000000LL
#define DYNTICK_TASK_FLAG 0x0040000000000000LL
#define DYNTICK_TASK_INC 0x0100000000000000LL
#define DYNTICK_TASK_EXIT_IDLE (DYNTICK_TASK_INC + DYNTICK_TASK_FLAG)

// Wrap-around comparisons of grace-period numbers.
#define ULONG_CMP_GE(a, b) ((long)((unsigned long)(a) - (unsigned long)(b)) >= 0)
#define ULONG_CMP_LT(a, b) ((long)((unsigned long)(a) - (unsigned long)(b)) < 0)

struct rcu_state;

struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gpnum;
	unsigned long completed;
	unsigned long qsmask;
	unsigned long expmask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long grpmask;
	int grplo;
	int grphi;
	u8 grpnum;
	u8 level;
	bool wait_blkd_tasks;
	struct rcu_node *parent;
	struct list_head blkd_tasks;
	struct list_head *gp_tasks;
	struct list_head *exp_tasks;
	int need_future_gp[2];
	raw_spinlock_t fqslock;
};

struct rcu_dynticks {
	long long dynticks_nesting;
	int dynticks_nmi_nesting;
	atomic_t dynticks;
	bool all_lazy;
	unsigned long nonlazy_posted;
	unsigned long nonlazy_posted_snap;
	unsigned long last_accelerate;
	unsigned long last_advance_all;
	int tick_nohz_enabled_snap;
};

struct rcu_data {
	unsigned long completed;
	unsigned long gpnum;
	unsigned long rcu_qs_ctr_snap;
	bool passed_quiesce;
	bool qs_pending;
	bool beenonline;
	bool gpwrap;
	struct rcu_node *mynode;
	unsigned long grpmask;

	struct rcu_head *nxtlist;
	struct rcu_head **nxttail[RCU_NEXT_SIZE];
	unsigned long nxtcompleted[RCU_NEXT_SIZE];
	long qlen_lazy;
	long qlen;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_nocbs_invoked;
	unsigned long n_cbs_orphaned;
	unsigned long n_cbs_adopted;
	unsigned long n_force_qs_snap;
	long blimit;

	struct rcu_dynticks *dynticks;
	int dynticks_snap;
	unsigned long dynticks_fqs;
	unsigned long offline_fqs;
	unsigned long cond_resched_completed;

	unsigned long n_rcu_pending;
	unsigned long n_rp_qs_pending;
	unsigned long n_rp_report_qs;
	unsigned long n_rp_cb_ready;
	unsigned long n_rp_cpu_needs_gp;
	unsigned long n_rp_gp_completed;
	unsigned long n_rp_gp_started;
	unsigned long n_rp_nocb_defer_wakeup;
	unsigned long n_rp_need_nothing;

	struct rcu_head barrier_head;
	struct rcu_head oom_head;
	int cpu;
	struct rcu_state *rsp;
};

// The atomic longs of the expedited counters: a long is 32 bits here, as atomic_t is.
typedef atomic_t atomic_long_t;

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES];
	struct rcu_node *level[RCU_NUM_LVLS];
	u32 levelcnt[RCU_MAX_LVLS + 1];
	u8 levelspread[RCU_NUM_LVLS];
	u8 flavor_mask;
	struct rcu_data *rda; // per-CPU
	void (*call)(struct rcu_head *head, rcu_callback_t func);

	u8 fqs_state;
	u8 boost;
	unsigned long gpnum;
	unsigned long completed;
	struct task_struct *gp_kthread;
	wait_queue_head_t gp_wq;
	short gp_flags;
	short gp_state;

	raw_spinlock_t orphan_lock;
	struct rcu_head *orphan_nxtlist;
	struct rcu_head **orphan_nxttail;
	struct rcu_head *orphan_donelist;
	struct rcu_head **orphan_donetail;
	long qlen_lazy;
	long qlen;

	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	unsigned long n_barrier_done;

	atomic_long_t expedited_start;
	atomic_long_t expedited_done;
	atomic_long_t expedited_wrap;
	atomic_long_t expedited_tryfail;
	atomic_long_t expedited_workdone1;
	atomic_long_t expedited_workdone2;
	atomic_long_t expedited_normal;
	atomic_long_t expedited_stoppedcpus;
	atomic_long_t expedited_done_tries;
	atomic_long_t expedited_done_lost;
	atomic_long_t expedited_done_exit;

	unsigned long jiffies_force_qs;
	unsigned long n_force_qs;
	unsigned long n_force_qs_lh;
	unsigned long n_force_qs_ngp;
	unsigned long gp_start;
	unsigned long gp_activity;
	unsigned long jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	unsigned long gp_max;
	const char *name;
	char abbr;
	struct list_head flavors;
	// The thread's current wait on gp_wq, for the stall report: when it times out, and whether
	// it has a time limit at all. Written by the thread alone, read racily.
	unsigned long gp_wait_end;
	bool gp_wait_timed;
};

extern "C" {
extern struct rcu_state rcu_sched_state;
extern struct rcu_state rcu_bh_state;
DECLARE_PER_CPU(struct rcu_data, rcu_sched_data);
DECLARE_PER_CPU(struct rcu_data, rcu_bh_data);
DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);
DECLARE_PER_CPU(unsigned long, rcu_qs_ctr);
DECLARE_PER_CPU(int, rcu_sched_qs_mask);
extern struct list_head rcu_struct_flavors;
extern int rcu_num_lvls;
extern int rcu_num_nodes;
extern int rcu_fanout_leaf;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern long blimit, qhimark, qlowmark;
extern int rcu_idle_gp_delay;
extern int rcu_idle_lazy_gp_delay;
extern int rcu_scheduler_fully_active;
extern int kthread_prio;

// Shared between the two files.
void rcu_gp_kthread_wake(struct rcu_state *rsp);
bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp);
void invoke_rcu_core(void);
bool rcu_gp_in_progress(struct rcu_state *rsp);
void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp,
		       unsigned long gps, unsigned long flags);
void force_quiescent_state(struct rcu_state *rsp);
void rcu_momentary_dyntick_idle(void);
bool rcu_try_advance_all_cbs(void);
void rcu_prepare_for_idle(void);
void rcu_cleanup_after_idle(void);
int dyntick_save_progress_counter(struct rcu_data *rdp, bool *isidle, unsigned long *maxj);
int rcu_implicit_dynticks_qs(struct rcu_data *rdp, bool *isidle, unsigned long *maxj);
void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp);
void record_gp_stall_check_time(struct rcu_state *rsp);
void rcu_eqs_enter_common(long long oldval, bool user);
void rcu_eqs_exit_common(long long oldval, int user);

// What a stall report shows of a CPU it waits for and of the grace-period thread: read without
// their locks from a machine that may be stuck, never faulting nor looping.
// Longer wake lists than this are never seen in practice; a walk that reaches it is on a list
// that is looping or being rebuilt under it.
#define RCU_STALL_WAKE_SCAN_MAX 32
struct rcu_stall_wake_scan {
	int len;                   // nodes walked, at most the walk's bound
	bool more;                 // the walk stopped at its bound with nodes left
	bool broken;               // a node could not be read: the list changed under the walk
	int pos;                   // the wanted task's place from 1, 0 when not met
	struct task_struct *first; // the list's first task, NULL when empty
};
void rcu_stall_scan_wake_list(struct llist_head *head, const struct task_struct *want,
			      struct rcu_stall_wake_scan *s);
void rcu_stall_show_task(const char *who, struct task_struct *t);
void rcu_stall_show_cpu(const char *who, int cpu);
void rcu_stall_show_gp_kthread(struct rcu_state *rsp);
// The grace-period thread's starvation line, and its picture when starved.
void rcu_check_gp_kthread_starvation(struct rcu_state *rsp);
}

// The trace event's buffer arrives with tracing; the event points are in place.
static __always_inline void trace_rcu_utilization(const char *)
{
}

// What a context switch tells RCU, in line in the scheduler, where the call cost more than the
// steps: the quiescent state, and the moment of idleness a forcing scan asked for. The scheduler
// calls this with interrupts already disabled, which keeps the note and the scan's request on
// this CPU together.
static __always_inline void rcu_note_context_switch_inline(void)
{
	trace_rcu_utilization("Start context switch");
	if (!__this_cpu_read(rcu_sched_data.passed_quiesce))
		__this_cpu_write(rcu_sched_data.passed_quiesce, true);
	if (unlikely(raw_cpu_read(rcu_sched_qs_mask)))
		rcu_momentary_dyntick_idle();
	trace_rcu_utilization("End context switch");
}

static inline struct rcu_node *rcu_get_root(struct rcu_state *rsp)
{
	return &rsp->node[0];
}

static inline bool rcu_is_leaf(struct rcu_state *rsp, struct rcu_node *rnp)
{
	return rnp >= rsp->level[rcu_num_lvls - 1];
}

#define rcu_for_each_node_breadth_first(rsp, rnp) \
	for ((rnp) = &(rsp)->node[0]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rsp, rnp) \
	for ((rnp) = (rsp)->level[rcu_num_lvls - 1]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define for_each_rcu_flavor(rsp) list_for_each_entry((rsp), &rcu_struct_flavors, flavors)

// Whether a CPU's rcu_data holds callbacks beyond the done segment.
static inline bool rcu_has_pending_cbs(struct rcu_data *rdp)
{
	return rdp->nxttail[RCU_NEXT_TAIL] && rdp->nxttail[RCU_DONE_TAIL] != rdp->nxttail[RCU_NEXT_TAIL];
}
