// CPU-time accounting: where a tick is charged by what it interrupted, steal time first, and the
// user-visible split of the exact run time.
#include <norvo/ktest.h>
#include <norvo/kernel_stat.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <asm/processor.h>
#include <asm/paravirt.h>
#include <norvo/timekeeping.h>
#include "sched.h"
#include "../time/tick_fixture.h"

// A task that is not this CPU's idle task, charged instead of anything real.
static struct task_struct fake;

struct tick_call {
	struct task_struct *p;
	int user_tick;
	// Added to the preemption word around the call: softirq service or a nested interrupt.
	int extra;
};

// Set while the case's own tick is charged (see fake_steal_clock).
static bool in_test_tick;

static void account_in_irq(void *arg)
{
	struct tick_call *c = (struct tick_call *)arg;

	preempt_count_add(c->extra);
	WRITE_ONCE(in_test_tick, true);
	account_process_tick(c->p, c->user_tick);
	WRITE_ONCE(in_test_tick, false);
	preempt_count_sub(c->extra);
}

// One tick charged from the timer interrupt; the change of each usage counter into delta.
static void charge_tick(struct task_struct *p, int user_tick, int extra, u64 delta[NR_STATS])
{
	struct tick_call c = { p, user_tick, extra };
	struct kernel_cpustat before;

	// Only the test's tick may be charged in between.
	ktest_tick_hold();
	before = *kcpustat_this_cpu;
	ktest_run_in_irq(account_in_irq, &c);
	for (int i = 0; i < NR_STATS; i++)
		delta[i] = kcpustat_this_cpu->cpustat[i] - before.cpustat[i];
	ktest_tick_release();
}

static void reset_fake(int nice, unsigned int flags)
{
	memset(&fake, 0, sizeof(fake));
	fake.static_prio = NICE_TO_PRIO(nice);
	fake.flags = flags;
	fake.cgroups = &init_css_set;
}

// Which counter and which task time one tick goes to, by what the tick interrupted.
static void tick_charged_by_context(struct ktest *t)
{
	struct task_struct *idle = this_rq()->idle;
	const struct {
		bool on_idle;
		int user_tick, nice;
		unsigned int flags;
		int extra;
		bool iowait;
		int counter, second;
		int utime, stime, gtime;
	} cases[] = {
		{ false, 1, 0, 0, 0, false, CPUTIME_USER, -1, 1, 0, 0 },
		{ false, 1, 5, 0, 0, false, CPUTIME_NICE, -1, 1, 0, 0 },
		{ false, 0, 0, 0, 0, false, CPUTIME_SYSTEM, -1, 0, 1, 0 },
		{ false, 0, 0, 0, SOFTIRQ_OFFSET, false, CPUTIME_SOFTIRQ, -1, 0, 1, 0 },
		{ false, 0, 0, 0, HARDIRQ_OFFSET, false, CPUTIME_IRQ, -1, 0, 1, 0 },
		// A virtual CPU's run is the guest's user time.
		{ false, 0, 0, PF_VCPU, 0, false, CPUTIME_USER, CPUTIME_GUEST, 1, 0, 1 },
		{ false, 0, 3, PF_VCPU, 0, false, CPUTIME_NICE, CPUTIME_GUEST_NICE, 1, 0, 1 },
		// Inside a softirq it is not guest time.
		{ false, 0, 0, PF_VCPU, SOFTIRQ_OFFSET, false, CPUTIME_SOFTIRQ, -1, 0, 1, 0 },
		// The idle task interrupted directly from idle.
		{ true, 0, 0, 0, 0, false, CPUTIME_IDLE, -1, 0, 0, 0 },
		{ true, 0, 0, 0, 0, true, CPUTIME_IOWAIT, -1, 0, 0, 0 },
		{ true, 0, 0, 0, SOFTIRQ_OFFSET, false, CPUTIME_SOFTIRQ, -1, 0, 1, 0 },
	};

	for (auto &c : cases) {
		struct task_struct *p = c.on_idle ? idle : &fake;
		cputime_t ut, st, gt;
		u64 delta[NR_STATS];

		if (!c.on_idle)
			reset_fake(c.nice, c.flags);
		ut = p->utime;
		st = p->stime;
		gt = p->gtime;
		if (c.iowait)
			atomic_inc(&this_rq()->nr_iowait);
		charge_tick(p, c.user_tick, c.extra, delta);
		if (c.iowait)
			atomic_dec(&this_rq()->nr_iowait);

		for (int i = 0; i < NR_STATS; i++)
			KTEST_EXPECT_EQ(t, delta[i], i == c.counter || i == c.second ? 1 : 0);
		KTEST_EXPECT_EQ(t, p->utime - ut, c.utime);
		KTEST_EXPECT_EQ(t, p->stime - st, c.stime);
		KTEST_EXPECT_EQ(t, p->gtime - gt, c.gtime);
		if (!c.on_idle) {
			KTEST_EXPECT_EQ(t, fake.utimescaled, c.utime);
			KTEST_EXPECT_EQ(t, fake.stimescaled, c.stime);
		}
	}
}

