// The real-time class on real CPUs: preemption of fair tasks, the order of priorities, round
// robin at the configured slice, throttling and the lending of budget between CPUs, placement
// and pushing to a CPU that runs something less important, and the CPU priority map.
//
// Threads that spin are bound to a CPU other than the runner's where there is one, so that the
// runner keeps a CPU; they spin on jiffies and offer the CPU at every turn (the kernel is not
// preemptible).
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/delay.h>
#include <norvo/timekeeping.h>
#include <norvo/rtmutex.h>
#include <asm/processor.h>
#include "sched.h"

// ---- Fixture ----

struct rt_job {
	void (*work)(struct rt_job *job);
	unsigned long until;	// jiffies at which spinning ends
	int id;
	int *log;		// ids in the order the jobs ran
	atomic_t *log_len;
	volatile int started, done;
	int cpu;		// where the job ran
	struct task_struct **wake;	// for a conductor: tasks to wake, null-ended
};

static int rt_job_main(void *arg)
{
	struct rt_job *job = (struct rt_job *)arg;

	job->cpu = (int)smp_processor_id();
	WRITE_ONCE(job->started, 1);
	if (job->work)
		job->work(job);
	if (job->log)
		job->log[atomic_inc_return(job->log_len) - 1] = job->id;
	WRITE_ONCE(job->done, 1);
	// Exits only when stopped, so that the case can read the task until then.
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// A thread on `cpu` with the given policy, created asleep.
static struct task_struct *rt_job_create(struct rt_job *job, int cpu, int policy, int prio)
{
	struct sched_param sp = { .sched_priority = prio };
	struct task_struct *k = kthread_create(rt_job_main, job, "ktest_rt%d", job->id);

	if (IS_ERR(k))
		return k;
	kthread_bind(k, (unsigned int)cpu);
	BUG_ON(sched_setscheduler_nocheck(k, policy, &sp));
	return k;
}

// The spinning threads relax each time round: in the emulator's counted runs a CPU busy without
// a pause keeps the CPUs after it in the round from running, this suite's own thread included.
// Alone on one CPU there is no one to let run, and each pause there is only an exit from the
// emulator's loop (most of the 1-CPU runs' host time in these cases).
static void spin_relax(void)
{
	if (num_online_cpus() == 1)
		barrier();
	else
		cpu_relax();
}

static void spin_until(struct rt_job *job)
{
	while (time_before(jiffies, job->until)) {
		cond_resched();
		spin_relax();
	}
}

// Wakes its list of tasks; being more important than all of them, it finishes the list before
// any of them runs.
static void conduct(struct rt_job *job)
{
	for (struct task_struct **k = job->wake; *k; k++)
		wake_up_process(*k);
}

// A CPU for spinning threads: another than the runner's when there is one.
static int spin_cpu(void)
{
	int me = (int)raw_smp_processor_id(), cpu;

	for_each_online_cpu(cpu)
		if (cpu != me)
			return cpu;
	return me;
}

static bool wait_done(volatile int *flag, unsigned long timeout)
{
	unsigned long end = jiffies + timeout;

	while (!READ_ONCE(*flag) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	return READ_ONCE(*flag);
}

// ---- Sysctls ----

static char sysctl_io[32];

static struct ctl_table *policy_sysctl(const char *name)
{
	for (struct ctl_table *e = sched_policy_sysctls; e->procname; e++)
		if (!strcmp(e->procname, name))
			return e;
	return NULL;
}

static int sysctl_set(const char *name, const char *text)
{
	struct ctl_table *e = policy_sysctl(name);
	size_t len = strlen(text);
	loff_t pos = 0;

	BUG_ON(!e);
	memcpy(sysctl_io, text, len);
	return e->proc_handler(e, 1, ktest_user_ptr(sysctl_io), &len, &pos);
}

static const char *sysctl_get(const char *name)
{
	struct ctl_table *e = policy_sysctl(name);
	size_t len = sizeof(sysctl_io) - 1;
	loff_t pos = 0;

	BUG_ON(!e);
	memset(sysctl_io, 0, sizeof(sysctl_io));
	e->proc_handler(e, 0, ktest_user_ptr(sysctl_io), &len, &pos);
	return sysctl_io;
}

// ---- Cases ----

// A woken FIFO task runs at the first chance the fair runner gives, ahead of everything fair.
static void fifo_preempts_fair(struct ktest *t)
{
	int me = (int)raw_smp_processor_id();
	struct rt_job job = { .id = 1 };
	struct task_struct *k = rt_job_create(&job, me, SCHED_FIFO, 10);

	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, k->prio, 89);
	KTEST_EXPECT_EQ(t, k->sched_class, &rt_sched_class);
	preempt_disable();
	wake_up_process(k);
	KTEST_EXPECT_EQ(t, job.started, 0);
	KTEST_EXPECT(t, test_tsk_need_resched(current));
	preempt_enable();
	cond_resched();
	KTEST_EXPECT_EQ(t, READ_ONCE(job.done), 1);
	kthread_stop(k);
}

// Most important level first; within a level, in the order queued.
static void priority_order(struct ktest *t)
{
	static const struct {
		int id, prio;
	} jobs[] = { { 1, 10 }, { 2, 50 }, { 3, 30 }, { 4, 30 }, { 5, 99 - 1 }, { 6, 1 } };
	static const int want[] = { 5, 2, 3, 4, 1, 6 };
	int cpu = spin_cpu(), log[8];
	atomic_t len = ATOMIC_INIT(0);
	struct rt_job job[6] = {}, boss = { .id = 0 };
	struct task_struct *k[7] = {}, *bk;

	for (int i = 0; i < 6; i++) {
		job[i] = (struct rt_job){ .id = jobs[i].id, .log = log, .log_len = &len };
		k[i] = rt_job_create(&job[i], cpu, SCHED_FIFO, jobs[i].prio);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
	}
	boss.work = conduct;
	boss.wake = k;
	bk = rt_job_create(&boss, cpu, SCHED_FIFO, 99);
	KTEST_ASSERT(t, !IS_ERR(bk));
	wake_up_process(bk);
	KTEST_EXPECT(t, wait_done(&job[5].done, 5 * HZ));
	KTEST_ASSERT(t, atomic_read(&len) == 6);
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, log[i], want[i]);
	for (int i = 0; i < 6; i++)
		kthread_stop(k[i]);
	kthread_stop(bk);
}

