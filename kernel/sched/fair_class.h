// The completely fair class: entities share a CPU in proportion to their weights on a
// virtual-runtime timeline; the entity furthest behind runs next.
//
// Virtual times are 64-bit and compared only through the sign of their difference, so they may
// wrap. Entities form a hierarchy: a task's entity sits on its group's queue for its CPU, a
// group's entity on the parent group's queue, the root queue is rq->cfs. Every operation here
// runs under the run queue's lock with interrupts off, except task_waking_fair,
// migrate_task_rq_fair and select_task_rq_fair, which run under the task's pi_lock.
//
// The class is compiled in the scheduler core's unit, which includes this file once: the sleep's
// dequeue and pick and the pick of a switch that keeps its task queued are then in line in the
// switch, with no call between the core's steps and the class's. (The wake-up's activation stays
// a call: in line, the wake-up's values left it fewer registers and it cost more.)
#pragma once
#include <norvo/sched_trace.h>
#include "sched.h"
#include "cpuacct.h"
#include <norvo/rbtree_augmented.h>
#include <norvo/posix-timers.h>
#include <norvo/kernel.h>
#include <norvo/log2.h>
#include <norvo/math64.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/mutex.h>
#include <norvo/sysctl.h>

// ---- Tunables (nanoseconds) ----
unsigned int sysctl_sched_latency = 6000000U;
unsigned int normalized_sysctl_sched_latency = 6000000U;
unsigned int sysctl_sched_min_granularity = 750000U;
unsigned int normalized_sysctl_sched_min_granularity = 750000U;
unsigned int sysctl_sched_wakeup_granularity = 1000000U;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000U;
// How the three tunables above grow with the number of CPUs.
enum sched_tunable_scaling {
	SCHED_TUNABLESCALING_NONE = 0,
	SCHED_TUNABLESCALING_LOG = 1,
	SCHED_TUNABLESCALING_LINEAR = 2,
};
unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
extern "C" const char *const sched_tunable_scaling_names[] = { "none", "logaritmic", "linear" };
// Above this many tasks the period grows with the number of tasks: latency / min granularity.
unsigned int sched_nr_latency = 8;
unsigned int sysctl_sched_child_runs_first;
unsigned int sysctl_sched_migration_cost = 500000U;

// The tunables scale with log2 of the CPUs, counting at most eight.
static unsigned int sysctl_factor_for(unsigned int cpus)
{
	cpus = min(cpus, 8U);

	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		return 1;
	case SCHED_TUNABLESCALING_LINEAR:
		return cpus;
	case SCHED_TUNABLESCALING_LOG:
	default:
		return 1 + ilog2(cpus);
	}
}

static unsigned int get_update_sysctl_factor(void)
{
	return sysctl_factor_for(num_online_cpus());
}

void update_sysctl_for(unsigned int cpus)
{
	unsigned int factor = sysctl_factor_for(cpus);

	sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
	sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
	sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

void update_sysctl(void)
{
	update_sysctl_for(num_online_cpus());
}

// The handler of the three scaled tunables and of the scaling mode: a successful write also
// recomputes the task count above which the period grows and the values for one CPU.
int sched_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			      loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	unsigned int factor = get_update_sysctl_factor();

	if (ret || !write)
		return ret;
	sched_nr_latency = DIV_ROUND_UP(sysctl_sched_latency, sysctl_sched_min_granularity);
	normalized_sysctl_sched_min_granularity = sysctl_sched_min_granularity / factor;
	normalized_sysctl_sched_latency = sysctl_sched_latency / factor;
	normalized_sysctl_sched_wakeup_granularity = sysctl_sched_wakeup_granularity / factor;
	return 0;
}

static int min_sched_granularity_ns = 100000;		// 100 us
static int max_sched_granularity_ns = NSEC_PER_SEC;	// 1 s
static int min_wakeup_granularity_ns;
static int max_wakeup_granularity_ns = NSEC_PER_SEC;
static int min_sched_tunable_scaling = SCHED_TUNABLESCALING_NONE;
static int max_sched_tunable_scaling = SCHED_TUNABLESCALING_LINEAR;

// The fair class's entries of the kernel directory of /proc/sys.
struct ctl_table sched_fair_sysctls[] = {
	{ .procname = "sched_child_runs_first", .data = &sysctl_sched_child_runs_first,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "sched_min_granularity_ns", .data = &sysctl_sched_min_granularity,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = sched_proc_update_handler,
	  .extra1 = &min_sched_granularity_ns, .extra2 = &max_sched_granularity_ns },
	{ .procname = "sched_latency_ns", .data = &sysctl_sched_latency,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = sched_proc_update_handler,
	  .extra1 = &min_sched_granularity_ns, .extra2 = &max_sched_granularity_ns },
	{ .procname = "sched_wakeup_granularity_ns", .data = &sysctl_sched_wakeup_granularity,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = sched_proc_update_handler,
	  .extra1 = &min_wakeup_granularity_ns, .extra2 = &max_wakeup_granularity_ns },
	{ .procname = "sched_tunable_scaling", .data = &sysctl_sched_tunable_scaling,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = sched_proc_update_handler,
	  .extra1 = &min_sched_tunable_scaling, .extra2 = &max_sched_tunable_scaling },
	{ .procname = "sched_migration_cost_ns", .data = &sysctl_sched_migration_cost,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_dointvec },
	{},
};

// ---- Weighted time ----

static void __update_inv_weight(struct load_weight *lw)
{
	if (likely(lw->inv_weight))
		return;
	if (unlikely(lw->weight == 0))
		lw->inv_weight = WMULT_CONST;
	else
		lw->inv_weight = WMULT_CONST / lw->weight;
}

// delta * weight / W, given inv_weight, the reciprocal of W that __update_inv_weight computes.
static __always_inline u64 calc_delta_inv(u64 delta_exec, unsigned long weight, u32 inv_weight)
{
	u64 fact = weight;
	unsigned int shift = WMULT_SHIFT;

	fact *= inv_weight;
	// A weight no heavier than the total's (a share of a queue, a nice-0 or heavier entity's
	// time) leaves the factor within 32 bits: the product's high word is the answer, without the
	// shifts by a count known only at run time.
	if (likely(!(fact >> 32)))
		return mul_u64_u32_shr(delta_exec, (u32)fact, WMULT_SHIFT);
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	return mul_u64_u32_shr(delta_exec, (u32)fact, shift);
}

// delta * weight / lw->weight, by the cached reciprocal: no division on the hot paths.
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	__update_inv_weight(lw);
	return calc_delta_inv(delta_exec, weight, lw->inv_weight);
}

static inline u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

// ---- The hierarchy ----

// Children stand ahead of their parents on the leaf list: a queue whose parent is already on it
// goes to the head, any other to the tail (queues are enqueued bottom-up).
static inline void list_add_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
	if (cfs_rq->on_list)
		return;
	struct task_group *parent = cfs_rq->tg->parent;
	if (parent && parent->cfs_rq[cpu_of(rq_of(cfs_rq))]->on_list)
		list_add_rcu(&cfs_rq->leaf_cfs_rq_list, &rq_of(cfs_rq)->leaf_cfs_rq_list);
	else
		list_add_tail_rcu(&cfs_rq->leaf_cfs_rq_list, &rq_of(cfs_rq)->leaf_cfs_rq_list);
	cfs_rq->on_list = 1;
	update_cfs_rq_blocked_load(cfs_rq, 0);
}

// Two entities on the same queue: walk both up to the first queue they share.
static inline bool is_same_group(struct sched_entity *se, struct sched_entity *pse)
{
	return se->cfs_rq == pse->cfs_rq;
}

// Inline: called out of line, the two entities it moves would live in the caller's frame, which
// for their addresses gets the stack-protector's canary, set and checked at every wake-up.
static __always_inline void find_matching_se(struct sched_entity **se, struct sched_entity **pse)
{
	int se_depth = (*se)->depth, pse_depth = (*pse)->depth;

	while (se_depth > pse_depth) {
		se_depth--;
		*se = parent_entity(*se);
	}
	while (pse_depth > se_depth) {
		pse_depth--;
		*pse = parent_entity(*pse);
	}
	while (!is_same_group(*se, *pse)) {
		*se = parent_entity(*se);
		*pse = parent_entity(*pse);
	}
}

// ---- Timeline ----

static inline s64 entity_key(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return (s64)(se->vruntime - cfs_rq->min_vruntime);
}

static inline u64 max_vruntime(u64 max, u64 vruntime)
{
	return (s64)(vruntime - max) > 0 ? vruntime : max;
}

