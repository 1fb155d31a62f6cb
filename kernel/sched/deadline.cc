// The deadline class: earliest deadline first on each CPU, with each task held to its bandwidth
// by the constant-bandwidth rule, and tasks pushed and pulled between CPUs so that the CPUs of a
// root domain run the earliest deadlines among them.
//
// Absolute deadlines are run-queue clock values; runtime is consumed on the task clock. A task
// that has used its runtime leaves the tree (throttled) and its dl_timer puts it back at its
// deadline with new runtime and a deadline one period later. Admission (that the bandwidths fit
// the root domain) is the policy layer's; this class only keeps what was admitted.
#include "sched.h"
#include "cpuacct.h"
#include "cpudeadline.h"
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/rtmutex.h>
#include <norvo/posix-timers.h>
#include <norvo/sched/debug.h>

struct dl_bandwidth def_dl_bandwidth;

// Candidate CPUs of find_later_rq, one scratch mask per CPU (used with its run-queue lock held).
static DEFINE_PER_CPU(cpumask_var_t, local_cpu_mask_dl);

static inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se)
{
	return container_of(dl_se, struct task_struct, dl);
}

static inline struct rq *rq_of_dl_rq(struct dl_rq *dl_rq)
{
	return container_of(dl_rq, struct rq, dl);
}

static inline struct dl_rq *dl_rq_of_se(struct sched_dl_entity *dl_se)
{
	return &task_rq(dl_task_of(dl_se))->dl;
}

static inline int on_dl_rq(struct sched_dl_entity *dl_se)
{
	return !RB_EMPTY_NODE(&dl_se->rb_node);
}

static inline int is_leftmost(struct task_struct *p, struct dl_rq *dl_rq)
{
	return dl_rq->rb_leftmost == &p->dl.rb_node;
}

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
	raw_spin_lock_init(&dl_b->dl_runtime_lock);
	dl_b->dl_period = period;
	dl_b->dl_runtime = runtime;
}

// The real-time limits as a share of 2^20 per CPU; all ones when unlimited.
static u64 global_rt_bandwidth(void)
{
	if (sysctl_sched_rt_runtime < 0)
		return (u64)-1;
	if (sysctl_sched_rt_period == 0)
		return 0;
	return ((u64)sysctl_sched_rt_runtime * 1000ULL << 20) / ((u64)sysctl_sched_rt_period * 1000ULL);
}

void init_dl_bw(struct dl_bw *dl_b)
{
	raw_spin_lock_init(&dl_b->lock);
	raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
	dl_b->bw = global_rt_bandwidth();
	raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
	dl_b->total_bw = 0;
}

void init_dl_rq(struct dl_rq *dl_rq)
{
	dl_rq->rb_root = RB_ROOT;
	dl_rq->rb_leftmost = NULL;
	dl_rq->dl_nr_running = 0;
	dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
	dl_rq->dl_nr_migratory = 0;
	dl_rq->overloaded = 0;
	dl_rq->pushable_dl_tasks_root = RB_ROOT;
	dl_rq->pushable_dl_tasks_leftmost = NULL;
}

// ---- Overload marks in the root domain ----

static inline int dl_overloaded(struct rq *rq)
{
	return atomic_read(&rq->rd->dlo_count);
}

static inline void dl_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, rq->rd->dlo_mask);
	// A puller that sees the count must also see the bit.
	smp_wmb();
	atomic_inc(&rq->rd->dlo_count);
}

static inline void dl_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->dlo_count);
	cpumask_clear_cpu(rq->cpu, rq->rd->dlo_mask);
}

static void update_dl_migration(struct dl_rq *dl_rq)
{
	if (dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1) {
		if (!dl_rq->overloaded) {
			dl_set_overload(rq_of_dl_rq(dl_rq));
			dl_rq->overloaded = 1;
		}
	} else if (dl_rq->overloaded) {
		dl_clear_overload(rq_of_dl_rq(dl_rq));
		dl_rq->overloaded = 0;
	}
}

