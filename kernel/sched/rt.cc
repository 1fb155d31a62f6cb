// The real-time class: FIFO and round-robin tasks, one list per priority level.
//
// Each CPU runs the first task of its most urgent non-empty level. Across CPUs the class keeps
// a real-time task from waiting while a CPU it may use runs something less important: surplus
// tasks are pushed away when they are queued behind a more urgent one, and pulled in when a
// CPU's own real-time work drops in priority. The CPU priority map of the root domain says
// where to push without visiting every run queue.
//
// Real-time time is budgeted: each queue may run real-time tasks for rt_runtime of every period
// (950 ms of every second by default), borrowing spare budget from the other CPUs of its root
// domain first. A queue over budget is throttled: its tasks stay on the lists but its block of
// tasks leaves rq->nr_running, so the other classes get the CPU until the period timer refills
// it.
#include "sched.h"
#include "cpuacct.h"
#include <norvo/slab.h>
#include <norvo/printk.h>
#include <norvo/posix-timers.h>
#include <norvo/resource.h>
#include <norvo/sched/signal.h>

struct rt_bandwidth def_rt_bandwidth;

// Candidate CPUs of a push; each CPU uses its own, under its run-queue lock.
static DEFINE_PER_CPU(cpumask_var_t, local_cpu_mask);

// ---- Helpers ----

static inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
	return container_of(rt_se, struct task_struct, rt);
}

static inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq)
{
	return container_of(rt_rq, struct rq, rt);
}

static inline struct rt_rq *rt_rq_of_se(struct sched_rt_entity *rt_se)
{
	return &task_rq(rt_task_of(rt_se))->rt;
}

static inline int on_rt_rq(struct sched_rt_entity *rt_se)
{
	return !list_empty(&rt_se->run_list);
}

static inline int rt_se_prio(struct sched_rt_entity *rt_se)
{
	return rt_task_of(rt_se)->prio;
}

static inline int rt_bandwidth_enabled(void)
{
	return READ_ONCE(sysctl_sched_rt_runtime) >= 0;
}

static inline u64 sched_rt_period(struct rt_rq *)
{
	return (u64)ktime_to_ns(def_rt_bandwidth.rt_period);
}

// There are no real-time groups, so nothing can keep a throttled queue visible.
static inline int rt_rq_throttled(struct rt_rq *rt_rq)
{
	return rt_rq->rt_throttled;
}

static inline int has_pushable_tasks(struct rq *rq)
{
	return !plist_head_empty(&rq->rt.pushable_tasks);
}

static inline int rt_overloaded(struct rq *rq)
{
	return atomic_read(&rq->rd->rto_count);
}

// ---- Bandwidth ----

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer);

void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
	rt_b->rt_period = ns_to_ktime((s64)period);
	rt_b->rt_runtime = runtime;
	rt_b->rt_period_active = 0;
	raw_spin_lock_init(&rt_b->rt_runtime_lock);
	hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rt_b->rt_period_timer.function = sched_rt_period_timer;
}

static void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
	if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
		return;
	raw_spin_lock(&rt_b->rt_runtime_lock);
	if (!rt_b->rt_period_active) {
		struct hrtimer *timer = &rt_b->rt_period_timer;
		ktime_t now = hrtimer_cb_get_time(timer);

		rt_b->rt_period_active = 1;
		// An idle timer keeps the expiry its last run set, which a longer period in force then
		// can leave more than the present period ahead: a throttled queue would wait for it.
		if (ktime_to_ns(ktime_sub(hrtimer_get_expires(timer), now)) >
		    ktime_to_ns(rt_b->rt_period))
			hrtimer_set_expires(timer, now);
		hrtimer_forward(timer, now, rt_b->rt_period);
		// No wake-up from here: the caller holds a run-queue lock.
		__hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0,
					 HRTIMER_MODE_ABS_PINNED, 0);
	}
	raw_spin_unlock(&rt_b->rt_runtime_lock);
}

// The queue's block of tasks joins rq->nr_running, unless it is already counted, throttled or
// empty.
static void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);

	BUG_ON(&rq->rt != rt_rq);
	if (rt_rq->rt_queued)
		return;
	if (rt_rq_throttled(rt_rq) || !rt_rq->rt_nr_running)
		return;
	add_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->rt_queued = 1;
}

static void dequeue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);

	BUG_ON(&rq->rt != rt_rq);
	if (!rt_rq->rt_queued)
		return;
	BUG_ON(!rq->nr_running);
	sub_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->rt_queued = 0;
}

