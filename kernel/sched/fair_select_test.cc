// Where a fair task goes when it is woken, forked or replaced by a new program. The cases run on
// this CPU, busy with the test itself, while the other CPUs are idle; a bound spinning thread
// loads one of them where a case needs a busy remote CPU. Groups and domains of the case's own
// are built over the real CPUs where the capacities must be chosen.
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <norvo/irqflags.h>
#include "sched.h"
#include "thread_fixture.h"

static int never_runs(void *)
{
	return 0;
}

static int this_cpu_now(void)
{
	return (int)raw_smp_processor_id();
}

// An online CPU other than cpu, the highest; -1 on one CPU.
static int other_cpu(int cpu)
{
	int i, found = -1;

	for_each_online_cpu(i)
		if (i != cpu)
			found = i;
	return found;
}

// Whether every online CPU but this one is idle.
static bool others_idle(void)
{
	int i, self = this_cpu_now();

	for_each_online_cpu(i)
		if (i != self && !idle_cpu(i))
			return false;
	return true;
}

static void wide_wakeups(struct ktest *t)
{
	static struct task_struct wakee;
	static const struct {
		unsigned long waker, wakee;
		unsigned int factor;
		int wide;
	} cases[] = {
		{ 21, 5, 4, 1 },
		{ 20, 5, 4, 0 },  // the waker's flips must exceed the wakee's times the factor
		{ 100, 4, 4, 0 }, // the wakee's own must exceed the factor
		{ 5, 100, 4, 0 }, // a wakee flipping more than its waker does not make the wake-up wide
		{ 3, 2, 1, 1 },
		{ 0, 0, 1, 0 },
	};
	unsigned long saved;

	preempt_disable();
	saved = current->wakee_flips;
	for (const auto &c : cases) {
		current->wakee_flips = c.waker;
		wakee.wakee_flips = c.wakee;
		KTEST_EXPECT_EQ(t, wake_wide(&wakee, c.factor), c.wide);
	}
	current->wakee_flips = saved;
	preempt_enable();
}

static void fill_group(struct sched_group *g, struct sched_group_capacity *sgc, int cpu,
		       unsigned int capacity)
{
	memset(g, 0, sizeof(*g));
	memset(sgc, 0, sizeof(*sgc));
	g->sgc = sgc;
	sgc->capacity = capacity;
	if (cpu >= 0)
		cpumask_set_cpu(cpu, sched_group_cpus(g));
	else
		cpumask_copy(sched_group_cpus(g), cpu_online_mask);
	g->group_weight = cpumask_weight(sched_group_cpus(g));
	g->next = g;
}