static inline u64 min_vruntime(u64 min, u64 vruntime)
{
	return (s64)(vruntime - min) < 0 ? vruntime : min;
}

static inline bool entity_before(struct sched_entity *a, struct sched_entity *b)
{
	return (s64)(a->vruntime - b->vruntime) < 0;
}

// It only moves forward; unchanged, the copy already matches it.
static __always_inline void advance_min_vruntime(struct cfs_rq *cfs_rq, u64 vruntime)
{
	if ((s64)(vruntime - cfs_rq->min_vruntime) <= 0)
		return;
	cfs_rq->min_vruntime = vruntime;
	// Readers without the lock read the copy first, then the value, and retry until equal.
	smp_wmb();
	cfs_rq->min_vruntime_copy = vruntime;
}

// curr is the queue's running entity, which the caller has just charged: the stores through it
// leave the compiler unsure of the queue's pointer, which it would load and test again.
static __always_inline void update_min_vruntime_curr(struct cfs_rq *cfs_rq,
						     struct sched_entity *curr)
{
	struct rb_node *leftmost = cfs_rq->rb_leftmost;
	u64 vruntime = curr->vruntime;

	if (leftmost)
		vruntime = min_vruntime(vruntime,
					rb_entry(leftmost, struct sched_entity, run_node)->vruntime);
	advance_min_vruntime(cfs_rq, vruntime);
}

// Inline: the run-time update calls it at nearly every switch.
static __always_inline void update_min_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct rb_node *leftmost = cfs_rq->rb_leftmost;

	if (curr)
		update_min_vruntime_curr(cfs_rq, curr);
	else if (leftmost)
		advance_min_vruntime(cfs_rq,
				     rb_entry(leftmost, struct sched_entity, run_node)->vruntime);
}

// Equal keys go right: first come, first served among equals. Inline in its two callers, the
// wake-up's enqueue and the switch's put.
static __always_inline void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_node;
	struct rb_node *parent = NULL;
	bool leftmost = true;

	// Into an empty tree (a queue with one task besides the running one, nearly every time):
	// the node becomes the black root, as the rebalancing would leave it, without the call.
	if (!*link) {
		se->run_node.__rb_parent_color = RB_BLACK;
		se->run_node.rb_left = se->run_node.rb_right = NULL;
		*link = &se->run_node;
		cfs_rq->rb_leftmost = &se->run_node;
		return;
	}
	while (*link) {
		parent = *link;
		struct sched_entity *entry = rb_entry(parent, struct sched_entity, run_node);
		if (entity_key(cfs_rq, se) < entity_key(cfs_rq, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		cfs_rq->rb_leftmost = &se->run_node;
	rb_link_node(&se->run_node, parent, link);
	rb_insert_color(&se->run_node, &cfs_rq->tasks_timeline);
}

// The leftmost node has no left child and is no right child: what follows it is the leftmost
// node of its right subtree, or else its parent. The switch removes the leftmost entity nearly
// every time, and this is a few loads where the general successor walk is a call.
static __always_inline struct rb_node *leftmost_next(struct rb_node *node)
{
	struct rb_node *next = node->rb_right;

	if (!next)
		return rb_parent(node);
	while (next->rb_left)
		next = next->rb_left;
	return next;
}

static __always_inline void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node *node = &se->run_node;

	// The only node: the tree empties, which is all the erase would do.
	if (cfs_rq->tasks_timeline.rb_node == node && !node->rb_left && !node->rb_right) {
		cfs_rq->tasks_timeline.rb_node = NULL;
		cfs_rq->rb_leftmost = NULL;
		return;
	}
	if (cfs_rq->rb_leftmost == &se->run_node)
		cfs_rq->rb_leftmost = leftmost_next(&se->run_node);
	rb_erase(&se->run_node, &cfs_rq->tasks_timeline);
}

static struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = cfs_rq->rb_leftmost;

	return left ? rb_entry(left, struct sched_entity, run_node) : NULL;
}

static struct sched_entity *__pick_next_entity(struct sched_entity *se)
{
	struct rb_node *next = rb_next(&se->run_node);

	return next ? rb_entry(next, struct sched_entity, run_node) : NULL;
}

extern "C" struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *last = rb_last(&cfs_rq->tasks_timeline);

	return last ? rb_entry(last, struct sched_entity, run_node) : NULL;
}

// ---- Period, slice, placement ----

u64 __sched_period(unsigned long nr_running)
{
	if (unlikely(nr_running > sched_nr_latency))
		return (u64)nr_running * sysctl_sched_min_granularity;
	return sysctl_sched_latency;
}

// Inline in the fork's placement; sched_slice is the call for the other paths.
static __always_inline u64 __sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 slice = __sched_period(cfs_rq->nr_running + !se->on_rq);

	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		if (unlikely(!se->on_rq)) {
			// The share of a queue that the entity would join (a fork child, at its placement
			// and at its first wake-up): the weight with the entity's added has no cached
			// reciprocal, which is formed here as __update_inv_weight would.
			unsigned long w = cfs_rq->load.weight + se->load.weight;

			slice = calc_delta_inv(slice, se->load.weight, w ? WMULT_CONST / w : WMULT_CONST);
		} else {
			slice = __calc_delta(slice, se->load.weight, &cfs_rq->load);
		}
	}
	return slice;
}

u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return __sched_slice(cfs_rq, se);
}

static __always_inline u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return calc_delta_fair(__sched_slice(cfs_rq, se), se);
}

static __always_inline void __place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se,
					   int initial)
{
	u64 vruntime = cfs_rq->min_vruntime;

	// A new task starts one virtual slice behind, so that forking cannot buy CPU time.
	if (initial && sched_feat(START_DEBIT))
		vruntime += sched_vslice(cfs_rq, se);
	// A sleeper is credited at most one latency period (half with gentle sleepers).
	if (!initial) {
		unsigned long thresh = sysctl_sched_latency;
		if (sched_feat(GENTLE_FAIR_SLEEPERS))
			thresh >>= 1;
		vruntime -= thresh;
	}
	// Never move an entity backwards.
	se->vruntime = max_vruntime(se->vruntime, vruntime);
}

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	__place_entity(cfs_rq, se, initial);
}

// ---- Accounting ----


// Charges the running entity the time since its last update; true when there was some (and
// min_vruntime has been brought up to date). Inline in enqueue, dequeue and the pick, which run
// at every sleep, wake-up and switch; update_curr is the call for the other paths. local: the queue
// is this CPU's.
// running_task: the caller passes the queue's running entity, a task's, as running; cfs_rq->curr
// is neither loaded nor tested.
template <bool local = false, bool running_task = false>
static __always_inline bool __update_curr_at(struct cfs_rq *cfs_rq, u64 now,
					     struct sched_entity *running = nullptr)
{
	struct sched_entity *curr = running_task ? running : cfs_rq->curr;
	s64 delta_exec;

	if (!running_task && unlikely(!curr))
		return false;
	delta_exec = (s64)(now - curr->exec_start);
	if (unlikely(delta_exec <= 0))
		return false;
	curr->exec_start = now;
	curr->sum_exec_runtime += delta_exec;
	curr->vruntime += calc_delta_fair(delta_exec, curr);
	update_min_vruntime_curr(cfs_rq, curr);
	if (running_task || entity_is_task(curr)) {
		struct task_struct *curtask = task_of(curr);

		cpuacct_charge_inline<local>(curtask, (u64)delta_exec);
		sched_charge_group_runtime(curtask, (u64)delta_exec);
	}
	return true;
}

static __always_inline bool __update_curr(struct cfs_rq *cfs_rq)
{
	return __update_curr_at(cfs_rq, rq_clock_task(rq_of(cfs_rq)));
}

// The runtime event reports what this call charged. Out of line and only here: in the
// accounting inlined into every switch, wake-up and pick it would cost those paths even while
// the event is off.
static noinline __cold bool update_curr_traced(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	u64 before = curr ? curr->sum_exec_runtime : 0;
	bool ran = __update_curr(cfs_rq);

	if (ran && entity_is_task(curr))
		__tracepoint_call(&__tracepoint_sched_stat_runtime, task_of(curr),
				  curr->sum_exec_runtime - before, curr->vruntime);
	return ran;
}

static noinline bool update_curr(struct cfs_rq *cfs_rq)
{
	if (static_key_false(&__tracepoint_sched_stat_runtime.key))
		return update_curr_traced(cfs_rq);
	return __update_curr(cfs_rq);
}

