// The fair class by its arithmetic and on a private run queue: weighted time, periods and
// slices, placement, wake-up preemption, the timeline, the tunables' scaling, load tracking and
// group shares.
//
// The private run queue (fair_fixture) is never the CPU's: tasks are plain records whose entities
// sit on its root queue, so the class's operations can be driven one by one. Its CPU number is
// this CPU's, so a reschedule it asks for sets the test's own need-reschedule fold, which each
// case clears again.
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/log2.h>
#include <norvo/ktest_mem.h>
#include <norvo/kthread.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/rbtree_augmented.h>
#include "sched.h"
#include "../time/tick_fixture.h"

// ---- Weighted time ----

static void calc_delta_by_nice(struct ktest *t)
{
	// 4 ms of a nice-0 entity in the virtual time of an entity of the given nice level.
	static const struct {
		int nice;
		u64 want;
	} cases[] = {
		{ -20, 46146 },	   { -10, 428990 },   { -5, 1312399 },	 { -1, 3207517 },
		{ 0, 4000000 },	   { 1, 4995121 },    { 5, 12226865 },	 { 10, 37236363 },
		{ 19, 273066666 },
	};
	for (const auto &c : cases) {
		struct load_weight lw = { (unsigned long)prio_to_weight[c.nice + 20],
					  prio_to_wmult[c.nice + 20] };
		u64 got = __calc_delta(4000000, NICE_0_LOAD, &lw);
		KTEST_EXPECT_EQ(t, got, c.want);
		// Within a part in a million of the exact quotient.
		u64 exact = 4000000ULL * NICE_0_LOAD / lw.weight;
		KTEST_EXPECT_LE(t, got > exact ? got - exact : exact - got, exact / 1000000 + 1);
	}
	// Deltas beyond 32 bits keep their high half (the 96-bit product).
	struct load_weight three = { 3 * NICE_0_LOAD, 0 };
	KTEST_EXPECT_EQ(t, __calc_delta(1000000000000ULL, NICE_0_LOAD, &three), 333333253860ULL);
	struct load_weight heavy = { 88761, 48388 };
	KTEST_EXPECT_EQ(t, __calc_delta(1ULL << 40, NICE_0_LOAD, &heavy), 12684623872ULL);
}

// Task weights keep the table's inverse (2^32 / weight); sums of weights get the computed one,
// (2^32 - 1) / weight, filled in lazily.
static void inverse_weights_pinned(struct ktest *t)
{
	static struct task_struct p;

	for (int nice = -20; nice <= 19; nice++) {
		p.policy = SCHED_NORMAL;
		p.static_prio = 120 + nice;
		set_load_weight(&p);
		KTEST_EXPECT_EQ(t, p.se.load.weight, (unsigned long)prio_to_weight[nice + 20]);
		KTEST_EXPECT_EQ(t, p.se.load.inv_weight, prio_to_wmult[nice + 20]);
	}
	KTEST_EXPECT_EQ(t, prio_to_wmult[20], 4194304U);

	struct load_weight sum = { 0, 0 };
	update_load_add(&sum, 1024);
	KTEST_EXPECT_EQ(t, sum.inv_weight, 0U);
	__calc_delta(1, NICE_0_LOAD, &sum);
	KTEST_EXPECT_EQ(t, sum.inv_weight, 4194303U);
	update_load_add(&sum, 1024);
	KTEST_EXPECT_EQ(t, sum.inv_weight, 0U);
	__calc_delta(1, NICE_0_LOAD, &sum);
	KTEST_EXPECT_EQ(t, sum.inv_weight, 2097151U);
	struct load_weight none = { 0, 0 };
	__calc_delta(1, NICE_0_LOAD, &none);
	KTEST_EXPECT_EQ(t, none.inv_weight, 0xFFFFFFFFU);
}

// ---- The private run queue ----

#define FIXTURE_TASKS 10

struct fair_fixture {
	struct rq rq;
	struct task_group tg;
	struct sched_entity *se[NR_CPUS];
	struct cfs_rq *cfs_rq[NR_CPUS];
	struct task_struct task[FIXTURE_TASKS];
	struct thread_info ti[FIXTURE_TASKS];
	struct task_struct idle;
	struct thread_info idle_ti;
};

static struct fair_fixture fx;

static void fixture_task(struct task_struct *p, struct thread_info *ti, int nice)
{
	p->stack = ti;
	ti->task = p;
	// In the root of every hierarchy, as every task is until one moves it.
	p->cgroups = &init_css_set;
	p->sched_class = &fair_sched_class;
	p->policy = SCHED_NORMAL;
	p->static_prio = p->prio = p->normal_prio = 120 + nice;
	set_load_weight(p);
	p->se.cfs_rq = &fx.rq.cfs;
	p->se.parent = NULL;
	INIT_LIST_HEAD(&p->se.group_node);
	RB_CLEAR_NODE(&p->se.run_node);
}

static void fixture_enter(void)
{
	memset(&fx, 0, sizeof(fx));
	fx.rq.cpu = (int)smp_processor_id();
	init_cfs_rq(&fx.rq.cfs);
	INIT_LIST_HEAD(&fx.rq.leaf_cfs_rq_list);
	INIT_LIST_HEAD(&fx.rq.cfs_tasks);
	fx.tg.se = fx.se;
	fx.tg.cfs_rq = fx.cfs_rq;
	fx.tg.shares = NICE_0_LOAD;
	fx.rq.cfs.rq = &fx.rq;
	fx.rq.cfs.tg = &fx.tg;
	for (int i = 0; i < FIXTURE_TASKS; i++)
		fixture_task(&fx.task[i], &fx.ti[i], 0);
	fx.idle.stack = &fx.idle_ti;
	fx.idle_ti.task = &fx.idle;
	fx.idle.sched_class = &idle_sched_class;
	fx.rq.idle = fx.rq.curr = &fx.idle;
	// The figures below are those of one CPU; the tunables grow with the CPUs online.
	sysctl_sched_latency = normalized_sysctl_sched_latency;
	sysctl_sched_min_granularity = normalized_sysctl_sched_min_granularity;
	sysctl_sched_wakeup_granularity = normalized_sysctl_sched_wakeup_granularity;
}

// Undoes what a reschedule of the fixture's current task did to the real CPU's word, and gives
// the tunables back their values for the CPUs online.
static void fixture_leave(void)
{
	clear_preempt_need_resched();
	update_sysctl();
}

static void enqueue(struct task_struct *p, int flags)
{
	fair_sched_class.enqueue_task(&fx.rq, p, flags);
	p->on_rq = TASK_ON_RQ_QUEUED;
}

static struct task_struct *pick(struct task_struct *prev)
{
	struct task_struct *p = fair_sched_class.pick_next_task(&fx.rq, prev);

	if (p)
		fx.rq.curr = p;
	return p;
}

// ---- Periods and slices ----

static void period_and_slice(struct ktest *t)
{
	static const struct {
		unsigned long nr;
		u64 period;
		u64 slice;	// of each of nr nice-0 entities
	} cases[] = {
		// The queue's weight is a sum: its inverse is the computed (2^32 - 1) / weight.
		{ 1, 6000000, 5999998 }, { 2, 6000000, 2999998 }, { 3, 6000000, 1999999 },
		{ 4, 6000000, 1499998 }, { 8, 6000000, 749998 },  { 9, 6750000, 749998 },
	};
	for (const auto &c : cases) {
		fixture_enter();
		for (unsigned long i = 0; i < c.nr; i++)
			enqueue(&fx.task[i], 0);
		KTEST_EXPECT_EQ(t, fx.rq.cfs.nr_running, c.nr);
		KTEST_EXPECT_EQ(t, fx.rq.nr_running, c.nr);
		KTEST_EXPECT_EQ(t, __sched_period(c.nr), c.period);
		KTEST_EXPECT_EQ(t, sched_slice(&fx.rq.cfs, &fx.task[0].se), c.slice);
		// An entity not queued yet is counted in, its weight added.
		struct load_weight with_it = { (c.nr + 1) * NICE_0_LOAD, 0 };
		KTEST_EXPECT_EQ(t, sched_slice(&fx.rq.cfs, &fx.task[c.nr].se),
				__calc_delta(__sched_period(c.nr + 1), NICE_0_LOAD, &with_it));
	}
	KTEST_EXPECT_EQ(t, __sched_period(12), 9000000ULL);

	// Weighted shares of one period: nice 0 and nice 5.
	fixture_enter();
	fixture_task(&fx.task[1], &fx.ti[1], 5);
	enqueue(&fx.task[0], 0);
	enqueue(&fx.task[1], 0);
	KTEST_EXPECT_EQ(t, sched_slice(&fx.rq.cfs, &fx.task[0].se), 4520971ULL);
	KTEST_EXPECT_EQ(t, sched_slice(&fx.rq.cfs, &fx.task[1].se), 1479028ULL);
	KTEST_EXPECT_EQ(t, fx.rq.load.weight, 1024UL + 335);
	fixture_leave();
}