static void idlest_cpu(struct ktest *t)
{
	static struct sched_group g;
	static struct sched_group_capacity sgc;
	struct task_struct *p = kthread_create(never_runs, NULL, "ktest-idlest");
	int this_cpu, other, a = -1, b = -1, i;

	KTEST_ASSERT(t, !IS_ERR(p));
	// Any idle CPU before a busy one; this CPU runs the test. The others are idle but for
	// their housekeeping: wait for a moment when one is.
	yield_until(num_online_cpus() == 1 || idle_cpu(other_cpu(this_cpu_now())));
	preempt_disable();
	this_cpu = this_cpu_now();
	other = other_cpu(this_cpu);
	fill_group(&g, &sgc, -1, 1024);
	i = find_idlest_cpu(&g, p, this_cpu);
	if (other < 0) {
		KTEST_EXPECT_EQ(t, i, this_cpu);
	} else {
		KTEST_EXPECT_NE(t, i, this_cpu);
		KTEST_EXPECT_MSG(t, idle_cpu(i) || !idle_cpu(other), "CPU %d busy, %d idle", i, other);
	}
	fill_group(&g, &sgc, this_cpu, 1024);
	KTEST_EXPECT_EQ(t, find_idlest_cpu(&g, p, this_cpu), this_cpu);
	// An idle CPU that has no idle stamp (it never went through the idle balancer, or its
	// stamp was cleared) is still idle, and still beats a busy one.
	if (other >= 0 && idle_cpu(other)) {
		u64 stamp = cpu_rq(other)->idle_stamp;

		cpumask_set_cpu(other, sched_group_cpus(&g));
		cpu_rq(other)->idle_stamp = 0;
		KTEST_EXPECT_EQ(t, find_idlest_cpu(&g, p, this_cpu), other);
		cpu_rq(other)->idle_stamp = stamp;
	}

	// Of idle CPUs without idle states, the one idle most recently. The group holds just the
	// two chosen, as a third idle CPU may carry a newer stamp than either. Their housekeeping
	// can wake one of them meanwhile, which clears or renews its stamp: a round counts only if
	// both stayed idle with the stamps written here.
	for_each_online_cpu(i) {
		if (i == this_cpu || !idle_cpu(i))
			continue;
		if (a < 0)
			a = i;
		else if (b < 0)
			b = i;
	}
	if (b >= 0) {
		u64 sa = cpu_rq(a)->idle_stamp, sb = cpu_rq(b)->idle_stamp;
		u64 base = sa > sb ? sa : sb;
		bool checked = false;

		fill_group(&g, &sgc, a, 1024);
		cpumask_set_cpu(b, sched_group_cpus(&g));
		g.group_weight = 2;
		for (int round = 0; round < 100 && !checked; round++) {
			int first, second;

			cpu_rq(a)->idle_stamp = base + 2;
			cpu_rq(b)->idle_stamp = base + 1;
			first = find_idlest_cpu(&g, p, this_cpu);
			bool kept = idle_cpu(a) && idle_cpu(b) && cpu_rq(a)->idle_stamp == base + 2 &&
				    cpu_rq(b)->idle_stamp == base + 1;
			cpu_rq(b)->idle_stamp = base + 3;
			second = find_idlest_cpu(&g, p, this_cpu);
			kept = kept && idle_cpu(a) && idle_cpu(b) &&
			       cpu_rq(a)->idle_stamp == base + 2 && cpu_rq(b)->idle_stamp == base + 3;
			if (kept) {
				KTEST_EXPECT_EQ(t, first, a);
				KTEST_EXPECT_EQ(t, second, b);
				checked = true;
			}
		}
		KTEST_EXPECT_MSG(t, checked, "CPUs %d and %d never stayed idle for a round", a, b);
		cpu_rq(a)->idle_stamp = sa;
		cpu_rq(b)->idle_stamp = sb;
	}
	preempt_enable();

	// A CPU p may not run on is never chosen.
	kthread_bind(p, (unsigned int)this_cpu);
	preempt_disable();
	fill_group(&g, &sgc, -1, 1024);
	KTEST_EXPECT_EQ(t, find_idlest_cpu(&g, p, this_cpu_now()), this_cpu);
	preempt_enable();
	kthread_stop(p);
}

static int spin_stop;

static int spinner(void *)
{
	while (!READ_ONCE(spin_stop))
		cpu_relax();
	return 0;
}