// For callers that usually come right after another update at the same clock (wake-up
// preemption follows the wakee's enqueue): the test that nothing ran since is made inline.
static __always_inline void update_curr_if_ran_at(struct cfs_rq *cfs_rq, u64 now)
{
	struct sched_entity *curr = cfs_rq->curr;

	if (curr && (s64)(now - curr->exec_start) > 0)
		update_curr(cfs_rq);
}

static __always_inline void update_curr_if_ran(struct cfs_rq *cfs_rq)
{
	update_curr_if_ran_at(cfs_rq, rq_clock_task(rq_of(cfs_rq)));
}

static void update_curr_fair(struct rq *rq)
{
	update_curr(cfs_rq_of(&rq->curr->se));
}

// The run queue's task list is protected by the run-queue lock and changes at every sleep and
// wake-up: it is linked and unlinked without the checked list primitives, whose calls cost more
// than the links.
static __always_inline void cfs_tasks_unlink(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	INIT_LIST_HEAD(entry);
}

// Inline, as the dequeue side: enqueue_entity and dequeue_entity run at every sleep and wake-up.
// root_task: the caller knows se to be a task of the root group, so both tests below hold.
static __always_inline void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se,
						   bool root_task = false)
{
	struct rq *rq = root_task ? rq_of_root(cfs_rq) : rq_of(cfs_rq);
	// Read once: the stores to the queues' weights could alias it for the compiler, which then
	// loads it again for the second add.
	unsigned long weight = se->load.weight;

	update_load_add(&cfs_rq->load, weight);
	if (root_task || !parent_entity(se))
		update_load_add(&rq->load, weight);
	if (root_task || entity_is_task(se))
		list_add_unchecked(&se->group_node, &rq->cfs_tasks);
	cfs_rq->nr_running++;
}

static __always_inline void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se,
						   bool root_task = false)
{
	unsigned long weight = se->load.weight;	// read once, as in the enqueue

	update_load_sub(&cfs_rq->load, weight);
	// The run queue's reciprocal stays zero (see struct rq): only its weight changes. (The
	// enqueue keeps the helper's store: without it the wake-up's registers fell out worse.)
	if (root_task || !parent_entity(se))
		(root_task ? rq_of_root(cfs_rq) : rq_of(cfs_rq))->load.weight -= weight;
	if (root_task || entity_is_task(se))
		cfs_tasks_unlink(&se->group_node);
	cfs_rq->nr_running--;
}

// ---- Group shares ----

long calc_tg_weight(struct task_group *tg, struct cfs_rq *cfs_rq)
{
	long tg_weight = atomic_read(&tg->load_avg);

	tg_weight -= (long)cfs_rq->tg_load_contrib;
	tg_weight += (long)cfs_rq->load.weight;
	return tg_weight;
}

static long calc_cfs_shares(struct cfs_rq *cfs_rq, struct task_group *tg)
{
	long tg_weight = calc_tg_weight(tg, cfs_rq);
	// shares x load reaches 2^18 x the heaviest queue: the product is taken in 64 bits.
	s64 shares = (s64)tg->shares * (s64)cfs_rq->load.weight;

	if (tg_weight)
		shares = div64_s64(shares, tg_weight);
	if (shares < (s64)MIN_SHARES)
		shares = MIN_SHARES;
	if (shares > (s64)tg->shares)
		shares = tg->shares;
	return (long)shares;
}

static void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
	if (se->on_rq) {
		if (cfs_rq->curr == se)
			update_curr(cfs_rq);
		account_entity_dequeue(cfs_rq, se);
	}
	update_load_set(&se->load, weight);
	if (se->on_rq)
		account_entity_enqueue(cfs_rq, se);
}

void update_cfs_shares(struct cfs_rq *cfs_rq)
{
	struct task_group *tg = cfs_rq->tg;
	struct sched_entity *se = tg->se[cpu_of(rq_of(cfs_rq))];

	if (!se)
		return;
	reweight_entity(cfs_rq_of(se), se, (unsigned long)calc_cfs_shares(cfs_rq, tg));
}

// The root queue has no entity to reweigh: the test saves the call on every enqueue and dequeue
// while no other group exists.
static inline void update_group_shares(struct cfs_rq *cfs_rq)
{
	if (cfs_rq->tg != &root_task_group)
		update_cfs_shares(cfs_rq);
}

// ---- Buddies ----

static void __clear_buddies_last(struct sched_entity *se)
{
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		if (cfs_rq->last != se)
			break;
		cfs_rq->last = NULL;
	}
}

static void __clear_buddies_next(struct sched_entity *se)
{
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		if (cfs_rq->next != se)
			break;
		cfs_rq->next = NULL;
	}
}

static void __clear_buddies_skip(struct sched_entity *se)
{
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		if (cfs_rq->skip != se)
			break;
		cfs_rq->skip = NULL;
	}
}

// cfs_rq is se's queue. An entity of the root group can be a buddy of that one queue only, so
// the walks up the hierarchy end there: their single step is taken inline, at every pick and
// dequeue.
static __always_inline void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (likely(!parent_entity(se))) {
		if (cfs_rq->last == se)
			cfs_rq->last = NULL;
		if (cfs_rq->next == se)
			cfs_rq->next = NULL;
		if (cfs_rq->skip == se)
			cfs_rq->skip = NULL;
		return;
	}
	if (cfs_rq->last == se)
		__clear_buddies_last(se);
	if (cfs_rq->next == se)
		__clear_buddies_next(se);
	if (cfs_rq->skip == se)
		__clear_buddies_skip(se);
}

static void set_last_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && unlikely(task_of(se)->policy == SCHED_IDLE))
		return;
	for_each_sched_entity(se)
		cfs_rq_of(se)->last = se;
}

static void set_next_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && unlikely(task_of(se)->policy == SCHED_IDLE))
		return;
	for_each_sched_entity(se)
		cfs_rq_of(se)->next = se;
}

static void set_skip_buddy(struct sched_entity *se)
{
	for_each_sched_entity(se)
		cfs_rq_of(se)->skip = se;
}

// ---- Enqueue and dequeue ----

// local: the queue is this CPU's, and se a sleeper that the running task wakes (the one-CPU
// wake-up's in-line activation), never the queue's running entity.
static __always_inline void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se,
					   int flags, bool root_task = false, bool local = false)
{
	// A vruntime made relative by a dequeue, fork or a wake-up's move becomes absolute here.
	if (!(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_WAKING))
		se->vruntime += cfs_rq->min_vruntime;

	// The run queue's clock stays still under its lock: one read serves every step here.
	u64 now = rq_clock_task(root_task ? rq_of_root(cfs_rq) : rq_of(cfs_rq));

	if (local)
		__update_curr_at<true>(cfs_rq, now);
	else
		__update_curr_at(cfs_rq, now);
	// Placed while the minimum the update has just moved is at hand: nothing below moves this
	// queue's minimum or the entity's time (a group's reweighing updates the parent's queue).
	if (flags & ENQUEUE_WAKEUP)
		__place_entity(cfs_rq, se, 0);
	// A root-group task that is enqueued asleep was neither queued nor running: its load's
	// updates there are a woken or migrated task's (see __enqueue_entity_load_avg_at).
	__enqueue_entity_load_avg_at(cfs_rq, se, flags & ENQUEUE_WAKEUP, now, root_task);
	account_entity_enqueue(cfs_rq, se, root_task);
	// A root-group task's queue is the root's, which has no entity to reweigh.
	if (!root_task)
		update_group_shares(cfs_rq);

	if (local || se != cfs_rq->curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;

	if (cfs_rq->nr_running == 1)
		list_add_leaf_cfs_rq(cfs_rq);
}

// running: the caller knows se to be the queue's running entity (the sleeping task's own); local:
// the queue is this CPU's; unmarked: the caller found no buddy marked on the queue.
static __always_inline void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se,
					   int flags, bool root_task = false, bool running = false,
					   bool local = false, bool unmarked = false)
{
	// The running entity leaves neither the tree nor curr here. Once update_curr has brought
	// min_vruntime up to date, its leaving cannot move it; and it must be counted with its
	// absolute vruntime: made relative below for a move to another queue or class, a value
	// near zero would pass a min_vruntime still near its start 2^20 below the wrap.
	bool is_curr = running || se == cfs_rq->curr;
	// The run queue's clock stays still under its lock: one read serves every step here.
	u64 now = rq_clock_task(root_task ? rq_of_root(cfs_rq) : rq_of(cfs_rq));
	// A root-group task's sleep: se is the queue's running entity, and a task's.
	bool updated = root_task && running
			       ? (local ? __update_curr_at<true, true>(cfs_rq, now, se)
					: __update_curr_at<false, true>(cfs_rq, now, se))
			       : (local ? __update_curr_at<true>(cfs_rq, now) : __update_curr_at(cfs_rq, now));

	__dequeue_entity_load_avg_at(cfs_rq, se, flags & DEQUEUE_SLEEP, now, running);
	if (!unmarked)
		clear_buddies(cfs_rq, se);

	if (!is_curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se, root_task);

	if (is_curr && !updated)
		update_min_vruntime(cfs_rq);
	// Leaving for another queue or class: keep the lag relative to this queue.
	if (!(flags & DEQUEUE_SLEEP))
		se->vruntime -= cfs_rq->min_vruntime;
	if (!is_curr)
		update_min_vruntime(cfs_rq);
	if (!root_task)
		update_group_shares(cfs_rq);
}