static void sched_rt_rq_enqueue(struct rt_rq *rt_rq)
{
	enqueue_top_rt_rq(rt_rq);
	if (rt_rq->rt_nr_running)
		resched_curr(rq_of_rt_rq(rt_rq));
}

// Takes spare budget from the other queues of the root domain, each giving an equal share of
// its spare, until this one has a whole period.
static int do_balance_runtime(struct rt_rq *rt_rq)
{
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	struct root_domain *rd = rq_of_rt_rq(rt_rq)->rd;
	int i, weight, more = 0;
	u64 rt_period;

	weight = (int)cpumask_weight(rd->span);
	raw_spin_lock(&rt_b->rt_runtime_lock);
	rt_period = (u64)ktime_to_ns(rt_b->rt_period);
	for_each_cpu(i, rd->span) {
		struct rt_rq *iter = &cpu_rq(i)->rt;
		s64 diff;

		if (iter == rt_rq)
			continue;
		raw_spin_lock(&iter->rt_runtime_lock);
		// A queue whose budget is unlimited is off-line or unthrottled: nothing to lend.
		if (iter->rt_runtime == RUNTIME_INF)
			goto next;
		diff = (s64)(iter->rt_runtime - iter->rt_time);
		if (diff > 0) {
			diff = (s64)div_u64((u64)diff, (u32)weight);
			if (rt_rq->rt_runtime + (u64)diff > rt_period)
				diff = (s64)(rt_period - rt_rq->rt_runtime);
			iter->rt_runtime -= (u64)diff;
			rt_rq->rt_runtime += (u64)diff;
			more = 1;
			if (rt_rq->rt_runtime == rt_period) {
				raw_spin_unlock(&iter->rt_runtime_lock);
				break;
			}
		}
next:
		raw_spin_unlock(&iter->rt_runtime_lock);
	}
	raw_spin_unlock(&rt_b->rt_runtime_lock);
	return more;
}

// Called with rt_rq->rt_runtime_lock held; drops it while borrowing.
static int balance_runtime(struct rt_rq *rt_rq)
{
	int more = 0;

	if (!sched_feat(RT_RUNTIME_SHARE))
		return 0;
	if (rt_rq->rt_time > rt_rq->rt_runtime) {
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		more = do_balance_runtime(rt_rq);
		raw_spin_lock(&rt_rq->rt_runtime_lock);
	}
	return more;
}

// The run queue lock is held; the message cannot be printed from under it, since the console
// path may wake tasks.
static void rt_throttle_msg_func(struct irq_work *)
{
	printk(KERN_DEFAULT "sched: RT throttling activated\n");
}
static DEFINE_IRQ_WORK(rt_throttle_msg, rt_throttle_msg_func);

static int sched_rt_runtime_exceeded(struct rt_rq *rt_rq)
{
	u64 runtime = rt_rq->rt_runtime;

	if (rt_rq->rt_throttled)
		return rt_rq_throttled(rt_rq);
	if (runtime >= sched_rt_period(rt_rq))
		return 0;
	balance_runtime(rt_rq);
	runtime = rt_rq->rt_runtime;
	if (runtime == RUNTIME_INF)
		return 0;

	if (rt_rq->rt_time > runtime) {
		if (likely(def_rt_bandwidth.rt_runtime)) {
			static bool once;

			rt_rq->rt_throttled = 1;
			if (!once) {
				once = true;
				irq_work_queue(&rt_throttle_msg);
			}
		} else {
			// No real-time budget at all: the time came from priority boosting, which is
			// never throttled.
			rt_rq->rt_time = 0;
		}
		if (rt_rq_throttled(rt_rq)) {
			dequeue_top_rt_rq(rt_rq);
			return 1;
		}
	}
	return 0;
}