// ---- Placement ----

static void placement(struct ktest *t)
{
	struct cfs_rq *q = &fx.rq.cfs;
	unsigned int saved = sysctl_sched_features;

	fixture_enter();
	enqueue(&fx.task[0], 0);
	u64 min = q->min_vruntime;

	// A new entity starts one virtual slice behind (START_DEBIT).
	struct sched_entity *se = &fx.task[1].se;
	se->vruntime = min - 1000000000;
	place_entity(q, se, 1);
	KTEST_EXPECT_EQ(t, se->vruntime, min + 2999998);
	sysctl_sched_features &= ~(1U << __SCHED_FEAT_START_DEBIT);
	se->vruntime = min - 1000000000;
	place_entity(q, se, 1);
	KTEST_EXPECT_EQ(t, se->vruntime, min);

	// A long sleeper is credited half a latency period, never more.
	se->vruntime = min - 100000000;
	place_entity(q, se, 0);
	KTEST_EXPECT_EQ(t, se->vruntime, min - 3000000);
	sysctl_sched_features &= ~(1U << __SCHED_FEAT_GENTLE_FAIR_SLEEPERS);
	se->vruntime = min - 100000000;
	place_entity(q, se, 0);
	KTEST_EXPECT_EQ(t, se->vruntime, min - 6000000);
	// A brief sleeper keeps its own, later, virtual time.
	se->vruntime = min - 1000;
	place_entity(q, se, 0);
	KTEST_EXPECT_EQ(t, se->vruntime, min - 1000);
	sysctl_sched_features = saved;

	// Enqueued as a wake-up, the entity is placed; as anything else, its relative vruntime is
	// made absolute.
	fixture_enter();
	enqueue(&fx.task[0], 0);
	min = q->min_vruntime;
	fx.task[1].se.vruntime = min - 100000000;
	enqueue(&fx.task[1], ENQUEUE_WAKEUP);
	KTEST_EXPECT_EQ(t, fx.task[1].se.vruntime, min - 3000000);
	fx.task[2].se.vruntime = 5000;
	enqueue(&fx.task[2], 0);
	KTEST_EXPECT_EQ(t, fx.task[2].se.vruntime, min + 5000);
	fixture_leave();
}

