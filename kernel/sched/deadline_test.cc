// The deadline class: parameter checks and admission, the heap of CPUs by deadline, the
// constant-bandwidth arithmetic on a record, and real threads for earliest-deadline order,
// preemption of fair tasks, throttling at the end of the runtime, yield, and pushing to a free
// CPU.
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/cpu.h>
#include "sched.h"
#include "cpudeadline.h"
#include "thread_fixture.h"
#include <norvo/ktest_task.h>

#define MS 1000000ULL

static struct dl_bw *my_dl_bw(void)
{
	return &task_rq(current)->rd->dl_bw;
}

static u64 total_bw(void)
{
	struct dl_bw *dl_b = my_dl_bw();
	unsigned long flags;
	u64 v;

	raw_spin_lock_irqsave(&dl_b->lock, flags);
	v = dl_b->total_bw;
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	return v;
}

static int set_dl(struct task_struct *p, u64 runtime, u64 deadline, u64 period, u64 flags = 0)
{
	struct sched_attr attr = {};

	attr.size = SCHED_ATTR_SIZE_VER0;
	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_flags = flags;
	attr.sched_runtime = runtime;
	attr.sched_deadline = deadline;
	attr.sched_period = period;
	return sched_setattr(p, &attr);
}

static int set_normal(struct task_struct *p)
{
	struct sched_attr attr = {};

	attr.size = SCHED_ATTR_SIZE_VER0;
	attr.sched_policy = SCHED_NORMAL;
	return sched_setattr(p, &attr);
}

static int sleep_until_stopped(void *)
{
	ktest_sleep_until_stopped();
	return 0;
}

// ---- Parameters and admission ----

static void parameter_checks(struct ktest *t)
{
	static const struct {
		const char *what;
		u64 runtime, deadline, period, flags;
		int want;
	} cases[] = {
		{ "runtime above deadline", 20 * MS, 10 * MS, 100 * MS, 0, -EINVAL },
		{ "deadline above period", 10 * MS, 200 * MS, 100 * MS, 0, -EINVAL },
		{ "deadline zero", 10 * MS, 0, 100 * MS, 0, -EINVAL },
		{ "runtime below 2^10 ns", 1023, 10 * MS, 100 * MS, 0, -EINVAL },
		{ "deadline with bit 63", 10 * MS, (1ULL << 63) | (10 * MS), 0, 0, -EINVAL },
		{ "period with bit 63", 10 * MS, 10 * MS, 1ULL << 63, 0, -EINVAL },
		{ "unknown flag", 10 * MS, 50 * MS, 100 * MS, 2, -EINVAL },
		{ "runtime of 2^10 ns", 1024, 10 * MS, 100 * MS, 0, 0 },
		{ "deadline equal to period", 5 * MS, 10 * MS, 10 * MS, 0, 0 },
		{ "runtime equal to deadline", 10 * MS, 10 * MS, 40 * MS, 0, 0 },
		{ "period zero means the deadline", 10 * MS, 100 * MS, 0, 0, 0 },
		{ "reset-on-fork flag", 10 * MS, 50 * MS, 100 * MS, SCHED_FLAG_RESET_ON_FORK, 0 },
	};
	u64 before = total_bw();

	for (const auto &c : cases) {
		struct task_struct *k = kthread_create(sleep_until_stopped, NULL, "ktest_dlparam");

		KTEST_ASSERT(t, !IS_ERR(k));
		int got = set_dl(k, c.runtime, c.deadline, c.period, c.flags);
		if (got != c.want)
			printk("ktest: %s: %d, want %d\n", c.what, got, c.want);
		KTEST_EXPECT_EQ(t, got, c.want);
		// A refusal leaves the task as it was.
		if (c.want) {
			KTEST_EXPECT_EQ(t, k->policy, (unsigned int)SCHED_NORMAL);
			KTEST_EXPECT_EQ(t, k->dl.dl_bw, 0ULL);
		} else {
			u64 period = c.period ? c.period : c.deadline;

			KTEST_EXPECT_EQ(t, k->policy, (unsigned int)SCHED_DEADLINE);
			KTEST_EXPECT_EQ(t, k->prio, -1);
			KTEST_EXPECT_EQ(t, k->sched_class, &dl_sched_class);
			KTEST_EXPECT_EQ(t, k->dl.dl_period, period);
			KTEST_EXPECT_EQ(t, k->dl.dl_bw, (c.runtime << 20) / period);
			KTEST_EXPECT_EQ(t, total_bw(), before + k->dl.dl_bw);
			// Back to the fair class: the bandwidth is given back, the parameters cleared.
			KTEST_EXPECT_EQ(t, set_normal(k), 0);
			KTEST_EXPECT_EQ(t, k->sched_class, &fair_sched_class);
			KTEST_EXPECT_EQ(t, k->dl.dl_bw, 0ULL);
			KTEST_EXPECT_EQ(t, k->dl.dl_new, 1);
		}
		KTEST_EXPECT_EQ(t, total_bw(), before);
		kthread_stop(k);
	}
	// The old interface has no way to give the times.
	struct sched_param sp = { 0 };
	KTEST_EXPECT_EQ(t, sched_setscheduler(current, SCHED_DEADLINE, &sp), -EINVAL);
}