// One pass of the period timer over `overrun` elapsed periods. Returns whether no queue needs
// the timer any more.
static int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, u64 overrun)
{
	int i, idle = 1, throttled = 0;

	for_each_cpu(i, cpu_online_mask) {
		struct rq *rq = cpu_rq(i);
		struct rt_rq *rt_rq = &rq->rt;
		int enqueue = 0;

		raw_spin_lock(&rq->lock);
		if (rt_rq->rt_time) {
			u64 runtime;

			raw_spin_lock(&rt_rq->rt_runtime_lock);
			if (rt_rq->rt_throttled)
				balance_runtime(rt_rq);
			runtime = rt_rq->rt_runtime;
			if (runtime == RUNTIME_INF || overrun * runtime / overrun != runtime)
				rt_rq->rt_time = 0;
			else
				rt_rq->rt_time -= min(rt_rq->rt_time, overrun * runtime);
			if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
				rt_rq->rt_throttled = 0;
				enqueue = 1;
				// An idle CPU asked to skip its clock update; the tasks about to run
				// need it current.
				if (rt_rq->rt_nr_running && rq->curr == rq->idle)
					rq_clock_skip_update(rq, false);
			}
			if (rt_rq->rt_time || rt_rq->rt_nr_running)
				idle = 0;
			raw_spin_unlock(&rt_rq->rt_runtime_lock);
		} else if (rt_rq->rt_nr_running) {
			idle = 0;
			if (!rt_rq_throttled(rt_rq))
				enqueue = 1;
		}
		if (rt_rq->rt_throttled)
			throttled = 1;
		if (enqueue)
			sched_rt_rq_enqueue(rt_rq);
		raw_spin_unlock(&rq->lock);
	}
	if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
		return 1;
	return idle;
}

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
	struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
	int idle = 0;
	u64 overrun;

	raw_spin_lock(&rt_b->rt_runtime_lock);
	for (;;) {
		overrun = hrtimer_forward(timer, hrtimer_cb_get_time(timer), rt_b->rt_period);
		if (!overrun)
			break;
		raw_spin_unlock(&rt_b->rt_runtime_lock);
		idle = do_sched_rt_period_timer(rt_b, overrun);
		raw_spin_lock(&rt_b->rt_runtime_lock);
	}
	if (idle)
		rt_b->rt_period_active = 0;
	raw_spin_unlock(&rt_b->rt_runtime_lock);
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
	return hrtimer_active(&def_rt_bandwidth.rt_period_timer) ||
	       rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

// ---- Accounting ----

static void update_curr_rt(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct rt_rq *rt_rq = &rq->rt;
	s64 delta_exec;

	if (curr->sched_class != &rt_sched_class)
		return;
	delta_exec = (s64)(rq_clock_task(rq) - curr->se.exec_start);
	if (unlikely(delta_exec <= 0))
		return;

	curr->se.sum_exec_runtime += (u64)delta_exec;
	sched_charge_group_runtime(curr, (u64)delta_exec);
	curr->se.exec_start = rq_clock_task(rq);
	cpuacct_charge(curr, (u64)delta_exec);

	rq->rt_avg += (u64)delta_exec * SCHED_CAPACITY_SCALE;
	sched_avg_update(rq);

	if (!rt_bandwidth_enabled())
		return;
	if (rt_rq->rt_runtime != RUNTIME_INF) {
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		rt_rq->rt_time += (u64)delta_exec;
		if (sched_rt_runtime_exceeded(rt_rq))
			resched_curr(rq);
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
	}
}

// ---- Migration bookkeeping ----

static void rt_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, rq->rd->rto_mask);
	// Mask before count: a puller that sees the count finds the CPU in the mask.
	smp_wmb();
	atomic_inc(&rq->rd->rto_count);
}

static void rt_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->rto_count);
	cpumask_clear_cpu((unsigned int)rq->cpu, rq->rd->rto_mask);
}

static void update_rt_migration(struct rt_rq *rt_rq)
{
	if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
		if (!rt_rq->overloaded) {
			rt_set_overload(rq_of_rt_rq(rt_rq));
			rt_rq->overloaded = 1;
		}
	} else if (rt_rq->overloaded) {
		rt_clear_overload(rq_of_rt_rq(rt_rq));
		rt_rq->overloaded = 0;
	}
}

static void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
}

static void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (has_pushable_tasks(rq))
		rq->rt.highest_prio.next =
			plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks)->prio;
	else
		rq->rt.highest_prio.next = MAX_RT_PRIO;
}

// ---- Queue counts ----