// A wake-up charges the running task first and places the wakee against the minimum that charge
// moved: the running task's time, or the leftmost waiting entity's if that is earlier. The
// queue's minimum and its unlocked copy both follow.
static void placement_after_charge(struct ktest *t)
{
	const u64 base = 1ULL << 40, ms = 1000000;
	static const struct {
		u64 ran;	// nanoseconds the running task ran before the wake-up
		s64 slept;	// the wakee's relative virtual time (negative: behind the minimum)
		s64 waiting;	// a waiting task's time ahead of the running one at its pick, or 0
		s64 floor;	// the minimum after the charge, from the running task's time at its pick
		s64 placed;	// the wakee's virtual time, from the same
	} cases[] = {
		{ 2 * ms, -100 * (s64)ms, 0, 2 * ms, -1 * (s64)ms },	// a long sleeper: half a period
		{ 2 * ms, -1000, 0, 2 * ms, -1000 },			// a brief one keeps its own
		{ 10 * ms, -1000, 0, 10 * ms, 7 * ms },			// the charge outran it
		{ 5 * ms, -100 * (s64)ms, 1 * ms, 1 * ms, -2 * (s64)ms },	// the leftmost is earlier
	};
	for (const auto &c : cases) {
		fixture_enter();
		struct task_struct *a = &fx.task[0], *b = &fx.task[1], *w = &fx.task[2];
		fx.rq.clock_task = base;
		a->se.vruntime = 1000 * ms;
		enqueue(a, 0);
		if (c.waiting) {
			w->se.vruntime = 1000 * ms + (u64)c.waiting;
			enqueue(w, 0);
		}
		KTEST_ASSERT(t, pick(&fx.idle) == a);
		// The minimum level with the running task, as its first charge would leave it.
		u64 at_pick = a->se.vruntime;
		fx.rq.cfs.min_vruntime = fx.rq.cfs.min_vruntime_copy = at_pick;

		fx.rq.clock_task = base + c.ran;
		b->se.vruntime = (u64)c.slept;
		enqueue(b, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
		KTEST_EXPECT_EQ(t, a->se.vruntime, at_pick + c.ran);
		KTEST_EXPECT_EQ(t, (s64)(fx.rq.cfs.min_vruntime - at_pick), c.floor);
		KTEST_EXPECT_EQ(t, fx.rq.cfs.min_vruntime_copy, fx.rq.cfs.min_vruntime);
		KTEST_EXPECT_EQ(t, (s64)(b->se.vruntime - at_pick), c.placed);
		fixture_leave();
	}
}

// ---- Timeline ----

static void timeline_order(struct ktest *t)
{
	fixture_enter();
	// Equal virtual times: first come, first served.
	for (int i = 0; i < 4; i++) {
		fx.task[i].se.vruntime = 0;
		enqueue(&fx.task[i], 0);
	}
	struct task_struct *prev = &fx.idle;
	for (int i = 0; i < 4; i++) {
		struct task_struct *p = pick(prev);
		KTEST_EXPECT_EQ(t, p, &fx.task[i]);
		// Take it off the queue, as a sleep would.
		fair_sched_class.dequeue_task(&fx.rq, p, DEQUEUE_SLEEP);
		p->on_rq = 0;
		prev = p;
	}
	KTEST_EXPECT(t, pick(prev) == NULL);

	// Across the wrap of the 64-bit virtual time: the queue starts 2^20 below it.
	fixture_enter();
	KTEST_EXPECT_EQ(t, fx.rq.cfs.min_vruntime, (u64)-(1LL << 20));
	static const s64 offsets[] = { 3 << 20, 1 << 19, 2 << 20, 0 };
	for (int i = 0; i < 4; i++) {
		fx.task[i].se.vruntime = (u64)offsets[i];
		enqueue(&fx.task[i], 0);
	}
	static const int order[] = { 3, 1, 2, 0 };
	prev = &fx.idle;
	for (int i : order) {
		struct task_struct *p = pick(prev);
		KTEST_EXPECT_EQ(t, p, &fx.task[i]);
		u64 before = fx.rq.cfs.min_vruntime;
		fair_sched_class.dequeue_task(&fx.rq, p, DEQUEUE_SLEEP);
		p->on_rq = 0;
		// The floor follows the entities past zero and never moves back.
		KTEST_EXPECT_GE(t, (s64)(fx.rq.cfs.min_vruntime - before), 0);
		prev = p;
	}
	KTEST_EXPECT_EQ(t, fx.rq.cfs.min_vruntime, (u64)(3 << 20) - (1 << 20));
	fixture_leave();
}

// The timeline after each switch on one queue: the queued entities but the running one, in
// order, the leftmost cached, the root black and without a parent.
static bool timeline_holds(struct cfs_rq *q, struct task_struct *const *want, int n)
{
	struct rb_node *node = rb_first(&q->tasks_timeline), *root = q->tasks_timeline.rb_node;

	if (q->rb_leftmost != node)
		return false;
	for (int i = 0; i < n; i++, node = rb_next(node))
		if (node != &want[i]->se.run_node)
			return false;
	return !node && (!root || root->__rb_parent_color == RB_BLACK);
}

// A preempted task goes back into the tree while the picked one leaves it, then the picked one
// sleeps: with one task waiting the tree empties and fills again; with more it rebalances. The
// preempted task lands after the waiting ones of equal virtual time.
static void timeline_across_switches(struct ktest *t)
{
	static const struct {
		int waiting;
		s64 lead;	// the preempted task's virtual time past the first waiting one's
	} cases[] = {
		{ 1, 4000000 }, { 1, 0 },	{ 2, 4000000 }, { 2, 1000000 },
		{ 2, 500000 },	{ 3, 2000000 }, { 3, 500000 },	{ 3, 4000000 },
	};
	for (const auto &c : cases) {
		fixture_enter();
		struct task_struct *a = &fx.task[0], *want[FIXTURE_TASKS];
		int n = 0;

		enqueue(a, 0);
		KTEST_EXPECT_EQ(t, pick(&fx.idle), a);
		for (int i = 1; i <= c.waiting; i++) {
			fx.task[i].se.vruntime = (u64)i * 1000000;
			enqueue(&fx.task[i], 0);
		}
		a->se.vruntime = fx.task[1].se.vruntime + (u64)c.lead;
		bool placed = false;
		for (int i = 2; i <= c.waiting; i++) {
			if (!placed && (s64)(fx.task[i].se.vruntime - a->se.vruntime) > 0) {
				want[n++] = a;
				placed = true;
			}
			want[n++] = &fx.task[i];
		}
		if (!placed)
			want[n++] = a;

		KTEST_EXPECT_EQ(t, pick(a), &fx.task[1]);
		KTEST_EXPECT(t, timeline_holds(&fx.rq.cfs, want, n));
		KTEST_EXPECT_EQ(t, fx.rq.cfs.curr, &fx.task[1].se);
		fair_sched_class.dequeue_task(&fx.rq, &fx.task[1], DEQUEUE_SLEEP);
		fx.task[1].on_rq = 0;
		KTEST_EXPECT_EQ(t, pick(&fx.task[1]), want[0]);
		KTEST_EXPECT(t, timeline_holds(&fx.rq.cfs, want + 1, n - 1));
		KTEST_EXPECT_EQ(t, fx.rq.cfs.curr, &want[0]->se);
		fixture_leave();
	}
}

// A pick that switches away from a queued task charges it the time since its last charge, once,
// before it goes back into the tree: its run time, its virtual time at its weight, and the clock
// it is charged from next; the picked task starts its turn at the same clock.
static void preempted_task_charged_once(struct ktest *t)
{
	const u64 base = 1ULL << 40, ms = 1000000;
	static const struct {
		int nice;
		u64 ran;
		u32 weight;
	} cases[] = {
		{ 0, 3 * ms, 1024 }, { 5, 3 * ms, 335 }, { -5, 2 * ms, 3121 }, { 0, 0, 1024 },
	};
	for (const auto &c : cases) {
		fixture_enter();
		struct task_struct *a = &fx.task[0], *b = &fx.task[1], *want[] = { a };
		fixture_task(a, &fx.ti[0], c.nice);
		fx.rq.clock_task = base;
		a->se.vruntime = 1000 * ms;
		enqueue(a, 0);
		KTEST_ASSERT(t, pick(&fx.idle) == a);
		b->se.vruntime = 1000 * ms - 100 * ms;
		b->se.sum_exec_runtime = 7 * ms;
		enqueue(b, 0);
		u64 vruntime = a->se.vruntime, sum = a->se.sum_exec_runtime;

		fx.rq.clock_task = base + c.ran;
		KTEST_EXPECT_EQ(t, pick(a), b);
		KTEST_EXPECT_EQ(t, a->se.sum_exec_runtime - sum, c.ran);
		// The reciprocal weights may leave the quotient a nanosecond short.
		u64 exact = c.ran * NICE_0_LOAD / c.weight, got = a->se.vruntime - vruntime;
		KTEST_EXPECT(t, got == exact || got + 1 == exact);
		KTEST_EXPECT_EQ(t, a->se.exec_start, base + c.ran);
		KTEST_EXPECT_EQ(t, b->se.exec_start, base + c.ran);
		KTEST_EXPECT_EQ(t, b->se.prev_sum_exec_runtime, 7 * ms);
		KTEST_EXPECT_EQ(t, fx.rq.cfs.curr, &b->se);
		KTEST_EXPECT(t, timeline_holds(&fx.rq.cfs, want, 1));
		fixture_leave();
	}
}

// The sleep's dequeue and pick in one call, and the activations with their preemption test, leave
// the private queue, its tasks and their load exactly as the class's separate calls leave it:
// the whole fixture is compared. Tasks wait with and without buddies, sleep and wake across a
// load period's end, preempt or not; a task of another class being runnable stops the pick.

enum combined_step { SLEEP_PICK, WAKE, FORK };

struct combined_step_case {
	enum combined_step step;
	int waiting;		// tasks queued besides the running one
	u64 ran;		// nanoseconds since the running task was picked
	s64 lead;		// the waking task's virtual time behind the running one's
	int buddy;		// 1: the first waiting task is the next buddy, 2: the last buddy, 3: the
				// skip buddy; 4: the running task is the last buddy
	bool other_class;	// a task of another class is runnable
	int wake_flags;
	bool flagged;		// the running task's switch is already asked for
};

static struct task_struct *combined_next;

static void combined_steps_scene(const struct combined_step_case *c, bool combined)
{
	const u64 base = 1ULL << 40;
	struct task_struct *a = &fx.task[0], *w = &fx.task[FIXTURE_TASKS - 1];

	fixture_enter();
	fx.rq.clock_task = base;
	a->se.vruntime = 2000000;
	enqueue(a, 0);
	for (int i = 1; i <= c->waiting; i++) {
		fx.task[i].se.vruntime = 2000000 + (u64)i * 700000;
		enqueue(&fx.task[i], 0);
	}
	if (c->step == WAKE) {
		// w ran earlier and sleeps.
		enqueue(w, 0);
		fair_sched_class.dequeue_task(&fx.rq, w, DEQUEUE_SLEEP);
		w->on_rq = 0;
	}
	fx.rq.clock_task = base + 300000;
	pick(&fx.idle);
	if (c->buddy == 1)
		fx.rq.cfs.next = &fx.task[1].se;
	if (c->buddy == 2)
		fx.rq.cfs.last = &fx.task[1].se;
	if (c->buddy == 3)
		fx.rq.cfs.skip = &fx.task[1].se;
	if (c->buddy == 4)
		fx.rq.cfs.last = &fx.rq.curr->se;
	fx.rq.clock_task = base + 300000 + c->ran;
	if (c->other_class)
		fx.rq.nr_running++;

	struct task_struct *curr = fx.rq.curr;
	switch (c->step) {
	case SLEEP_PICK:
		if (combined) {
			combined_next = sleep_pick_next_task_fair(&fx.rq, curr);
		} else {
			fair_sched_class.dequeue_task(&fx.rq, curr, DEQUEUE_SLEEP);
			curr->on_rq = 0;
			combined_next = RETRY_TASK;
			if (fx.rq.nr_running == fx.rq.cfs.h_nr_running)
				combined_next = fair_sched_class.pick_next_task(&fx.rq, curr);
		}
		break;
	case WAKE:
		if (c->flagged)
			set_tsk_need_resched(curr);
		w->se.vruntime = curr->se.vruntime - (u64)c->lead;
		fair_sched_class.task_waking(w);
		// A wake-up on the task's own queue: its time stays absolute.
		if (combined) {
			wake_up_activate_fair(&fx.rq, w, c->wake_flags);
		} else {
			fair_sched_class.enqueue_task(&fx.rq, w, ENQUEUE_WAKEUP);
			w->on_rq = TASK_ON_RQ_QUEUED;
			fair_sched_class.check_preempt_curr(&fx.rq, w, c->wake_flags);
		}
		break;
	case FORK:
		// Placed relative to the queue, as the fork's hook leaves a child.
		w->se.vruntime = (u64)c->lead;
		if (combined) {
			new_task_activate_fair(&fx.rq, w);
		} else {
			init_task_runnable_average(w);
			fair_sched_class.enqueue_task(&fx.rq, w, 0);
			w->on_rq = TASK_ON_RQ_QUEUED;
			fair_sched_class.check_preempt_curr(&fx.rq, w, WF_FORK);
		}
		break;
	}
}

static void combined_steps_agree(struct ktest *t)
{
	static const struct combined_step_case cases[] = {
		{ SLEEP_PICK, 1, 200000, 0, 0, false, 0 },
		{ SLEEP_PICK, 2, 200000, 0, 0, false, 0 },
		{ SLEEP_PICK, 3, 5000000, 0, 0, false, 0 },	// past a load period's end
		{ SLEEP_PICK, 3, 200000, 0, 1, false, 0 },
		{ SLEEP_PICK, 2, 200000, 0, 2, false, 0 },
		{ SLEEP_PICK, 2, 200000, 0, 3, false, 0 },	// the runner-up wins
		{ SLEEP_PICK, 2, 200000, 0, 4, false, 0 },	// the sleep clears the only mark
		{ SLEEP_PICK, 2, 200000, 0, 0, true, 0 },
		{ WAKE, 0, 200000, 0, 0, false, 0 },
		{ WAKE, 1, 200000, 2000000, 0, false, 0 },	// preempts
		{ WAKE, 1, 200000, 500000, 0, false, WF_SYNC },	// within the granularity
		{ WAKE, 2, 5000000, -1000000, 0, false, 0 },
		{ FORK, 0, 200000, 0, 0, false, 0 },
		{ FORK, 2, 5000000, 3000000, 0, false, 0 },
	};
	// The separate calls' fixture, off the image (which a 32 MB machine must still load).
	struct fair_fixture *separate = (struct fair_fixture *)kmalloc(sizeof(fx), GFP_KERNEL);

	KTEST_ASSERT(t, separate);
	for (const auto &c : cases) {
		combined_steps_scene(&c, false);
		struct task_struct *next = combined_next;
		bool resched = test_tsk_need_resched(fx.rq.curr);
		memcpy(separate, &fx, sizeof(fx));
		fixture_leave();

		combined_steps_scene(&c, true);
		KTEST_EXPECT_EQ(t, combined_next, next);
		KTEST_EXPECT_EQ(t, (bool)test_tsk_need_resched(fx.rq.curr), resched);
		KTEST_EXPECT(t, !memcmp(&fx, separate, sizeof(fx)));
		fixture_leave();
	}
	kfree(separate);
}

// The marks a wake-up leaves, by the class's hook and by the combined activation alike: the next
// buddy for a wakee that preempts by lag, or for any wakee but a fork's with NEXT_BUDDY on and a
// full period's worth of tasks queued (then the preempted task is the last buddy too); nothing for
// one within the granularity otherwise. Seven waiting tasks and the running one make the eight
// that fill a period. A running task whose switch is asked for already gets no mark from the
// preemption, only NEXT_BUDDY's, and keeps its flag.
static void wakeup_marks(struct ktest *t)
{
	static const struct {
		int waiting;
		s64 lead;	// the wakee's virtual time behind the running task's
		bool next_buddy;
		int wake_flags;
		bool resched, next, last;
		bool flagged;	// the running task's flag set before the wake-up
	} cases[] = {
		{ 1, 2000000, false, 0, true, true, false },
		{ 1, 500000, false, 0, false, false, false },
		{ 7, 2000000, false, 0, true, true, true },
		{ 7, 500000, false, 0, false, false, false },
		{ 1, 500000, true, 0, false, false, false },
		{ 7, 500000, true, 0, false, true, false },
		{ 7, 2000000, true, 0, true, true, true },
		{ 7, 500000, true, WF_FORK, false, false, false },
		{ 7, 2000000, true, WF_FORK, true, true, true },
		{ 1, 2000000, false, 0, true, false, false, true },
		{ 7, 2000000, true, 0, true, true, false, true },
	};
	const unsigned int saved = sysctl_sched_features;

	for (const auto &c : cases) {
		for (int combined = 0; combined < 2; combined++) {
			const struct combined_step_case scene = { WAKE, c.waiting, 200000, c.lead, 0,
								  false, c.wake_flags, c.flagged };

			const unsigned int last = saved | (1U << __SCHED_FEAT_LAST_BUDDY);

			sysctl_sched_features = c.next_buddy ? last | (1U << __SCHED_FEAT_NEXT_BUDDY)
							     : last & ~(1U << __SCHED_FEAT_NEXT_BUDDY);
			combined_steps_scene(&scene, combined);
			sysctl_sched_features = saved;
			struct task_struct *a = &fx.task[0], *w = &fx.task[FIXTURE_TASKS - 1];

			KTEST_EXPECT_EQ(t, fx.rq.curr, a);
			KTEST_EXPECT_EQ(t, (bool)test_tsk_need_resched(a), c.resched);
			KTEST_EXPECT_EQ(t, fx.rq.cfs.next, c.next ? &w->se : NULL);
			KTEST_EXPECT_EQ(t, fx.rq.cfs.last, c.last ? &a->se : NULL);
			KTEST_EXPECT(t, !fx.rq.cfs.skip);
			fixture_leave();
		}
	}
}

// The running entity leaving for another queue or class while the queue's floor is still below
// zero: its vruntime, made relative, must not become the floor.
static void running_entity_moves_early(struct ktest *t)
{
	static const struct {
		int queued;	// entities queued, the first of which runs
		u64 rel_vruntime[2];
	} cases[] = {
		{ 1, { 0, 0 } },
		{ 2, { 0, 1 << 20 } },
		{ 2, { 1 << 18, 1 << 20 } },
	};
	for (const auto &c : cases) {
		fixture_enter();
		for (int i = 0; i < c.queued; i++) {
			fx.task[i].se.vruntime = c.rel_vruntime[i];
			enqueue(&fx.task[i], 0);
		}
		struct task_struct *p = pick(&fx.idle);
		KTEST_EXPECT_EQ(t, p, &fx.task[0]);
		// It is the earliest entity, so it sets the floor and leaves with no lag.
		u64 floor = p->se.vruntime;
		fair_sched_class.dequeue_task(&fx.rq, p, 0);
		p->on_rq = 0;
		KTEST_EXPECT_EQ(t, fx.rq.cfs.min_vruntime, floor);
		KTEST_EXPECT_EQ(t, fx.rq.cfs.min_vruntime_copy, floor);
		KTEST_EXPECT_EQ(t, p->se.vruntime, 0ULL);
		fixture_leave();
	}
}

// ---- Wake-up preemption ----

// A wake-up that moves a sleeper takes its lag from the queue it leaves, and its enqueue on the
// new queue adds that queue's minimum; a task the balancer moves was made relative by its dequeue
// and keeps that. Either way the lag survives the move, whatever the two minimums are. (A wake-up
// on the sleeper's own queue keeps its time absolute: combined_steps_agree drives that one.)
static void moved_wakee_keeps_lag(struct ktest *t)
{
	static const struct {
		const char *name;
		long state;	// the task's state at the move
		s64 lag;	// its virtual time minus the old queue's minimum
		s64 placed;	// its virtual time minus the new queue's minimum, once enqueued
	} cases[] = {
		{ "woken, a little behind", TASK_WAKING, -1000, -1000 },
		{ "woken, ahead", TASK_WAKING, 2000000, 2000000 },
		{ "woken after a long sleep: credited half a latency", TASK_WAKING, -100000000, -3000000 },
		{ "queued, moved by the balancer", TASK_RUNNING, 5000, 5000 },
	};
	const u64 new_min = 7ULL << 40;

	for (const auto &c : cases) {
		fixture_enter();
		enqueue(&fx.task[0], 0);
		struct cfs_rq *q = &fx.rq.cfs;
		struct task_struct *w = &fx.task[1];
		u64 old_min = q->min_vruntime;

		w->state = c.state;
		// A sleeper's time is absolute; a dequeued task's already relative.
		w->se.vruntime = c.state == TASK_WAKING ? old_min + (u64)c.lag : (u64)c.lag;
		fair_sched_class.migrate_task_rq(w, (int)smp_processor_id());
		KTEST_EXPECT_EQ(t, (s64)w->se.vruntime, c.lag);

		// The same fixture queue stands for the new one, with another minimum.
		q->min_vruntime = q->min_vruntime_copy = new_min;
		fx.task[0].se.vruntime = new_min;
		enqueue(w, c.state == TASK_WAKING ? ENQUEUE_WAKEUP | ENQUEUE_WAKING : 0);
		KTEST_EXPECT_EQ(t, (s64)(w->se.vruntime - new_min), c.placed);
		w->state = TASK_RUNNING;
		fixture_leave();
	}
}

static void wakeup_threshold(struct ktest *t)
{
	static struct sched_entity curr, se;

	// The granularity is 1 ms of a nice-0 wakee's virtual time (one CPU's figure).
	sysctl_sched_wakeup_granularity = normalized_sysctl_sched_wakeup_granularity;
	curr.load.weight = se.load.weight = NICE_0_LOAD;
	curr.load.inv_weight = se.load.inv_weight = 4194304;
	static const struct {
		s64 lead;	// curr's vruntime minus the wakee's
		int want;
	} cases[] = {
		{ -5, -1 }, { 0, -1 }, { 1, 0 }, { 1000000, 0 }, { 1000001, 1 }, { 50000000, 1 },
	};
	for (const auto &c : cases) {
		curr.vruntime = 1ULL << 40;
		se.vruntime = curr.vruntime - (u64)c.lead;
		KTEST_EXPECT_EQ(t, wakeup_preempt_entity(&curr, &se), c.want);
	}
	// A lighter wakee's granularity is longer in its own virtual time: 1 ms x 1024 / 335.
	se.load.weight = 335;
	se.load.inv_weight = 12820798;
	se.vruntime = curr.vruntime - 3056716;
	KTEST_EXPECT_EQ(t, wakeup_preempt_entity(&curr, &se), 0);
	se.vruntime--;
	KTEST_EXPECT_EQ(t, wakeup_preempt_entity(&curr, &se), 1);
	update_sysctl();
}

// The class's wake-up test on the private queue: at and just past the threshold, and by policy.
static void wakeup_preemption(struct ktest *t)
{
	static const struct {
		unsigned int curr_policy, wakee_policy;
		s64 lead;
		bool preempts;
	} cases[] = {
		{ SCHED_NORMAL, SCHED_NORMAL, 1000000, false },
		{ SCHED_NORMAL, SCHED_NORMAL, 1000001, true },
		{ SCHED_NORMAL, SCHED_BATCH, 50000000, false },
		{ SCHED_NORMAL, SCHED_IDLE, 50000000, false },
		{ SCHED_IDLE, SCHED_NORMAL, -50000000, true },
		{ SCHED_IDLE, SCHED_IDLE, 50000000, false },
	};
	for (const auto &c : cases) {
		fixture_enter();
		struct task_struct *a = &fx.task[0], *b = &fx.task[1];
		a->policy = c.curr_policy;
		b->policy = c.wakee_policy;
		a->se.vruntime = 0;
		enqueue(a, 0);
		KTEST_EXPECT_EQ(t, pick(&fx.idle), a);
		b->se.vruntime = a->se.vruntime - (u64)c.lead;
		enqueue(b, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
		b->se.vruntime = a->se.vruntime - (u64)c.lead;
		fair_sched_class.check_preempt_curr(&fx.rq, b, 0);
		KTEST_EXPECT_EQ(t, (bool)test_tsk_need_resched(a), c.preempts);
		// Preempting by lag makes the wakee the next buddy.
		if (c.preempts && c.curr_policy == SCHED_NORMAL)
			KTEST_EXPECT_EQ(t, fx.rq.cfs.next, &b->se);
		fixture_leave();
	}
}

// The marks a pick weighs: a running task a far behind, b the leftmost waiting task and c behind
// b by a granularity and more or less. The next buddy wins within a granularity of the leftmost
// and the last buddy likewise, the next above the last; the skip buddy gives way to a runner-up
// within a granularity. The pick clears the winner's marks only.
static void buddies_decide_the_pick(struct ktest *t)
{
	static const struct {
		const char *name;
		s64 c_behind;		// c's virtual time minus b's, in granularities / 2
		int next, last, skip;	// which task each mark names (0 a, 1 b, 2 c), or -1
		int picked;
		int next_after, last_after, skip_after;
	} cases[] = {
		{ "no mark", 1, -1, -1, -1, 1, -1, -1, -1 },
		{ "next the leftmost", 1, 1, -1, -1, 1, -1, -1, -1 },
		{ "next within a granularity", 2, 2, -1, -1, 2, -1, -1, -1 },
		{ "next beyond it", 3, 2, -1, -1, 1, 2, -1, -1 },
		{ "next the running task", 1, 0, -1, -1, 1, 0, -1, -1 },
		{ "last within a granularity", 2, -1, 2, -1, 2, -1, -1, -1 },
		{ "next over last", 1, 2, 1, -1, 2, -1, 1, -1 },
		{ "last over a next beyond", 3, 2, 1, -1, 1, 2, -1, -1 },
		{ "skip the leftmost", 1, -1, -1, 1, 2, -1, -1, 1 },
		{ "skip with the next the runner-up", 1, 2, -1, 1, 2, -1, -1, 1 },
	};
	for (const auto &c : cases) {
		fixture_enter();
		const s64 half = (s64)sysctl_sched_wakeup_granularity / 2;
		struct sched_entity *se[3];

		for (int i = 0; i < 3; i++)
			se[i] = &fx.task[i].se;
		enqueue(&fx.task[0], 0);
		KTEST_EXPECT_EQ(t, pick(&fx.idle), &fx.task[0]);
		// Relative to the queue's minimum, a's time, at the enqueue.
		fx.task[1].se.vruntime = (u64)(-10 * half);
		enqueue(&fx.task[1], 0);
		fx.task[2].se.vruntime = (u64)((c.c_behind - 10) * half);
		enqueue(&fx.task[2], 0);
		fx.rq.cfs.next = c.next < 0 ? NULL : se[c.next];
		fx.rq.cfs.last = c.last < 0 ? NULL : se[c.last];
		fx.rq.cfs.skip = c.skip < 0 ? NULL : se[c.skip];

		struct task_struct *p = pick(&fx.task[0]);
		KTEST_EXPECT_MSG(t, p == &fx.task[c.picked], "%s: picked task %d", c.name,
				 (int)(p - fx.task));
		KTEST_EXPECT_MSG(t, fx.rq.cfs.next == (c.next_after < 0 ? NULL : se[c.next_after]),
				 "%s: next mark", c.name);
		KTEST_EXPECT_MSG(t, fx.rq.cfs.last == (c.last_after < 0 ? NULL : se[c.last_after]),
				 "%s: last mark", c.name);
		KTEST_EXPECT_MSG(t, fx.rq.cfs.skip == (c.skip_after < 0 ? NULL : se[c.skip_after]),
				 "%s: skip mark", c.name);
		fixture_leave();
	}
}

// Yield with one task does nothing; otherwise the yielder becomes the skip buddy.
static void yield_skip_buddy(struct ktest *t)
{
	fixture_enter();
	struct task_struct *a = &fx.task[0], *b = &fx.task[1];
	enqueue(a, 0);
	KTEST_EXPECT_EQ(t, pick(&fx.idle), a);
	fair_sched_class.yield_task(&fx.rq);
	KTEST_EXPECT(t, fx.rq.cfs.skip == NULL);
	b->se.vruntime = 500000;
	enqueue(b, 0);
	fair_sched_class.yield_task(&fx.rq);
	KTEST_EXPECT_EQ(t, fx.rq.cfs.skip, &a->se);
	KTEST_EXPECT(t, fx.rq.clock_skip_update & RQCF_REQ_SKIP);
	// b is half a granularity behind: the skip buddy gives way to it.
	KTEST_EXPECT_EQ(t, pick(a), b);
	// Picking b clears only the buddies that name b.
	KTEST_EXPECT_EQ(t, fx.rq.cfs.skip, &a->se);
	fixture_leave();
}

// ---- Tunables ----

// The factor the default (logarithmic) scaling gives the CPUs online now: 1 + log2 of their
// count, at most 8 of them.
static unsigned int online_log_factor(void)
{
	return 1 + (unsigned int)ilog2(min(num_online_cpus(), 8u));
}

static void tunable_scaling(struct ktest *t)
{
	static const struct {
		unsigned int cpus, mode;
		unsigned int latency;
	} cases[] = {
		{ 1, 1, 6000000 },  { 2, 1, 12000000 }, { 4, 1, 18000000 }, { 8, 1, 24000000 },
		{ 16, 1, 24000000 }, { 8, 0, 6000000 }, { 4, 2, 24000000 }, { 16, 2, 48000000 },
	};
	unsigned int saved_mode = sysctl_sched_tunable_scaling;

	for (const auto &c : cases) {
		sysctl_sched_tunable_scaling = c.mode;
		update_sysctl_for(c.cpus);
		KTEST_EXPECT_EQ(t, sysctl_sched_latency, c.latency);
		KTEST_EXPECT_EQ(t, sysctl_sched_min_granularity, c.latency / 8);
		KTEST_EXPECT_EQ(t, sysctl_sched_wakeup_granularity, c.latency / 6);
	}
	sysctl_sched_tunable_scaling = saved_mode;
	update_sysctl();
	KTEST_EXPECT_EQ(t, sysctl_sched_latency, 6000000U * online_log_factor());
	KTEST_EXPECT_EQ(t, sched_nr_latency, 8U);
}

static char sysctl_io[64];

static struct ctl_table *sysctl_entry(struct ctl_table *table, const char *name)
{
	for (; table->procname; table++)
		if (!strcmp(table->procname, name))
			return table;
	return NULL;
}

static int sysctl_write(struct ctl_table *entry, const char *text)
{
	size_t len = strlen(text);
	loff_t pos = 0;

	memcpy(sysctl_io, text, len);
	return entry->proc_handler(entry, 1, ktest_user_ptr(sysctl_io), &len, &pos);
}

static const char *sysctl_read(struct ctl_table *entry)
{
	size_t len = sizeof(sysctl_io) - 1;
	loff_t pos = 0;

	memset(sysctl_io, 0, sizeof(sysctl_io));
	entry->proc_handler(entry, 0, ktest_user_ptr(sysctl_io), &len, &pos);
	return sysctl_io;
}

// The tunables' files: a write stores the value, the values for one CPU and the task count
// above which the period grows; out-of-range values are refused.
static void tunable_files(struct ktest *t)
{
	unsigned int saved_lat = normalized_sysctl_sched_latency;
	unsigned int saved_min = normalized_sysctl_sched_min_granularity;
	unsigned int saved_wakeup = normalized_sysctl_sched_wakeup_granularity;
	unsigned int factor = online_log_factor();
	unsigned int saved_mode = sysctl_sched_tunable_scaling;
	int saved_rr = sched_rr_timeslice;
	struct ctl_table *lat = sysctl_entry(sched_fair_sysctls, "sched_latency_ns");
	struct ctl_table *min = sysctl_entry(sched_fair_sysctls, "sched_min_granularity_ns");
	struct ctl_table *mode = sysctl_entry(sched_fair_sysctls, "sched_tunable_scaling");
	struct ctl_table *rr = sysctl_entry(sched_policy_sysctls, "sched_rr_timeslice_ms");

	KTEST_ASSERT(t, lat && min && mode && rr);
	// Start from the values scaled for the CPUs online now.
	update_sysctl();
	KTEST_EXPECT(t, sysctl_entry(sched_fair_sysctls, "sched_wakeup_granularity_ns"));
	KTEST_EXPECT(t, sysctl_entry(sched_fair_sysctls, "sched_child_runs_first"));
	KTEST_EXPECT(t, sysctl_entry(sched_fair_sysctls, "sched_migration_cost_ns"));
	KTEST_EXPECT_EQ(t, lat->mode, 0644);

	KTEST_EXPECT_EQ(t, sysctl_write(lat, "12000000"), 0);
	KTEST_EXPECT_EQ(t, sysctl_sched_latency, 12000000U);
	KTEST_EXPECT_EQ(t, normalized_sysctl_sched_latency, 12000000U / factor);
	// The granularity is the scaled 0.75 ms.
	KTEST_EXPECT_EQ(t, sched_nr_latency, DIV_ROUND_UP(12000000U, 750000U * factor));
	KTEST_EXPECT_EQ(t, sysctl_write(min, "1300000"), 0);
	// Rounded up: 12 ms / 1.3 ms.
	KTEST_EXPECT_EQ(t, sched_nr_latency, 10U);
	KTEST_EXPECT_EQ(t, sysctl_write(lat, "99999"), -EINVAL);
	KTEST_EXPECT_EQ(t, sysctl_write(lat, "1000000001"), -EINVAL);
	KTEST_EXPECT_EQ(t, sysctl_sched_latency, 12000000U);
	KTEST_EXPECT_STREQ(t, sysctl_read(lat), "12000000\n");
	KTEST_EXPECT_EQ(t, sysctl_write(mode, "3"), -EINVAL);
	KTEST_EXPECT_EQ(t, sysctl_write(mode, "0"), 0);
	KTEST_EXPECT_EQ(t, sysctl_sched_tunable_scaling, 0U);

	// Milliseconds in, ticks kept (250 Hz, rounded up); 0 or less is the default 25.
	static const struct {
		const char *text;
		int ticks;
	} rr_cases[] = { { "10", 3 }, { "0", 25 }, { "100", 25 }, { "-4", 25 }, { "1", 1 } };
	for (const auto &c : rr_cases) {
		KTEST_EXPECT_EQ(t, sysctl_write(rr, c.text), 0);
		KTEST_EXPECT_EQ(t, sched_rr_timeslice, c.ticks);
	}

	sched_rr_timeslice = saved_rr;
	sysctl_sched_tunable_scaling = saved_mode;
	normalized_sysctl_sched_latency = saved_lat;
	normalized_sysctl_sched_min_granularity = saved_min;
	normalized_sysctl_sched_wakeup_granularity = saved_wakeup;
	sched_nr_latency = 8;
	update_sysctl();
	KTEST_EXPECT_EQ(t, sysctl_sched_latency, 6000000U * factor);
	// Every write renormalised all three by the factor of its mode, the last one's none's.
	KTEST_EXPECT_EQ(t, sysctl_sched_wakeup_granularity, 1000000U * factor);
}

// ---- Load tracking ----

static void decay_tables(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, decay_load(1000, 0), 1000ULL);
	KTEST_EXPECT_EQ(t, decay_load(1 << 20, 32), (1ULL << 19) - 1);
	KTEST_EXPECT_EQ(t, decay_load(1 << 20, 64), (1ULL << 18) - 1);
	KTEST_EXPECT_EQ(t, decay_load(~0ULL, 2016), 0ULL);
	KTEST_EXPECT_EQ(t, decay_load(~0ULL, 2017), 0ULL);
	KTEST_EXPECT_EQ(t, decay_load(4294967295ULL, 1), 4202935001ULL);
	KTEST_EXPECT_EQ(t, __compute_runnable_contrib(0), 0U);
	KTEST_EXPECT_EQ(t, __compute_runnable_contrib(1), 1002U);
	KTEST_EXPECT_EQ(t, __compute_runnable_contrib(32), 23371U);
	KTEST_EXPECT_EQ(t, __compute_runnable_contrib(345), 47742U);
	KTEST_EXPECT_EQ(t, __compute_runnable_contrib(1000), 47742U);
	// Between the table and the limit: two half-lives and a bit.
	u32 c = __compute_runnable_contrib(70);
	KTEST_EXPECT_GT(t, c, 23371U + 23371U / 2);
	KTEST_EXPECT_LT(t, c, 47742U);
}

static void runnable_accrual(struct ktest *t)
{
	static struct sched_avg sa;
	const u64 base = 1ULL << 40;

	memset(&sa, 0, sizeof(sa));
	sa.last_runnable_update = base;
	// Less than a unit (1024 ns): nothing, and the stamp stays.
	KTEST_EXPECT_EQ(t, __update_entity_runnable_avg(base + 1023, 0, &sa, 1, 1), 0);
	KTEST_EXPECT_EQ(t, sa.last_runnable_update, base);
	KTEST_EXPECT_EQ(t, sa.avg_period, 0U);
	// Within a period: counted, not decayed.
	KTEST_EXPECT_EQ(t, __update_entity_runnable_avg(base + 100 * 1024, 0, &sa, 1, 0), 0);
	KTEST_EXPECT_EQ(t, sa.runnable_avg_sum, 100U);
	KTEST_EXPECT_EQ(t, sa.running_avg_sum, 0U);
	KTEST_EXPECT_EQ(t, sa.avg_period, 100U);
	// A clock stepping back resets the stamp and accrues nothing.
	KTEST_EXPECT_EQ(t, __update_entity_runnable_avg(base, 0, &sa, 1, 1), 0);
	KTEST_EXPECT_EQ(t, sa.last_runnable_update, base);
	KTEST_EXPECT_EQ(t, sa.avg_period, 100U);
	// Runnable for a long time: the sums approach their limit.
	u64 now = base;
	for (int i = 0; i < 400; i++) {
		now += 1024 * 1024;
		__update_entity_runnable_avg(now, 0, &sa, 1, 1);
	}
	KTEST_EXPECT_GE(t, sa.runnable_avg_sum, 47742U - 1024);
	KTEST_EXPECT_LE(t, sa.runnable_avg_sum, 47742U + 1024);
	KTEST_EXPECT_EQ(t, sa.runnable_avg_sum, sa.avg_period);
	// Running lags by the 100 units counted runnable only, long decayed.
	KTEST_EXPECT_LT(t, sa.avg_period - sa.running_avg_sum, 100U);
}

// The inline update taken between period boundaries leaves exactly the record the full update
// leaves, on both sides of every limit it tests; and the full update, taken in 32 bits for a gap
// under 2^32 units, leaves the record its 64-bit form leaves.
static void runnable_update_paths_agree(struct ktest *t)
{
	static const struct {
		u32 period;		// avg_period before the update
		u64 delta;		// nanoseconds since the last update
		int runnable, running;
	} cases[] = {
		{ 0, 0, 1, 1 },
		{ 0, 1023, 1, 1 },			// less than a unit
		{ 0, 1024, 1, 0 },
		{ 500, 100 * 1024 + 1000, 0, 0 },	// the remainder below a unit is dropped
		{ 1000, 23 * 1024, 1, 1 },		// ends one unit short of the boundary
		{ 1000, 24 * 1024, 1, 1 },		// ends on it: the sums decay
		{ 2047, 1024, 1, 0 },			// one unit left in the period
		{ 40000, 3000 * 1024, 0, 1 },		// several periods
		{ 7, 0xffffffffULL, 1, 1 },		// the largest gap taken inline
		{ 7, 0x100000000ULL, 1, 1 },		// seconds: the full update
		{ 300, (u64)-5000, 1, 1 },		// the clock went back
		{ 47000, 33 * 1024 * 1024, 1, 1 },	// past the contributions' table
		{ 47000, 400 * 1024 * 1024, 1, 0 },	// past their limit
		{ 47000, 2015ULL * 1024 * 1024, 0, 1 },	// the last period count that decays
		{ 47000, 2016ULL * 1024 * 1024, 1, 1 },	// the first that leaves nothing
		{ 1023, (1ULL << 42) - 1, 1, 1 },	// the largest gap in 32 bits
		{ 1023, 1ULL << 42, 1, 1 },		// the smallest in 64
	};
	const u64 base = 1ULL << 40;

	for (const auto &c : cases) {
		struct sched_avg inl, full, wide;

		memset(&inl, 0, sizeof(inl));
		inl.last_runnable_update = base;
		inl.avg_period = c.period;
		inl.runnable_avg_sum = c.period / 2;
		inl.running_avg_sum = c.period / 3;
		full = inl;
		wide = inl;
		int d_inl = update_runnable_avg(base + c.delta, &inl, c.runnable, c.running);
		int d_full = __update_entity_runnable_avg(base + c.delta, 0, &full, c.runnable,
							  c.running);
		int d_wide = __update_entity_runnable_avg_wide(base + c.delta, &wide, c.runnable,
							       c.running);
		KTEST_EXPECT_EQ(t, d_inl, d_full);
		KTEST_EXPECT_EQ(t, inl.last_runnable_update, full.last_runnable_update);
		KTEST_EXPECT_EQ(t, inl.avg_period, full.avg_period);
		KTEST_EXPECT_EQ(t, inl.runnable_avg_sum, full.runnable_avg_sum);
		KTEST_EXPECT_EQ(t, inl.running_avg_sum, full.running_avg_sum);
		KTEST_EXPECT_EQ(t, d_wide, d_full);
		KTEST_EXPECT_EQ(t, wide.last_runnable_update, full.last_runnable_update);
		KTEST_EXPECT_EQ(t, wide.avg_period, full.avg_period);
		KTEST_EXPECT_EQ(t, wide.runnable_avg_sum, full.runnable_avg_sum);
		KTEST_EXPECT_EQ(t, wide.running_avg_sum, full.running_avg_sum);
	}
}

// A run queue's runnable figure reaches its group when a period ends, and not before.
static void rq_runnable_published_per_period(struct ktest *t)
{
	const u64 base = 1ULL << 40;

	fixture_enter();
	fx.rq.clock_task = base;
	fx.rq.avg.last_runnable_update = base;
	fx.rq.avg.avg_period = 100;
	fx.rq.avg.runnable_avg_sum = 100;

	fx.rq.clock_task = base + 500 * 1024;
	update_rq_runnable_avg(&fx.rq, 1);
	KTEST_EXPECT_EQ(t, fx.rq.avg.runnable_avg_sum, 600U);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.tg.runnable_avg), 0);
	KTEST_EXPECT_EQ(t, fx.rq.cfs.tg_runnable_contrib, 0U);

	// Runnable throughout: past the boundary the group sees the queue at nearly a full CPU.
	fx.rq.clock_task = base + 2000 * 1024;
	update_rq_runnable_avg(&fx.rq, 1);
	u32 expect = (u32)(((u64)fx.rq.avg.runnable_avg_sum << NICE_0_SHIFT) /
			   (fx.rq.avg.avg_period + 1));
	KTEST_EXPECT_EQ(t, fx.rq.cfs.tg_runnable_contrib, expect);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.tg.runnable_avg), (int)expect);
	KTEST_EXPECT_GT(t, expect, (u32)NICE_0_LOAD - 4);
	fixture_leave();
}