static void inc_dl_migration(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (dl_task_of(dl_se)->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory++;
	update_dl_migration(dl_rq);
}

static void dec_dl_migration(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (dl_task_of(dl_se)->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory--;
	update_dl_migration(dl_rq);
}

// ---- The pushable tree ----

static void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;
	struct rb_node **link = &dl_rq->pushable_dl_tasks_root.rb_node;
	struct rb_node *parent = NULL;
	int leftmost = 1;

	BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
	while (*link) {
		struct task_struct *entry;

		parent = *link;
		entry = rb_entry(parent, struct task_struct, pushable_dl_tasks);
		if (dl_time_before(p->dl.deadline, entry->dl.deadline)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = 0;
		}
	}
	if (leftmost)
		dl_rq->pushable_dl_tasks_leftmost = &p->pushable_dl_tasks;
	rb_link_node(&p->pushable_dl_tasks, parent, link);
	rb_insert_color(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
}

static void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;

	if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
		return;
	if (dl_rq->pushable_dl_tasks_leftmost == &p->pushable_dl_tasks)
		dl_rq->pushable_dl_tasks_leftmost = rb_next(&p->pushable_dl_tasks);
	rb_erase(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

static inline int has_pushable_dl_tasks(struct rq *rq)
{
	return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root);
}

static int push_dl_task(struct rq *rq);

static inline bool need_pull_dl_task(struct rq *, struct task_struct *prev)
{
	return dl_task(prev);
}

static inline void set_post_schedule(struct rq *rq)
{
	rq->post_schedule = has_pushable_dl_tasks(rq);
}

// ---- Instances and bandwidth ----

// A task of another policy that inherits deadline parameters is replenished from the donor's.
static inline struct sched_dl_entity *pi_of(struct sched_dl_entity *dl_se)
{
	return dl_se;
}

// A task that woke to a fresh instance, or whose parameters were just set.
static inline void setup_new_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = task_rq(dl_task_of(dl_se));

	WARN_ON(!dl_se->dl_new || dl_se->dl_throttled);
	dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
	dl_se->runtime = (s64)pi_se->dl_runtime;
	dl_se->dl_new = 0;
}

// The instance's whole overrun is paid back in periods; a deadline still behind the clock after
// that means the task was away for long: it starts afresh.
void replenish_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = task_rq(dl_task_of(dl_se));

	BUG_ON(pi_se->dl_runtime == 0);

	if (dl_se->dl_deadline == 0) {
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
	while (dl_se->runtime <= 0) {
		dl_se->deadline += pi_se->dl_period;
		dl_se->runtime += (s64)pi_se->dl_runtime;
	}
	if (dl_time_before(dl_se->deadline, rq_clock(rq))) {
		printk_once(KERN_DEFAULT "sched: DL replenish lagged to much\n");
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
	if (dl_se->dl_yielded)
		dl_se->dl_yielded = 0;
	if (dl_se->dl_throttled)
		dl_se->dl_throttled = 0;
}

// Whether the rest of the runtime, used before the current deadline, would take more than the
// task's bandwidth: runtime / (deadline - t) > dl_runtime / dl_period, cross-multiplied in
// microseconds so that the products fit 64 bits.
bool dl_entity_overflow(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, u64 t)
{
	u64 left, right;

	left = (pi_se->dl_period >> 10) * ((u64)dl_se->runtime >> 10);
	right = ((dl_se->deadline - t) >> 10) * (pi_se->dl_runtime >> 10);
	return dl_time_before(right, left);
}

// At wake-up: keep the instance unless its deadline has passed or keeping it would let the task
// exceed its bandwidth.
void update_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = task_rq(dl_task_of(dl_se));

	if (dl_se->dl_new) {
		setup_new_dl_entity(dl_se, pi_se);
		return;
	}
	if (dl_time_before(dl_se->deadline, rq_clock(rq)) ||
	    dl_entity_overflow(dl_se, pi_se, rq_clock(rq))) {
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
}

// Arms the replenishment at the deadline, converted from the run-queue clock to the timer's
// clock. False when that moment has already passed: the caller replenishes at once.
static int start_dl_timer(struct sched_dl_entity *dl_se, bool boosted)
{
	struct hrtimer *timer = &dl_se->dl_timer;
	struct rq *rq = task_rq(dl_task_of(dl_se));
	ktime_t now, act;
	s64 delta;

	if (boosted)
		return 0;
	act = (ktime_t)dl_se->deadline;
	now = hrtimer_cb_get_time(timer);
	delta = (s64)(ktime_to_ns(now) - (s64)rq_clock(rq));
	act = ktime_add_ns(act, delta);
	// A moment that lies a microsecond or more behind is too late to wait for.
	if (ktime_to_us(ktime_sub(act, now)) < 0)
		return 0;
	hrtimer_start(timer, act, HRTIMER_MODE_ABS);
	return hrtimer_active(timer);
}

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags);
static void __dequeue_dl_entity(struct sched_dl_entity *dl_se);
static void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags);