static void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	int prio = rt_se_prio(rt_se);
	struct rq *rq = rq_of_rt_rq(rt_rq);
	struct task_struct *p = rt_task_of(rt_se);

	WARN_ON(!rt_prio(prio));
	rt_rq->rt_nr_running++;
	if (prio < rt_rq->highest_prio.curr) {
		rt_rq->highest_prio.curr = prio;
		if (rq->online)
			cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
	}
	rt_rq->rt_nr_total++;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory++;
	update_rt_migration(rt_rq);
	if (rt_bandwidth_enabled() && def_rt_bandwidth.rt_runtime != RUNTIME_INF)
		start_rt_bandwidth(&def_rt_bandwidth);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	int prio = rt_se_prio(rt_se);
	int prev_prio = rt_rq->highest_prio.curr;
	struct rq *rq = rq_of_rt_rq(rt_rq);
	struct task_struct *p = rt_task_of(rt_se);

	WARN_ON(!rt_prio(prio));
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	if (!rt_rq->rt_nr_running) {
		rt_rq->highest_prio.curr = MAX_RT_PRIO;
	} else if (prio == prev_prio) {
		rt_rq->highest_prio.curr =
			(int)find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO + 1);
	} else {
		WARN_ON(prio < prev_prio);
	}
	if (rq->online && rt_rq->highest_prio.curr != prev_prio)
		cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio.curr);
	rt_rq->rt_nr_total--;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory--;
	update_rt_migration(rt_rq);
}

static void __enqueue_rt_entity(struct sched_rt_entity *rt_se, bool head)
{
	struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
	struct rt_prio_array *array = &rt_rq->active;
	struct list_head *queue = array->queue + rt_se_prio(rt_se);

	if (head)
		list_add(&rt_se->run_list, queue);
	else
		list_add_tail(&rt_se->run_list, queue);
	__set_bit(rt_se_prio(rt_se), array->bitmap);
	inc_rt_tasks(rt_se, rt_rq);
}

static void __dequeue_rt_entity(struct sched_rt_entity *rt_se)
{
	struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
	struct rt_prio_array *array = &rt_rq->active;

	list_del_init(&rt_se->run_list);
	if (list_empty(array->queue + rt_se_prio(rt_se)))
		__clear_bit(rt_se_prio(rt_se), array->bitmap);
	dec_rt_tasks(rt_se, rt_rq);
}

// ---- Class operations ----

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_rt_entity *rt_se = &p->rt;

	if (flags & ENQUEUE_WAKEUP)
		rt_se->timeout = 0;
	dequeue_top_rt_rq(&rq->rt);
	__enqueue_rt_entity(rt_se, flags & ENQUEUE_HEAD);
	enqueue_top_rt_rq(&rq->rt);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int)
{
	struct sched_rt_entity *rt_se = &p->rt;

	update_curr_rt(rq);
	dequeue_top_rt_rq(&rq->rt);
	if (on_rt_rq(rt_se))
		__dequeue_rt_entity(rt_se);
	enqueue_top_rt_rq(&rq->rt);
	dequeue_pushable_task(rq, p);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	struct list_head *queue = rq->rt.active.queue + rt_se_prio(rt_se);

	if (!on_rt_rq(rt_se))
		return;
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(struct rq *rq)
{
	requeue_task_rt(rq, rq->curr, 0);
}

static int find_lowest_rq(struct task_struct *task);

static int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int)
{
	struct task_struct *curr;
	struct rq *rq;

	if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
		return cpu;
	rq = cpu_rq(cpu);
	rcu_read_lock();
	curr = READ_ONCE(rq->curr);
	// A real-time task that runs there and cannot move, or is at least as important, would
	// make p wait: look for a CPU where p would run at once.
	if (curr && unlikely(rt_task(curr)) &&
	    (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
		int target = find_lowest_rq(p);

		if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio.curr)
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
}

static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
	// Only when the running task could go elsewhere and p could not is p put first.
	if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, rq->curr, NULL))
		return;
	if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, NULL))
		return;
	requeue_task_rt(rq, p, 1);
	resched_curr(rq);
}

static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int)
{
	if (p->prio < rq->curr->prio) {
		resched_curr(rq);
		return;
	}
	if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_prio(rq, p);
}

static struct task_struct *_pick_next_task_rt(struct rq *rq)
{
	struct rt_prio_array *array = &rq->rt.active;
	int idx = (int)find_first_bit(array->bitmap, MAX_RT_PRIO + 1);
	struct sched_rt_entity *rt_se;
	struct task_struct *p;

	BUG_ON(idx >= MAX_RT_PRIO);
	rt_se = list_entry(array->queue[idx].next, struct sched_rt_entity, run_list);
	p = rt_task_of(rt_se);
	p->se.exec_start = rq_clock_task(rq);
	return p;
}

static int pull_rt_task(struct rq *this_rq);

static struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev)
{
	struct rt_rq *rt_rq = &rq->rt;
	struct task_struct *p;

	// The outgoing task was more important than anything queued here: others may be waiting
	// for a CPU like this one.
	if (rt_rq->highest_prio.curr > prev->prio) {
		pull_rt_task(rq);
		// The pull may have dropped the lock: a more important class may have work now.
		if (unlikely((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running))
			return RETRY_TASK;
	}
	if (prev->sched_class == &rt_sched_class)
		update_curr_rt(rq);
	if (!rt_rq->rt_queued)
		return NULL;

	put_prev_task(rq, prev);
	p = _pick_next_task_rt(rq);
	dequeue_pushable_task(rq, p);
	rq->post_schedule = has_pushable_tasks(rq);
	return p;
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
	update_curr_rt(rq);
	// Still queued: it may now be pushed elsewhere.
	if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

// ---- Push and pull ----

static int pick_rt_task(struct rq *rq, struct task_struct *p, int cpu)
{
	return !task_running(rq, p) && cpumask_test_cpu((unsigned int)cpu, tsk_cpus_allowed(p));
}

static struct task_struct *pick_highest_pushable_task(struct rq *rq, int cpu)
{
	struct task_struct *p;

	if (!has_pushable_tasks(rq))
		return NULL;
	plist_for_each_entry(p, &rq->rt.pushable_tasks, pushable_tasks)
		if (pick_rt_task(rq, p, cpu))
			return p;
	return NULL;
}

static int find_lowest_rq(struct task_struct *task)
{
	struct cpumask *lowest_mask = this_cpu_ptr(&local_cpu_mask)[0];
	int this_cpu = (int)smp_processor_id();
	int cpu = task_cpu(task);
	struct sched_domain *sd;

	if (task->nr_cpus_allowed == 1)
		return -1;
	if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask))
		return -1;
	// Its own CPU is the one whose cache it has.
	if (cpumask_test_cpu((unsigned int)cpu, lowest_mask))
		return cpu;
	if (!cpumask_test_cpu((unsigned int)this_cpu, lowest_mask))
		this_cpu = -1;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (sd->flags & SD_WAKE_AFFINE) {
			unsigned int best_cpu;

			if (this_cpu != -1 &&
			    cpumask_test_cpu((unsigned int)this_cpu, sched_domain_span(sd))) {
				rcu_read_unlock();
				return this_cpu;
			}
			best_cpu = cpumask_first_and(lowest_mask, sched_domain_span(sd));
			if ((int)best_cpu < nr_cpu_ids) {
				rcu_read_unlock();
				return (int)best_cpu;
			}
		}
	}
	rcu_read_unlock();

	if (this_cpu != -1)
		return this_cpu;
	cpu = (int)cpumask_any(lowest_mask);
	if (cpu < nr_cpu_ids)
		return cpu;
	return -1;
}

// Locks and returns a run queue where task would run at once, or null.
static struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
	struct rq *lowest_rq = NULL;
	int tries, cpu;

	for (tries = 0; tries < 3; tries++) {
		cpu = find_lowest_rq(task);
		if (cpu == -1 || cpu == rq->cpu)
			break;
		lowest_rq = cpu_rq(cpu);
		if (lowest_rq->rt.highest_prio.curr <= task->prio) {
			// It already has something at least as important queued.
			lowest_rq = NULL;
			break;
		}
		if (double_lock_balance(rq, lowest_rq)) {
			// Our lock was dropped: the task may have moved, run, or changed its mind.
			if (unlikely(task_rq(task) != rq ||
				     !cpumask_test_cpu((unsigned int)lowest_rq->cpu,
						       tsk_cpus_allowed(task)) ||
				     task_running(rq, task) || !task_on_rq_queued(task))) {
				double_unlock_balance(rq, lowest_rq);
				lowest_rq = NULL;
				break;
			}
		}
		if (lowest_rq->rt.highest_prio.curr > task->prio)
			break;
		double_unlock_balance(rq, lowest_rq);
		lowest_rq = NULL;
	}
	return lowest_rq;
}

static struct task_struct *pick_next_pushable_task(struct rq *rq)
{
	struct task_struct *p;

	if (!has_pushable_tasks(rq))
		return NULL;
	p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
	BUG_ON(rq->cpu != (int)task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!rt_task(p));
	return p;
}