// A new task's first load: its slice on the queue it joins as its sums and period, and each
// contribution sum * weight / (sum + 1). Light and heavy tasks, on a queue short enough for a
// long slice and on one long enough to cut the slice below a nice-0 weight.
static void new_task_first_load(struct ktest *t)
{
	static const struct {
		int queued, nice;
	} cases[] = {
		{ 0, 0 }, { 1, 0 }, { 1, 19 }, { 1, -20 }, { 9, 0 }, { 9, 19 }, { 9, -20 },
	};
	struct task_struct *p = &fx.task[FIXTURE_TASKS - 1];

	for (const auto &c : cases) {
		fixture_enter();
		for (int i = 0; i < c.queued; i++)
			enqueue(&fx.task[i], 0);
		fixture_task(p, &fx.ti[FIXTURE_TASKS - 1], c.nice);
		init_task_runnable_average(p);
		u64 sum = p->se.avg.avg_period;
		KTEST_EXPECT_EQ(t, sum, sched_slice(&fx.rq.cfs, &p->se) >> 10);
		KTEST_EXPECT_EQ(t, (u64)p->se.avg.runnable_avg_sum, sum);
		KTEST_EXPECT_EQ(t, (u64)p->se.avg.running_avg_sum, sum);
		KTEST_EXPECT_EQ(t, (u64)p->se.avg.load_avg_contrib,
				sum * p->se.load.weight / (sum + 1));
		KTEST_EXPECT_EQ(t, (u64)p->se.avg.utilization_avg_contrib,
				sum * NICE_0_LOAD / (sum + 1));
		fixture_leave();
	}
}

