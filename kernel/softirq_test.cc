// Softirqs and tasklets raised from interrupt and process context: where and when they run, the
// processing budget, the bottom-half count, and the tasklet state rules.
#include <norvo/ktest.h>
#include <norvo/interrupt.h>
#include <norvo/kernel_stat.h>
#include <norvo/sched.h>
#include <norvo/cpumask.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include "locking/locking_test.h"
#include "time/tick_fixture.h"

// The tests borrow a vector that nothing has opened yet.
#define TEST_SOFTIRQ NET_RX_SOFTIRQ

static struct {
	int runs;
	int reraise_until; // the action raises itself again until it has run this often
	bool unbalance;	   // the action leaves one preemption count behind
	bool in_serving, in_hardirq, irqs_on;
	struct task_struct *ran_in;
	int count_inside;
} act;

static void test_action(struct softirq_action *)
{
	act.runs++;
	act.in_serving = in_serving_softirq();
	act.in_hardirq = in_irq();
	act.irqs_on = !irqs_disabled();
	act.ran_in = current;
	act.count_inside = preempt_count();
	if (act.runs < act.reraise_until)
		raise_softirq(TEST_SOFTIRQ);
	if (act.unbalance)
		preempt_count_inc();
}

// Installs the test action on the borrowed vector for one case.
namespace {
class softirq_fixture {
public:
	softirq_fixture() : saved_(softirq_vec[TEST_SOFTIRQ].action)
	{
		memset(&act, 0, sizeof(act));
		open_softirq(TEST_SOFTIRQ, test_action);
	}
	~softirq_fixture() { softirq_vec[TEST_SOFTIRQ].action = saved_; }
	softirq_fixture(const softirq_fixture &) = delete;
	softirq_fixture &operator=(const softirq_fixture &) = delete;

private:
	void (*saved_)(struct softirq_action *);
};
}  // namespace

static struct task_struct *ksoftirqd_here(void)
{
	return per_cpu(ksoftirqd, smp_processor_id());
}

struct in_irq_record {
	int runs_inside;
	bool pending_inside;
};

static void raise_test_vector_in_irq(void *arg)
{
	struct in_irq_record *r = (struct in_irq_record *)arg;

	raise_softirq(TEST_SOFTIRQ);
	r->runs_inside = act.runs;
	r->pending_inside = local_softirq_pending() & (1U << TEST_SOFTIRQ);
}

// Raised in a hard-interrupt handler: runs at irq_exit, serving softirqs with interrupts on, and
// ksoftirqd is not woken.
static void raised_in_irq_runs_at_irq_exit(struct ktest *t)
{
	softirq_fixture f;
	struct in_irq_record r = {};
	struct task_struct *k = ksoftirqd_here();
	unsigned int counted = kstat_softirqs_cpu(TEST_SOFTIRQ, smp_processor_id());
	// A tick during the pass would raise its own vector and may hand the rest to ksoftirqd.
	struct ktest_tick_held held;

	KTEST_ASSERT(t, k);
	KTEST_ASSERT(t, yield_until(ktest_task_asleep(k)));
	ktest_run_in_irq(raise_test_vector_in_irq, &r);
	KTEST_EXPECT(t, r.pending_inside);
	KTEST_EXPECT_EQ(t, r.runs_inside, 0);
	KTEST_EXPECT_EQ(t, act.runs, 1);
	KTEST_EXPECT(t, act.in_serving);
	KTEST_EXPECT(t, !act.in_hardirq);
	KTEST_EXPECT(t, act.irqs_on);
	KTEST_EXPECT_NE(t, k->state, TASK_RUNNING);
	KTEST_EXPECT_EQ(t, kstat_softirqs_cpu(TEST_SOFTIRQ, smp_processor_id()), counted + 1);
	KTEST_EXPECT_EQ(t, local_softirq_pending() & (1U << TEST_SOFTIRQ), 0);
	KTEST_EXPECT_EQ(t, softirq_count(), 0);
}

// Raised in process context with interrupts on: nothing would run it soon, so ksoftirqd is woken.
static void raised_in_process_context_wakes_ksoftirqd(struct ktest *t)
{
	softirq_fixture f;
	struct task_struct *k = ksoftirqd_here();

	KTEST_ASSERT(t, k);
	char name[TASK_COMM_LEN];
	snprintf(name, sizeof(name), "ksoftirqd/%u", smp_processor_id());
	KTEST_EXPECT_STREQ(t, k->comm, name);
	KTEST_ASSERT(t, yield_until(ktest_task_asleep(k)));
	raise_softirq(TEST_SOFTIRQ);
	KTEST_EXPECT_EQ(t, k->state, TASK_RUNNING);
	KTEST_EXPECT(t, yield_until(act.runs == 1));
	KTEST_EXPECT(t, act.in_serving);
}