// Moves the most important waiting task of an overloaded queue to a CPU where it runs at once.
static int push_rt_task(struct rq *rq)
{
	struct task_struct *next_task;
	struct rq *lowest_rq;
	int ret = 0;

	if (!rq->rt.overloaded)
		return 0;
	next_task = pick_next_pushable_task(rq);
	if (!next_task)
		return 0;
retry:
	if (unlikely(next_task == rq->curr)) {
		WARN_ON(1);
		return 0;
	}
	// It will run here next anyway.
	if (unlikely(next_task->prio < rq->curr->prio)) {
		resched_curr(rq);
		return 0;
	}

	get_task_struct(next_task);
	lowest_rq = find_lock_lowest_rq(next_task, rq);
	if (!lowest_rq) {
		struct task_struct *task = pick_next_pushable_task(rq);

		// Still here and still first: nowhere to go; the others will pull when they can.
		if ((int)task_cpu(next_task) == rq->cpu && task == next_task)
			goto out;
		if (!task)
			goto out;
		put_task_struct(next_task);
		next_task = task;
		goto retry;
	}

	deactivate_task(rq, next_task, 0);
	set_task_cpu(next_task, (unsigned int)lowest_rq->cpu);
	activate_task(lowest_rq, next_task, 0);
	ret = 1;
	resched_curr(lowest_rq);
	double_unlock_balance(rq, lowest_rq);
out:
	put_task_struct(next_task);
	return ret;
}

static void push_rt_tasks(struct rq *rq)
{
	while (push_rt_task(rq))
		;
}

#define RT_PUSH_IPI_EXECUTING 1
#define RT_PUSH_IPI_RESTART 2

// The next overloaded CPU after push_cpu, wrapping once, ending before the requester.
static int rto_next_cpu(struct rq *rq)
{
	int prev_cpu = rq->rt.push_cpu;
	unsigned int cpu = cpumask_next(prev_cpu, rq->rd->rto_mask);

	if (prev_cpu < rq->cpu) {
		if (cpu >= (unsigned int)rq->cpu)
			return nr_cpu_ids;
	} else if ((int)cpu >= nr_cpu_ids) {
		cpu = cpumask_first(rq->rd->rto_mask);
		if (cpu >= (unsigned int)rq->cpu)
			return nr_cpu_ids;
	}
	rq->rt.push_cpu = (int)cpu;
	return (int)cpu;
}

static int find_next_push_cpu(struct rq *rq)
{
	int cpu;

	for (;;) {
		cpu = rto_next_cpu(rq);
		if (cpu >= nr_cpu_ids)
			break;
		if (cpu_rq(cpu)->rt.highest_prio.next < rq->rt.highest_prio.curr)
			break;
	}
	return cpu;
}

// Instead of taking every overloaded CPU's lock, send one request that travels from each to
// the next, each pushing its own surplus.
static void tell_cpu_to_push(struct rq *rq)
{
	int cpu;

	if (rq->rt.push_flags & RT_PUSH_IPI_EXECUTING) {
		raw_spin_lock(&rq->rt.push_lock);
		if (rq->rt.push_flags & RT_PUSH_IPI_EXECUTING) {
			// The travelling request starts over once it has done its round.
			rq->rt.push_flags |= RT_PUSH_IPI_RESTART;
			raw_spin_unlock(&rq->rt.push_lock);
			return;
		}
		raw_spin_unlock(&rq->rt.push_lock);
	}
	rq->rt.push_cpu = rq->cpu;
	cpu = find_next_push_cpu(rq);
	if (cpu >= nr_cpu_ids)
		return;
	rq->rt.push_flags = RT_PUSH_IPI_EXECUTING;
	irq_work_queue_on(&rq->rt.push_work, cpu);
}

static void try_to_push_tasks(struct rt_rq *rt_rq)
{
	int this_cpu = rt_rq->push_cpu;
	struct rq *rq, *src_rq = rq_of_rt_rq(rt_rq);
	int cpu;

	BUG_ON(this_cpu != (int)smp_processor_id());
	rq = cpu_rq(this_cpu);
again:
	if (has_pushable_tasks(rq)) {
		raw_spin_lock(&rq->lock);
		push_rt_task(rq);
		raw_spin_unlock(&rq->lock);
	}

	raw_spin_lock(&rt_rq->push_lock);
	if (rt_rq->push_flags & RT_PUSH_IPI_RESTART) {
		rt_rq->push_flags &= ~RT_PUSH_IPI_RESTART;
		rt_rq->push_cpu = src_rq->cpu;
	}
	cpu = find_next_push_cpu(src_rq);
	if (cpu >= nr_cpu_ids)
		rt_rq->push_flags &= ~RT_PUSH_IPI_EXECUTING;
	raw_spin_unlock(&rt_rq->push_lock);

	if (cpu >= nr_cpu_ids)
		return;
	if (unlikely(cpu == rq->cpu))
		goto again;
	irq_work_queue_on(&rt_rq->push_work, cpu);
}