// Products that exceed 32 bits are taken in 64: a heavy task just past a period boundary, and a
// group at its largest shares.
static void wide_products(struct ktest *t)
{
	static struct sched_entity se;

	memset(&se, 0, sizeof(se));
	se.load.weight = 88761;
	se.avg.runnable_avg_sum = se.avg.avg_period = 48700;
	__update_entity_load_avg_contrib(&se);
	KTEST_EXPECT_EQ(t, se.avg.load_avg_contrib, 88759UL);

	struct task_group *tg = sched_create_group(&root_task_group);
	KTEST_ASSERT(t, !IS_ERR(tg));
	sched_online_group(tg, &root_task_group);
	struct cfs_rq *q = tg->cfs_rq[0];
	struct sched_entity *gse = tg->se[0];
	KTEST_EXPECT_EQ(t, gse->my_q, q);
	KTEST_EXPECT_EQ(t, gse->cfs_rq, &this_rq()->cfs);
	KTEST_EXPECT_EQ(t, gse->depth, 0);

	// shares x load: 262144 x 177522.
	tg->shares = MAX_SHARES;
	q->load.weight = 2 * 88761;
	update_cfs_shares(q);
	KTEST_EXPECT_EQ(t, gse->load.weight, MAX_SHARES);
	atomic_set(&tg->load_avg, 2 * 2 * 88761);
	update_cfs_shares(q);
	KTEST_EXPECT_EQ(t, gse->load.weight, MAX_SHARES / 3);
	q->load.weight = 0;
	update_cfs_shares(q);
	KTEST_EXPECT_EQ(t, gse->load.weight, MIN_SHARES);

	// tg_load_contrib x shares: 100000 x 262144.
	atomic_set(&tg->load_avg, 100000);
	atomic_set(&tg->runnable_avg, 2048);
	q->tg_load_contrib = 100000;
	gse->avg.runnable_avg_sum = gse->avg.avg_period = 47742;
	__update_entity_load_avg_contrib(gse);
	KTEST_EXPECT_EQ(t, gse->avg.load_avg_contrib, 262141UL);
	// Its runnable share, published to the group: 47742 x 1024 / 47743.
	KTEST_EXPECT_EQ(t, q->tg_runnable_contrib, 1023U);
	KTEST_EXPECT_EQ(t, atomic_read(&tg->runnable_avg), 2048 + 1023);

	// w x shares in the effective load: 177522 x 262144.
	tg->shares = MAX_SHARES;
	q->load.weight = 88761;
	q->tg_load_contrib = 0;
	atomic_set(&tg->load_avg, 4 * 88761);
	update_load_set(&gse->load, NICE_0_LOAD);
	KTEST_EXPECT_EQ(t, effective_load(tg, 0, 88761, 0), (long)(177522LL * 262144 / 443805) - 1024);
	// Nothing of the group here: the minimum share.
	q->load.weight = 0;
	KTEST_EXPECT_EQ(t, effective_load(tg, 0, 0, 0), 2L - 1024);
	// No group weight anywhere: the whole share.
	atomic_set(&tg->load_avg, 0);
	KTEST_EXPECT_EQ(t, effective_load(tg, 0, 0, 0), 262144L - 1024);
	// The root group passes the weight through.
	KTEST_EXPECT_EQ(t, effective_load(&root_task_group, 0, 777, 5), 777L);

	// A group using half a CPU in all gives half the contribution.
	atomic_set(&tg->load_avg, 100000);
	q->tg_load_contrib = 100000;
	q->tg_runnable_contrib = 0;
	atomic_set(&tg->runnable_avg, 512 - 1023);
	__update_entity_load_avg_contrib(gse);
	KTEST_EXPECT_EQ(t, atomic_read(&tg->runnable_avg), 512);
	KTEST_EXPECT_EQ(t, gse->avg.load_avg_contrib, 262141UL / 2);
	sched_offline_group(tg);
	sched_destroy_group(tg);
}