// The high-resolution tick is off by default and needs high-resolution timers.
static inline void hrtick_update(struct rq *)
{
}

// A task in a group: every level up to the first one already queued, then the counts and
// shares of the levels above it. Out of line, so that the root group's single level keeps its
// values in registers.
static noinline void enqueue_task_fair_groups(struct rq *rq, struct sched_entity *se, int flags)
{
	struct cfs_rq *cfs_rq;

	for_each_sched_entity(se) {
		if (se->on_rq)
			break;
		cfs_rq = cfs_rq_of(se);
		enqueue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running++;
		flags = ENQUEUE_WAKEUP;
	}
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running++;
		update_group_shares(cfs_rq);
		update_entity_load_avg(se, 1);
	}
	if (!se) {
		__update_rq_runnable_avg(rq, (int)rq->nr_running);
		add_nr_running(rq, 1);
	}
}

// Inline in the class's call and in the activations with their preemption test below. local: rq
// is this CPU's and p a sleeper its running task wakes (see enqueue_entity).
template <bool local = false>
static __always_inline void __enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;

	// A sleeper has left its queue: its entity is on none.
	if (likely(!se->parent && (local || !se->on_rq))) {
		// A task of the root group is queued on its run queue's own root. The in-line form
		// takes it from the run queue (one base for both); the others' registers fare better
		// with the entity's pointer.
		struct cfs_rq *cfs_rq = local ? &rq->cfs : cfs_rq_of(se);

		enqueue_entity(cfs_rq, se, flags, true, local);
		cfs_rq->h_nr_running++;
		__update_rq_runnable_avg(rq, (int)rq->nr_running);
		__add_nr_running<local>(rq, 1);
	} else {
		enqueue_task_fair_groups(rq, se, flags);
	}
	hrtick_update(rq);
}

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	__enqueue_task_fair(rq, p, flags);
}

static noinline void dequeue_task_fair_groups(struct rq *rq, struct sched_entity *se, int flags)
{
	struct cfs_rq *cfs_rq;
	int task_sleep = flags & DEQUEUE_SLEEP;

	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		dequeue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running--;
		if (cfs_rq->load.weight) {
			// The group stays queued: prefer it next so its other tasks keep their turn.
			if (task_sleep && parent_entity(se))
				set_next_buddy(parent_entity(se));
			se = parent_entity(se);
			break;
		}
		flags |= DEQUEUE_SLEEP;
	}
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running--;
		update_group_shares(cfs_rq);
		update_entity_load_avg(se, 1);
	}
	if (!se) {
		sub_nr_running(rq, 1);
		__update_rq_runnable_avg(rq, 1);
	}
}

// Inline in the class's call and in the sleep's dequeue and pick, sleep_pick_next_task_fair.
static __always_inline void __dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;

	// A task of the root group: its queue is the root, with no parent to give a buddy to or
	// to dequeue, whatever load remains.
	if (likely(!se->parent)) {
		struct cfs_rq *cfs_rq = &rq->cfs;

		dequeue_entity(cfs_rq, se, flags, true);
		cfs_rq->h_nr_running--;
		__sub_nr_running(rq, 1);
		__update_rq_runnable_avg(rq, 1);
	} else {
		dequeue_task_fair_groups(rq, se, flags);
	}
	hrtick_update(rq);
}

static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	__dequeue_task_fair(rq, p, flags);
}

// ---- Picking ----

// -1: curr is not ahead of se; 1: ahead by more than the wake-up granularity (in se's virtual
// time); 0: in between.
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	s64 gran, vdiff = (s64)(curr->vruntime - se->vruntime);

	if (vdiff <= 0)
		return -1;
	gran = (s64)calc_delta_fair(sysctl_sched_wakeup_granularity, se);
	if (vdiff > gran)
		return 1;
	return 0;
}

// Inline where the pick sets the entity of the level the two tasks share, at every switch;
// set_next_entity is the call for the other levels and paths.
static __always_inline void __set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_entity_load_avg(se, 1);
	}
	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static noinline void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	__set_next_entity(cfs_rq, se);
}

// Inline in the pick's two loops: one runs at every switch.
// has_curr: the caller passes a running entity, never none.
template <bool has_curr = false>
static __always_inline struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq,
								struct sched_entity *curr)
{
	struct sched_entity *left = __pick_first_entity(cfs_rq);
	struct sched_entity *se;

	if (!left || ((has_curr || curr) && entity_before(curr, left)))
		left = curr;
	se = left;

	// With neither a skip nor a last buddy (nearly every pick: a yield marks the one, and only a
	// preemption with sched_nr_latency tasks queued the other) the next buddy, a preemption's
	// wakee, is the only mark to weigh and to clear: one that does not win is not the leftmost,
	// and stays marked.
	if (likely(!cfs_rq->skip && !cfs_rq->last)) {
		struct sched_entity *next = cfs_rq->next;

		if (next && (next == left || wakeup_preempt_entity(next, left) < 1)) {
			if (likely(!parent_entity(next)))
				cfs_rq->next = NULL;
			else
				__clear_buddies_next(next);
			return next;
		}
		return left;
	}

	// Avoid the skip buddy if the runner-up is not too far behind.
	if (cfs_rq->skip == se) {
		struct sched_entity *second;

		if (se == curr) {
			second = __pick_first_entity(cfs_rq);
		} else {
			second = __pick_next_entity(se);
			if (!second || (curr && entity_before(curr, second)))
				second = curr;
		}
		if (second && wakeup_preempt_entity(second, left) < 1)
			se = second;
	}
	// The last buddy gets the CPU back for cache locality, the next buddy because it asked. A
	// buddy that is the leftmost entity is not ahead of it: it wins without the comparison (the
	// wakee of a preemption, at nearly every switch that follows one).
	if (cfs_rq->last && (cfs_rq->last == left || wakeup_preempt_entity(cfs_rq->last, left) < 1))
		se = cfs_rq->last;
	if (cfs_rq->next && (cfs_rq->next == left || wakeup_preempt_entity(cfs_rq->next, left) < 1))
		se = cfs_rq->next;

	clear_buddies(cfs_rq, se);
	return se;
}

static __always_inline void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq) {
		// A wake-up preemption's pick has just brought this level up to date.
		update_curr_if_ran(cfs_rq);
		__enqueue_entity(cfs_rq, prev);
		update_entity_load_avg(prev, 1);
	}
	cfs_rq->curr = NULL;
}

static void put_prev_task_fair(struct rq *, struct task_struct *prev)
{
	struct sched_entity *se = &prev->se;

	for_each_sched_entity(se)
		put_prev_entity(cfs_rq_of(se), se);
}

// put_prev_entity and __set_next_entity on the one queue both tasks share, with se leaving the
// tree before prev joins it: with one task waiting, the removal empties the tree and the insertion
// fills it, neither needing the rebalancing calls. The tree orders its entities the same either
// way. Both entities are on cfs_rq, and now is its run queue's task clock. The put's run-time
// update is left out: the pick has just charged prev, the queue's running entity, at now when it
// was queued, and an update at the same clock finds nothing to charge. The load updates know
// their entities' state: prev queued and still the running entity, se queued and not yet
// running. Neither update reads curr (both entities are tasks), so curr goes from prev to se in
// one store.
// queued: the caller knows prev to be queued. se is then the tree's, or a buddy, which marks only
// queued entities and leaves with its entity's dequeue: queued as well.
template <bool queued = false>
static __always_inline void switch_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev,
					  struct sched_entity *se, u64 now)
{
	bool requeue = queued || prev->on_rq, se_queued = queued || se->on_rq;