static void push_irq_work_func(struct irq_work *work)
{
	try_to_push_tasks(container_of(work, struct rt_rq, push_work));
}

static int pull_rt_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu, ret = 0, cpu;
	struct task_struct *p;
	struct rq *src_rq;

	if (likely(!rt_overloaded(this_rq)))
		return 0;
	// The count is read before the mask (written in the other order).
	smp_rmb();
	if (sched_feat(RT_PUSH_IPI)) {
		tell_cpu_to_push(this_rq);
		return 0;
	}

	for_each_cpu(cpu, this_rq->rd->rto_mask) {
		if (this_cpu == cpu)
			continue;
		src_rq = cpu_rq(cpu);
		// Read without its lock: a stale value costs one needless lock or one missed pull.
		if (src_rq->rt.highest_prio.next >= this_rq->rt.highest_prio.curr)
			continue;
		double_lock_balance(this_rq, src_rq);
		p = pick_highest_pushable_task(src_rq, this_cpu);
		if (p && p->prio < this_rq->rt.highest_prio.curr) {
			WARN_ON(p == src_rq->curr);
			WARN_ON(!task_on_rq_queued(p));
			// About to run there: leave it.
			if (p->prio < src_rq->curr->prio)
				goto skip;
			ret = 1;
			deactivate_task(src_rq, p, 0);
			set_task_cpu(p, (unsigned int)this_cpu);
			activate_task(this_rq, p, 0);
		}
skip:
		double_unlock_balance(this_rq, src_rq);
	}
	return ret;
}

static void post_schedule_rt(struct rq *rq)
{
	push_rt_tasks(rq);
}

static void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_tasks(rq) &&
	    p->nr_cpus_allowed > 1 && (dl_task(rq->curr) || rt_task(rq->curr)) &&
	    (rq->curr->nr_cpus_allowed < 2 || rq->curr->prio <= p->prio))
		push_rt_tasks(rq);
}

static void set_cpus_allowed_rt(struct task_struct *p, const struct cpumask *new_mask)
{
	unsigned int weight;
	struct rq *rq;

	BUG_ON(!rt_task(p));
	if (!task_on_rq_queued(p))
		return;
	weight = cpumask_weight(new_mask);
	// Only a change between one CPU and several matters here.
	if ((p->nr_cpus_allowed > 1) == (weight > 1))
		return;
	rq = task_rq(p);
	if (weight <= 1) {
		if (!task_current(rq, p))
			dequeue_pushable_task(rq, p);
		BUG_ON(!rq->rt.rt_nr_migratory);
		rq->rt.rt_nr_migratory--;
	} else {
		if (!task_current(rq, p))
			enqueue_pushable_task(rq, p);
		rq->rt.rt_nr_migratory++;
	}
	update_rt_migration(&rq->rt);
}

// ---- On-line and off-line ----

static void __enable_runtime(struct rq *rq)
{
	struct rt_rq *rt_rq = &rq->rt;

	if (unlikely(!scheduler_running))
		return;
	raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

// A CPU leaving takes back what it lent and returns what it borrowed, so the others' budgets
// add up again.
static void __disable_runtime(struct rq *rq)
{
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	struct root_domain *rd = rq->rd;
	struct rt_rq *rt_rq = &rq->rt;
	s64 want;
	int i;

	if (unlikely(!scheduler_running))
		return;
	raw_spin_lock(&rt_b->rt_runtime_lock);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	if (rt_rq->rt_runtime == RUNTIME_INF || rt_rq->rt_runtime == rt_b->rt_runtime)
		goto balanced;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);

	want = (s64)(rt_b->rt_runtime - rt_rq->rt_runtime);
	for_each_cpu(i, rd->span) {
		struct rt_rq *iter = &cpu_rq(i)->rt;
		s64 diff;

		if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF)
			continue;
		raw_spin_lock(&iter->rt_runtime_lock);
		if (want > 0) {
			diff = min_t(s64, (s64)iter->rt_runtime, want);
			iter->rt_runtime -= (u64)diff;
			want -= diff;
		} else {
			iter->rt_runtime -= (u64)want;
			want = 0;
		}
		raw_spin_unlock(&iter->rt_runtime_lock);
		if (!want)
			break;
	}
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	BUG_ON(want);
balanced:
	// Off-line, nothing runs here to be limited.
	rt_rq->rt_runtime = RUNTIME_INF;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	raw_spin_unlock(&rt_b->rt_runtime_lock);
	sched_rt_rq_enqueue(rt_rq);
}