struct rr_trace {
	volatile int last;
	int switches;
	unsigned long at[64];	// the CPU's tick count at each change of runner
	int who[64];
};
static struct rr_trace rr_trace;

// Spins for a count of its CPU's own ticks, the unit of the slice.
static void rr_spin(struct rt_job *job)
{
	while ((long)(this_rq()->nr_load_updates - job->until) < 0) {
		if (rr_trace.last != job->id) {
			if (rr_trace.switches < 64) {
				rr_trace.at[rr_trace.switches] = this_rq()->nr_load_updates;
				rr_trace.who[rr_trace.switches] = job->id;
			}
			rr_trace.switches++;
			rr_trace.last = job->id;
		}
		cond_resched();
		spin_relax();
	}
}

// Two round-robin tasks at one level take turns of the configured slice (set in milliseconds,
// kept in ticks); a turn is cut only by the slice running out.
static void rr_alternates_at_slice(struct ktest *t)
{
	int cpu = spin_cpu(), saved = sched_rr_timeslice;
	struct rt_job a = { .id = 1 }, b = { .id = 2 }, boss = { .id = 0 };
	struct task_struct *k[3] = {}, *bk;

	KTEST_ASSERT(t, sysctl_set("sched_rr_timeslice_ms", "20") == 0);
	KTEST_EXPECT_EQ(t, sched_rr_timeslice, 5);
	memset(&rr_trace, 0, sizeof(rr_trace));
	a.work = b.work = rr_spin;
	a.until = b.until = cpu_rq(cpu)->nr_load_updates + 70;
	k[0] = rt_job_create(&a, cpu, SCHED_RR, 20);
	k[1] = rt_job_create(&b, cpu, SCHED_RR, 20);
	KTEST_ASSERT(t, !IS_ERR(k[0]) && !IS_ERR(k[1]));
	boss.work = conduct;
	boss.wake = k;
	bk = rt_job_create(&boss, cpu, SCHED_FIFO, 90);
	KTEST_ASSERT(t, !IS_ERR(bk));
	wake_up_process(bk);
	KTEST_EXPECT(t, wait_done(&a.done, 5 * HZ) && wait_done(&b.done, 5 * HZ));

	// Turns between the first and the last are whole slices, counted in that CPU's ticks
	// (jiffies may be advanced by another CPU, whose ticks a loaded host delays differently):
	// 5, or 4 when a tick fell between the switch and the task's first look; longer only when
	// something more important ran meanwhile.
	KTEST_EXPECT_GE(t, rr_trace.switches, 6);
	int n = min(rr_trace.switches, 64), whole = 0;
	for (int i = 1; i + 1 < n; i++) {
		unsigned long turn = rr_trace.at[i + 1] - rr_trace.at[i];

		KTEST_EXPECT_NE(t, rr_trace.who[i], rr_trace.who[i + 1]);
		KTEST_EXPECT_GE(t, turn, 4UL);
		whole += turn <= 6;
	}
	KTEST_EXPECT_GE(t, 2 * whole, n - 2);
	kthread_stop(k[0]);
	kthread_stop(k[1]);
	kthread_stop(bk);
	sched_rr_timeslice = saved;
}