// The task's run queue, locked with its pi_lock, for a callback that cannot know where the task
// is: retried while the task moves.
static struct rq *dl_timer_lock(struct task_struct *p, unsigned long *flags)
{
	struct rq *rq;

	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, *flags);
		rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_unlock(&rq->lock);
		raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
		cpu_relax();
	}
}

static struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq);

enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
	struct task_struct *p = dl_task_of(dl_se);
	unsigned long flags;
	struct rq *rq;

	rq = dl_timer_lock(p, &flags);

	// The task left the class, got new parameters or a boost meanwhile: nothing to give back.
	if (!dl_task(p) || dl_se->dl_new || dl_se->dl_boosted || !dl_se->dl_throttled)
		goto unlock;

	sched_clock_tick();
	update_rq_clock(rq);

	// Throttled on its way to sleep: the wake-up queues it with the new runtime.
	if (!task_on_rq_queued(p)) {
		replenish_dl_entity(dl_se, dl_se);
		goto unlock;
	}

	if (unlikely(!rq->online)) {
		// The CPU is going down and its tasks have gone: this one must follow them.
		struct rq *later_rq = find_lock_later_rq(p, rq);

		if (later_rq) {
			deactivate_task(rq, p, 0);
			set_task_cpu(p, (unsigned int)later_rq->cpu);
			activate_task(later_rq, p, ENQUEUE_REPLENISH);
			resched_curr(later_rq);
			double_unlock_balance(rq, later_rq);
			goto unlock;
		}
		int cpu = (int)cpumask_any_and(cpu_active_mask, &p->cpus_allowed);

		if (cpu >= (int)nr_cpu_ids) {
			BUG_ON(dl_bandwidth_enabled());
			cpu = (int)cpumask_any(cpu_active_mask);
		}
		later_rq = cpu_rq(cpu);
		double_lock_balance(rq, later_rq);
		deactivate_task(rq, p, 0);
		set_task_cpu(p, (unsigned int)later_rq->cpu);
		activate_task(later_rq, p, ENQUEUE_REPLENISH);
		double_unlock_balance(rq, later_rq);
		goto unlock;
	}

	enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
	if (dl_task(rq->curr))
		check_preempt_curr_dl(rq, p, 0);
	else
		resched_curr(rq);
	// The replenished task may be better off on a CPU that is running something later.
	if (has_pushable_dl_tasks(rq))
		push_dl_task(rq);
unlock:
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return HRTIMER_NORESTART;
}

void init_dl_task_timer(struct sched_dl_entity *dl_se)
{
	__init_dl_task_timer(dl_se);
}

// ---- Accounting ----

static void dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
	__dequeue_dl_entity(dl_se);
}

static void update_curr_dl(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct sched_dl_entity *dl_se = &curr->dl;
	s64 delta_exec;

	if (!dl_task(curr) || !on_dl_rq(dl_se))
		return;

	delta_exec = (s64)(rq_clock_task(rq) - curr->se.exec_start);
	if (unlikely(delta_exec <= 0))
		return;

	curr->se.sum_exec_runtime += (u64)delta_exec;
	sched_charge_group_runtime(curr, (u64)delta_exec);
	curr->se.exec_start = rq_clock_task(rq);
	cpuacct_charge(curr, (u64)delta_exec);

	rq->rt_avg += (u64)delta_exec * 1024;
	sched_avg_update(rq);

	if (!dl_se->dl_yielded)
		dl_se->runtime -= delta_exec;
	if (dl_se->runtime <= 0) {
		dl_se->dl_throttled = 1;
		__dequeue_dl_entity(dl_se);
		dequeue_pushable_dl_task(rq, curr);
		if (unlikely(dl_se->dl_boosted || !start_dl_timer(dl_se, dl_se->dl_boosted)))
			enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
		if (!is_leftmost(curr, &rq->dl))
			resched_curr(rq);
	}
	// Deadline and real-time tasks share the real-time budget: without this, real-time tasks
	// could exceed it by what deadline tasks ran.
	if (sysctl_sched_rt_runtime >= 0) {
		struct rt_rq *rt_rq = &rq->rt;

		raw_spin_lock(&rt_rq->rt_runtime_lock);
		if (sched_rt_bandwidth_account(rt_rq))
			rt_rq->rt_time += (u64)delta_exec;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
	}
}