	if (se_queued)
		__dequeue_entity(cfs_rq, se);
	if (requeue) {
		__enqueue_entity(cfs_rq, prev);
		update_entity_load_avg_known(prev, now, 1, 1, 1);
	}
	if (se_queued)
		update_entity_load_avg_known(se, now, 1, 1, 0);
	se->exec_start = now;
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

// The pick on one queue, its running entity's time brought up to date first (one that has left
// the queue takes no part); now is the queue's run-queue task clock.
// queued_task: the caller passes the queue's running entity, a queued task's, as running.
template <bool local = false, bool queued_task = false>
static __always_inline struct sched_entity *pick_on_queue_at(struct cfs_rq *cfs_rq, u64 now,
							     struct sched_entity *running = nullptr)
{
	struct sched_entity *curr = queued_task ? running : cfs_rq->curr;

	if (queued_task) {
		__update_curr_at<local, true>(cfs_rq, now, running);
	} else if (curr) {
		if (curr->on_rq)
			__update_curr_at<local>(cfs_rq, now);
		else
			curr = NULL;
	}
	return pick_next_entity<queued_task>(cfs_rq, curr);
}

static __always_inline struct sched_entity *pick_on_queue(struct cfs_rq *cfs_rq)
{
	return pick_on_queue_at(cfs_rq, rq_clock_task(rq_of(cfs_rq)));
}

// Walks down from cfs_rq picking at each level; returns the task's entity at the bottom.
static __always_inline struct sched_entity *pick_descend(struct cfs_rq *cfs_rq)
{
	struct sched_entity *se;

	do {
		se = pick_on_queue(cfs_rq);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);
	return se;
}

// The pick below the root, or from the root when prev runs in a group: out of line, so that the
// single-level case keeps its values in registers.
static noinline struct task_struct *pick_next_task_fair_groups(struct task_struct *prev,
								 struct cfs_rq *cfs_rq)
{
	struct sched_entity *se = pick_descend(cfs_rq), *pse = &prev->se;
	struct task_struct *p = task_of(se);

	if (prev == p)
		return p;
	// Put and set only the levels where the two chains differ.
	while (!(cfs_rq = is_same_group(se, pse) ? cfs_rq_of(se) : NULL)) {
		int se_depth = se->depth, pse_depth = pse->depth;

		if (se_depth <= pse_depth) {
			put_prev_entity(cfs_rq_of(pse), pse);
			pse = parent_entity(pse);
		}
		if (se_depth >= pse_depth) {
			set_next_entity(cfs_rq_of(se), se);
			se = parent_entity(se);
		}
	}
	put_prev_entity(cfs_rq, pse);
	__set_next_entity(cfs_rq, se);
	return p;
}

// prev runs in the root group, so its entity is the root queue's running one: the whole step,
// put and set included, happens on this one queue unless a group is picked. The run queue's clock
// stays still under its lock: one read serves every step.
// queued: prev is queued, and so its entity is the queue's running one and the queue not empty.
template <bool local, bool queued = false>
static __always_inline struct task_struct *
pick_next_task_fair_root_step(struct rq *rq, struct cfs_rq *cfs_rq, struct task_struct *prev)
{
	const u64 now = rq_clock_task(rq);
	struct sched_entity *se = pick_on_queue_at<local, queued>(cfs_rq, now, &prev->se);
	struct task_struct *p;

	if (unlikely(group_cfs_rq(se)))
		return pick_next_task_fair_groups(prev, group_cfs_rq(se));
	p = task_of(se);
	if (prev != p)
		switch_entity<queued>(cfs_rq, &prev->se, se, now);
	return p;
}

// local: rq is this CPU's (the switch's pick; the class's slot serves test queues too).
template <bool local = false>
static __always_inline struct task_struct *__pick_next_task_fair(struct rq *rq,
								  struct task_struct *prev)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se;

again:
	cfs_rq = &rq->cfs;
	if (!cfs_rq->nr_running)
		goto idle;

	if (prev->sched_class != &fair_sched_class)
		goto simple;
	if (unlikely(prev->se.parent))
		return pick_next_task_fair_groups(prev, cfs_rq);

	return pick_next_task_fair_root_step<local>(rq, cfs_rq, prev);

simple:
	put_prev_task(rq, prev);
	do {
		se = pick_next_entity(cfs_rq, NULL);
		set_next_entity(cfs_rq, se);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);
	return task_of(se);

idle:
	// Pull work from another CPU before going idle; a task of a higher class that arrived
	// meanwhile restarts the pick from the top.
	int new_tasks = idle_balance(rq);
	if (new_tasks < 0)
		return RETRY_TASK;
	if (new_tasks > 0)
		goto again;
	return NULL;
}

// Out of line: the class's slot, and the sleep's pick below the root or with the queue emptied,
// whose copies in line would each cost the image the whole pick again.
static noinline struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	return __pick_next_task_fair(rq, prev);
}

// The pick of a switch whose task stays queued (a preemption, at every return to user space that
// follows a wake-up), with every runnable task fair and prev in the root group: the step on the
// root queue in line, as __pick_next_task_fair's own. Anything else, a group picked included,
// answers nullptr without having changed the queue, and the caller makes the whole pick.
// The caller has found prev queued. A queued fair task of the root group has its entity on the
// root queue, which is then not empty, and a running fair task's entity is its queue's running
// one: the pick sets it so, and every change of a running task's class or group puts it and sets
// it again. So the step takes prev's entity as the running one, charged and put back, without
// the loads and tests of the queue's.
static __always_inline struct task_struct *pick_next_task_fair_root(struct rq *rq,
								     struct task_struct *prev)
{
	struct cfs_rq *cfs_rq = &rq->cfs;

	if (unlikely(prev->sched_class != &fair_sched_class || prev->se.parent ||
		     rq->nr_running != cfs_rq->h_nr_running))
		return nullptr;
	return pick_next_task_fair_root_step<true, true>(rq, cfs_rq, prev);
}

// The sleep of a root-group task and the pick that follows, on the root queue. unmarked: the caller
// found no buddy marked there, nearly every sleep (a wakee's mark goes with the pick that runs it):
// the dequeue has none to clear, and since it marks none, the leftmost entity wins the pick.
template <bool local, bool unmarked>
static __always_inline struct task_struct *sleep_pick_root(struct rq *rq, struct task_struct *prev)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &prev->se;
	u64 now;

	// __dequeue_task_fair's step for a task of the root group, whose queue is the root.
	// The sleeper is the running task: its entity is its queue's running one.
	dequeue_entity(cfs_rq, se, DEQUEUE_SLEEP, true, true, local, unmarked);
	cfs_rq->h_nr_running--;
	__sub_nr_running(rq, 1);
	__update_rq_runnable_avg(rq, 1);
	prev->on_rq = 0;
	if (unlikely(rq->nr_running != rq->cfs.h_nr_running))
		return RETRY_TASK;
	if (unlikely(!cfs_rq->nr_running))
		return pick_next_task_fair(rq, prev);
	// The pick's steps on the root queue whose running entity has just left it, as the class's
	// own pick takes them: no running entity to weigh or put back, and the one picked is
	// another.
	now = rq_clock_task(rq);
	// With no buddy marked the leftmost entity wins and there is nothing to clear.
	if (unmarked || likely(!cfs_rq->skip && !cfs_rq->last && !cfs_rq->next))
		se = __pick_first_entity(cfs_rq);
	else
		se = pick_next_entity(cfs_rq, NULL);
	if (unlikely(group_cfs_rq(se)))
		return pick_next_task_fair_groups(prev, group_cfs_rq(se));
	__dequeue_entity(cfs_rq, se);
	// Queued, and not yet running. A task's load update does not read curr, which still
	// names the sleeper until se replaces it.
	update_entity_load_avg_known(se, now, 1, 1, 0);
	se->exec_start = now;
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
	return task_of(se);
}

// A fair task's sleep, which nearly every switch begins with: its dequeue and the pick that
// follows, in one step. The caller has brought the clock up to date and counted the sleep; the
// task is off the queue before the pick, which may drop the lock to pull work from other CPUs.
// With a task of another class runnable the answer is RETRY_TASK: the pick goes through every
// class, as it would have.
template <bool local = false>
static __always_inline struct task_struct *__sleep_pick_next_task_fair(struct rq *rq,
								      struct task_struct *prev)
{
	struct cfs_rq *cfs_rq = &rq->cfs;