static u64 fake_steal_ns;

// Steals only in the case's own ticks: the real ticks of this CPU and of the others, which run
// while the key is on, find nothing stolen and leave their counters as they are.
static u64 fake_steal_clock(int cpu)
{
	if (READ_ONCE(in_test_tick) && cpu == (int)smp_processor_id())
		return fake_steal_ns;
	return cpu_rq(cpu)->prev_steal_time;
}

// Steal time reported by the hypervisor is charged first, in whole ticks, and a tick with steal
// charges nothing else; the remainder is carried. Twenty minutes of steal (300,000 ticks) is
// carried exactly: in 32 bits its nanoseconds would wrap.
static void steal_time_taken_first(struct ktest *t)
{
	struct rq *rq = this_rq();
	u64 saved = rq->prev_steal_time;
	const struct {
		u64 steal_more;
		u64 steal_ticks;
		u64 carried;
	} cases[] = {
		{ 9000000, 2, 8000000 },
		{ 0, 0, 0 },
		{ 1200ULL * NSEC_PER_SEC, 300000, 1200ULL * NSEC_PER_SEC },
	};
	u64 delta[NR_STATS];

	pv_time_ops.steal_clock = fake_steal_clock;
	static_key_slow_inc(&paravirt_steal_enabled);
	fake_steal_ns = rq->prev_steal_time;
	for (auto &c : cases) {
		u64 prev = rq->prev_steal_time;

		reset_fake(0, 0);
		fake_steal_ns += c.steal_more;
		charge_tick(&fake, 0, 0, delta);
		KTEST_EXPECT_EQ(t, delta[CPUTIME_STEAL], c.steal_ticks);
		KTEST_EXPECT_EQ(t, rq->prev_steal_time - prev, c.carried);
		KTEST_EXPECT_EQ(t, delta[CPUTIME_SYSTEM], c.steal_ticks ? 0 : 1);
		KTEST_EXPECT_EQ(t, fake.stime, c.steal_ticks ? 0 : 1);
	}
	static_key_slow_dec(&paravirt_steal_enabled);
	pv_time_ops.steal_clock = NULL;
	rq->prev_steal_time = saved;

	// Switched off, a tick is the task's again.
	reset_fake(0, 0);
	charge_tick(&fake, 0, 0, delta);
	KTEST_EXPECT_EQ(t, delta[CPUTIME_STEAL], 0);
	KTEST_EXPECT_EQ(t, fake.stime, 1);
}