// A vector that keeps raising itself runs at most 10 times in one processing call (fewer if the
// 2 ms budget or a due reschedule ends it first); the rest goes to ksoftirqd.
static void reraising_vector_hits_the_pass_budget(struct ktest *t)
{
	softirq_fixture f;
	struct in_irq_record r = {};
	struct task_struct *k = ksoftirqd_here();
	unsigned long j = jiffies;

	KTEST_ASSERT(t, k);
	act.reraise_until = 25;
	// Interrupts stay off from the call to the count: another interrupt's exit would run the
	// still-pending vector once more before it is read.
	unsigned long flags;
	local_irq_save(flags);
	ktest_run_in_irq(raise_test_vector_in_irq, &r);
	int at_exit = act.runs;
	bool undisturbed = jiffies == j && !need_resched();
	local_irq_restore(flags);

	KTEST_EXPECT_LE(t, at_exit, 10);
	if (undisturbed)
		KTEST_EXPECT_EQ(t, at_exit, 10);
	KTEST_EXPECT_EQ(t, k->state, TASK_RUNNING);
	KTEST_EXPECT(t, yield_until(act.runs == 25));
	KTEST_EXPECT(t, yield_until(!(local_softirq_pending() & (1U << TEST_SOFTIRQ))));
}

// local_bh_enable runs what became pending while bottom halves were off; _local_bh_enable leaves
// it pending.
static void bottom_half_enable_runs_pending(struct ktest *t)
{
	softirq_fixture f;
	int pc = preempt_count();

	local_bh_disable();
	KTEST_EXPECT_EQ(t, preempt_count(), pc + SOFTIRQ_DISABLE_OFFSET);
	KTEST_EXPECT(t, in_softirq() && !in_serving_softirq());
	raise_softirq(TEST_SOFTIRQ);
	KTEST_EXPECT_EQ(t, act.runs, 0);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, act.runs, 1);
	// It ran here, in this task, serving softirqs on top of the one count kept back.
	KTEST_EXPECT(t, act.ran_in == current);
	KTEST_EXPECT_EQ(t, act.count_inside, pc + SOFTIRQ_OFFSET + 1);
	KTEST_EXPECT_EQ(t, preempt_count(), pc);

	local_irq_disable();
	local_bh_disable();
	__raise_softirq_irqoff(TEST_SOFTIRQ);
	_local_bh_enable();
	bool still_pending = local_softirq_pending() & (1U << TEST_SOFTIRQ);
	local_irq_enable();
	KTEST_EXPECT(t, still_pending);
	do_softirq();
	KTEST_EXPECT_EQ(t, act.runs, 2);
	KTEST_EXPECT_EQ(t, preempt_count(), pc);
}

// Only the outermost re-enable runs what became pending, whether it is local_bh_enable or the
// release of a bottom-half spin lock; an inner one leaves the vector pending.
static void nested_bottom_half_enable_runs_at_the_outermost(struct ktest *t)
{
	static DEFINE_SPINLOCK(lock);
	int pc = preempt_count();

	for (int outer_is_lock = 0; outer_is_lock < 2; outer_is_lock++) {
		softirq_fixture f;

		if (outer_is_lock)
			spin_lock_bh(&lock);
		else
			local_bh_disable();
		if (outer_is_lock)
			local_bh_disable();
		else
			spin_lock_bh(&lock);
		raise_softirq(TEST_SOFTIRQ);
		if (outer_is_lock)
			local_bh_enable();
		else
			spin_unlock_bh(&lock);
		KTEST_EXPECT_EQ(t, act.runs, 0);
		KTEST_EXPECT(t, local_softirq_pending() & (1U << TEST_SOFTIRQ));
		KTEST_EXPECT_EQ(t, preempt_count(), pc + SOFTIRQ_DISABLE_OFFSET);
		if (outer_is_lock)
			spin_unlock_bh(&lock);
		else
			local_bh_enable();
		KTEST_EXPECT_EQ(t, act.runs, 1);
		KTEST_EXPECT(t, act.ran_in == current);
		KTEST_EXPECT_EQ(t, act.count_inside, pc + SOFTIRQ_OFFSET + 1);
		KTEST_EXPECT_EQ(t, local_softirq_pending() & (1U << TEST_SOFTIRQ), 0);
		KTEST_EXPECT_EQ(t, preempt_count(), pc);
	}
}