// ---- The tree ----

// The next task after the leftmost that could run on cpu and is not running: what a puller on
// cpu would take, or what this CPU runs after the leftmost.
static struct task_struct *pick_next_earliest_dl_task(struct rq *rq, int cpu)
{
	struct rb_node *node = rq->dl.rb_leftmost;

	while (node && (node = rb_next(node))) {
		struct task_struct *p =
			dl_task_of(rb_entry(node, struct sched_dl_entity, rb_node));

		if (!task_running(rq, p) && cpumask_test_cpu(cpu, &p->cpus_allowed))
			return p;
	}
	return NULL;
}

static u64 next_earliest_deadline(struct rq *rq)
{
	struct task_struct *p = pick_next_earliest_dl_task(rq, rq->cpu);

	return p && p->sched_class == &dl_sched_class ? p->dl.deadline : 0;
}

static void inc_dl_deadline(struct dl_rq *dl_rq, u64 deadline)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);

	if (dl_rq->earliest_dl.curr == 0 || dl_time_before(deadline, dl_rq->earliest_dl.curr)) {
		dl_rq->earliest_dl.next = dl_rq->earliest_dl.curr;
		dl_rq->earliest_dl.curr = deadline;
		cpudl_set(&rq->rd->cpudl, rq->cpu, deadline, 1);
	} else if (dl_rq->earliest_dl.next == 0 || dl_time_before(deadline, dl_rq->earliest_dl.next)) {
		dl_rq->earliest_dl.next = next_earliest_deadline(rq);
	}
}

static void dec_dl_deadline(struct dl_rq *dl_rq, u64)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);

	if (dl_rq->dl_nr_running == 0) {
		dl_rq->earliest_dl.curr = 0;
		dl_rq->earliest_dl.next = 0;
		cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
	} else {
		struct sched_dl_entity *entry =
			rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);

		dl_rq->earliest_dl.curr = entry->deadline;
		dl_rq->earliest_dl.next = next_earliest_deadline(rq);
		cpudl_set(&rq->rd->cpudl, rq->cpu, entry->deadline, 1);
	}
}

static void inc_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	WARN_ON(!dl_prio(dl_task_of(dl_se)->prio));
	dl_rq->dl_nr_running++;
	add_nr_running(rq_of_dl_rq(dl_rq), 1);
	inc_dl_deadline(dl_rq, dl_se->deadline);
	inc_dl_migration(dl_se, dl_rq);
}

static void dec_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	WARN_ON(!dl_prio(dl_task_of(dl_se)->prio));
	WARN_ON(!dl_rq->dl_nr_running);
	dl_rq->dl_nr_running--;
	sub_nr_running(rq_of_dl_rq(dl_rq), 1);
	dec_dl_deadline(dl_rq, dl_se->deadline);
	dec_dl_migration(dl_se, dl_rq);
}

static void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
	struct rb_node **link = &dl_rq->rb_root.rb_node;
	struct rb_node *parent = NULL;
	int leftmost = 1;

	BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
	while (*link) {
		struct sched_dl_entity *entry;

		parent = *link;
		entry = rb_entry(parent, struct sched_dl_entity, rb_node);
		// Equal deadlines queue behind the ones already there.
		if (dl_time_before(dl_se->deadline, entry->deadline)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = 0;
		}
	}
	if (leftmost)
		dl_rq->rb_leftmost = &dl_se->rb_node;
	rb_link_node(&dl_se->rb_node, parent, link);
	rb_insert_color(&dl_se->rb_node, &dl_rq->rb_root);
	inc_dl_tasks(dl_se, dl_rq);
}