// Two groups, this CPU's and another's; capacities far apart make the outcome certain whatever the
// two loads are, as long as both are above 0.
static void idlest_group(struct ktest *t)
{
	static struct sched_group local, remote;
	static struct sched_group_capacity local_sgc, remote_sgc;
	static struct sched_domain sd;
	struct task_struct *p, *spin;
	int this_cpu, other;

	if (num_online_cpus() < 2)
		return;
	p = kthread_create(never_runs, NULL, "ktest-idlest");
	KTEST_ASSERT(t, !IS_ERR(p));
	spin = kthread_create(spinner, NULL, "ktest-spin");
	KTEST_ASSERT(t, !IS_ERR(spin));

	memset(&sd, 0, sizeof(sd));
	sd.imbalance_pct = 125;
	sd.flags = SD_LOAD_BALANCE | SD_BALANCE_FORK | SD_BALANCE_EXEC;
	// Fork balancing may have run a new thread on the other CPU; the first
	// case needs that CPU back in its idle task.
	KTEST_ASSERT(t, yield_until(idle_cpu(other_cpu(this_cpu_now()))));
	preempt_disable();
	this_cpu = this_cpu_now();
	other = other_cpu(this_cpu);
	fill_group(&local, &local_sgc, this_cpu, 1024);
	fill_group(&remote, &remote_sgc, other, 1024);
	local.next = &remote;
	remote.next = &local;
	sd.groups = &local;
	// An idle remote group is idler than the one running this test.
	KTEST_EXPECT_EQ(t, find_idlest_group(&sd, p, this_cpu, SD_BALANCE_FORK), &remote);
	preempt_enable();

	WRITE_ONCE(spin_stop, 0);
	kthread_bind(spin, (unsigned int)other);
	wake_up_process(spin);
	KTEST_ASSERT(t, yield_until(weighted_cpuload(other) > 0));

	preempt_disable();
	KTEST_ASSERT(t, weighted_cpuload(this_cpu) > 0);
	// The remote load counts 2^16 times the local one per capacity: stay.
	local_sgc.capacity = 1 << 16;
	remote_sgc.capacity = 1;
	KTEST_EXPECT(t, !find_idlest_group(&sd, p, this_cpu, SD_BALANCE_FORK));
	// And the other way round: move.
	local_sgc.capacity = 1;
	remote_sgc.capacity = 1 << 20;
	KTEST_EXPECT_EQ(t, find_idlest_group(&sd, p, this_cpu, SD_BALANCE_EXEC), &remote);
	preempt_enable();

	// A group p may not run in is not a candidate.
	kthread_bind(p, (unsigned int)this_cpu);
	preempt_disable();
	KTEST_EXPECT(t, !find_idlest_group(&sd, p, this_cpu, SD_BALANCE_FORK));
	preempt_enable();

	WRITE_ONCE(spin_stop, 1);
	kthread_stop(spin);
	kthread_stop(p);
}

static int select_for(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags,
		      unsigned long waker_weight)
{
	unsigned long flags, saved = current->se.load.weight;
	int cpu;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	if (waker_weight)
		current->se.load.weight = waker_weight;
	cpu = fair_sched_class.select_task_rq(p, prev_cpu, sd_flag, wake_flags);
	current->se.load.weight = saved;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return cpu;
}

// Fork and exec go down the domains to an idle CPU; with one CPU there are no domains.
static void fork_and_exec_spread(struct ktest *t)
{
	struct task_struct *p = kthread_create(never_runs, NULL, "ktest-fork");
	int this_cpu, cpu;

	static const int flags[] = { SD_BALANCE_FORK, SD_BALANCE_EXEC };

	KTEST_ASSERT(t, !IS_ERR(p));
	for (int flag : flags) {
		struct cpumask idle;
		int i;

		// The other CPUs are idle but for their housekeeping: wait for a moment when all are.
		// With one of them busy, its group may carry less load than an idle one's (a task
		// that slept long has almost none, an idle CPU's history decays a tick at a time),
		// and fork and exec rightly go to the least load, not to an idle CPU.
		yield_until(num_online_cpus() == 1 || others_idle());
		preempt_disable();
		this_cpu = this_cpu_now();
		cpumask_clear(&idle);
		for_each_online_cpu(i)
			if (idle_cpu(i))
				cpumask_set_cpu(i, &idle);
		cpu = select_for(p, this_cpu, flag, 0, 0);
		if (num_online_cpus() == 1) {
			KTEST_EXPECT_EQ(t, cpu, this_cpu);
		} else if (!cpumask_empty(&idle)) {
			KTEST_EXPECT_NE(t, cpu, this_cpu);
			KTEST_EXPECT(t, cpumask_test_cpu(cpu, &idle));
		}
		preempt_enable();
	}
	kthread_stop(p);
}

static int exec_cpus[2];
static DECLARE_COMPLETION(exec_done);

static bool another_cpu_idle(int cpu)
{
	int i;

	for_each_online_cpu(i)
		if (i != cpu && idle_cpu(i))
			return true;
	return false;
}

static int exec_here(void *)
{
	// The thread may start on an idle CPU while the test's own is still on its way to sleep:
	// the exec waits for a moment when another CPU is idle, as the case means.
	yield_until(num_online_cpus() == 1 || another_cpu_idle(this_cpu_now()));
	exec_cpus[0] = this_cpu_now();
	sched_exec();
	exec_cpus[1] = this_cpu_now();
	complete(&exec_done);
	return 0;
}