struct fair_counter {
	struct rt_job *hog;
	unsigned long seen;	// distinct jiffies observed while the hog ran
	volatile int stop;
};

static int count_fair(void *arg)
{
	struct fair_counter *c = (struct fair_counter *)arg;
	unsigned long last = 0;

	while (!READ_ONCE(c->stop)) {
		if (READ_ONCE(c->hog->started) && !READ_ONCE(c->hog->done) && jiffies != last) {
			last = jiffies;
			c->seen++;
		}
		cond_resched();
		spin_relax();
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// A new period takes effect at the period timer's next expiry, which also settles what the
// earlier cases charged: wait for it (at most the old period, 1 s).
static bool settle(int cpu)
{
	struct rt_rq *rt_rq = &cpu_rq(cpu)->rt;
	unsigned long end = jiffies + 3 * HZ;

	struct hrtimer *timer = &def_rt_bandwidth.rt_period_timer;
	ktime_t period = def_rt_bandwidth.rt_period;

	// Nothing charged, and the timer (if running) due within the new period.
	while ((READ_ONCE(rt_rq->rt_time) || READ_ONCE(rt_rq->rt_throttled) ||
		(hrtimer_active(timer) && hrtimer_get_remaining(timer) > period)) &&
	       time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	return !READ_ONCE(rt_rq->rt_time) && !READ_ONCE(rt_rq->rt_throttled);
}

// The CPU's task clock, the clock the budget is charged in.
static u64 task_clock_of(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	u64 now;

	raw_spin_lock_irqsave(&rq->lock, flags);
	update_rq_clock(rq);
	now = rq_clock_task(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	return now;
}

// Runs a FIFO hog for `ticks` on `cpu` beside a fair counter there; returns the ticks the
// counter saw while the hog was runnable, the hog's run time in *hog_ns and the time the CPU's
// task clock moved meanwhile in *elapsed_ns.
static unsigned long hog_beside_fair(struct ktest *t, int cpu, unsigned long ticks, u64 *hog_ns,
				     u64 *elapsed_ns = NULL)
{
	u64 start;
	struct rt_job hog = { .id = 1 };
	struct fair_counter c = { .hog = &hog };
	struct task_struct *ck, *hk;

	hog.work = spin_until;
	ck = kthread_create(count_fair, &c, "ktest_rtfair");
	BUG_ON(IS_ERR(ck));
	kthread_bind(ck, (unsigned int)cpu);
	wake_up_process(ck);
	hk = rt_job_create(&hog, cpu, SCHED_FIFO, 10);
	BUG_ON(IS_ERR(hk));
	hog.until = jiffies + ticks;
	start = task_clock_of(cpu);
	wake_up_process(hk);
	KTEST_EXPECT(t, wait_done(&hog.done, ticks + 5 * HZ));
	if (elapsed_ns)
		*elapsed_ns = task_clock_of(cpu) - start;
	*hog_ns = hk->se.sum_exec_runtime;
	WRITE_ONCE(c.stop, 1);
	kthread_stop(hk);
	kthread_stop(ck);
	return c.seen;
}

// The most a hog may run in `elapsed` of task clock under 50 ms of every 100 ms: half of it, a
// tick more per period at most for the check made at the tick, and one whole budget more: the
// period timer runs on its own phase, so the budget spent before its first expiry after the
// hog's start is forgiven in full (a hog started 50 ms before an expiry runs 100 ms at once).
static u64 throttled_ceiling(u64 elapsed)
{
	return elapsed / 2 + elapsed / 10 + 8000000 + 50000000;
}

// With 50 ms of every 100 ms, a FIFO hog leaves the rest to the fair class; with throttling
// off it leaves nothing, and the period timer stops. Sharing budget between CPUs is off here
// (another CPU's spare would lift the limit; see the next case).
static void throttling_limits_rt_time(struct ktest *t)
{
	unsigned int saved_feat = sysctl_sched_features;
	int cpu = spin_cpu();
	unsigned long seen;
	u64 ns, elapsed;

	sysctl_sched_features &= ~(1U << __SCHED_FEAT_RT_RUNTIME_SHARE);
	// The runtime first: it may never exceed the period.
	KTEST_ASSERT(t, sysctl_set("sched_rt_runtime_us", "50000") == 0);
	KTEST_ASSERT(t, sysctl_set("sched_rt_period_us", "100000") == 0);
	KTEST_ASSERT(t, settle(cpu));
	KTEST_EXPECT_EQ(t, cpu_rq(cpu)->rt.rt_runtime, 50000000ULL);

	seen = hog_beside_fair(t, cpu, 100, &ns, &elapsed);
	// 400 ms of ticks: the hog gets about half of what the task clock counted meanwhile, and the
	// fair counter the rest. A loaded host has been seen to stall a CPU's task clock for whole
	// ticks: the counter's share is certain only when the clock kept most of the pace. The counter sees distinct
	// jiffies values, and a loaded host makes jiffies advance in jumps (19 of the ~50 it would
	// see otherwise, once at 4 CPUs); without throttling it sees none (below).
	KTEST_EXPECT_LE(t, ns, throttled_ceiling(elapsed));
	KTEST_EXPECT_GE(t, ns, elapsed / 4);
	if (elapsed >= 300000000ULL)
		KTEST_EXPECT_GE(t, seen, 10UL);

	KTEST_ASSERT(t, sysctl_set("sched_rt_runtime_us", "-1") == 0);
	KTEST_EXPECT_EQ(t, cpu_rq(cpu)->rt.rt_runtime, RUNTIME_INF);
	// The timer stops once a period passes with nothing throttled.
	for (int i = 0; i < 100 && hrtimer_active(&def_rt_bandwidth.rt_period_timer); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT(t, !hrtimer_active(&def_rt_bandwidth.rt_period_timer));
	seen = hog_beside_fair(t, cpu, 25, &ns);
	KTEST_EXPECT_EQ(t, seen, 0UL);
	KTEST_EXPECT(t, !hrtimer_active(&def_rt_bandwidth.rt_period_timer));

	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_period_us", "1000000"), 0);
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_runtime_us", "950000"), 0);
	sysctl_sched_features = saved_feat;
}

// The period timer goes idle with its next expiry set by the period then in force; a shorter
// period set afterwards holds from the next real-time task's start: the budget comes back
// within that period, not at the old expiry.
static void shorter_period_reaches_an_idle_timer(struct ktest *t)
{
	struct hrtimer *timer = &def_rt_bandwidth.rt_period_timer;
	unsigned int saved_feat = sysctl_sched_features;
	int cpu = spin_cpu();
	u64 ns, elapsed;

	sysctl_sched_features &= ~(1U << __SCHED_FEAT_RT_RUNTIME_SHARE);
	// A short hog under the default second arms the timer, which then stops on its own.
	hog_beside_fair(t, cpu, 5, &ns);
	for (int i = 0; i < 3 * HZ && hrtimer_active(timer); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_ASSERT(t, !hrtimer_active(timer));
	KTEST_ASSERT(t, ktime_to_ns(hrtimer_get_remaining(timer)) > 100000000LL);

	KTEST_ASSERT(t, sysctl_set("sched_rt_runtime_us", "50000") == 0);
	KTEST_ASSERT(t, sysctl_set("sched_rt_period_us", "100000") == 0);
	hog_beside_fair(t, cpu, 75, &ns, &elapsed);
	// 300 ms: throttled after its first budget, the hog runs again within a period.
	KTEST_EXPECT_GT(t, ns, 75000000ULL);
	KTEST_EXPECT_LE(t, ns, throttled_ceiling(elapsed));

	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_period_us", "1000000"), 0);
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_runtime_us", "950000"), 0);
	sysctl_sched_features = saved_feat;
}

// A throttled CPU borrows spare budget from the others of its root domain: its budget grows,
// theirs shrink, and the total stays what it was.
static void throttled_cpu_borrows_budget(struct ktest *t)
{
	int cpu = spin_cpu(), i, n = 0;
	u64 total = 0;
	unsigned long seen;
	u64 ns, elapsed;

	// The runtime first: it may never exceed the period.
	KTEST_ASSERT(t, sysctl_set("sched_rt_runtime_us", "50000") == 0);
	KTEST_ASSERT(t, sysctl_set("sched_rt_period_us", "100000") == 0);
	KTEST_ASSERT(t, settle(cpu));
	seen = hog_beside_fair(t, cpu, 50, &ns, &elapsed);
	for_each_online_cpu(i) {
		total += cpu_rq(i)->rt.rt_runtime;
		n++;
	}
	KTEST_EXPECT_EQ(t, total, 50000000ULL * (u64)n);
	// Over budget only if the task clock charged more than a budget (see the case above).
	if (n > 1 && ns > 60000000ULL) {
		// Each lender gave spare / n at a time until the borrower had a whole period.
		KTEST_EXPECT_GT(t, cpu_rq(cpu)->rt.rt_runtime, 50000000ULL);
		KTEST_EXPECT_LE(t, cpu_rq(cpu)->rt.rt_runtime, 100000000ULL);
		for_each_online_cpu(i)
			if (i != cpu)
				KTEST_EXPECT_LT(t, cpu_rq(i)->rt.rt_runtime, 50000000ULL);
	} else if (n == 1) {
		// Nobody to borrow from: throttled as without sharing.
		KTEST_EXPECT_LE(t, ns, throttled_ceiling(elapsed));
		if (elapsed >= 150000000ULL)
			KTEST_EXPECT_GE(t, seen, 10UL);
		KTEST_EXPECT_EQ(t, cpu_rq(cpu)->rt.rt_runtime, 50000000ULL);
	}
	// A new setting gives every CPU the default again.
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_period_us", "1000000"), 0);
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_runtime_us", "950000"), 0);
	for_each_online_cpu(i)
		KTEST_EXPECT_EQ(t, cpu_rq(i)->rt.rt_runtime, 950000000ULL);
}

// A real-time task queued behind a more important one on its CPU goes where it runs at once:
// an idle CPU, or one running fair tasks. With one CPU it waits its turn.
static void waiting_task_goes_to_idle_cpu(struct ktest *t)
{
	int cpu = spin_cpu(), me = (int)raw_smp_processor_id();
	struct rt_job hog = { .id = 1 }, low = { .id = 2 };
	struct task_struct *hk, *lk;

	hog.work = spin_until;
	hk = rt_job_create(&hog, cpu, SCHED_FIFO, 50);
	lk = rt_job_create(&low, cpu, SCHED_FIFO, 40);
	KTEST_ASSERT(t, !IS_ERR(hk) && !IS_ERR(lk));
	hog.until = jiffies + 50;
	wake_up_process(hk);
	KTEST_ASSERT(t, wait_done(&hog.started, HZ));
	// Queued behind the hog while pinned there: nothing may take it.
	wake_up_process(lk);
	mdelay(20);
	KTEST_EXPECT_EQ(t, READ_ONCE(low.started), 0);
	if (cpu != me) {
		cpumask_t all;

		KTEST_EXPECT(t, cpu_rq(cpu)->rt.overloaded == 0);
		cpumask_copy(&all, cpu_online_mask);
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(lk, &all), 0);
		// May move now: the queue is overloaded, and the next schedule there pushes.
		KTEST_EXPECT(t, cpu_rq(cpu)->rt.overloaded);
		KTEST_EXPECT(t, cpumask_test_cpu((unsigned int)cpu, cpu_rq(cpu)->rd->rto_mask));
		resched_cpu(cpu);
		KTEST_EXPECT(t, wait_done(&low.done, HZ));
		KTEST_EXPECT_EQ(t, READ_ONCE(hog.done), 0);
		KTEST_EXPECT_NE(t, low.cpu, cpu);
	}
	KTEST_EXPECT(t, wait_done(&hog.done, 5 * HZ));
	KTEST_EXPECT(t, wait_done(&low.done, 5 * HZ));
	kthread_stop(hk);
	kthread_stop(lk);
	KTEST_EXPECT_EQ(t, cpu_rq(cpu)->rt.overloaded, 0);
}

// The map by its own operations, on a private map: levels by task priority, the lowest level
// below the task's that its allowed CPUs reach, and nothing for tasks that cannot go lower.
static void cpupri_levels(struct ktest *t)
{
	static struct cpupri cp;
	static int pri_of[NR_CPUS];
	cpumask_t mask;

	KTEST_ASSERT(t, cpupri_init(&cp) == 0);
	KTEST_EXPECT_EQ(t, cp.cpu_to_pri[0], CPUPRI_INVALID);
	// Room for three CPUs whatever this machine has.
	cpupri_cleanup(&cp);
	for (int &v : pri_of)
		v = CPUPRI_INVALID;
	cp.cpu_to_pri = pri_of;
	cpupri_set(&cp, 0, MAX_PRIO);	// idle
	cpupri_set(&cp, 1, 120);	// fair
	cpupri_set(&cp, 2, 50);		// real-time 49
	KTEST_EXPECT_EQ(t, cp.cpu_to_pri[0], CPUPRI_IDLE);
	KTEST_EXPECT_EQ(t, cp.cpu_to_pri[1], CPUPRI_NORMAL);
	KTEST_EXPECT_EQ(t, cp.cpu_to_pri[2], 51);
	KTEST_EXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[51].count), 1);

	// A fake record: only prio and the allowed mask are read.
	static struct task_struct p;
	static const struct {
		int prio, allowed_from, found, first;
	} cases[] = {
		{ 10, 0, 1, 0 },	// idle CPU 0 is lowest
		{ 10, 1, 1, 1 },	// without 0, the fair CPU
		{ 60, 2, 0, -1 },	// CPU 2 runs prio 50: more important than 60
		{ 40, 2, 1, 2 },	// but less important than 40
		{ 120, 0, 1, 0 },	// a fair task finds only the idle level below it
		{ -1, 0, 0, -1 },	// deadline: nothing
	};
	for (const auto &c : cases) {
		p.prio = c.prio;
		cpumask_clear(&p.cpus_allowed);
		for (int i = c.allowed_from; i < 3; i++)
			cpumask_set_cpu((unsigned int)i, &p.cpus_allowed);
		cpumask_clear(&mask);
		KTEST_EXPECT_EQ(t, cpupri_find(&cp, &p, &mask), c.found);
		if (c.found)
			KTEST_EXPECT_EQ(t, (int)cpumask_first(&mask), c.first);
	}
	// Moving a CPU leaves its old level.
	cpupri_set(&cp, 2, MAX_PRIO);
	KTEST_EXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[51].count), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[CPUPRI_IDLE].count), 2);
	cpupri_set(&cp, 2, CPUPRI_INVALID);
	KTEST_EXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[CPUPRI_IDLE].count), 1);
}