	if (unlikely(prev->se.parent)) {
		dequeue_task_fair_groups(rq, &prev->se, DEQUEUE_SLEEP);
		prev->on_rq = 0;
		if (unlikely(rq->nr_running != rq->cfs.h_nr_running))
			return RETRY_TASK;
		return pick_next_task_fair(rq, prev);
	}
	// The next buddy first: it is the mark a sleep most often finds (a wake-up's preemption
	// marked it, and the waker goes to sleep, or exits, before the wakee has run).
	if (likely(!cfs_rq->next && !cfs_rq->last && !cfs_rq->skip))
		return sleep_pick_root<local, true>(rq, prev);
	return sleep_pick_root<local, false>(rq, prev);
}

// The same step as a call, for the class's test fixtures, which drive it on queues of their own.
struct task_struct *sleep_pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	return __sleep_pick_next_task_fair(rq, prev);
}

static void set_curr_task_fair(struct rq *rq)
{
	struct sched_entity *se = &rq->curr->se;

	for_each_sched_entity(se)
		set_next_entity(cfs_rq_of(se), se);
}

// ---- Preemption ----

static void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	unsigned long ideal_runtime, delta_exec;
	struct sched_entity *se;
	s64 delta;

	ideal_runtime = (unsigned long)sched_slice(cfs_rq, curr);
	delta_exec = (unsigned long)(curr->sum_exec_runtime - curr->prev_sum_exec_runtime);
	if (delta_exec > ideal_runtime) {
		resched_curr(rq_of(cfs_rq));
		// The slice is used up: no buddy brings it back.
		clear_buddies(cfs_rq, curr);
		return;
	}
	// Too short a turn to preempt for lag alone.
	if (delta_exec < sysctl_sched_min_granularity)
		return;
	se = __pick_first_entity(cfs_rq);
	delta = (s64)(curr->vruntime - se->vruntime);
	if (delta < 0)
		return;
	if (delta > (s64)ideal_runtime)
		resched_curr(rq_of(cfs_rq));
}

static void entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, int queued)
{
	update_curr(cfs_rq);
	update_entity_load_avg(curr, 1);
	update_cfs_rq_blocked_load(cfs_rq, 1);
	update_group_shares(cfs_rq);

	if (queued) {
		resched_curr(rq_of(cfs_rq));
		return;
	}
	if (cfs_rq->nr_running > 1)
		check_preempt_tick(cfs_rq, curr);
}

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;

	for_each_sched_entity(se)
		entity_tick(cfs_rq_of(se), se, queued);
	update_rq_runnable_avg(rq, 1);
}

// Inline in the class's call and in the activations below. enqueued: p has just been enqueued on
// this run queue, so it is not the running task, and when both run in the root group the enqueue
// has brought the running entity's time up to date at the same clock. local: rq is this CPU's.
static __always_inline void __check_preempt_wakeup(struct rq *rq, struct task_struct *p,
						   int wake_flags, bool enqueued = false,
						   bool local = false)
{
	struct task_struct *curr = rq->curr;
	struct sched_entity *se = &curr->se, *pse = &p->se;
	// Asked only where a buddy is marked: with NEXT_BUDDY off (the default), after a preemption.
	// The run queue's lock keeps the count still meanwhile.
	auto scale = [curr] { return task_cfs_rq(curr)->nr_running >= sched_nr_latency; };
	// se is still curr's own entity: the walk for groups moves it.
	bool own = true;

	if (!enqueued && unlikely(se == pse))
		return;
	// The mark is made again, the same, where the wake-up preempts below: the task is normal
	// there, and the levels from the entity that competes upwards are among the ones marked here.
	if (sched_feat(NEXT_BUDDY) && scale() && !(wake_flags & WF_FORK))
		set_next_buddy(pse);
	if (__test_tsk_need_resched(curr))
		return;
	// An idle-policy task yields to any other.
	if (unlikely(curr->policy == SCHED_IDLE) && likely(p->policy != SCHED_IDLE))
		goto preempt;
	// Batch and idle tasks do not preempt on wake-up.
	if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(WAKEUP_PREEMPTION))
		return;

	// Two tasks of the root group already share its queue, rq's root, the one level that
	// set_next_buddy marks for p: the walk is for tasks in groups.
	if (likely(!se->parent && !pse->parent)) {
		if (!enqueued)
			update_curr_if_ran(&rq->cfs);
		if (wakeup_preempt_entity(se, pse) != 1)
			return;
		rq->cfs.next = pse;
	} else {
		own = false;
		find_matching_se(&se, &pse);
		BUG_ON(!pse);
		update_curr_if_ran(cfs_rq_of(se));
		if (wakeup_preempt_entity(se, pse) != 1)
			return;
		set_next_buddy(pse);
	}

preempt:
	// The flag was found clear above, with the lock held throughout. This CPU's running task
	// is the one to preempt: no CPU number to compare.
	if (local) {
		__set_tsk_need_resched(curr);
		set_preempt_need_resched();
	} else {
		__resched_curr_clear_task(rq, curr);
	}
	// The preempted task is still hot: let it have the CPU back after the wakee, unless it is
	// the idle task or no longer queued. A local wake-up's waker is neither: it is fair, and a
	// running task leaves its queue only in the switch, which runs with interrupts off from the
	// dequeue to the switch's end, as every change of its queue does.
	if (!(local && own) && unlikely(!se->on_rq || curr == rq->idle))
		return;
	if (sched_feat(LAST_BUDDY) && scale() && entity_is_task(se))
		set_last_buddy(se);
}

static void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	__check_preempt_wakeup(rq, p, wake_flags);
}

// The activation of a woken task and of a new one, on a queue whose running task is fair too,
// which nearly every wake-up and fork is: the enqueue, the task's arrival on the queue and the
// preemption test in one call. The caller has brought the clock up to date and counted the
// wake-up.
// local: rq is this CPU's and p a sleeper its running task wakes (see enqueue_entity).
template <bool local = false>
static __always_inline void __wake_up_activate_fair(struct rq *rq, struct task_struct *p,
						    int wake_flags)
{
	__enqueue_task_fair<local>(rq, p, ENQUEUE_WAKEUP | (wake_flags & WF_RELATIVE));
	p->on_rq = TASK_ON_RQ_QUEUED;
	__check_preempt_wakeup(rq, p, wake_flags, true, local);
}

void wake_up_activate_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
	__wake_up_activate_fair(rq, p, wake_flags);
}

// ---- Yield ----

static void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	struct sched_entity *se = &curr->se;

	if (unlikely(rq->nr_running == 1))
		return;
	clear_buddies(cfs_rq, se);
	if (curr->policy != SCHED_BATCH) {
		update_rq_clock(rq);
		update_curr(cfs_rq);
		// schedule() updates the clock again right away: skip that.
		rq_clock_skip_update(rq, true);
	}
	set_skip_buddy(se);
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool)
{
	struct sched_entity *se = &p->se;

	if (!se->on_rq)
		return false;
	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

// ---- Fork, wake-up, class and group changes ----

static void task_fork_fair(struct task_struct *p)
{
	struct cfs_rq *cfs_rq;
	struct sched_entity *se = &p->se, *curr;
	int this_cpu = (int)smp_processor_id();
	struct rq *rq = this_rq();
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->lock, flags);
	// Every fork passes here once: the clock and the run-time update are inline.
	__update_rq_clock(rq);

	cfs_rq = task_cfs_rq(current);
	curr = cfs_rq->curr;
	// The child starts on this CPU in the parent's group: sched_fork leaves this placement alone.
	__set_task_cpu(p, (unsigned int)this_cpu);
	__update_curr(cfs_rq);
	if (curr)
		se->vruntime = curr->vruntime;
	// Inline: the call made a frame for the one case a fork needs.
	__place_entity(cfs_rq, se, 1);

	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		u64 v = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = v;
		resched_curr(rq);
	}
	// Relative until enqueued on whichever queue the child ends up on.
	se->vruntime -= cfs_rq->min_vruntime;
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

// A new task starts with the load of one whole slice on the queue it joins, so that its first
// placements weigh it as busy. Here rather than with the rest of load tracking: the slice is
// formed inline, once per fork.
static __always_inline void __init_task_runnable_average(struct task_struct *p)
{
	u32 slice = (u32)(__sched_slice(task_cfs_rq(p), &p->se) >> 10);
	unsigned long weight = p->se.load.weight;

	p->se.avg.decay_count = 0;
	p->se.avg.runnable_avg_sum = p->se.avg.running_avg_sum = slice;
	p->se.avg.avg_period = slice;
	// With the sums and the period equal, each contribution is slice * w / (slice + 1), that is
	// w - ceil(w / (slice + 1)): w - 1 for any w from 1 to slice, 0 for none. Only a slice
	// shorter than the weight needs the division (a slice is thousands of units, a weight 1024
	// at nice 0).
	if (likely(weight <= slice))
		p->se.avg.load_avg_contrib = weight - (weight != 0);
	else
		__update_task_entity_contrib(&p->se);
	if (likely(NICE_0_LOAD <= slice))
		p->se.avg.utilization_avg_contrib = NICE_0_LOAD - 1;
	else
		__update_task_entity_utilization(&p->se);
}