static void rq_online_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	__enable_runtime(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

static void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	__disable_runtime(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

// ---- Class changes and the tick ----

static void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	// The last real-time task here left the class: others may be waiting.
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	if (pull_rt_task(rq))
		resched_curr(rq);
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	int check_resched = 1;

	if (task_on_rq_queued(p) && rq->curr != p) {
		if (p->nr_cpus_allowed > 1 && rq->rt.overloaded && push_rt_task(rq) &&
		    rq != task_rq(p))
			check_resched = 0;
		if (check_resched && p->prio < rq->curr->prio)
			resched_curr(rq);
	}
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		// Less important now: a waiting task elsewhere may deserve this CPU.
		if (oldprio < p->prio)
			pull_rt_task(rq);
		if (p->prio > rq->rt.highest_prio.curr && rq->curr == p)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

// The real-time CPU-time limit: counted in ticks of continuous running, handed to the CPU
// timers as an immediate expiry once exceeded.
static void watchdog(struct rq *, struct task_struct *p)
{
	unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
	unsigned long hard = READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_max);

	if (soft != RLIM_INFINITY) {
		unsigned long next;

		if (p->rt.watchdog_stamp != jiffies) {
			p->rt.timeout++;
			p->rt.watchdog_stamp = jiffies;
		}
		next = DIV_ROUND_UP(min(soft, hard), USEC_PER_SEC / HZ);
		if (p->rt.timeout > next)
			p->cputime_expires.sched_exp = p->se.sum_exec_runtime;
	}
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int)
{
	struct sched_rt_entity *rt_se = &p->rt;

	update_curr_rt(rq);
	watchdog(rq, p);
	if (p->policy != SCHED_RR)
		return;
	if (--p->rt.time_slice)
		return;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	// Alone at its level it keeps the CPU with a fresh slice.
	if (rt_se->run_list.prev != rt_se->run_list.next) {
		requeue_task_rt(rq, p, 0);
		resched_curr(rq);
	}
}

static void set_curr_task_rt(struct rq *rq)
{
	struct task_struct *p = rq->curr;

	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_task(rq, p);
}

static unsigned int get_rr_interval_rt(struct rq *, struct task_struct *task)
{
	return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

// ---- Set-up ----

void init_rt_rq(struct rt_rq *rt_rq)
{
	struct rt_prio_array *array = &rt_rq->active;
	int i;

	for (i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(array->queue + i);
		__clear_bit(i, array->bitmap);
	}
	// The delimiter of the search for the first set bit.
	__set_bit(MAX_RT_PRIO, array->bitmap);

	rt_rq->rt_nr_running = 0;
	rt_rq->highest_prio.curr = MAX_RT_PRIO;
	rt_rq->highest_prio.next = MAX_RT_PRIO;
	rt_rq->rt_nr_migratory = 0;
	rt_rq->rt_nr_total = 0;
	rt_rq->overloaded = 0;
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->push_flags = 0;
	rt_rq->push_cpu = nr_cpu_ids;
	raw_spin_lock_init(&rt_rq->push_lock);
	init_irq_work(&rt_rq->push_work, push_irq_work_func);
	rt_rq->rt_queued = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	rt_rq->rt_runtime = 0;
	raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

// Real-time tasks are never grouped: every group shares the CPUs' single queues.
int alloc_rt_sched_group(struct task_group *, struct task_group *)
{
	return 1;
}

void free_rt_sched_group(struct task_group *)
{
}

void print_rt_stats(struct seq_file *m, int cpu)
{
	rcu_read_lock();
	print_rt_rq(m, cpu, &cpu_rq(cpu)->rt);
	rcu_read_unlock();
}

void init_sched_rt_class(void)
{
	int i;

	for_each_possible_cpu(i)
		cpumask_clear(per_cpu(local_cpu_mask, i));
}

const struct sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.check_preempt_curr = check_preempt_curr_rt,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
	.select_task_rq = select_task_rq_rt,
	.post_schedule = post_schedule_rt,
	.task_woken = task_woken_rt,
	.set_cpus_allowed = set_cpus_allowed_rt,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.set_curr_task = set_curr_task_rt,
	.task_tick = task_tick_rt,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.update_curr = update_curr_rt,
};