// The reported split scales the tick samples to the exact run time and never goes backwards.
static void adjusted_times_on_a_table(struct ktest *t)
{
	const struct {
		cputime_t utime, stime;
		u64 runtime_ns;
		cputime_t prev_ut, prev_st;
		cputime_t want_ut, want_st;
	} cases[] = {
		// No user ticks: all the run time is system time.
		{ 0, 7, 10000000, 0, 0, 0, 2 },
		{ 0, 0, 12000000, 0, 0, 0, 3 },
		{ 5, 0, 12000000, 0, 0, 3, 0 },
		// 3 x 2 / 4 = 1.
		{ 1, 3, 8000000, 0, 0, 1, 1 },
		// The samples ran ahead of what was reported: the report stays.
		{ 1, 3, 8000000, 5, 5, 5, 5 },
		// Each half only rises.
		{ 3, 1, 32000000, 0, 4, 6, 4 },
		// A product beyond 32 bits.
		{ 100000, 100000, 150000ULL * TICK_NSEC, 0, 0, 75000, 75000 },
	};

	for (auto &c : cases) {
		struct task_cputime curr = { c.utime, c.stime, c.runtime_ns };
		struct cputime prev = { c.prev_ut, c.prev_st };
		cputime_t ut, st;

		cputime_adjust(&curr, &prev, &ut, &st);
		KTEST_EXPECT_EQ(t, ut, c.want_ut);
		KTEST_EXPECT_EQ(t, st, c.want_st);
		// Asked again with nothing new, the same answer.
		cputime_adjust(&curr, &prev, &ut, &st);
		KTEST_EXPECT_EQ(t, ut, c.want_ut);
		KTEST_EXPECT_EQ(t, st, c.want_st);
	}
}

// The tick charges the task it interrupted: a system tick to this kernel thread, and its exact
// run time grows by the tick's length; the adjusted times split that run time.
static void tick_charges_the_running_task(struct ktest *t)
{
	cputime_t stime, utime, ut, st;
	unsigned long j0, n;
	u64 before;

	// Start on a tick, then spin through two more of the real tick: each charges a system
	// tick (a late interrupt may cover several jiffies at once, never more ticks than them).
	// The snapshots are taken with interrupts off: a tick between reading the times and
	// reading jiffies would be charged but not counted.
	j0 = jiffies;
	while (jiffies == j0)
		cpu_relax();
	local_irq_disable();
	stime = current->stime;
	utime = current->utime;
	before = task_sched_runtime(current);
	j0 = jiffies;
	ktime_t k0 = ktime_get();
	local_irq_enable();
	while (jiffies - j0 < 2)
		cpu_relax();
	local_irq_disable();
	n = jiffies - j0;
	cputime_t ds = current->stime - stime, du = current->utime - utime;
	u64 ran = task_sched_runtime(current) - before;
	u64 elapsed = (u64)ktime_sub(ktime_get(), k0);
	local_irq_enable();
	KTEST_EXPECT_GE(t, ds, 1);
	KTEST_EXPECT_LE(t, ds, n);
	KTEST_EXPECT_EQ(t, du, 0);
	// At least one whole tick ran; at most the ticks seen and one more of the raw clock
	// running past the last one, or, where a loaded host lost tick interrupts, the time that
	// passed by the clock source and as much again.
	KTEST_EXPECT_GE(t, ran, TICK_NSEC);
	KTEST_EXPECT_LE(t, ran, max((u64)(n + 2) * TICK_NSEC, elapsed + 2 * TICK_NSEC));
	task_cputime_adjusted(current, &ut, &st);
	KTEST_EXPECT_EQ(t, ut, current->prev_cputime.utime);
	KTEST_EXPECT_EQ(t, st, current->prev_cputime.stime);
	KTEST_EXPECT_GE(t, ut + st, nsecs_to_jiffies(current->se.sum_exec_runtime));
}

KTEST_SUITE(sched_cputime, KTEST_CASE(tick_charged_by_context), KTEST_CASE(steal_time_taken_first),
	    KTEST_CASE(adjusted_times_on_a_table),
	    KTEST_CASE(tick_charges_the_running_task));
