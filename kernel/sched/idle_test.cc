// The idle loop: with every thread asleep the boot CPU's idle task halts (or polls) until an
// interrupt wakes a thread, then switches to it. The interrupt comes from the global tick device
// on interrupt 0.
#include <norvo/ktest.h>
#include <norvo/interrupt.h>
#include <norvo/irqdesc.h>
#include <asm/io.h>
#include <asm/i8259.h>
#include "sched.h"
#include "../time/tick_fixture.h"

// The CPU's own local timer would wake the idle task too and ask for reschedules: it is held
// for a case. The global tick device's tick steps aside with the timer's action in
// sleep_until_tick.
namespace {
struct local_tick_held {
	bool held;

	local_tick_held()
	{
		struct clock_event_device *dev = tick_get_device((int)smp_processor_id())->evtdev;

		held = dev && dev->irq < 0;
		if (held)
			ktest_tick_hold();
		if (need_resched())
			schedule();
	}
	~local_tick_held()
	{
		if (held)
			ktest_tick_release();
	}
	local_tick_held(const local_tick_held &) = delete;
	local_tick_held &operator=(const local_tick_held &) = delete;
};
} // namespace

static struct task_struct *idle_waiter;
static unsigned int wake_irqs;
// Whether irq 0 was masked once the test's action was gone.
static unsigned int idle_irq0_masked;

static irqreturn_t wake_waiter(int, void *)
{
	struct task_struct *p = READ_ONCE(idle_waiter);

	wake_irqs++;
	if (p)
		wake_up_process(p);
	return IRQ_HANDLED;
}

// Sleeps until the global tick device's next interrupt (within a tick) wakes the caller; returns
// the number of interrupts taken.
static unsigned int sleep_until_tick(void)
{
	static struct irqaction act = { .handler = wake_waiter, .name = "ktest-idle" };
	struct ktest_global_tick tick;

	unsigned long slept = current->nvcsw;
	// The timer's own action steps aside for the test's.
	struct irqaction *timer = irq_to_desc(0)->action;

	wake_irqs = 0;
	if (timer)
		remove_irq(0, timer);
	ktest_global_tick_take(&tick);
	WRITE_ONCE(idle_waiter, current);
	if (setup_irq(0, &act)) {
		ktest_global_tick_give_back(&tick);
		if (timer)
			setup_irq(0, timer);
		return 0;
	}
	// An interrupt latched while the line was masked comes at once and may wake the caller
	// before it sleeps (the state is set first, so the wake-up is not lost, only early): sleep
	// again until one sleep has really happened.
	while (current->nvcsw == slept) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}
	WRITE_ONCE(idle_waiter, NULL);
	remove_irq(0, &act);
	idle_irq0_masked = cached_irq_mask & 1;
	// The device goes back to the tick layer, and the timer takes irq 0 back.
	ktest_global_tick_give_back(&tick);
	if (timer)
		setup_irq(0, timer);
	return wake_irqs;
}

static void idle_halts_until_interrupt(struct ktest *t)
{
	struct task_struct *idle = idle_task(0);
	struct rq *rq = this_rq();
	local_tick_held held;

	// A thread that was woken but is still a slice behind (there is no clock to catch it up)
	// would run before the idle task: a first sleep lets every such thread have its turn.
	KTEST_EXPECT_GE(t, sleep_until_tick(), 1U);
	KTEST_ASSERT(t, rq->nr_running == 1);

	unsigned long idle_switches = idle->nvcsw + idle->nivcsw;
	u64 switches = rq->nr_switches;
	KTEST_EXPECT_EQ(t, cpu_idle_force_poll, 0);
	KTEST_EXPECT_GE(t, sleep_until_tick(), 1U);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	// To the idle task and back: the idle task left by its own schedule(), still runnable. With
	// other CPUs, a thread they wake here may take a turn in between.
	if (num_online_cpus() == 1) {
		KTEST_EXPECT_EQ(t, rq->nr_switches, switches + 2);
		KTEST_EXPECT_EQ(t, idle->nivcsw + idle->nvcsw, idle_switches + 1);
	} else {
		KTEST_EXPECT_GE(t, rq->nr_switches, switches + 2);
		KTEST_EXPECT_GE(t, idle->nivcsw + idle->nvcsw, idle_switches + 1);
	}
	KTEST_EXPECT_EQ(t, (unsigned int)task_thread_info(idle)->saved_preempt_count, PREEMPT_ENABLED);
	// Woken by the interrupt, the idle task left the polling flag clear.
	KTEST_EXPECT(t, !test_tsk_thread_flag(idle, THREAD_POLLING));
	KTEST_EXPECT(t, !test_tsk_need_resched(idle));
	KTEST_EXPECT_EQ(t, (unsigned int)raw_preempt_word(), PREEMPT_ENABLED);
	KTEST_EXPECT_EQ(t, idle_irq0_masked, 1U);
}

static void idle_polls_when_forced(struct ktest *t)
{
	struct task_struct *idle = idle_task(0);
	local_tick_held held;

	cpu_idle_poll_ctrl(true);
	cpu_idle_poll_ctrl(true);
	cpu_idle_poll_ctrl(false);
	// Nested requests balance: still polling.
	KTEST_EXPECT_EQ(t, cpu_idle_force_poll, 1);
	KTEST_EXPECT_GE(t, sleep_until_tick(), 1U);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	KTEST_EXPECT(t, !test_tsk_thread_flag(idle, THREAD_POLLING));
	cpu_idle_poll_ctrl(false);
	KTEST_EXPECT_EQ(t, cpu_idle_force_poll, 0);

	// One release too many: a single warning.
	KTEST_FAULT_BEGIN(t);
	cpu_idle_poll_ctrl(false);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, cpu_idle_force_poll, -1);
	cpu_idle_poll_ctrl(true);
}

// Any task preempts the idle task; the idle class never takes a task by a policy change.
static void idle_class_slots(struct ktest *t)
{
	const struct sched_class *c = &idle_sched_class;

	KTEST_EXPECT(t, c->enqueue_task == NULL);
	KTEST_EXPECT(t, c->next == NULL);
	KTEST_EXPECT_EQ(t, fair_sched_class.next, c);
	KTEST_EXPECT_EQ(t, stop_sched_class.next, &dl_sched_class);
	KTEST_EXPECT_EQ(t, dl_sched_class.next, &rt_sched_class);
	KTEST_EXPECT_EQ(t, rt_sched_class.next, &fair_sched_class);
	KTEST_EXPECT_EQ(t, c->get_rr_interval(this_rq(), idle_task(0)), 0U);
	KTEST_EXPECT_EQ(t, c->select_task_rq(idle_task(0), 0, SD_BALANCE_WAKE, 0), 0);
	KTEST_EXPECT_EQ(t, idle_cpu(0), 0);
	KTEST_EXPECT(t, !single_task_running() || this_rq()->nr_running == 1);
}

KTEST_SUITE(sched_idle,
	KTEST_CASE(idle_halts_until_interrupt),
	KTEST_CASE(idle_polls_when_forced),
	KTEST_CASE(idle_class_slots));