void init_task_runnable_average(struct task_struct *p)
{
	__init_task_runnable_average(p);
}

// A new task's activation, as wake_up_activate_fair's, sets its first load first.
void new_task_activate_fair(struct rq *rq, struct task_struct *p)
{
	__init_task_runnable_average(p);
	__enqueue_task_fair(rq, p, 0);
	p->on_rq = TASK_ON_RQ_QUEUED;
	__check_preempt_wakeup(rq, p, WF_FORK, true);
}

static void task_waking_fair(struct task_struct *p)
{
	__task_waking_fair(p);
}

static void migrate_task_rq_fair(struct task_struct *p, int)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	// A wake-up that moves the task: its lag on the queue it leaves, which the enqueue carries
	// over to the new one. A queued task moved by the balancer was made relative by its dequeue.
	if (p->state == TASK_WAKING)
		vruntime_relative_unlocked(se);
	// A sleeping task takes its blocked contribution away from the old queue.
	if (se->avg.decay_count) {
		se->avg.decay_count = -(s64)__synchronize_entity_decay(se);
		atomic_add((int)se->avg.load_avg_contrib, &cfs_rq->removed_load);
	}
	// Cache-cold on the new CPU.
	se->exec_start = 0;
}

static void switched_from_fair(struct rq *, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	// A sleeper's vruntime is absolute: place it and make it relative for the other class.
	if (!task_on_rq_queued(p) && p->state != TASK_RUNNING) {
		place_entity(cfs_rq, se, 0);
		se->vruntime -= cfs_rq->min_vruntime;
	}
	if (se->avg.decay_count) {
		__synchronize_entity_decay(se);
		subtract_blocked_load_contrib(cfs_rq, (long)se->avg.load_avg_contrib);
	}
}

static void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	se->depth = se->parent ? se->parent->depth + 1 : 0;
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p)
		resched_curr(rq);
	else
		check_preempt_curr(rq, p, 0);
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		check_preempt_curr(rq, p, 0);
	}
}

static void task_move_group_fair(struct task_struct *p, int queued)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq;

	// A fork child that never ran, or a waking task, already has a relative vruntime.
	if (!queued && (!se->sum_exec_runtime || p->state == TASK_WAKING))
		queued = 1;
	if (!queued)
		se->vruntime -= cfs_rq_of(se)->min_vruntime;
	set_task_rq(p, task_cpu(p));
	se->depth = se->parent ? se->parent->depth + 1 : 0;
	if (!queued) {
		cfs_rq = cfs_rq_of(se);
		se->vruntime += cfs_rq->min_vruntime;
		se->avg.decay_count = sched_atomic64_read(&cfs_rq->decay_counter);
		cfs_rq->blocked_load_avg += se->avg.load_avg_contrib;
	}
}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	struct sched_entity *se = &task->se;

	if (!rq->cfs.load.weight)
		return 0;
	return (unsigned int)div_u64(sched_slice(cfs_rq_of(se), se), NSEC_PER_SEC / HZ);
}

// ---- CPU selection (wake-up, fork, exec) ----

// A waker with many wakees that in turn wake many others is spreading work: keep each wakee
// near its own previous CPU instead of pulling it to the waker's. factor is the size of the
// waker's cache domain.
extern "C" int wake_wide(struct task_struct *p, unsigned int factor)
{
	unsigned long master = current->wakee_flips, slave = p->wakee_flips;

	return slave > factor && master > slave * factor;
}

// The change of a CPU's root-level load if weight wl joined group tg's queue there and wg the
// group's total.
extern "C" long effective_load(struct task_group *tg, int cpu, long wl, long wg)
{
	struct sched_entity *se = tg->se[cpu];

	if (!tg->parent)
		return wl;
	for_each_sched_entity(se) {
		struct cfs_rq *q = group_cfs_rq(se);
		struct task_group *g = q->tg;
		long w, W;

		W = wg + calc_tg_weight(g, q);
		w = (long)q->load.weight + wl;
		// w x shares is taken in 64 bits: both factors may reach 2^18.
		if (W > 0 && w < W)
			wl = (long)div64_s64((s64)w * (s64)g->shares, W);
		else
			wl = (long)g->shares;
		if ((unsigned long)wl < MIN_SHARES)
			wl = MIN_SHARES;
		wl -= (long)se->load.weight;
		wg = 0;
	}
	return wl;
}

// Whether p, last on prev_cpu, should rather run on the waking CPU: when that CPU, with p added
// (and with the waker gone for a synchronous wake-up), is no more loaded relative to its capacity
// than prev_cpu is with p, allowing half the domain's imbalance margin.
extern "C" int wake_affine(struct sched_domain *sd, struct task_struct *p, int prev_cpu, int sync)
{
	int this_cpu = (int)smp_processor_id();
	int idx = (int)sd->wake_idx;
	struct task_group *tg;
	s64 this_load, load, this_eff_load, prev_eff_load;
	long weight;

	if (wake_wide(p, (unsigned int)per_cpu(sd_llc_size, this_cpu)))
		return 0;
	load = (s64)source_load(prev_cpu, idx);
	this_load = (s64)target_load(this_cpu, idx);
	if (sync) {
		tg = current->sched_task_group;
		weight = (long)current->se.load.weight;
		this_load += effective_load(tg, this_cpu, -weight, -weight);
		load += effective_load(tg, prev_cpu, 0, -weight);
	}
	tg = p->sched_task_group;
	weight = (long)p->se.load.weight;
	this_eff_load = 100 * (s64)capacity_of(prev_cpu);
	prev_eff_load = (s64)(100 + (sd->imbalance_pct - 100) / 2) * (s64)capacity_of(this_cpu);
	// An empty waking CPU (the waker about to sleep was all it ran): capacities decide alone.
	if (this_load > 0) {
		this_eff_load *= this_load + effective_load(tg, this_cpu, weight, weight);
		prev_eff_load *= load + effective_load(tg, prev_cpu, 0, weight);
	}
	return this_eff_load <= prev_eff_load;
}

// What a CPU's idle loop entered, when an idle driver records it in the run queue; none does on
// this machine, and every idle CPU counts as one without an idle state.
struct cpuidle_state {
	unsigned int exit_latency;
};

static inline const struct cpuidle_state *idle_get_state(struct rq *rq)
{
	return (const struct cpuidle_state *)READ_ONCE(rq->idle_state);
}

// An idle CPU sharing target's cache: target itself, p's last CPU, or the first allowed CPU of a
// wholly idle group of target's cache domain or one below it.
extern "C" int select_idle_sibling(struct task_struct *p, int target)
{
	int i = (int)task_cpu(p);
	struct sched_domain *sd;
	struct sched_group *sg;

	if (idle_cpu(target))
		return target;
	if (i != target && cpus_share_cache(i, target) && idle_cpu(i))
		return i;
	for (sd = rcu_dereference_raw(per_cpu(sd_llc, target)); sd; sd = sd->child) {
		sg = sd->groups;
		do {
			if (!cpumask_intersects(sched_group_cpus(sg), &p->cpus_allowed))
				goto next;
			for_each_cpu(i, sched_group_cpus(sg))
				if (i == target || !idle_cpu(i))
					goto next;
			return cpumask_first_and(sched_group_cpus(sg), &p->cpus_allowed);
next:
			sg = sg->next;
		} while (sg != sd->groups);
	}
	return target;
}

// The group of sd with the least load per capacity among those p may run in, if it is enough
// below this CPU's own group (by half the domain's imbalance margin) to be worth the move.
// Loads times the capacity scale, and the margin products, are taken in 64 bits: a busy group's
// summed load passes 2^22.
extern "C" struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p,
						 int this_cpu, int sd_flag)
{
	struct sched_group *idlest = NULL, *group = sd->groups;
	u64 min_load = ~0ull, this_load = 0;
	int load_idx = (int)sd->forkexec_idx;
	unsigned int imbalance = 100 + (sd->imbalance_pct - 100) / 2;

	if (sd_flag & SD_BALANCE_WAKE)
		load_idx = (int)sd->wake_idx;
	do {
		u64 avg_load = 0;
		bool local_group;
		int i;

		if (!cpumask_intersects(sched_group_cpus(group), &p->cpus_allowed))
			continue;
		local_group = cpumask_test_cpu(this_cpu, sched_group_cpus(group));
		// The local group's low estimate against the others' high one: a move must pay.
		for_each_cpu(i, sched_group_cpus(group))
			avg_load += local_group ? source_load(i, load_idx) : target_load(i, load_idx);
		avg_load = div_u64(avg_load * SCHED_CAPACITY_SCALE, group->sgc->capacity);
		if (local_group)
			this_load = avg_load;
		else if (avg_load < min_load) {
			min_load = avg_load;
			idlest = group;
		}
	} while (group = group->next, group != sd->groups);

	if (!idlest || 100 * this_load < (u64)imbalance * min_load)
		return NULL;
	return idlest;
}