static void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);

	if (RB_EMPTY_NODE(&dl_se->rb_node))
		return;
	if (dl_rq->rb_leftmost == &dl_se->rb_node)
		dl_rq->rb_leftmost = rb_next(&dl_se->rb_node);
	rb_erase(&dl_se->rb_node, &dl_rq->rb_root);
	RB_CLEAR_NODE(&dl_se->rb_node);
	dec_dl_tasks(dl_se, dl_rq);
}

static void enqueue_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se,
			      int flags)
{
	BUG_ON(on_dl_rq(dl_se));

	if (dl_se->dl_new || (flags & ENQUEUE_WAKEUP))
		update_dl_entity(dl_se, pi_se);
	else if (flags & ENQUEUE_REPLENISH)
		replenish_dl_entity(dl_se, pi_se);
	__enqueue_dl_entity(dl_se);
}

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *pi_task = rt_mutex_get_top_task(p);
	struct sched_dl_entity *pi_se = &p->dl;

	// A boosted task runs on its top waiter's parameters while that waiter is a deadline task.
	if (p->dl.dl_boosted && pi_task && dl_prio(pi_task->normal_prio)) {
		pi_se = &pi_task->dl;
	} else if (!dl_prio(p->normal_prio)) {
		// Only a boosted task being replenished may come here without a deadline policy.
		BUG_ON(!p->dl.dl_boosted || !(flags & ENQUEUE_REPLENISH));
		return;
	}
	// Throttled: the timer queues it again.
	if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH))
		return;

	enqueue_dl_entity(&p->dl, pi_se, flags);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

static void dequeue_task_dl(struct rq *rq, struct task_struct *p, int)
{
	update_curr_dl(rq);
	dequeue_dl_entity(&p->dl);
	dequeue_pushable_dl_task(rq, p);
}

// The rest of this instance is given up: the task sleeps until its deadline and then has its
// whole runtime.
static void yield_task_dl(struct rq *rq)
{
	struct task_struct *p = rq->curr;

	if (p->dl.runtime > 0) {
		rq->curr->dl.dl_yielded = 1;
		p->dl.runtime = 0;
	}
	update_rq_clock(rq);
	update_curr_dl(rq);
	// The clock was just read: the switch that follows need not read it again.
	rq_clock_skip_update(rq, true);
}

// ---- Preemption and picking ----

static void check_preempt_equal_dl(struct rq *rq, struct task_struct *p)
{
	// The running task keeps the CPU unless it could run elsewhere and p could not.
	if (rq->curr->nr_cpus_allowed == 1 ||
	    cpudl_find(&rq->rd->cpudl, rq->curr, NULL) == -1)
		return;
	if (p->nr_cpus_allowed != 1 && cpudl_find(&rq->rd->cpudl, p, NULL) != -1)
		return;
	resched_curr(rq);
}

static void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int)
{
	if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
		resched_curr(rq);
		return;
	}
	if ((p->dl.deadline == rq->curr->dl.deadline) && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_dl(rq, p);
}

static struct sched_dl_entity *pick_next_dl_entity(struct dl_rq *dl_rq)
{
	struct rb_node *left = dl_rq->rb_leftmost;

	if (!left)
		return NULL;
	return rb_entry(left, struct sched_dl_entity, rb_node);
}

static struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev)
{
	struct sched_dl_entity *dl_se;
	struct task_struct *p;
	struct dl_rq *dl_rq = &rq->dl;

	if (need_pull_dl_task(rq, prev)) {
		pull_dl_task(rq);
		// The pull dropped the lock: a stop task may have been queued meanwhile.
		if (rq->stop && task_on_rq_queued(rq->stop))
			return RETRY_TASK;
	}
	if (prev->sched_class == &dl_sched_class)
		update_curr_dl(rq);
	if (unlikely(!dl_rq->dl_nr_running))
		return NULL;

	put_prev_task(rq, prev);
	dl_se = pick_next_dl_entity(dl_rq);
	BUG_ON(!dl_se);
	p = dl_task_of(dl_se);
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_dl_task(rq, p);
	set_post_schedule(rq);
	return p;
}