// An exec moves the task to the CPU the class chose, the idle one rather than its own.
static void exec_moves_the_task(struct ktest *t)
{
	struct task_struct *k;

	exec_cpus[0] = exec_cpus[1] = -1;
	reinit_completion(&exec_done);
	k = kthread_run(exec_here, NULL, "ktest-exec");
	KTEST_ASSERT(t, !IS_ERR(k));
	// Sleep rather than yield, and without waking each tick: this CPU is then as idle as the
	// others, and stays so between the thread's look at it and its exec.
	wait_for_completion_timeout(&exec_done, 2 * HZ);
	KTEST_ASSERT(t, READ_ONCE(exec_cpus[1]) >= 0);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, exec_cpus[1], exec_cpus[0]);
	else
		KTEST_EXPECT_NE(t, exec_cpus[1], exec_cpus[0]);
}

// The lowest domain of cpu that pulls wakees and spans prev.
static struct sched_domain *affine_domain(int cpu, int prev)
{
	struct sched_domain *sd;

	for_each_domain(cpu, sd)
		if ((sd->flags & SD_LOAD_BALANCE) && (sd->flags & SD_WAKE_AFFINE) &&
		    cpumask_test_cpu(prev, sched_domain_span(sd)))
			return sd;
	return NULL;
}

// A synchronous wake-up from a waker that leaves this CPU empty pulls the wakee here; a wide one,
// or one whose wakee may not run here, leaves it on its idle previous CPU.
static void wake_up_placement(struct ktest *t)
{
	struct task_struct *p;
	unsigned long saved_flips;
	int this_cpu, other;

	if (num_online_cpus() < 2)
		return;
	p = kthread_create(never_runs, NULL, "ktest-wakee");
	KTEST_ASSERT(t, !IS_ERR(p));
	// A new task starts with its parent's wake-up flips; this one's waker flips rarely.
	p->wakee_flips = 0;
	yield_until(idle_cpu(other_cpu(this_cpu_now())));
	preempt_disable();
	this_cpu = this_cpu_now();
	other = other_cpu(this_cpu);
	// With the waker's weight gone this CPU is empty: capacities alone decide, by half the
	// affine domain's margin (real-time work on a CPU lowers its capacity).
	KTEST_ASSERT(t, affine_domain(this_cpu, other));
	bool pull = 100 * capacity_of(other) <=
		    (100 + (affine_domain(this_cpu, other)->imbalance_pct - 100) / 2) *
			    capacity_of(this_cpu);
	KTEST_EXPECT_EQ(t, select_for(p, other, SD_BALANCE_WAKE, WF_SYNC, 1ul << 20),
			(pull ? this_cpu : other));
	{
		unsigned long flags, saved = current->se.load.weight;
		int affine;

		local_irq_save(flags);
		current->se.load.weight = 1ul << 20;
		affine = wake_affine(affine_domain(this_cpu, other), p, other, 1);
		current->se.load.weight = saved;
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, affine, (int)pull);
	}

	saved_flips = current->wakee_flips;
	current->wakee_flips = 1000;
	p->wakee_flips = 100;
	KTEST_EXPECT_EQ(t, select_for(p, other, SD_BALANCE_WAKE, WF_SYNC, 1ul << 20), other);
	current->wakee_flips = saved_flips;
	p->wakee_flips = 0;
	preempt_enable();

	kthread_bind(p, (unsigned int)other);
	preempt_disable();
	KTEST_EXPECT_EQ(t, select_for(p, other, SD_BALANCE_WAKE, WF_SYNC, 1ul << 20), other);
	preempt_enable();
	kthread_stop(p);
}

KTEST_SUITE(sched_fair_select, KTEST_CASE(wide_wakeups), KTEST_CASE(idlest_cpu),
	    KTEST_CASE(idlest_group), KTEST_CASE(fork_and_exec_spread),
	    KTEST_CASE(wake_up_placement), KTEST_CASE(exec_moves_the_task));