// The CPU of group to put p on: the idle one that wakes fastest (without idle states: the one
// idle most recently, its caches likely the warmest), else the least loaded, this CPU on a tie.
extern "C" int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	unsigned long load, min_load = ULONG_MAX;
	unsigned int min_exit_latency = UINT_MAX;
	u64 latest_idle_timestamp = 0;
	int least_loaded_cpu = this_cpu, shallowest_idle_cpu = -1, i;

	for_each_cpu_and(i, sched_group_cpus(group), &p->cpus_allowed) {
		if (idle_cpu(i)) {
			struct rq *rq = cpu_rq(i);
			const struct cpuidle_state *idle = idle_get_state(rq);

			if (idle && idle->exit_latency < min_exit_latency) {
				min_exit_latency = idle->exit_latency;
				latest_idle_timestamp = rq->idle_stamp;
				shallowest_idle_cpu = i;
			} else if ((!idle || idle->exit_latency == min_exit_latency) &&
				   (shallowest_idle_cpu == -1 || rq->idle_stamp > latest_idle_timestamp)) {
				// The first idle CPU is taken whatever its stamp: one that has never
				// been through the idle balancer has none, and is still idle.
				latest_idle_timestamp = rq->idle_stamp;
				shallowest_idle_cpu = i;
			}
		} else if (shallowest_idle_cpu == -1) {
			load = weighted_cpuload(i);
			if (load < min_load || (load == min_load && i == this_cpu)) {
				min_load = load;
				least_loaded_cpu = i;
			}
		}
	}
	return shallowest_idle_cpu != -1 ? shallowest_idle_cpu : least_loaded_cpu;
}

// Wake-up: the waker's CPU when the affine test agrees, else the previous one, then an idle
// sibling of that. Fork and exec: down the domains towards the idlest group and CPU.
static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
	struct sched_domain *tmp, *affine_sd = NULL, *sd = NULL;
	int cpu = (int)smp_processor_id();
	int new_cpu = prev_cpu;
	int want_affine = 0;
	int sync = wake_flags & WF_SYNC;

	if (sd_flag & SD_BALANCE_WAKE)
		want_affine = cpumask_test_cpu(cpu, &p->cpus_allowed);

	rcu_read_lock();
	for_each_domain(cpu, tmp) {
		if (!(tmp->flags & SD_LOAD_BALANCE))
			continue;
		if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
		    cpumask_test_cpu(prev_cpu, sched_domain_span(tmp))) {
			affine_sd = tmp;
			break;
		}
		if (tmp->flags & sd_flag)
			sd = tmp;
	}
	if (affine_sd && cpu != prev_cpu && wake_affine(affine_sd, p, prev_cpu, sync))
		prev_cpu = cpu;
	if (sd_flag & SD_BALANCE_WAKE) {
		new_cpu = select_idle_sibling(p, prev_cpu);
		goto unlock;
	}
	while (sd) {
		struct sched_group *group;
		unsigned int weight;

		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		group = find_idlest_group(sd, p, cpu, sd_flag);
		if (!group) {
			sd = sd->child;
			continue;
		}
		new_cpu = find_idlest_cpu(group, p, cpu);
		if (new_cpu == -1 || new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		// Go on from the new CPU's domains, below the level just used.
		cpu = new_cpu;
		weight = sd->span_weight;
		sd = NULL;
		for_each_domain(cpu, tmp) {
			if (weight <= tmp->span_weight)
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
unlock:
	rcu_read_unlock();
	return new_cpu;
}

// ---- Queues and groups ----

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT;
	cfs_rq->rb_leftmost = NULL;
	cfs_rq->min_vruntime = (u64)(-(1LL << 20));
	cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
	sched_atomic64_set(&cfs_rq->decay_counter, 1);
	atomic_set(&cfs_rq->removed_load, 0);
}

void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se,
		       int cpu, struct sched_entity *parent)
{
	struct rq *rq = cpu_rq(cpu);

	cfs_rq->tg = tg;
	cfs_rq->rq = rq;
	tg->cfs_rq[cpu] = cfs_rq;
	tg->se[cpu] = se;
	// The root group has no entity.
	if (!se)
		return;
	if (!parent) {
		se->cfs_rq = &rq->cfs;
		se->depth = 0;
	} else {
		se->cfs_rq = parent->my_q;
		se->depth = parent->depth + 1;
	}
	se->my_q = cfs_rq;
	update_load_set(&se->load, NICE_0_LOAD);
	se->parent = parent;
}

void free_fair_sched_group(struct task_group *tg)
{
	int i;

	if (tg->cfs_rq) {
		for_each_possible_cpu(i)
			kfree(tg->cfs_rq[i]);
	}
	if (tg->se) {
		for_each_possible_cpu(i)
			kfree(tg->se[i]);
	}
	kfree(tg->cfs_rq);
	kfree(tg->se);
}

int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent)
{
	int i;

	tg->cfs_rq = (struct cfs_rq **)kzalloc(sizeof(struct cfs_rq *) * nr_cpu_ids, GFP_KERNEL);
	if (!tg->cfs_rq)
		return 0;
	tg->se = (struct sched_entity **)kzalloc(sizeof(struct sched_entity *) * nr_cpu_ids,
						 GFP_KERNEL);
	if (!tg->se)
		return 0;
	tg->shares = NICE_0_LOAD;

	for_each_possible_cpu(i) {
		struct cfs_rq *cfs_rq = (struct cfs_rq *)kzalloc(sizeof(struct cfs_rq), GFP_KERNEL);
		if (!cfs_rq)
			return 0;
		struct sched_entity *se =
			(struct sched_entity *)kzalloc(sizeof(struct sched_entity), GFP_KERNEL);
		if (!se) {
			kfree(cfs_rq);
			return 0;
		}
		init_cfs_rq(cfs_rq);
		init_tg_cfs_entry(tg, cfs_rq, se, i, parent->se[i]);
	}
	return 1;
}

void unregister_fair_sched_group(struct task_group *tg, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	// Tested once without the lock: a queue that never had load was never listed.
	if (!tg->cfs_rq[cpu]->on_list)
		return;
	raw_spin_lock_irqsave(&rq->lock, flags);
	list_del_leaf_cfs_rq(tg->cfs_rq[cpu]);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

// Serialises share changes.
static DEFINE_MUTEX(shares_mutex);

int sched_group_set_shares(struct task_group *tg, unsigned long shares)
{
	int i;
	unsigned long flags;

	// The root group has no entity to weigh.
	if (!tg->se[0])
		return -EINVAL;
	shares = clamp(shares, MIN_SHARES, MAX_SHARES);

	mutex_lock(&shares_mutex);
	if (tg->shares == shares)
		goto done;
	tg->shares = shares;
	for_each_possible_cpu(i) {
		struct rq *rq = cpu_rq(i);
		struct sched_entity *se = tg->se[i];

		raw_spin_lock_irqsave(&rq->lock, flags);
		update_rq_clock(rq);
		for_each_sched_entity(se)
			update_cfs_shares(group_cfs_rq(se));
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
done:
	mutex_unlock(&shares_mutex);
	return 0;
}

void __init init_sched_fair_class(void)
{
	init_sched_balance();
}

// ---- The class ----

// A CPU joining or leaving rescales the tunables that grow with the number of CPUs.
static void rq_online_fair(struct rq *)
{
	update_sysctl();
}

static void rq_offline_fair(struct rq *)
{
	update_sysctl();
}

const struct sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.check_preempt_curr = check_preempt_wakeup,
	.pick_next_task = pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.select_task_rq = select_task_rq_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.task_waking = task_waking_fair,
	// No task_woken: the wake-up's fair activation leaves that step out.
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.set_curr_task = set_curr_task_fair,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
	.task_move_group = task_move_group_fair,
};