static void put_prev_task_dl(struct rq *rq, struct task_struct *p)
{
	update_curr_dl(rq);
	if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

static void task_tick_dl(struct rq *rq, struct task_struct *, int)
{
	// The high-resolution tick that would end the runtime exactly is not armed: the class
	// throttles at the tick after the runtime ran out.
	update_curr_dl(rq);
}

static void task_fork_dl(struct task_struct *)
{
	// Deadline tasks do not fork (the fork path refuses them).
}

static void task_dead_dl(struct task_struct *p)
{
	struct hrtimer *timer = &p->dl.dl_timer;
	struct dl_bw *dl_b = &task_rq(p)->rd->dl_bw;
	unsigned long flags;

	// The admitted bandwidth is given back when the task is gone.
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	dl_b->total_bw -= p->dl.dl_bw;
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);

	hrtimer_cancel(timer);
}

static void set_curr_task_dl(struct rq *rq)
{
	struct task_struct *p = rq->curr;

	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_dl_task(rq, p);
}

// ---- Between CPUs ----

int find_later_rq(struct task_struct *task)
{
	struct sched_domain *sd;
	struct cpumask *later_mask = *this_cpu_ptr(&local_cpu_mask_dl);
	int this_cpu = (int)smp_processor_id();
	int best_cpu, cpu = (int)task_cpu(task);

	if (task->nr_cpus_allowed == 1)
		return -1;

	cpumask_clear(later_mask);
	best_cpu = cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask);
	if (best_cpu == -1)
		return -1;

	// The task's own CPU keeps its cache.
	if (cpumask_test_cpu(cpu, later_mask))
		return cpu;
	if (!cpumask_test_cpu(this_cpu, later_mask))
		this_cpu = -1;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (sd->flags & SD_WAKE_AFFINE) {
			if (this_cpu != -1 && cpumask_test_cpu(this_cpu, sched_domain_span(sd))) {
				rcu_read_unlock();
				return this_cpu;
			}
			if (best_cpu < (int)nr_cpu_ids &&
			    cpumask_test_cpu(best_cpu, sched_domain_span(sd))) {
				rcu_read_unlock();
				return best_cpu;
			}
		}
	}
	rcu_read_unlock();

	if (this_cpu != -1)
		return this_cpu;
	cpu = (int)cpumask_any(later_mask);
	if (cpu < (int)nr_cpu_ids)
		return cpu;
	return -1;
}

#define DL_MAX_TRIES 3

// A run queue, locked with rq, whose earliest deadline is later than task's (or that has none).
static struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
	struct rq *later_rq = NULL;
	int tries, cpu;

	for (tries = 0; tries < DL_MAX_TRIES; tries++) {
		cpu = find_later_rq(task);
		if (cpu == -1 || cpu == rq->cpu)
			break;
		later_rq = cpu_rq(cpu);

		if (double_lock_balance(rq, later_rq)) {
			// rq was dropped: the task may have moved, run or slept meanwhile.
			if (unlikely(task_rq(task) != rq ||
				     !cpumask_test_cpu(later_rq->cpu, &task->cpus_allowed) ||
				     task_running(rq, task) || !task_on_rq_queued(task))) {
				double_unlock_balance(rq, later_rq);
				later_rq = NULL;
				break;
			}
		}
		if (!later_rq->dl.dl_nr_running ||
		    dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl.curr))
			break;
		double_unlock_balance(rq, later_rq);
		later_rq = NULL;
	}
	return later_rq;
}

static struct task_struct *pick_next_pushable_dl_task(struct rq *rq)
{
	struct task_struct *p;

	if (!has_pushable_dl_tasks(rq))
		return NULL;
	p = rb_entry(rq->dl.pushable_dl_tasks_leftmost, struct task_struct, pushable_dl_tasks);
	BUG_ON(rq->cpu != (int)task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!dl_task(p));
	return p;
}