static void group_share_limits(struct ktest *t)
{
	struct task_group *tg = sched_create_group(&root_task_group);

	KTEST_ASSERT(t, !IS_ERR(tg));
	KTEST_EXPECT_EQ(t, tg->shares, (unsigned long)NICE_0_LOAD);
	KTEST_EXPECT_EQ(t, sched_group_set_shares(tg, 1), 0);
	KTEST_EXPECT_EQ(t, tg->shares, 2UL);
	KTEST_EXPECT_EQ(t, sched_group_set_shares(tg, 1000000), 0);
	KTEST_EXPECT_EQ(t, tg->shares, 262144UL);
	KTEST_EXPECT_EQ(t, sched_group_set_shares(tg, 4096), 0);
	KTEST_EXPECT_EQ(t, tg->shares, 4096UL);
	KTEST_EXPECT_EQ(t, sched_group_set_shares(&root_task_group, 4096), -EINVAL);
	KTEST_EXPECT_EQ(t, root_task_group.shares, (unsigned long)NICE_0_LOAD);
	sched_destroy_group(tg);
}

static int group_runs;

static int run_in_group(void *)
{
	while (!kthread_should_stop()) {
		group_runs++;
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

// A thread moved into a group runs from the group's queue, two levels down.
static void thread_in_group(struct ktest *t)
{
	struct task_group *tg = sched_create_group(&root_task_group);
	struct rq *rq = this_rq();
	int cpu = smp_processor_id();
	// The run queue is counted: no balancing from this CPU's tick may pull work here, and work
	// that is already queued runs until it sleeps first.
	struct ktest_tick_held held;

	for (int i = 0; i < 1000 && rq->nr_running > 1; i++)
		yield();
	KTEST_ASSERT(t, !IS_ERR(tg));
	sched_online_group(tg, &root_task_group);
	KTEST_EXPECT_EQ(t, tg->parent, &root_task_group);

	group_runs = 0;
	struct task_struct *k = kthread_create(run_in_group, NULL, "ktest_group");
	KTEST_ASSERT(t, !IS_ERR(k));
	// Queued here, where the run queue is counted: woken freely it may go to an idle CPU.
	kthread_bind(k, cpu);
	__sched_move_task(k, tg);
	// Until it is woken, the thread stays on the CPU that created it.
	KTEST_EXPECT_EQ(t, k->se.cfs_rq, tg->cfs_rq[task_cpu(k)]);
	KTEST_EXPECT_EQ(t, k->se.parent, tg->se[task_cpu(k)]);
	KTEST_EXPECT_EQ(t, k->se.depth, 1);

	// Level with the caller at the top: the group's entity takes the caller's virtual time.
	tg->se[cpu]->vruntime = current->se.vruntime;
	wake_up_process(k);
	KTEST_EXPECT(t, tg->se[cpu]->on_rq);
	KTEST_EXPECT_EQ(t, tg->cfs_rq[cpu]->h_nr_running, 1U);
	KTEST_EXPECT_EQ(t, rq->cfs.h_nr_running, 2U);
	KTEST_EXPECT_EQ(t, rq->nr_running, 2U);
	yield();
	KTEST_EXPECT_EQ(t, group_runs, 1);
	KTEST_EXPECT(t, !tg->se[cpu]->on_rq);
	KTEST_EXPECT_EQ(t, rq->cfs.h_nr_running, 1U);

	// Back to the root group, then away with the group.
	__sched_move_task(k, &root_task_group);
	KTEST_EXPECT_EQ(t, k->se.cfs_rq, &rq->cfs);
	kthread_stop(k);
	sched_offline_group(tg);
	sched_destroy_group(tg);
}

KTEST_SUITE(sched_fair,
	KTEST_CASE(calc_delta_by_nice),
	KTEST_CASE(inverse_weights_pinned),
	KTEST_CASE(period_and_slice),
	KTEST_CASE(placement),
	KTEST_CASE(placement_after_charge),
	KTEST_CASE(timeline_order),
	KTEST_CASE(timeline_across_switches),
	KTEST_CASE(preempted_task_charged_once),
	KTEST_CASE(running_entity_moves_early),
	KTEST_CASE(combined_steps_agree),
	KTEST_CASE(wakeup_marks),
	KTEST_CASE(moved_wakee_keeps_lag),
	KTEST_CASE(wakeup_threshold),
	KTEST_CASE(wakeup_preemption),
	KTEST_CASE(buddies_decide_the_pick),
	KTEST_CASE(yield_skip_buddy),
	KTEST_CASE(tunable_scaling),
	KTEST_CASE(tunable_files),
	KTEST_CASE(decay_tables),
	KTEST_CASE(runnable_accrual),
	KTEST_CASE(runnable_update_paths_agree),
	KTEST_CASE(rq_runnable_published_per_period),
	KTEST_CASE(new_task_first_load),
	KTEST_CASE(wide_products),
	KTEST_CASE(group_share_limits),
	KTEST_CASE(thread_in_group));