#define ADMIT_MAX 40

// Tasks are admitted until their bandwidths fill the root domain's limit on each of its active
// CPUs; the next is refused, and is admitted once another leaves the class. Exit gives the
// bandwidth back.
// Bandwidth as a fraction of 2^20, whatever the size of the times.
static void bandwidth_ratio(struct ktest *t)
{
	static const struct {
		u64 period, runtime, ratio;
	} cases[] = {
		{ 100000000, 10000000, 104857 },
		{ 1000000, 1000000, 1 << 20 },
		{ 0, 1000, 0 },
		{ 1ULL << 50, 1ULL << 49, 1 << 19 },
		{ 1ULL << 62, 3ULL << 60, 3 << 18 },
		{ 1000, RUNTIME_INF, 1 << 20 },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, to_ratio(c.period, c.runtime), c.ratio);
}

static void admission_count(struct ktest *t)
{
	static struct task_struct *k[ADMIT_MAX];
	struct root_domain *rd = task_rq(current)->rd;
	struct cpumask active;
	const u64 per = (30 * MS << 20) / (100 * MS);
	u64 before = total_bw();

	cpumask_and(&active, rd->span, cpu_active_mask);
	u64 room = rd->dl_bw.bw * cpumask_weight(&active) - before;
	int n = (int)(room / per);

	KTEST_EXPECT_EQ(t, rd->dl_bw.bw, 996147ULL);
	KTEST_ASSERT(t, n + 1 < ADMIT_MAX);
	for (int i = 0; i <= n; i++) {
		k[i] = kthread_create(sleep_until_stopped, NULL, "ktest_dladmit");
		KTEST_ASSERT(t, !IS_ERR(k[i]));
		int got = set_dl(k[i], 30 * MS, 100 * MS, 100 * MS);
		KTEST_EXPECT_EQ(t, got, i < n ? 0 : -EBUSY);
	}
	KTEST_EXPECT_EQ(t, total_bw(), before + (u64)n * per);
	KTEST_EXPECT_EQ(t, k[n]->policy, (unsigned int)SCHED_NORMAL);

	// A change within the same bandwidth needs no room; a larger one does not fit.
	KTEST_EXPECT_EQ(t, set_dl(k[0], 30 * MS, 50 * MS, 100 * MS), 0);
	KTEST_EXPECT_EQ(t, set_dl(k[0], 60 * MS, 100 * MS, 100 * MS), -EBUSY);
	KTEST_EXPECT_EQ(t, k[0]->dl.dl_runtime, 30 * MS);
	KTEST_EXPECT_EQ(t, total_bw(), before + (u64)n * per);

	KTEST_EXPECT_EQ(t, set_normal(k[0]), 0);
	KTEST_EXPECT_EQ(t, total_bw(), before + (u64)(n - 1) * per);
	KTEST_EXPECT_EQ(t, set_dl(k[n], 30 * MS, 100 * MS, 100 * MS), 0);
	KTEST_EXPECT_EQ(t, total_bw(), before + (u64)n * per);

	for (int i = 0; i <= n; i++)
		kthread_stop(k[i]);
	// The last switch away from each dead task gives its bandwidth back.
	KTEST_EXPECT(t, yield_until(total_bw() == before));
	KTEST_EXPECT_EQ(t, total_bw(), before);
}

// ---- The heap ----