// A handler that leaves the preemption count changed is named and the count repaired.
static void unbalanced_handler_is_reported(struct ktest *t)
{
	softirq_fixture f;
	struct in_irq_record r = {};
	int pc = preempt_count();
	char line[200], want[80];

	act.unbalance = true;
	ktest_run_in_irq(raise_test_vector_in_irq, &r);
	KTEST_EXPECT_EQ(t, act.runs, 1);
	KTEST_EXPECT_EQ(t, preempt_count(), pc);
	KTEST_ASSERT(t, ktest_last_log_line("huh, entered softirq", line, sizeof(line)));
	KTEST_EXPECT(t, strstr(line, "softirq: huh, entered softirq 3 NET_RX ") != NULL);
	snprintf(want, sizeof(want), " with preempt_count %08x, exited with %08x?", act.count_inside,
		 act.count_inside + 1);
	KTEST_EXPECT(t, strstr(line, want) != NULL);
}

// ---- Tasklets ----

static struct {
	int order[8];
	int n;
	int resched_once; // the function schedules itself again this many times
	struct tasklet_struct *self;
} tl;

static void record_tasklet(unsigned long data)
{
	if (tl.n < (int)ARRAY_SIZE(tl.order))
		tl.order[tl.n++] = (int)data;
	if (tl.resched_once > 0 && tl.self) {
		tl.resched_once--;
		tasklet_schedule(tl.self);
	}
}

static void reset_tasklet_record(void)
{
	memset(&tl, 0, sizeof(tl));
}

struct tasklet_pair {
	struct tasklet_struct *normal, *hi;
	int times;
};

static void schedule_in_irq(void *arg)
{
	struct tasklet_pair *p = (struct tasklet_pair *)arg;

	for (int i = 0; i < p->times; i++) {
		if (p->normal)
			tasklet_schedule(p->normal);
		if (p->hi)
			tasklet_hi_schedule(p->hi);
	}
}

// Scheduled twice before it runs: queued once, run once; high-priority tasklets run first.
static void tasklet_runs_once_per_scheduling(struct ktest *t)
{
	struct tasklet_struct a, h;
	struct tasklet_pair p = { &a, &h, 2 };

	reset_tasklet_record();
	tasklet_init(&a, record_tasklet, 1);
	tasklet_init(&h, record_tasklet, 2);
	ktest_run_in_irq(schedule_in_irq, &p);
	KTEST_EXPECT_EQ(t, tl.n, 2);
	KTEST_EXPECT_EQ(t, tl.order[0], 2);
	KTEST_EXPECT_EQ(t, tl.order[1], 1);
	KTEST_EXPECT_EQ(t, a.state, 0);
	KTEST_EXPECT_EQ(t, h.state, 0);
}

// Scheduling itself from its own function runs it again, on the next pass.
static void tasklet_reschedules_itself(struct ktest *t)
{
	struct tasklet_struct a;
	struct tasklet_pair p = { &a, NULL, 1 };

	reset_tasklet_record();
	tasklet_init(&a, record_tasklet, 7);
	tl.self = &a;
	tl.resched_once = 1;
	ktest_run_in_irq(schedule_in_irq, &p);
	// The second pass may fall to ksoftirqd; the tasklet lives on this stack, so it must have
	// run before the case returns.
	KTEST_EXPECT(t, yield_until(tl.n == 2 && !READ_ONCE(a.state)));
	KTEST_EXPECT_EQ(t, tl.n, 2);
	KTEST_EXPECT_EQ(t, a.state, 0);
}

// A disabled tasklet stays scheduled and does not run; once enabled it runs once.
static void disabled_tasklet_waits_for_enable(struct ktest *t)
{
	struct tasklet_struct a;
	struct tasklet_pair p = { &a, NULL, 1 };

	reset_tasklet_record();
	tasklet_init(&a, record_tasklet, 3);
	tasklet_disable(&a);
	ktest_run_in_irq(schedule_in_irq, &p);
	KTEST_EXPECT_EQ(t, tl.n, 0);
	KTEST_EXPECT(t, test_bit(TASKLET_STATE_SCHED, &a.state));
	KTEST_EXPECT(t, !test_bit(TASKLET_STATE_RUN, &a.state));
	// Circulating, it re-raised its vector until the pass budget ran out.
	KTEST_EXPECT(t, local_softirq_pending() & (1U << TASKLET_SOFTIRQ));
	tasklet_enable(&a);
	KTEST_EXPECT(t, yield_until(tl.n == 1));
	KTEST_EXPECT_EQ(t, tl.order[0], 3);
	KTEST_EXPECT_EQ(t, a.state, 0);
}