// The sysctls of the policy layer: milliseconds both ways for the slice (reading and writing
// back keeps it), refusals that keep the old values, and the 64-bit products.
static void policy_sysctls(struct ktest *t)
{
	int saved_rr = sched_rr_timeslice;
	unsigned int saved_avg = sysctl_sched_time_avg;

	KTEST_EXPECT_EQ(t, sysctl_set("sched_rr_timeslice_ms", "10"), 0);
	KTEST_EXPECT_EQ(t, sched_rr_timeslice, 3);
	KTEST_EXPECT_STREQ(t, sysctl_get("sched_rr_timeslice_ms"), "12\n");
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rr_timeslice_ms", "12"), 0);
	KTEST_EXPECT_EQ(t, sched_rr_timeslice, 3);
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rr_timeslice_ms", "0"), 0);
	KTEST_EXPECT_EQ(t, sched_rr_timeslice, RR_TIMESLICE);
	KTEST_EXPECT_STREQ(t, sysctl_get("sched_rr_timeslice_ms"), "100\n");
	sched_rr_timeslice = saved_rr;

	static const struct {
		const char *name, *text;
		int err;
	} refused[] = {
		{ "sched_rt_period_us", "0", -EINVAL },
		{ "sched_rt_period_us", "-5", -EINVAL },
		{ "sched_rt_runtime_us", "1000001", -EINVAL },
		{ "sched_rt_runtime_us", "-2", -EINVAL },
		{ "sched_time_avg_ms", "0", -EINVAL },
		{ "sched_time_avg_ms", "-1", -EINVAL },
		{ "timer_migration", "2", -EINVAL },
	};
	for (const auto &c : refused)
		KTEST_EXPECT_EQ(t, sysctl_set(c.name, c.text), c.err);
	KTEST_EXPECT_EQ(t, sysctl_sched_rt_period, 1000000);
	KTEST_EXPECT_EQ(t, sysctl_sched_rt_runtime, 950000);
	KTEST_EXPECT_EQ(t, sysctl_sched_time_avg, saved_avg);
	KTEST_EXPECT_EQ(t, def_rt_bandwidth.rt_runtime, 950000000ULL);

	// Beyond 2^32 ns: the products are 64-bit.
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_period_us", "5000000"), 0);
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_runtime_us", "4500000"), 0);
	KTEST_EXPECT_EQ(t, ktime_to_ns(def_rt_bandwidth.rt_period), 5000000000LL);
	KTEST_EXPECT_EQ(t, def_rt_bandwidth.rt_runtime, 4500000000ULL);
	KTEST_EXPECT_EQ(t, cpu_rq(0)->rd->dl_bw.bw, (4500000000ULL << 20) / 5000000000ULL);
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_runtime_us", "950000"), 0);
	KTEST_EXPECT_EQ(t, sysctl_set("sched_rt_period_us", "1000000"), 0);
	KTEST_EXPECT_EQ(t, sysctl_set("sched_time_avg_ms", "1"), 0);
	KTEST_EXPECT_EQ(t, sysctl_sched_time_avg, 1U);
	sysctl_sched_time_avg = saved_avg;
}