static void heap_consistent(struct ktest *t, struct cpudl *cp, const s64 *model, int ncpu)
{
	int size = 0;

	for (int c = 0; c < ncpu; c++) {
		if (model[c] < 0) {
			KTEST_EXPECT_EQ(t, cp->elements[c].idx, IDX_INVALID);
			continue;
		}
		size++;
		int i = cp->elements[c].idx;
		KTEST_ASSERT(t, i >= 0 && i < cp->size);
		KTEST_EXPECT_EQ(t, cp->elements[i].cpu, c);
		KTEST_EXPECT_EQ(t, cp->elements[i].dl, (u64)model[c]);
	}
	KTEST_EXPECT_EQ(t, cp->size, size);
	for (int i = 1; i < cp->size; i++)
		KTEST_EXPECT(t, !dl_time_before(cp->elements[(i - 1) / 2].dl, cp->elements[i].dl));
}

static void heap_operations(struct ktest *t)
{
	// CPU, key (valid 0 removes), then the CPU expected at the root (-1: empty heap).
	static const struct {
		int cpu;
		u64 dl;
		int valid;
		int root;
	} ops[] = {
		{ 0, 100, 1, 0 }, { 1, 300, 1, 1 }, { 2, 200, 1, 1 }, { 3, 400, 1, 3 },
		{ 3, 50, 1, 1 },	// a key moving earlier sinks
		{ 0, 500, 1, 0 },	// a key moving later rises
		{ 2, 0, 0, 0 },	{ 2, 0, 0, 0 },	// removing a CPU not in the heap changes nothing
		{ 0, 0, 0, 1 },	// the root goes: the next latest takes its place
		{ 2, 250, 1, 1 }, { 1, 0, 0, 2 }, { 3, 0, 0, 2 }, { 2, 0, 0, -1 },
	};
	static struct cpudl cp;
	s64 model[4];
	int ncpu = nr_cpu_ids < 4 ? nr_cpu_ids : 4;

	KTEST_ASSERT(t, cpudl_init(&cp) == 0);
	for (int c = 0; c < ncpu; c++)
		model[c] = -1;
	KTEST_EXPECT_EQ(t, cp.size, 0);
	KTEST_EXPECT(t, cpumask_empty(cp.free_cpus));

	int done = 0;
	for (const auto &o : ops) {
		if (o.cpu >= ncpu)
			continue;
		cpudl_set(&cp, o.cpu, o.dl, o.valid);
		model[o.cpu] = o.valid ? (s64)o.dl : -1;
		// A CPU in the heap runs deadline work; one taken out is free for it.
		KTEST_EXPECT_EQ(t, cpumask_test_cpu(o.cpu, cp.free_cpus), !o.valid);
		heap_consistent(t, &cp, model, ncpu);
		// With fewer CPUs the root is the latest key among those present.
		int want = -1;
		for (int c = 0; c < ncpu; c++)
			if (model[c] >= 0 && (want < 0 || model[c] > model[want]))
				want = c;
		if (ncpu == 4)
			KTEST_EXPECT_EQ(t, want, o.root);
		KTEST_EXPECT_EQ(t, cp.size ? cpudl_maximum(&cp) : -1, want);
		done++;
	}
	KTEST_EXPECT_GT(t, done, 0);
	cpudl_cleanup(&cp);
}

// Where a task with deadline `dl` allowed on `allowed` would go: a free CPU first, else the
// root's CPU when the task comes before its key.
static void heap_find(struct ktest *t)
{
	static struct cpudl cp;
	static struct task_struct p;
	struct cpumask later;
	int other = nr_cpu_ids > 1 ? 1 : 0;

	KTEST_ASSERT(t, cpudl_init(&cp) == 0);
	cpudl_set(&cp, 0, 100, 1);
	if (other)
		cpudl_set(&cp, other, 300, 1);
	int root = other;	// key 300, or 100 alone

	cpumask_clear(&p.cpus_allowed);
	cpumask_set_cpu(0, &p.cpus_allowed);
	cpumask_set_cpu(other, &p.cpus_allowed);

	static const struct {
		u64 dl;
		bool only_cpu0;
		int want;	// 1: the root's CPU; -1: none
	} cases[] = {
		{ 50, false, 1 }, { 99, false, 1 }, { 1000, false, -1 },
	};
	for (const auto &c : cases) {
		p.dl.deadline = c.dl;
		cpumask_clear(&later);
		int got = cpudl_find(&cp, &p, &later);
		KTEST_EXPECT_EQ(t, got, c.want < 0 ? -1 : root);
		if (got >= 0)
			KTEST_EXPECT(t, cpumask_test_cpu(got, &later));
		KTEST_EXPECT_EQ(t, cpudl_find(&cp, &p, NULL), got);
	}
	// The root's CPU is not allowed.
	if (other) {
		cpumask_clear(&p.cpus_allowed);
		cpumask_set_cpu(0, &p.cpus_allowed);
		p.dl.deadline = 50;
		KTEST_EXPECT_EQ(t, cpudl_find(&cp, &p, &later), -1);
		cpumask_set_cpu(other, &p.cpus_allowed);
	}
	// A CPU without deadline work wins over any key, but only for a caller that takes a mask.
	cpudl_set(&cp, 0, 0, 0);
	p.dl.deadline = 1000;
	cpumask_clear(&later);
	KTEST_EXPECT_EQ(t, cpudl_find(&cp, &p, &later), 0);
	KTEST_EXPECT(t, cpumask_test_cpu(0, &later));
	KTEST_EXPECT_EQ(t, cpudl_find(&cp, &p, NULL), -1);
	cpudl_clear_freecpu(&cp, 0);
	KTEST_EXPECT_EQ(t, cpudl_find(&cp, &p, &later), -1);
	cpudl_cleanup(&cp);
}