// The head of the high list, without waking ksoftirqd; interrupts must be off.
static void hi_schedule_first_goes_to_the_head(struct ktest *t)
{
	struct tasklet_struct a, b;
	unsigned long flags;

	reset_tasklet_record();
	tasklet_init(&a, record_tasklet, 1);
	tasklet_init(&b, record_tasklet, 2);
	local_irq_save(flags);
	local_bh_disable();
	tasklet_hi_schedule(&a);
	tasklet_hi_schedule_first(&b);
	local_irq_restore(flags);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, tl.n, 2);
	KTEST_EXPECT_EQ(t, tl.order[0], 2);
	KTEST_EXPECT_EQ(t, tl.order[1], 1);
}

static void kill_in_irq(void *arg)
{
	tasklet_kill((struct tasklet_struct *)arg);
}

// tasklet_kill waits for a scheduled tasklet to run, returns at once for an idle one, and leaves
// it free to be scheduled again. From interrupt context it says so and proceeds.
static void tasklet_kill_waits_and_frees(struct ktest *t)
{
	struct tasklet_struct a;
	char line[200];

	reset_tasklet_record();
	tasklet_init(&a, record_tasklet, 5);
	tasklet_kill(&a);
	KTEST_EXPECT_EQ(t, a.state, 0);

	tasklet_schedule(&a);
	tasklet_kill(&a);
	KTEST_EXPECT_EQ(t, tl.n, 1);
	KTEST_EXPECT_EQ(t, a.state, 0);

	tasklet_schedule(&a);
	KTEST_EXPECT(t, yield_until(tl.n == 2));

	ktest_run_in_irq(kill_in_irq, &a);
	KTEST_EXPECT(t, ktest_last_log_line("Attempt to kill tasklet", line, sizeof(line)));
	KTEST_EXPECT(t, strstr(line, "softirq: Attempt to kill tasklet from interrupt") != NULL);
	KTEST_EXPECT_EQ(t, a.state, 0);
}

// Unlinking from a dead CPU's list clears the scheduled bit, so the tasklet can be scheduled (and
// killed) again; the list's tail stays right when the last one goes. This CPU plays the dead one
// with interrupts off and its online bit cleared.
static void kill_immediate_clears_scheduled_bit(struct ktest *t)
{
	struct tasklet_struct a, b, c, d;
	unsigned int cpu = smp_processor_id();
	unsigned long flags;

	reset_tasklet_record();
	tasklet_init(&a, record_tasklet, 1);
	tasklet_init(&b, record_tasklet, 2);
	tasklet_init(&c, record_tasklet, 3);
	tasklet_init(&d, record_tasklet, 4);

	local_irq_save(flags);
	local_bh_disable();
	tasklet_schedule(&a);
	tasklet_schedule(&b);
	tasklet_schedule(&c);
	cpumask_clear_cpu(cpu, to_cpumask(cpu_online_bits));
	tasklet_kill_immediate(&c, cpu);
	tasklet_kill_immediate(&a, cpu);
	tasklet_kill_immediate(&d, cpu); // never scheduled: nothing to do
	cpumask_set_cpu(cpu, to_cpumask(cpu_online_bits));
	bool c_sched = test_bit(TASKLET_STATE_SCHED, &c.state);
	bool a_sched = test_bit(TASKLET_STATE_SCHED, &a.state);
	tasklet_schedule(&d);
	tasklet_schedule(&c);
	local_irq_restore(flags);
	local_bh_enable();

	KTEST_EXPECT(t, !c_sched);
	KTEST_EXPECT(t, !a_sched);
	// b was left; d and c queue behind it through the repaired tail.
	KTEST_EXPECT_EQ(t, tl.n, 3);
	KTEST_EXPECT_EQ(t, tl.order[0], 2);
	KTEST_EXPECT_EQ(t, tl.order[1], 4);
	KTEST_EXPECT_EQ(t, tl.order[2], 3);
	tasklet_kill(&c);
	KTEST_EXPECT_EQ(t, c.state, 0);
}

KTEST_SUITE(softirq, KTEST_CASE(raised_in_irq_runs_at_irq_exit),
	    KTEST_CASE(raised_in_process_context_wakes_ksoftirqd),
	    KTEST_CASE(reraising_vector_hits_the_pass_budget),
	    KTEST_CASE(bottom_half_enable_runs_pending),
	    KTEST_CASE(nested_bottom_half_enable_runs_at_the_outermost),
	    KTEST_CASE(unbalanced_handler_is_reported),
	    KTEST_CASE(tasklet_runs_once_per_scheduling), KTEST_CASE(tasklet_reschedules_itself),
	    KTEST_CASE(disabled_tasklet_waits_for_enable),
	    KTEST_CASE(hi_schedule_first_goes_to_the_head), KTEST_CASE(tasklet_kill_waits_and_frees),
	    KTEST_CASE(kill_immediate_clears_scheduled_bit));