// Moves the earliest pushable task to a CPU that runs something later. Returns whether a task
// moved.
static int push_dl_task(struct rq *rq)
{
	struct task_struct *next_task;
	struct rq *later_rq;
	int ret = 0;

	if (!rq->dl.overloaded)
		return 0;
	next_task = pick_next_pushable_dl_task(rq);
	if (!next_task)
		return 0;
retry:
	if (unlikely(next_task == rq->curr)) {
		WARN_ON(1);
		return 0;
	}
	// It should preempt here rather than go elsewhere.
	if (dl_task(rq->curr) && dl_time_before(next_task->dl.deadline, rq->curr->dl.deadline) &&
	    rq->curr->nr_cpus_allowed > 1) {
		resched_curr(rq);
		return 0;
	}

	get_task_struct(next_task);
	later_rq = find_lock_later_rq(next_task, rq);
	if (!later_rq) {
		struct task_struct *task = pick_next_pushable_dl_task(rq);

		// Nothing changed while rq was dropped: there is nowhere to go.
		if (task_cpu(next_task) == (unsigned int)rq->cpu && task == next_task)
			goto out;
		if (!task)
			goto out;
		put_task_struct(next_task);
		next_task = task;
		goto retry;
	}

	deactivate_task(rq, next_task, 0);
	set_task_cpu(next_task, (unsigned int)later_rq->cpu);
	activate_task(later_rq, next_task, 0);
	ret = 1;
	resched_curr(later_rq);
	double_unlock_balance(rq, later_rq);
out:
	put_task_struct(next_task);
	return ret;
}

static void push_dl_tasks(struct rq *rq)
{
	while (push_dl_task(rq))
		;
}

int pull_dl_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu, ret = 0, cpu;
	struct task_struct *p;
	struct rq *src_rq;
	u64 dmin = 0;

	if (likely(!dl_overloaded(this_rq)))
		return 0;
	// The count is read before the mask (dl_set_overload sets them the other way round).
	smp_rmb();

	for_each_cpu(cpu, this_rq->rd->dlo_mask) {
		if (this_cpu == cpu)
			continue;
		src_rq = cpu_rq(cpu);

		// Nothing there comes before what runs here (read without its lock).
		if (this_rq->dl.dl_nr_running &&
		    dl_time_before(this_rq->dl.earliest_dl.curr, src_rq->dl.earliest_dl.next))
			continue;

		double_lock_balance(this_rq, src_rq);
		if (src_rq->dl.dl_nr_running <= 1)
			goto skip;

		p = pick_next_earliest_dl_task(src_rq, this_cpu);
		// Only a task earlier than what was pulled so far and than what is queued here.
		if (p && (ret == 0 || dl_time_before(p->dl.deadline, dmin)) &&
		    (!this_rq->dl.dl_nr_running ||
		     dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl.curr))) {
			WARN_ON(p == src_rq->curr);
			WARN_ON(!task_on_rq_queued(p));
			// It is about to run where it is.
			if (dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline))
				goto skip;
			ret = 1;
			deactivate_task(src_rq, p, 0);
			set_task_cpu(p, (unsigned int)this_cpu);
			activate_task(this_rq, p, 0);
			dmin = p->dl.deadline;
		}
skip:
		double_unlock_balance(this_rq, src_rq);
	}
	return ret;
}

static void post_schedule_dl(struct rq *rq)
{
	push_dl_tasks(rq);
}

// A task woken here that will not run at once: push it while the CPU it woke on is busy with
// an earlier (or unmovable) deadline task.
static void task_woken_dl(struct rq *rq, struct task_struct *p)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_dl_tasks(rq) &&
	    p->nr_cpus_allowed > 1 && dl_task(rq->curr) &&
	    (rq->curr->nr_cpus_allowed < 2 ||
	     !dl_time_before(p->dl.deadline, rq->curr->dl.deadline)))
		push_dl_tasks(rq);
}

static int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int)
{
	struct task_struct *curr;
	struct rq *rq;

	if (sd_flag != SD_BALANCE_WAKE)
		return cpu;
	rq = cpu_rq(cpu);
	rcu_read_lock();
	curr = READ_ONCE(rq->curr);
	// The CPU is busy with a deadline task that p cannot displace: look for a later CPU.
	if (unlikely(dl_task(curr)) &&
	    (curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, curr->dl.deadline)) &&
	    p->nr_cpus_allowed > 1) {
		int target = find_later_rq(p);

		if (target != -1)
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
}