// ---- Bandwidth arithmetic on a record ----

static struct task_struct rec;
static struct thread_info rec_ti;

// A task record on this CPU, as the class's functions find it (they read its run queue's
// clock); the caller holds that run queue's lock so that the clock stands still.
static struct rq *rec_lock(unsigned long *flags)
{
	struct rq *rq;

	memset(&rec, 0, sizeof(rec));
	rec.stack = &rec_ti;
	rec.cgroups = &init_css_set;
	rec_ti.task = &rec;
	local_irq_save(*flags);
	rq = this_rq();
	rec_ti.cpu = (unsigned int)rq->cpu;
	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	rec.dl.dl_runtime = 10 * MS;
	rec.dl.dl_deadline = rec.dl.dl_period = 100 * MS;
	return rq;
}

static void rec_unlock(struct rq *rq, unsigned long flags)
{
	raw_spin_unlock(&rq->lock);
	local_irq_restore(flags);
}

static void replenishment(struct ktest *t)
{
	// Relative to the clock: deadline and runtime before, deadline and runtime after.
	static const struct {
		s64 deadline, runtime, want_deadline, want_runtime;
	} cases[] = {
		// An ordinary overrun: one period, less the overrun.
		{ 50 * MS, -2 * (s64)MS, 150 * MS, 8 * MS },
		// The runtime yielded: one period, whole.
		{ 50 * MS, 0, 150 * MS, 10 * MS },
		// A long overrun is paid back in whole periods; a runtime of 0 is not enough.
		{ 1000 * MS, -245 * (s64)MS, 3500 * MS, 5 * MS },
		{ 1000 * MS, -250 * (s64)MS, 3600 * MS, 10 * MS },
		// Still behind the clock after the periods: a new instance from now.
		{ -500 * (s64)MS, -2 * (s64)MS, 100 * MS, 10 * MS },
	};
	unsigned long flags;

	for (const auto &c : cases) {
		struct rq *rq = rec_lock(&flags);
		u64 now = rq_clock(rq);

		rec.dl.deadline = now + (u64)c.deadline;
		rec.dl.runtime = c.runtime;
		rec.dl.dl_throttled = rec.dl.dl_yielded = 1;
		replenish_dl_entity(&rec.dl, &rec.dl);
		rec_unlock(rq, flags);
		KTEST_EXPECT_EQ(t, (s64)(rec.dl.deadline - now), c.want_deadline);
		KTEST_EXPECT_EQ(t, rec.dl.runtime, c.want_runtime);
		KTEST_EXPECT_EQ(t, rec.dl.dl_throttled, 0);
		KTEST_EXPECT_EQ(t, rec.dl.dl_yielded, 0);
	}

	// A task of another policy boosted by a deadline waiter has no parameters of its own: it
	// starts an instance on the waiter's.
	static struct sched_dl_entity pi;
	pi.dl_runtime = 5 * MS;
	pi.dl_deadline = 20 * MS;
	pi.dl_period = 40 * MS;
	struct rq *rq = rec_lock(&flags);
	u64 now = rq_clock(rq);
	rec.dl.dl_runtime = rec.dl.dl_deadline = rec.dl.dl_period = 0;
	rec.dl.runtime = -1;
	replenish_dl_entity(&rec.dl, &pi);
	rec_unlock(rq, flags);
	KTEST_EXPECT_EQ(t, rec.dl.deadline - now, 20 * MS);
	KTEST_EXPECT_EQ(t, rec.dl.runtime, (s64)(5 * MS));
}