static struct rt_mutex boost_lock;
static struct completion boost_release;

static void hold_lock(struct rt_job *)
{
	rt_mutex_lock(&boost_lock);
	wait_for_completion(&boost_release);
	rt_mutex_unlock(&boost_lock);
}

static void take_lock(struct rt_job *)
{
	rt_mutex_lock(&boost_lock);
	rt_mutex_unlock(&boost_lock);
}

// A fair owner of a mutex that a real-time task waits for runs in the real-time class at the
// waiter's priority until it releases the mutex, then returns to the fair class.
static void boost_moves_owner_between_classes(struct ktest *t)
{
	int cpu = spin_cpu();
	struct rt_job owner = { .id = 1 }, waiter = { .id = 2 };
	struct task_struct *ok, *wk;

	rt_mutex_init(&boost_lock);
	init_completion(&boost_release);
	owner.work = hold_lock;
	waiter.work = take_lock;
	ok = kthread_create(rt_job_main, &owner, "ktest_rtowner");
	KTEST_ASSERT(t, !IS_ERR(ok));
	kthread_bind(ok, (unsigned int)cpu);
	wk = rt_job_create(&waiter, cpu, SCHED_FIFO, 30);
	KTEST_ASSERT(t, !IS_ERR(wk));
	wake_up_process(ok);
	for (int i = 0; i < 500 && rt_mutex_owner(&boost_lock) != ok; i++)
		schedule_timeout_uninterruptible(1);
	KTEST_ASSERT(t, rt_mutex_owner(&boost_lock) == ok);
	KTEST_EXPECT_EQ(t, ok->sched_class, &fair_sched_class);

	wake_up_process(wk);
	for (int i = 0; i < 500 && READ_ONCE(ok->prio) != wk->prio; i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, ok->prio, 69);
	KTEST_EXPECT_EQ(t, ok->sched_class, &rt_sched_class);
	KTEST_EXPECT_EQ(t, ok->normal_prio, 120);
	KTEST_EXPECT_EQ(t, ok->policy, (unsigned int)SCHED_NORMAL);

	complete(&boost_release);
	KTEST_EXPECT(t, wait_done(&waiter.done, 5 * HZ));
	KTEST_EXPECT(t, wait_done(&owner.done, 5 * HZ));
	KTEST_EXPECT_EQ(t, ok->prio, 120);
	KTEST_EXPECT_EQ(t, ok->sched_class, &fair_sched_class);
	kthread_stop(wk);
	kthread_stop(ok);
}