static void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask)
{
	struct rq *rq;
	struct root_domain *src_rd;
	int weight;

	BUG_ON(!dl_task(p));
	rq = task_rq(p);
	src_rd = rq->rd;
	// Leaving the root domain: the destination counted the bandwidth already.
	if (!cpumask_intersects(src_rd->span, new_mask)) {
		struct dl_bw *src_dl_b = &src_rd->dl_bw;

		raw_spin_lock(&src_dl_b->lock);
		src_dl_b->total_bw -= p->dl.dl_bw;
		raw_spin_unlock(&src_dl_b->lock);
	}

	if (!on_dl_rq(&p->dl))
		return;
	weight = (int)cpumask_weight(new_mask);
	// Only a change between one CPU and several changes what may be pushed.
	if ((p->nr_cpus_allowed > 1) == (weight > 1))
		return;
	if (weight <= 1) {
		if (!task_current(rq, p))
			dequeue_pushable_dl_task(rq, p);
		BUG_ON(!rq->dl.dl_nr_migratory);
		rq->dl.dl_nr_migratory--;
	} else {
		if (!task_current(rq, p))
			enqueue_pushable_dl_task(rq, p);
		rq->dl.dl_nr_migratory++;
	}
	update_dl_migration(&rq->dl);
}

static void rq_online_dl(struct rq *rq)
{
	if (rq->dl.overloaded)
		dl_set_overload(rq);
	cpudl_set_freecpu(&rq->rd->cpudl, rq->cpu);
	if (rq->dl.dl_nr_running > 0)
		cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl.curr, 1);
}

static void rq_offline_dl(struct rq *rq)
{
	if (rq->dl.overloaded)
		dl_clear_overload(rq);
	cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
	cpudl_clear_freecpu(&rq->rd->cpudl, rq->cpu);
}

void init_sched_dl_class(void)
{
	int i;

	for_each_possible_cpu(i)
		cpumask_clear(per_cpu(local_cpu_mask_dl, i));
}

// ---- Class changes ----

// A replenishment that already runs is not waited for: our caller holds the task's pi_lock,
// which the callback takes first, so waiting would never end. Once it has the locks the callback
// finds the task out of the class (or with new parameters) and leaves it alone.
static void cancel_dl_timer(struct rq *, struct task_struct *p)
{
	struct hrtimer *dl_timer = &p->dl.dl_timer;

	if (hrtimer_active(dl_timer))
		hrtimer_try_to_cancel(dl_timer);
}

static void switched_from_dl(struct rq *rq, struct task_struct *p)
{
	cancel_dl_timer(rq, p);
	__dl_clear_params(p);
	// What else is queued here may now come from an overloaded CPU.
	if (!task_on_rq_queued(p) || rq->dl.dl_nr_running)
		return;
	if (pull_dl_task(rq))
		resched_curr(rq);
}

static void switched_to_dl(struct rq *rq, struct task_struct *p)
{
	int check_resched = 1;

	if (task_on_rq_queued(p) && rq->curr != p) {
		if (p->nr_cpus_allowed > 1 && rq->dl.overloaded && push_dl_task(rq) && rq != task_rq(p))
			check_resched = 0;
		if (check_resched) {
			if (dl_task(rq->curr))
				check_preempt_curr_dl(rq, p, 0);
			else
				resched_curr(rq);
		}
	}
}

static void prio_changed_dl(struct rq *rq, struct task_struct *p, int)
{
	if (task_on_rq_queued(p) || rq->curr == p) {
		// The task may now have a later deadline: an earlier one elsewhere may come here.
		if (!rq->dl.overloaded)
			pull_dl_task(rq);
		if (dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline) && rq->curr == p)
			resched_curr(rq);
	} else {
		switched_to_dl(rq, p);
	}
}

void print_dl_stats(struct seq_file *m, int cpu)
{
	print_dl_rq(m, cpu, &cpu_rq(cpu)->dl);
}

const struct sched_class dl_sched_class = {
	.next = &rt_sched_class,
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = NULL,
	.check_preempt_curr = check_preempt_curr_dl,
	.pick_next_task = pick_next_task_dl,
	.put_prev_task = put_prev_task_dl,
	.select_task_rq = select_task_rq_dl,
	.migrate_task_rq = NULL,
	.post_schedule = post_schedule_dl,
	.task_waking = NULL,
	.task_woken = task_woken_dl,
	.set_cpus_allowed = set_cpus_allowed_dl,
	.rq_online = rq_online_dl,
	.rq_offline = rq_offline_dl,
	.set_curr_task = set_curr_task_dl,
	.task_tick = task_tick_dl,
	.task_fork = task_fork_dl,
	.task_dead = task_dead_dl,
	.switched_from = switched_from_dl,
	.switched_to = switched_to_dl,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = NULL,
	.update_curr = update_curr_dl,
	.task_move_group = NULL,
};