// At wake-up an instance is kept only while its deadline is ahead and the runtime left fits
// the task's bandwidth until then.
static void wakeup_instance(struct ktest *t)
{
	static const struct {
		const char *what;
		int dl_new;
		s64 deadline, runtime;
		bool fresh;
	} cases[] = {
		{ "parameters just set", 1, 0, 0, true },
		{ "deadline passed", 0, -1 * (s64)MS, 5 * MS, true },
		{ "shortly before the deadline with much left", 0, 5 * MS, 9 * MS, true },
		{ "early with little left", 0, 90 * MS, 5 * MS, false },
		{ "exactly the bandwidth", 0, 50 * MS, 5 * MS, false },
	};
	unsigned long flags;

	for (const auto &c : cases) {
		struct rq *rq = rec_lock(&flags);
		u64 now = rq_clock(rq);

		rec.dl.dl_new = c.dl_new;
		rec.dl.deadline = now + (u64)c.deadline;
		rec.dl.runtime = c.runtime;
		update_dl_entity(&rec.dl, &rec.dl);
		rec_unlock(rq, flags);
		if (c.fresh) {
			KTEST_EXPECT_EQ(t, rec.dl.deadline - now, 100 * MS);
			KTEST_EXPECT_EQ(t, rec.dl.runtime, (s64)(10 * MS));
		} else {
			KTEST_EXPECT_EQ(t, (s64)(rec.dl.deadline - now), c.deadline);
			KTEST_EXPECT_EQ(t, rec.dl.runtime, c.runtime);
		}
		KTEST_EXPECT_EQ(t, rec.dl.dl_new, 0);
		if (rec.dl.deadline - now != (c.fresh ? 100 * MS : (u64)c.deadline))
			printk("ktest: %s\n", c.what);
	}
}

// ---- Preemption on a private run queue ----

static struct rq prq;
static struct root_domain prd;
static struct task_struct pcurr, pwoken;
static struct thread_info pcurr_ti, pwoken_ti;

static void preempt_task(struct task_struct *p, struct thread_info *ti, u64 deadline, bool pinned,
			 bool may_use_root)
{
	memset(p, 0, sizeof(*p));
	memset(ti, 0, sizeof(*ti));
	p->stack = ti;
	ti->task = p;
	p->cgroups = &init_css_set;
	p->prio = p->normal_prio = -1;
	p->sched_class = &dl_sched_class;
	p->dl.deadline = deadline;
	p->nr_cpus_allowed = pinned ? 1 : 2;
	// The heap's only CPU is 0.
	if (may_use_root)
		cpumask_set_cpu(0, &p->cpus_allowed);
}

// A woken task preempts one with a later deadline. At an equal deadline it preempts only when
// the running task could go to another CPU and the woken one could not.
static void preemption_rule(struct ktest *t)
{
	static const struct {
		const char *what;
		u64 woken_dl;
		bool curr_pinned, curr_root, woken_pinned, woken_root;
		bool resched;
	} cases[] = {
		{ "earlier", 900, true, false, true, false, true },
		{ "later", 1100, false, true, true, false, false },
		{ "equal, running task pinned", 1000, true, true, true, false, false },
		{ "equal, running task has nowhere to go", 1000, false, false, true, false, false },
		{ "equal, woken task pinned", 1000, false, true, true, true, true },
		{ "equal, woken task has nowhere to go", 1000, false, true, false, false, true },
		{ "equal, both could move", 1000, false, true, false, true, false },
	};

	KTEST_ASSERT(t, cpudl_init(&prd.cpudl) == 0);
	// CPU 0 runs deadline work due at 5000: a task due at 1000 would be better off there.
	cpudl_set(&prd.cpudl, 0, 5000, 1);
	for (const auto &c : cases) {
		preempt_disable();
		memset(&prq, 0, sizeof(prq));
		prq.cpu = (int)smp_processor_id();
		prq.rd = &prd;
		preempt_task(&pcurr, &pcurr_ti, 1000, c.curr_pinned, c.curr_root);
		preempt_task(&pwoken, &pwoken_ti, c.woken_dl, c.woken_pinned, c.woken_root);
		prq.curr = &pcurr;
		dl_sched_class.check_preempt_curr(&prq, &pwoken, 0);
		bool got = test_tsk_need_resched(&pcurr);
		preempt_enable();
		if (got != c.resched)
			printk("ktest: %s\n", c.what);
		KTEST_EXPECT_EQ(t, got, c.resched);
	}
	cpudl_cleanup(&prd.cpudl);
}