// Features by name: "NO_" clears, the name alone sets, anything else is refused untouched.
static void feature_names(struct ktest *t)
{
	unsigned int saved = sysctl_sched_features;

	KTEST_EXPECT_EQ(t, saved, SCHED_FEAT_DEFAULT);
	KTEST_EXPECT_EQ(t, sched_feat_set("NO_TTWU_QUEUE"), __SCHED_FEAT_TTWU_QUEUE);
	KTEST_EXPECT_EQ(t, sysctl_sched_features, saved & ~(1U << 11));
	KTEST_EXPECT(t, !sched_feat(TTWU_QUEUE));
	KTEST_EXPECT_EQ(t, sched_feat_set("TTWU_QUEUE"), 11);
	KTEST_EXPECT_EQ(t, sched_feat_set("HRTICK"), 7);
	KTEST_EXPECT_EQ(t, sysctl_sched_features, saved | (1U << 7));
	static const char *const refused[] = { "FOO", "NO_", "", "ttwu_queue", "NO_NO_HRTICK" };
	for (const char *name : refused)
		KTEST_EXPECT_EQ(t, sched_feat_set(name), -EINVAL);
	KTEST_EXPECT_EQ(t, sysctl_sched_features, saved | (1U << 7));
	KTEST_EXPECT_STREQ(t, sched_feat_names[0], "GENTLE_FAIR_SLEEPERS");
	KTEST_EXPECT_STREQ(t, sched_feat_names[15], "LB_MIN");
	sysctl_sched_features = saved;
}

KTEST_SUITE(sched_rt,
	KTEST_CASE(fifo_preempts_fair),
	KTEST_CASE(priority_order),
	KTEST_CASE(rr_alternates_at_slice),
	KTEST_CASE(throttling_limits_rt_time),
	KTEST_CASE(shorter_period_reaches_an_idle_timer),
	KTEST_CASE(throttled_cpu_borrows_budget),
	KTEST_CASE(waiting_task_goes_to_idle_cpu),
	KTEST_CASE(boost_moves_owner_between_classes),
	KTEST_CASE(cpupri_levels),
	KTEST_CASE(policy_sysctls),
	KTEST_CASE(feature_names));