// ---- Threads ----

#define EDF_THREADS 3

static atomic_t edf_count;
static int edf_log[EDF_THREADS];

static int log_and_sleep(void *arg)
{
	int slot = atomic_inc_return(&edf_count) - 1;

	if (slot < EDF_THREADS)
		edf_log[slot] = (int)(long)arg;
	return sleep_until_stopped(NULL);
}

// Woken together on one CPU, deadline threads run earliest deadline first, all of them before
// the fair thread that woke them; the first wake-up already asks it to give way.
static void edf_order(struct ktest *t)
{
	static const u64 rel[EDF_THREADS] = { 30 * MS, 10 * MS, 20 * MS };
	static const int want[EDF_THREADS] = { 1, 2, 0 };
	struct task_struct *k[EDF_THREADS];

	atomic_set(&edf_count, 0);
	for (int i = 0; i < EDF_THREADS; i++) {
		k[i] = kthread_create(log_and_sleep, (void *)(long)i, "ktest_edf%d", i);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
		// Admitted first: a request for a task bound to part of the root domain is refused.
		KTEST_EXPECT_EQ(t, set_dl(k[i], 2 * MS, rel[i], 100 * MS), 0);
		kthread_bind(k[i], smp_processor_id());
	}
	// A reschedule asked for before (a tick, another CPU's balancing) is let happen first: the
	// kernel is not preemptible, so it happens only where this task gives way.
	for (int tries = 0;; tries++) {
		preempt_disable();
		if (!test_tsk_need_resched(current) || tries == 100)
			break;
		preempt_enable();
		cond_resched();
	}
	KTEST_EXPECT(t, !test_tsk_need_resched(current));
	for (int i = 0; i < EDF_THREADS; i++) {
		wake_up_process(k[i]);
		if (i == 0)
			KTEST_EXPECT(t, test_tsk_need_resched(current));
	}
	KTEST_EXPECT_EQ(t, this_rq()->dl.dl_nr_running, (unsigned long)EDF_THREADS);
	// The CPU's key in the heap is its earliest deadline.
	KTEST_EXPECT_EQ(t, this_rq()->dl.earliest_dl.curr, k[1]->dl.deadline);
	KTEST_EXPECT_EQ(t, this_rq()->dl.earliest_dl.next, k[2]->dl.deadline);
	preempt_enable();
	cond_resched();
	// Nothing of ours ran before all three had.
	KTEST_EXPECT_EQ(t, atomic_read(&edf_count), EDF_THREADS);
	yield_until(atomic_read(&edf_count) == EDF_THREADS);
	for (int i = 0; i < EDF_THREADS; i++)
		KTEST_EXPECT_EQ(t, edf_log[i], want[i]);
	for (int i = 0; i < EDF_THREADS; i++)
		kthread_stop(k[i]);
}

struct throttle_run {
	bool yield;
	u64 d0, d1, resumed_at, ran, runtime_before, runtime_after;
	int yielded_after;
	int slept;
	struct completion done;
};

static int run_one_instance(void *arg)
{
	struct throttle_run *r = (struct throttle_run *)arg;
	struct task_struct *me = current;
	unsigned long end = jiffies + 2 * HZ;
	u64 s0;
	unsigned long nvcsw = me->nvcsw;

	// Start a fresh instance, so that its whole runtime is ahead. The thread's start-up has
	// already used a little of it: what is left is read with the time run, as both are
	// brought up to date together.
	local_irq_disable();
	r->d0 = me->dl.deadline;
	s0 = me->se.sum_exec_runtime;
	r->runtime_before = (u64)me->dl.runtime;
	local_irq_enable();
	if (r->yield)
		yield();
	while (READ_ONCE(me->dl.deadline) == r->d0 && time_before(jiffies, end)) {
		cond_resched();
		cpu_relax();
	}
	local_irq_disable();
	r->resumed_at = rq_clock(this_rq());
	r->d1 = me->dl.deadline;
	r->ran = me->se.sum_exec_runtime - s0;
	r->runtime_after = (u64)me->dl.runtime;
	r->yielded_after = me->dl.dl_yielded;
	r->slept = me->nvcsw != nvcsw;
	local_irq_enable();
	complete(&r->done);
	return sleep_until_stopped(NULL);
}

// A task that uses its runtime, or yields the rest of it, sleeps until its deadline and goes
// on with new runtime and a deadline whole periods later.
static void throttled_until_deadline(struct ktest *t)
{
	static struct throttle_run r;
	const u64 runtime = 20 * MS, period = 100 * MS;

	for (int mode = 0; mode < 2; mode++) {
		memset(&r, 0, sizeof(r));
		r.yield = mode == 1;
		init_completion(&r.done);
		struct task_struct *k = kthread_create(run_one_instance, &r, "ktest_dlrun");
		KTEST_ASSERT(t, !IS_ERR(k));
		KTEST_EXPECT_EQ(t, set_dl(k, runtime, period, period), 0);
		kthread_bind(k, smp_processor_id());
		wake_up_process(k);
		KTEST_EXPECT(t, wait_for_completion_timeout(&r.done, 3 * HZ) != 0);

		KTEST_EXPECT_GT(t, r.d1, r.d0);
		// Whole periods on; or, when the replenishment came more than a period late (a
		// stalled host), a new instance from the moment it came.
		bool periods = (r.d1 - r.d0) % period == 0;
		bool restarted = r.d1 - r.d0 >= 2 * period && r.d1 - period <= r.resumed_at;
		if (!periods)
			printk("ktest: mode %d: deadline %llu -> %llu, resumed %llu, ran %llu, slept %d\n",
			       mode, r.d0, r.d1, r.resumed_at, r.ran, r.slept);
		KTEST_EXPECT(t, periods || restarted);
		// Nothing ran it between the throttle and the deadline. The timer's clock and the
		// run-queue clock agree only to within a tick (the scheduler clock between ticks).
		KTEST_EXPECT_GE(t, r.resumed_at + TICK_NSEC, r.d0);
		KTEST_EXPECT_EQ(t, r.yielded_after, 0);
		KTEST_EXPECT_LE(t, r.runtime_after, runtime);
		if (r.yield) {
			// Given up, not used: one period on (or, after a stalled host, a new instance as
			// above), with nearly all of the runtime still there. (What ran is measured on a
			// clock a loaded host stretches: only a bound.)
			KTEST_EXPECT(t, r.d1 - r.d0 == period || restarted);
			KTEST_EXPECT_LT(t, r.ran, runtime);
			KTEST_EXPECT_GT(t, r.runtime_after, runtime / 2);
		} else {
			KTEST_EXPECT_LE(t, r.runtime_before, runtime);
			KTEST_EXPECT_GT(t, r.runtime_before, runtime / 2);
			KTEST_EXPECT_GE(t, r.ran, r.runtime_before);
		}
		kthread_stop(k);
	}
}

static atomic_t pushed_started;
static int pushed_cpu[2];

static int spin_until_both(void *arg)
{
	int me = (int)(long)arg;
	unsigned long end = jiffies + HZ;

	atomic_inc(&pushed_started);
	// Relaxing as a spin does: in the emulator's counted runs a CPU busy without a pause or halt
	// keeps the CPUs after it in the round from running, the free one included.
	while (atomic_read(&pushed_started) < 2 && time_before(jiffies, end)) {
		cond_resched();
		cpu_relax();
	}
	pushed_cpu[me] = (int)smp_processor_id();
	return sleep_until_stopped(NULL);
}

// Two deadline threads queued on one CPU while the others run no deadline work: the one that
// does not run first is pushed to a free CPU and both run at once.
static void push_to_free_cpu(struct ktest *t)
{
	struct task_struct *k[2];
	int here;

	atomic_set(&pushed_started, 0);
	preempt_disable();
	here = (int)smp_processor_id();
	preempt_enable();
	for (int i = 0; i < 2; i++) {
		k[i] = kthread_create(spin_until_both, (void *)(long)i, "ktest_dlpush%d", i);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
		// Queued here, then free to move.
		KTEST_EXPECT_EQ(t, set_dl(k[i], 20 * MS, 100 * MS, 100 * MS), 0);
		kthread_bind(k[i], (unsigned int)here);
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k[i], cpu_online_mask), 0);
	}
	preempt_disable();
	for (int i = 0; i < 2; i++)
		wake_up_process(k[i]);
	preempt_enable();
	KTEST_EXPECT(t, yield_until(atomic_read(&pushed_started) == 2));
	for (int i = 0; i < 2; i++)
		kthread_stop(k[i]);
	if (num_online_cpus() < 2) {
		KTEST_EXPECT_EQ(t, pushed_cpu[0], here);
		KTEST_EXPECT_EQ(t, pushed_cpu[1], here);
	} else {
		KTEST_EXPECT_NE(t, pushed_cpu[0], pushed_cpu[1]);
	}
}

static int never_runs(void *)
{
	return 0;
}

static int fork_result;

static int try_fork(void *)
{
	fork_result = kernel_thread(never_runs, NULL, CLONE_FS | CLONE_FILES);
	return sleep_until_stopped(NULL);
}

// A deadline task cannot fork: its bandwidth was admitted for one task.
static void fork_refused(struct ktest *t)
{
	struct task_struct *k = kthread_create(try_fork, NULL, "ktest_dlfork");

	KTEST_ASSERT(t, !IS_ERR(k));
	fork_result = 1;
	KTEST_EXPECT_EQ(t, set_dl(k, 5 * MS, 50 * MS, 50 * MS), 0);
	wake_up_process(k);
	KTEST_EXPECT(t, yield_until(READ_ONCE(fork_result) != 1));
	KTEST_EXPECT_EQ(t, fork_result, -EAGAIN);
	kthread_stop(k);
}

static struct cpudl *my_cpudl(void)
{
	return &task_rq(current)->rd->cpudl;
}

// A CPU may go down only while the deadline bandwidth admitted fits the CPUs left; once down it
// is neither in the heap nor free for deadline work, and coming up makes it free again.
static void hotplug_heap_and_bandwidth(struct ktest *t)
{
	static struct task_struct *k[ADMIT_MAX];
	int victim = (int)cpumask_last(cpu_online_mask), n = 0;

	if (num_online_cpus() < 2) {
		// The only CPU, with no deadline work: free, and out of the heap.
		KTEST_EXPECT(t, cpumask_test_cpu(0, my_cpudl()->free_cpus));
		KTEST_EXPECT_EQ(t, my_cpudl()->elements[0].idx, IDX_INVALID);
		return;
	}
	KTEST_EXPECT(t, cpumask_test_cpu(victim, my_cpudl()->free_cpus));

	// Admit until the CPUs but one no longer hold what was admitted.
	struct dl_bw *dl_b = my_dl_bw();
	u64 one_fewer = dl_b->bw * (cpumask_weight(cpu_active_mask) - 1);
	while (total_bw() <= one_fewer && n < ADMIT_MAX) {
		k[n] = kthread_create(sleep_until_stopped, NULL, "ktest_dlplug");
		KTEST_ASSERT(t, !IS_ERR(k[n]));
		KTEST_ASSERT(t, set_dl(k[n++], 30 * MS, 100 * MS, 100 * MS) == 0);
	}
	KTEST_EXPECT_EQ(t, cpu_down((unsigned int)victim), -EBUSY);
	KTEST_EXPECT(t, cpu_online(victim));
	for (int i = 0; i < n; i++)
		kthread_stop(k[i]);
	KTEST_EXPECT(t, yield_until(total_bw() <= one_fewer));

	KTEST_ASSERT(t, cpu_down((unsigned int)victim) == 0);
	KTEST_EXPECT(t, !cpumask_test_cpu(victim, my_cpudl()->free_cpus));
	KTEST_EXPECT_EQ(t, my_cpudl()->elements[victim].idx, IDX_INVALID);
	KTEST_ASSERT(t, cpu_up((unsigned int)victim) == 0);
	KTEST_EXPECT(t, cpumask_test_cpu(victim, my_cpudl()->free_cpus));
}

KTEST_SUITE(sched_dl,
	KTEST_CASE(parameter_checks),
	KTEST_CASE(bandwidth_ratio),
	KTEST_CASE(admission_count),
	KTEST_CASE(heap_operations),
	KTEST_CASE(heap_find),
	KTEST_CASE(replenishment),
	KTEST_CASE(wakeup_instance),
	KTEST_CASE(preemption_rule),
	KTEST_CASE(edf_order),
	KTEST_CASE(throttled_until_deadline),
	KTEST_CASE(push_to_free_cpu),
	KTEST_CASE(fork_refused),
	KTEST_CASE(hotplug_heap_and_bandwidth));
