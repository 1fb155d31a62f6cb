// The scheduler entry with real kernel threads: the tasks start-up made, switches and their
// counters, voluntary reschedule points, wake-up results, the preemption word across switches,
// the atomic-scheduling report, a new thread's first frame, placement and policy changes.
//
// The suite runs in process 1. Its threads are placed level with it on the fair timeline
// (thread_fixture.h), so that they take turns when one sleeps or yields.
#include <norvo/ktest.h>
#include <norvo/timekeeping.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/panic.h>
#include <norvo/kallsyms.h>
#include <norvo/string.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <norvo/slab.h>
#include <norvo/jiffies.h>
#include <norvo/sched/clock.h>
#include <norvo/rcupdate.h>
#include <norvo/workqueue.h>
#include <norvo/sched_trace.h>
#include <norvo/signal.h>
#include "sched.h"
#include "thread_fixture.h"
#include "cpuacct.h"
#include "../time/tick_fixture.h"
#include <norvo/ktest_task.h>

// Cases that read the reschedule flag hold the real tick, which would set it when the slice
// ends; one the tick asked for before it was held is taken first.
static void take_pending_reschedule(void)
{
	if (need_resched())
		schedule();
}

static struct pt_regs *first_frame(struct task_struct *p)
{
	return (struct pt_regs *)((unsigned long)p->stack + THREAD_SIZE - 8) - 1;
}

static int sleeper_runs;

// Sleeps until stopped, counting its turns; returns its argument as its exit code.
static int sleep_until_stopped(void *arg)
{
	while (!kthread_should_stop()) {
		sleeper_runs++;
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return (int)(unsigned long)arg;
}

static struct task_struct *start_sleeper(unsigned long arg, const char *name)
{
	struct task_struct *k = bind_here(kthread_create(sleep_until_stopped, (void *)arg, "%s", name));

	if (!IS_ERR(k))
		run_until_sleep(k);
	return k;
}

static void process_zero_threads(struct ktest *t)
{
	struct task_struct *idle = idle_task(0);

	KTEST_EXPECT_EQ(t, current->pid, 1);
	KTEST_EXPECT(t, current->flags & PF_KTHREAD);
	KTEST_ASSERT(t, kthreadd_task);
	KTEST_EXPECT_EQ(t, kthreadd_task->pid, 2);
	KTEST_EXPECT_STREQ(t, kthreadd_task->comm, "kthreadd");
	KTEST_EXPECT_EQ(t, find_task_by_vpid(1), current);
	KTEST_EXPECT_EQ(t, find_task_by_vpid(2), kthreadd_task);
	KTEST_EXPECT(t, find_task_by_vpid(0) == NULL);
	// Both are children of the boot task, which became this CPU's idle task.
	KTEST_EXPECT_EQ(t, current->real_parent, &init_task);
	KTEST_EXPECT_EQ(t, kthreadd_task->real_parent, &init_task);
	KTEST_EXPECT_EQ(t, child_reaper, current);
	KTEST_EXPECT_EQ(t, idle, &init_task);
	KTEST_EXPECT_STREQ(t, idle->comm, "swapper/0");
	KTEST_EXPECT_EQ(t, idle->pid, 0);
	KTEST_EXPECT_EQ(t, idle->sched_class, &idle_sched_class);
	KTEST_EXPECT_EQ(t, current->sched_class, &fair_sched_class);
	KTEST_EXPECT_EQ(t, this_rq()->curr, current);
	KTEST_EXPECT_EQ(t, this_rq()->idle, idle);
	KTEST_EXPECT_EQ(t, current_thread_info()->task, current);
	// Start-up switched from the boot task to process 1 at least.
	KTEST_EXPECT_GT(t, this_rq()->nr_switches, 0);
	KTEST_EXPECT_EQ(t, init_task.rt.time_slice, (unsigned int)RR_TIMESLICE);
	KTEST_EXPECT_EQ(t, sched_rr_timeslice, 25);
}

// The idle task left the CPU with nothing disabled and no reschedule due; so does a thread that
// ran and slept, and process 1 runs with the same word.
static void preempt_word_across_switches(struct ktest *t)
{
	struct ktest_tick_held held;

	take_pending_reschedule();
	sleeper_runs = 0;
	struct task_struct *k = start_sleeper(7, "ktest_word");

	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, sleeper_runs, 1);
	KTEST_EXPECT_EQ(t, (unsigned int)task_thread_info(k)->saved_preempt_count, PREEMPT_ENABLED);
	KTEST_EXPECT_EQ(t, (unsigned int)task_thread_info(idle_task(0))->saved_preempt_count,
			PREEMPT_ENABLED);
	KTEST_EXPECT_EQ(t, (unsigned int)raw_preempt_word(), PREEMPT_ENABLED);
	KTEST_EXPECT_EQ(t, preempt_count(), 0);
	KTEST_EXPECT(t, !in_atomic());
	// Spin locks and preempt_disable leave the word alone in this kernel.
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	preempt_disable();
	KTEST_EXPECT_EQ(t, (unsigned int)raw_preempt_word(), PREEMPT_ENABLED);
	preempt_enable();
	spin_unlock(&lock);
	KTEST_EXPECT_EQ(t, kthread_stop(k), 7);
}

static struct completion ping, pong;
static int pinger_rounds;

// Completes ping, then sleeps until pong; n rounds.
static int pinger(void *arg)
{
	int n = (int)(unsigned long)arg;

	for (int i = 0; i < n; i++) {
		pinger_rounds++;
		complete(&ping);
		wait_for_completion(&pong);
	}
	return 0;
}

// Threads of earlier cases are freed a grace period after they exit (their credentials one more
// later): that work is done first, so that nothing else wakes on this CPU during a count.
// Background work that is runnable now (a worker, a thread finishing its exit) runs until it
// sleeps, so that the case finds the caller alone on its CPU.
static void yield_until_alone(void)
{
	// A yield passes over a thread more than a wake-up granularity ahead of the caller in
	// virtual time (ksoftirqd has been seen there): only the caller's own run time, over as
	// many yields as that takes, brings the two level.
	yield_until(this_rq()->nr_running <= 1);
}

static void wait_for_quiet_cpu(void)
{
	rcu_barrier_sched();
	rcu_barrier_sched();
	yield_until_alone();
}

static void switch_counters(struct ktest *t)
{
	wait_for_quiet_cpu();

	struct rq *rq = this_rq();
	unsigned long nv = current->nvcsw, niv = current->nivcsw;
	u64 switches = rq->nr_switches;

	// Alone on the CPU: schedule() picks the caller again and counts nothing.
	KTEST_EXPECT_EQ(t, rq->nr_running, 1U);
	schedule();
	KTEST_EXPECT_EQ(t, rq->nr_switches, switches);
	KTEST_EXPECT_EQ(t, current->nvcsw, nv);
	KTEST_EXPECT_EQ(t, current->nivcsw, niv);

	init_completion(&ping);
	init_completion(&pong);
	pinger_rounds = 0;
	struct task_struct *k = bind_here(kthread_create(pinger, (void *)3, "ktest_pinger"));
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	// The caller is a real-time thread for the rounds, so that who gives way to whom does not
	// hang on virtual run times: those follow the scheduler clock, which charges a virtual CPU
	// that the host holds still to whatever runs, and a caller charged more than the pinger
	// would be preempted by it (at its wake-up or by the tick) and never sleep in a round.
	// A real-time caller is preempted by neither, and its wake-ups always preempt the pinger.
	struct sched_param rt_prio = { .sched_priority = 1 }, normal = { .sched_priority = 0 };
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &rt_prio) == 0);
	switches = rq->nr_switches;
	nv = current->nvcsw;
	wake_up_process(k);
	for (int i = 0; i < 3; i++) {
		// Sleeping is a voluntary switch; the pinger's giving way hands the CPU back.
		wait_for_completion(&ping);
		KTEST_EXPECT_EQ(t, pinger_rounds, i + 1);
		complete(&pong);
	}
	KTEST_EXPECT_EQ(t, current->nvcsw, nv + 3);
	// Each round: to the pinger and back.
	KTEST_EXPECT_GE(t, rq->nr_switches, switches + 6);
	KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal), 0);
	KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
	// Asleep after creation and in the final switch of its exit. Each complete(&ping) woke the
	// real-time creator, which asked for a reschedule: the pinger gave way at the reschedule
	// point that opens its wait, three involuntary switches (the pong was there when it got
	// the CPU back).
	KTEST_EXPECT_EQ(t, k->nvcsw, 2UL);
	KTEST_EXPECT_EQ(t, k->nivcsw, 3UL);
	put_task_struct(k);

	// Yielding to a runnable thread is an involuntary switch.
	sleeper_runs = 0;
	k = start_sleeper(0, "ktest_yield");
	KTEST_ASSERT(t, !IS_ERR(k));
	niv = current->nivcsw;
	catch_up(k);
	wake_up_process(k);
	yield();
	KTEST_EXPECT_EQ(t, sleeper_runs, 2);
	KTEST_EXPECT_EQ(t, current->nivcsw, niv + 1);
	kthread_stop(k);
}

static int spin_count;

static int count_and_sleep(void *)
{
	spin_count++;
	ktest_sleep_until_stopped();
	return 0;
}

static void fold_reschedule(void)
{
	set_tsk_need_resched(current);
	set_preempt_need_resched();
}

static void voluntary_reschedule_points(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	struct ktest_tick_held held;

	take_pending_reschedule();
	unsigned long niv = current->nivcsw;

	// Nothing due: no switch.
	KTEST_EXPECT_EQ(t, _cond_resched(), 0);
	KTEST_EXPECT_EQ(t, current->nivcsw, niv);

	// The flag without its fold into the word is not enough: the test reads the word.
	set_tsk_need_resched(current);
	KTEST_EXPECT_EQ(t, _cond_resched(), 0);
	clear_tsk_need_resched(current);

	// Due, and another thread runnable: it runs before _cond_resched returns.
	spin_count = 0;
	struct task_struct *k = bind_here(kthread_create(count_and_sleep, NULL, "ktest_cond"));
	KTEST_ASSERT(t, !IS_ERR(k));
	niv = current->nivcsw;
	catch_up(k);
	wake_up_process(k);
	fold_reschedule();
	KTEST_EXPECT_EQ(t, (unsigned int)raw_preempt_word(), 0U);
	KTEST_EXPECT_EQ(t, _cond_resched(), 1);
	KTEST_EXPECT_EQ(t, spin_count, 1);
	KTEST_EXPECT(t, !need_resched());
	KTEST_EXPECT_EQ(t, (unsigned int)raw_preempt_word(), PREEMPT_ENABLED);
	// Preempted, not asleep: the caller stayed queued and the switch is involuntary.
	KTEST_EXPECT_EQ(t, current->nivcsw, niv + 1);

	// Due with nobody else runnable: the point still reports the reschedule.
	fold_reschedule();
	KTEST_EXPECT_EQ(t, _cond_resched(), 1);
	KTEST_EXPECT_EQ(t, current->nivcsw, niv + 1);

	// With soft interrupts disabled the plain point refuses, the softirq one switches.
	fold_reschedule();
	preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	KTEST_EXPECT_EQ(t, _cond_resched(), 0);
	KTEST_EXPECT_EQ(t, __cond_resched_softirq(), 1);
	KTEST_EXPECT_EQ(t, softirq_count(), SOFTIRQ_DISABLE_OFFSET);
	// Nothing due any more.
	KTEST_EXPECT_EQ(t, __cond_resched_softirq(), 0);
	preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);

	// The lock form drops the lock around the switch and holds it again afterwards.
	spin_lock(&lock);
	KTEST_EXPECT_EQ(t, __cond_resched_lock(&lock), 0);
	fold_reschedule();
	KTEST_EXPECT_EQ(t, __cond_resched_lock(&lock), 1);
	KTEST_EXPECT(t, spin_is_locked(&lock));
	spin_unlock(&lock);
	kthread_stop(k);
}

// A reschedule point keeps a task queued in whatever state it has set, by the preempt-active bit
// the preempting entry sets around its own switch; the word the task comes back with has the bit
// cleared again, which schedule()'s entry, finding the task asleep, takes as a sleep.
static void preempted_sleeper_stays_queued(struct ktest *t)
{
	struct ktest_tick_held held;

	take_pending_reschedule();
	spin_count = 0;
	struct task_struct *k = bind_here(kthread_create(count_and_sleep, NULL, "ktest_pact"));
	KTEST_ASSERT(t, !IS_ERR(k));
	unsigned long niv = current->nivcsw, nv = current->nvcsw;
	catch_up(k);
	wake_up_process(k);
	fold_reschedule();
	set_current_state(TASK_INTERRUPTIBLE);
	int switched = _cond_resched();
	long state = current->state;
	unsigned int word = (unsigned int)raw_preempt_word();
	__set_current_state(TASK_RUNNING);

	KTEST_EXPECT_EQ(t, switched, 1);
	KTEST_EXPECT_EQ(t, spin_count, 1);
	// Preempted, not asleep: its state as it set it, and the switch involuntary.
	KTEST_EXPECT_EQ(t, state, (long)TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, current->nivcsw, niv + 1);
	KTEST_EXPECT_EQ(t, current->nvcsw, nv);
	KTEST_EXPECT_EQ(t, word, PREEMPT_ENABLED);
	kthread_stop(k);
}

// Scheduling with the word raised reports it and then schedules normally.
static void scheduling_while_atomic(struct ktest *t)
{
	unsigned long saved_taint = tainted_mask;
	struct ktest_tick_held held;

	tainted_mask = 0;
	KTEST_FAULT_BEGIN(t);
	preempt_count_inc();
	schedule();
	preempt_count_dec();
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, get_taint(), 1UL << TAINT_WARN);
	tainted_mask = saved_taint;
	KTEST_EXPECT_EQ(t, (unsigned int)raw_preempt_word(), PREEMPT_ENABLED);
}

static int sleeper_result;

// Sleeps in the given state with a signal flagged, then reports how it came back.
static int sleep_with_signal(void *arg)
{
	long state = (long)arg;

	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	set_current_state(state);
	schedule();
	sleeper_result = current->state == TASK_RUNNING ? 1 : 2;
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return 0;
}

static void signal_aborts_interruptible_sleep(struct ktest *t)
{
	yield_until_alone();
	unsigned long nv = current->nvcsw;

	// An interruptible sleeper with a signal pending stays queued and running.
	set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	KTEST_EXPECT(t, task_on_rq_queued(current));
	KTEST_EXPECT_EQ(t, current->nvcsw, nv);
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);

	// A plain uninterruptible sleeper is dequeued despite the signal.
	sleeper_result = 0;
	struct task_struct *k = bind_here(
		kthread_create(sleep_with_signal, (void *)(long)TASK_UNINTERRUPTIBLE, "ktest_unint"));
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, sleeper_result, 0);
	KTEST_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, k->on_rq, 0);
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, sleeper_result, 1);
	KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
	put_task_struct(k);
}

// A sleep as its state and the signals pending make it: whether the task leaves the queue, and
// whether its sleep counts as load on the queue until the wake-up takes it back.
struct sleep_row {
	long state;
	int signal; // 0: none, 1: a plain one flagged, 2: SIGKILL pending too
	bool frozen;
	bool sleeps;
	bool counts;
};

// Summed over the CPUs: a sleep is counted where it began and taken back where it ends (a new
// thread's first sleep, before its binding, among them).
static unsigned long uninterruptible_sleepers(void)
{
	unsigned long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += READ_ONCE(cpu_rq(cpu)->nr_uninterruptible);
	return sum;
}

static unsigned long sleepers_before_sleep;

static int sleep_as_row(void *arg)
{
	const struct sleep_row *row = (const struct sleep_row *)arg;

	if (row->signal)
		set_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	if (row->signal == 2)
		sigaddset(&current->pending.signal, SIGKILL);
	if (row->frozen)
		current->flags |= PF_FROZEN;
	sleepers_before_sleep = uninterruptible_sleepers();
	set_current_state(row->state);
	schedule();
	sleeper_result = current->state == TASK_RUNNING ? 1 : 2;
	current->flags &= ~PF_FROZEN;
	sigdelset(&current->pending.signal, SIGKILL);
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	return 0;
}

static void sleep_states_and_load(struct ktest *t)
{
	static const struct sleep_row rows[] = {
		{ TASK_INTERRUPTIBLE, 0, false, true, false },
		{ TASK_INTERRUPTIBLE, 1, false, false, false },
		{ TASK_INTERRUPTIBLE, 2, false, false, false },
		{ TASK_UNINTERRUPTIBLE, 0, false, true, true },
		{ TASK_UNINTERRUPTIBLE, 1, false, true, true },
		{ TASK_UNINTERRUPTIBLE, 2, false, true, true },
		{ TASK_UNINTERRUPTIBLE, 0, true, true, false },
		{ TASK_KILLABLE, 1, false, true, true },
		{ TASK_KILLABLE, 2, false, false, false },
		{ TASK_KILLABLE, 0, true, true, false },
	};
	// The count is read: no timer may put background work to sleep meanwhile.
	struct ktest_tick_held held;

	for (const auto &row : rows) {
		sleeper_result = 0;
		struct task_struct *k = bind_here(
			kthread_create(sleep_as_row, (void *)&row, "ktest_sleeps"));
		KTEST_ASSERT(t, !IS_ERR(k));
		get_task_struct(k);
		run_until_sleep(k);
		if (row.sleeps) {
			KTEST_EXPECT_EQ(t, sleeper_result, 0);
			KTEST_EXPECT_EQ(t, k->state, row.state);
			KTEST_EXPECT_EQ(t, k->on_rq, 0);
			KTEST_EXPECT_EQ(t, uninterruptible_sleepers() - sleepers_before_sleep,
					row.counts ? 1UL : 0UL);
			run_until_sleep(k);
		}
		KTEST_EXPECT_EQ(t, sleeper_result, 1);
		KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
		// The wake-up took back what the sleep counted.
		KTEST_EXPECT_EQ(t, uninterruptible_sleepers(), sleepers_before_sleep);
		put_task_struct(k);
	}
}

static void wake_up_results(struct ktest *t)
{
	// The run queue is counted: no timer may wake background work meanwhile.
	struct ktest_tick_held held;

	yield_until_alone();
	// Still queued: the wake-up only resets the state.
	set_current_state(TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, wake_up_state(current, TASK_UNINTERRUPTIBLE), 0);
	KTEST_EXPECT_EQ(t, current->state, TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, wake_up_process(current), 1);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	// Running: no state bit matches.
	KTEST_EXPECT_EQ(t, wake_up_process(current), 0);

	struct task_struct *k = start_sleeper(0, "ktest_wake");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, k->state, TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, wake_up_state(k, TASK_UNINTERRUPTIBLE), 0);
	KTEST_EXPECT_EQ(t, k->on_rq, 0);
	KTEST_EXPECT_EQ(t, wake_up_state(k, TASK_INTERRUPTIBLE), 1);
	KTEST_EXPECT_EQ(t, k->state, TASK_RUNNING);
	KTEST_EXPECT_EQ(t, k->on_rq, TASK_ON_RQ_QUEUED);
	KTEST_EXPECT_EQ(t, this_rq()->nr_running, 2U);
	KTEST_EXPECT_EQ(t, this_rq()->cfs.h_nr_running, 2U);
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, this_rq()->nr_running, 1U);
}

// What the scheduler's probes saw of one task: its wake-ups (with the success each reported) and
// the switches to it.
static struct {
	struct task_struct *target;
	int wakeups, last_success, switches_in;
} seen;

static void see_wakeup(void *, struct task_struct *p, int success)
{
	if (p != READ_ONCE(seen.target))
		return;
	WRITE_ONCE(seen.wakeups, seen.wakeups + 1);
	WRITE_ONCE(seen.last_success, success);
}

static void see_switch(void *, struct task_struct *, struct task_struct *next)
{
	if (next == READ_ONCE(seen.target))
		WRITE_ONCE(seen.switches_in, seen.switches_in + 1);
}

static void watch(struct task_struct *p)
{
	WRITE_ONCE(seen.target, p);
	WRITE_ONCE(seen.wakeups, 0);
	WRITE_ONCE(seen.last_success, -1);
	WRITE_ONCE(seen.switches_in, 0);
}

// Every wake-up that makes a task runnable is an event, whichever way it goes: a sleeping fair
// thread activated where a fair task runs, or a task still queued.
static void wake_up_events(struct ktest *t)
{
	KTEST_ASSERT(t, register_trace_sched_wakeup(see_wakeup, nullptr) == 0);
	if (register_trace_sched_switch(see_switch, nullptr)) {
		KTEST_EXPECT(t, !"the switch probe registers");
		unregister_trace_sched_wakeup(see_wakeup, nullptr);
		return;
	}
	struct task_struct *k = start_sleeper(0, "ktest_events");
	KTEST_EXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		goto out;

	// Asleep, the wrong state bits: no wake-up, no event.
	watch(k);
	KTEST_EXPECT_EQ(t, wake_up_state(k, TASK_UNINTERRUPTIBLE), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(seen.wakeups), 0);
	// Asleep and woken: one event, reporting success, and the thread's next turn is a switch.
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, READ_ONCE(seen.wakeups), 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(seen.last_success), 1);
	KTEST_EXPECT_GE(t, READ_ONCE(seen.switches_in), 1);

	// Still queued: the wake-up only resets the state, and is an event all the same.
	watch(current);
	set_current_state(TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, wake_up_process(current), 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(seen.wakeups), 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(seen.last_success), 1);
	// Running: nothing to wake.
	KTEST_EXPECT_EQ(t, wake_up_process(current), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(seen.wakeups), 1);

	kthread_stop(k);
out:
	watch(nullptr);
	unregister_trace_sched_switch(see_switch, nullptr);
	unregister_trace_sched_wakeup(see_wakeup, nullptr);
}

// A wake-up that asks for a reschedule leaves the caller running until its next reschedule point,
// however far off: the time until then is the waker's, not the next task's.
static void waker_charged_across_its_switch(struct ktest *t, u64 gap)
{
	sleeper_runs = 0;
	struct task_struct *k = start_sleeper(0, "ktest_charge");
	KTEST_ASSERT(t, !IS_ERR(k));
	let_others_run();
	// With the scheduler clock running, the queue's minimum may have moved past the caller's
	// virtual time while others ran; level the caller with it first. A latency period behind
	// the caller, the sleeper is then placed half a period back: it preempts.
	current->se.vruntime = max(current->se.vruntime, this_rq()->cfs.min_vruntime);
	catch_up(k);
	k->se.vruntime -= sysctl_sched_latency;
	wake_up_process(k);
	KTEST_ASSERT(t, test_tsk_need_resched(current));
	u64 mine = current->se.sum_exec_runtime, theirs = k->se.sum_exec_runtime;

	// The caller goes on for the gap, and the global time a tick more: the CPU's clock may
	// already have run up to a tick past the global time of its last tick when the sleeper was
	// woken. Re-anchor it as the tick does, but without the tick's charging: the time must reach
	// the waker at the switch.
	u64 start = sched_clock();
	ktime_t g = ktime_get();
	while (sched_clock() - start < gap || ktime_get() - g < (ktime_t)(gap + TICK_NSEC))
		cpu_relax();
	local_irq_disable();
	sched_clock_tick();
	local_irq_enable();
	schedule();
	KTEST_EXPECT_EQ(t, sleeper_runs, 2);
	KTEST_EXPECT_GE(t, current->se.sum_exec_runtime - mine, gap);
	KTEST_EXPECT_LT(t, k->se.sum_exec_runtime - theirs, gap);
	kthread_stop(k);
}

static void waker_is_charged_until_it_switches(struct ktest *t)
{
	waker_charged_across_its_switch(t, NSEC_PER_SEC / 25); // 40 ms
}

// Every change made to a running fair task puts its entity and sets it again: the entity is its
// queue's running one afterwards, and queued, which the switch that preempts the task charges and
// puts back without asking the queue, and a wake-up's preemption marks as the last buddy without
// testing it.
static void running_entity_after_changes(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*change)(void);
	} cases[] = {
		{ "none", [] {} },
		{ "nice", [] {
			  long nice = task_nice(current);

			  set_user_nice(current, nice < MAX_NICE ? nice + 1 : nice - 1);
			  set_user_nice(current, nice);
		  } },
		{ "batch", [] {
			  struct sched_param none = { .sched_priority = 0 };

			  sched_setscheduler_nocheck(current, SCHED_BATCH, &none);
			  sched_setscheduler_nocheck(current, SCHED_NORMAL, &none);
		  } },
		{ "fifo", [] {
			  struct sched_param rt = { .sched_priority = 1 }, none = { .sched_priority = 0 };

			  sched_setscheduler_nocheck(current, SCHED_FIFO, &rt);
			  sched_setscheduler_nocheck(current, SCHED_NORMAL, &none);
		  } },
	};

	KTEST_ASSERT(t, current->policy == SCHED_NORMAL);
	for (const auto &c : cases) {
		c.change();
		KTEST_EXPECT_EQ(t, current->sched_class, &fair_sched_class);
		local_irq_disable();
		bool curr = cfs_rq_of(&current->se)->curr == &current->se && current->se.on_rq;
		local_irq_enable();
		KTEST_EXPECT_MSG(t, curr, "%s: before the switch", c.name);
		take_pending_reschedule();
		waker_charged_across_its_switch(t, NSEC_PER_SEC / 50);
		local_irq_disable();
		curr = cfs_rq_of(&current->se)->curr == &current->se && current->se.on_rq;
		local_irq_enable();
		KTEST_EXPECT_MSG(t, curr, "%s: after the switch", c.name);
	}
}

struct spin_then_sleep {
	u64 ns;
	u64 sum, vruntime; // at its first instruction, and when it has slept
};

// Spins for s->ns of the scheduler clock, then sleeps until stopped.
static int spin_then_sleep_fn(void *arg)
{
	struct spin_then_sleep *s = (struct spin_then_sleep *)arg;
	u64 start = sched_clock();

	s->sum = current->se.sum_exec_runtime;
	s->vruntime = current->se.vruntime;
	while (sched_clock() - start < s->ns)
		cpu_relax();
	ktest_sleep_until_stopped();
	return 0;
}

// With the tick held nothing charges a running task but its own switches: the sleep's update
// charges the sleeper the stretch it ran, in run time, virtual time (a nice-0 task's advances
// as its run time) and the root's usage.
static void sleeper_is_charged_until_it_sleeps(struct ktest *t)
{
	struct spin_then_sleep s = { .ns = NSEC_PER_SEC / 50 };
	struct ktest_tick_held held;
	struct task_struct *k = bind_here(kthread_create(spin_then_sleep_fn, &s, "ktest_spin"));

	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	u64 usage = cpuusage_read(&root_cpuacct);

	run_until_sleep(k);
	KTEST_EXPECT_GE(t, k->se.sum_exec_runtime - s.sum, s.ns);
	KTEST_EXPECT_GE(t, k->se.vruntime - s.vruntime, s.ns);
	KTEST_EXPECT_GE(t, cpuusage_read(&root_cpuacct) - usage, s.ns);
	kthread_stop(k);
	put_task_struct(k);
}

static void *received_arg;

static int record_arg(void *arg)
{
	received_arg = arg;
	return 0;
}

// A thread that was never woken: its first frame, its scheduler state, and its priority.
static void new_thread_state(struct ktest *t)
{
	struct task_struct *k = bind_here(kthread_create(record_arg, (void *)0x1234, "ktest_frame"));

	KTEST_ASSERT(t, !IS_ERR(k));
	struct pt_regs *regs = first_frame(k);
	KTEST_EXPECT_EQ(t, (unsigned long)regs - (unsigned long)k->stack, 8116UL);
	KTEST_EXPECT_EQ(t, regs->cs, 0x60UL);
	KTEST_EXPECT_EQ(t, regs->orig_ax, ~0UL);
	KTEST_EXPECT_EQ(t, regs->flags, 0x202UL);
	KTEST_EXPECT_EQ(t, regs->ds, 0x7bUL);
	KTEST_EXPECT_EQ(t, regs->es, 0x7bUL);
	KTEST_EXPECT_EQ(t, regs->fs, 0xd8UL);
	KTEST_EXPECT_EQ(t, regs->gs, 0xe0UL);
	KTEST_EXPECT_EQ(t, k->thread.sp0, (unsigned long)k->stack + 8184);
	KTEST_EXPECT_EQ(t, k->thread.sysenter_cs, 0x60UL);
	KTEST_EXPECT_EQ(t, *end_of_stack(k), (unsigned long)STACK_END_MAGIC);
	KTEST_EXPECT_EQ(t, (unsigned int)task_thread_info(k)->saved_preempt_count, PREEMPT_ENABLED);
	KTEST_EXPECT_EQ(t, task_thread_info(k)->task, k);
	KTEST_EXPECT(t, !test_tsk_need_resched(k));
	KTEST_EXPECT_EQ(t, k->sched_class, &fair_sched_class);
	KTEST_EXPECT_EQ(t, k->prio, DEFAULT_PRIO);
	KTEST_EXPECT_EQ(t, k->se.load.weight, 1024UL);
	// A round-robin slice is set at fork, not inherited empty.
	KTEST_EXPECT_EQ(t, k->rt.time_slice, (unsigned int)sched_rr_timeslice);
	KTEST_EXPECT_EQ(t, k->real_parent, kthreadd_task);
	KTEST_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, k->on_rq, 0);
	KTEST_EXPECT(t, k->flags & PF_KTHREAD);
	KTEST_EXPECT(t, k->mm == NULL);
	KTEST_EXPECT_NE(t, k->stack_canary, current->stack_canary);

	received_arg = NULL;
	get_task_struct(k);
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, received_arg, (void *)0x1234);
	KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
	// Its last switch comes after it leaves the task list; the tick may preempt it in between.
	yield_until(!smp_load_acquire(&k->on_cpu));
	KTEST_EXPECT(t, list_empty(&k->tasks));
	put_task_struct(k);
}

static int reset_child_prio;
static struct completion reset_child_done, reset_parent_done;

// A thread started by kernel_thread does not return: that would be a return to user mode.
static int child_prio(void *)
{
	reset_child_prio = current->static_prio;
	complete_and_exit(&reset_child_done, 0);
}

// A nice -5 parent with reset-on-fork set forks a nice-0 child.
static int reset_on_fork_parent(void *)
{
	set_user_nice(current, -5);
	current->sched_reset_on_fork = 1;
	kernel_thread(child_prio, NULL, CLONE_FS | CLONE_FILES);
	wait_for_completion(&reset_child_done);
	complete(&reset_parent_done);
	return 0;
}

static void policy_and_nice(struct ktest *t)
{
	static const struct {
		int nice;
		unsigned long weight;
		u32 inv;
	} cases[] = {
		{ -20, 88761, 48388 },
		{ -1, 1277, 3363326 },
		{ 0, 1024, 4194304 },
		{ 1, 820, 5237765 },
		{ 19, 15, 286331153 },
	};
	struct task_struct *k = start_sleeper(0, "ktest_nice");

	KTEST_ASSERT(t, !IS_ERR(k));
	for (const auto &c : cases) {
		set_user_nice(k, c.nice);
		KTEST_EXPECT_EQ(t, k->static_prio, 120 + c.nice);
		KTEST_EXPECT_EQ(t, k->prio, 120 + c.nice);
		KTEST_EXPECT_EQ(t, task_prio(k), 20 + c.nice);
		KTEST_EXPECT_EQ(t, k->se.load.weight, c.weight);
		KTEST_EXPECT_EQ(t, k->se.load.inv_weight, c.inv);
	}
	// Out of range: ignored.
	set_user_nice(k, 20);
	KTEST_EXPECT_EQ(t, task_nice(k), 19);

	struct sched_param zero = { 0 }, one = { 1 };
	KTEST_EXPECT_EQ(t, sched_setscheduler(k, SCHED_FIFO, &zero), -EINVAL);
	KTEST_EXPECT_EQ(t, sched_setscheduler(k, SCHED_NORMAL, &one), -EINVAL);
	KTEST_EXPECT_EQ(t, sched_setscheduler(k, 4, &zero), -EINVAL);
	KTEST_EXPECT_EQ(t, sched_setscheduler(k, SCHED_IDLE, &zero), 0);
	KTEST_EXPECT_EQ(t, k->policy, (unsigned int)SCHED_IDLE);
	KTEST_EXPECT_EQ(t, k->se.load.weight, 3UL);
	KTEST_EXPECT_EQ(t, k->se.load.inv_weight, 0x55555555U);
	KTEST_EXPECT_EQ(t, sched_setscheduler(k, SCHED_BATCH, &zero), 0);
	KTEST_EXPECT_EQ(t, k->se.load.weight, 15UL);
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(k, SCHED_NORMAL | 0x40000000, &zero), 0);
	KTEST_EXPECT_EQ(t, k->policy, (unsigned int)SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, k->sched_reset_on_fork, 1U);
	kthread_stop(k);

	reset_child_prio = 0;
	init_completion(&reset_child_done);
	init_completion(&reset_parent_done);
	k = bind_here(kthread_create(reset_on_fork_parent, NULL, "ktest_reset"));
	KTEST_ASSERT(t, !IS_ERR(k));
	catch_up(k);
	wake_up_process(k);
	wait_for_completion(&reset_parent_done);
	KTEST_EXPECT_EQ(t, reset_child_prio, 120);
}

static void yield_to_cases(struct ktest *t)
{
	// The caller must be alone on its run queue: no timer may wake background work meanwhile.
	struct ktest_tick_held held;

	yield_until_alone();
	sleeper_runs = 0;
	struct task_struct *k = start_sleeper(0, "ktest_yto");

	KTEST_ASSERT(t, !IS_ERR(k));
	// Alone on the run queue, the target asleep: nothing to yield to.
	KTEST_EXPECT_EQ(t, yield_to(k, true), -ESRCH);
	wake_up_process(k);
	// Another class.
	KTEST_EXPECT_EQ(t, yield_to(idle_task(0), true), 0);
	// A running task.
	KTEST_EXPECT_EQ(t, yield_to(current, true), 0);
	// A queued fair task: it becomes the next buddy and the caller the skip buddy; it runs now.
	KTEST_EXPECT_EQ(t, yield_to(k, true), 1);
	KTEST_EXPECT_EQ(t, sleeper_runs, 2);
	KTEST_EXPECT_EQ(t, k->state, TASK_INTERRUPTIBLE);
	kthread_stop(k);
}

static struct completion parked_in_wait;

static noinline int wait_in_function(void *)
{
	wait_for_completion(&parked_in_wait);
	return 0;
}

static void wait_channel_and_inactive(struct ktest *t)
{
	init_completion(&parked_in_wait);
	struct task_struct *k = bind_here(kthread_create(wait_in_function, NULL, "ktest_wchan"));
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	run_until_sleep(k);

	unsigned long wchan = get_wchan(k), size = 0, offset = 0;
	KTEST_EXPECT(t, !in_sched_functions(wchan));
	KTEST_EXPECT(t, kallsyms_lookup_size_offset(wchan, &size, &offset));
	KTEST_EXPECT_EQ(t, wchan - offset, (unsigned long)wait_in_function);
	KTEST_EXPECT(t, in_sched_functions((unsigned long)wait_for_completion));
	KTEST_EXPECT(t, in_sched_functions((unsigned long)schedule));
	KTEST_EXPECT(t, !in_sched_functions((unsigned long)wake_up_process));
	KTEST_EXPECT_EQ(t, get_wchan(current), 0UL);

	KTEST_EXPECT_EQ(t, wait_task_inactive(k, TASK_INTERRUPTIBLE), 0UL);
	KTEST_EXPECT_EQ(t, wait_task_inactive(k, TASK_UNINTERRUPTIBLE), k->nvcsw | 0x80000000UL);

	complete(&parked_in_wait);
	KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
	KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
	put_task_struct(k);
}

static void allowed_cpus(struct ktest *t)
{
	struct task_struct *k = kthread_create(sleep_until_stopped, NULL, "ktest_aff");
	struct cpumask none = CPU_MASK_NONE;
	struct cpumask before;

	KTEST_ASSERT(t, !IS_ERR(k));
	cpumask_copy(&before, &k->cpus_allowed);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, &before), 0);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, &none), -EINVAL);
	KTEST_EXPECT(t, cpumask_equal(&k->cpus_allowed, &before));
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(k, cpumask_of(0)), 0);
	KTEST_EXPECT_EQ(t, k->nr_cpus_allowed, 1);
	// Asleep, it keeps its CPU until its wake-up places it on one it may use.
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, task_cpu(k), 0U);
	kthread_stop(k);
}

static unsigned long seen_cr4;
static u8 seen_ports[2];

static int tsc_probe(void *)
{
	seen_cr4 = read_cr4();
	return 0;
}

// Runs with its port bitmap in the TSS, then sleeps so that the caller sees it leave.
static int io_bitmap_owner(void *)
{
	seen_ports[0] = ((u8 *)this_cpu_ptr(&cpu_tss)->io_bitmap)[0];
	seen_ports[1] = ((u8 *)this_cpu_ptr(&cpu_tss)->io_bitmap)[15];
	ktest_sleep_until_stopped();
	return 0;
}

// The rare extra work of a switch: the time-stamp-counter mode and the I/O port bitmap follow
// the thread that runs.
static void switch_extra_work(struct ktest *t)
{
	unsigned int mode = 0;

	KTEST_EXPECT_EQ(t, set_tsc_mode(3), -EINVAL);
	KTEST_EXPECT_EQ(t, get_tsc_mode((unsigned long)&mode), 0);
	KTEST_EXPECT_EQ(t, mode, 1U);
	KTEST_EXPECT_EQ(t, set_tsc_mode(2), 0);
	KTEST_EXPECT(t, read_cr4() & X86_CR4_TSD);
	KTEST_EXPECT_EQ(t, get_tsc_mode((unsigned long)&mode), 0);
	KTEST_EXPECT_EQ(t, mode, 2U);
	seen_cr4 = X86_CR4_TSD;
	struct task_struct *k = bind_here(kthread_create(tsc_probe, NULL, "ktest_tsc"));
	KTEST_ASSERT(t, !IS_ERR(k));
	run_until_sleep(k);
	KTEST_EXPECT(t, !(seen_cr4 & X86_CR4_TSD));
	KTEST_EXPECT(t, read_cr4() & X86_CR4_TSD);
	KTEST_EXPECT_EQ(t, set_tsc_mode(1), 0);
	KTEST_EXPECT(t, !(read_cr4() & X86_CR4_TSD));
	KTEST_EXPECT(t, !test_tsk_thread_flag(current, THREAD_NO_TSC));

	// A thread allowed the first 128 ports: they open while it runs and close after it.
	k = bind_here(kthread_create(io_bitmap_owner, NULL, "ktest_iobitmap"));
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	k->thread.io_bitmap_ptr = (unsigned long *)kzalloc(IO_BITMAP_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, k->thread.io_bitmap_ptr);
	k->thread.io_bitmap_max = 16;
	set_tsk_thread_flag(k, THREAD_IO_BITMAP);
	seen_ports[0] = seen_ports[1] = 0xaa;
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, seen_ports[0], 0);
	KTEST_EXPECT_EQ(t, seen_ports[1], 0);
	for (int i = 0; i < 16; i++)
		KTEST_EXPECT_EQ(t, ((u8 *)this_cpu_ptr(&cpu_tss)->io_bitmap)[i], 0xff);
	// Its exit gives the bitmap up.
	kthread_stop(k);
	KTEST_EXPECT(t, k->thread.io_bitmap_ptr == NULL);
	KTEST_EXPECT_EQ(t, k->thread.io_bitmap_max, 0U);
	KTEST_EXPECT(t, !test_tsk_thread_flag(k, THREAD_IO_BITMAP));
	put_task_struct(k);
}

// Two items of one bound pool: the first waits, yielding, until the second is queued, then
// blocks until the second runs; the second records how far its runner stands ahead of its
// queue's minimum. The first worker's sleep wakes an idle one in the scheduler itself.
struct handover_item {
	struct work_struct work;
	struct completion started;
	struct completion *wait_for;	// the first: blocks on it once go is set
	struct completion *frees;	// the second: completes it
	struct task_struct *runner;
	s64 lag;
};

static int handover_go;

static void handover_fn(struct work_struct *work)
{
	struct handover_item *it = container_of(work, struct handover_item, work);

	preempt_disable();
	it->runner = current;
	it->lag = (s64)(current->se.vruntime - cfs_rq_of(&current->se)->min_vruntime);
	preempt_enable();
	complete(&it->started);
	if (it->wait_for) {
		while (!READ_ONCE(handover_go))
			yield();
		wait_for_completion(it->wait_for);
	}
	if (it->frees)
		complete(it->frees);
}

static void handover_round(struct workqueue_struct *wq, int cpu, struct handover_item *a,
			   struct handover_item *b)
{
	struct completion released;

	init_completion(&released);
	memset(a, 0, sizeof(*a));
	memset(b, 0, sizeof(*b));
	INIT_WORK(&a->work, handover_fn);
	INIT_WORK(&b->work, handover_fn);
	init_completion(&a->started);
	init_completion(&b->started);
	a->wait_for = &released;
	b->frees = &released;
	WRITE_ONCE(handover_go, 0);
	queue_work_on(cpu, wq, &a->work);
	wait_for_completion(&a->started);
	// The first item's worker is running: queueing wakes nobody, its sleep will.
	queue_work_on(cpu, wq, &b->work);
	WRITE_ONCE(handover_go, 1);
	wait_for_completion(&b->started);
	flush_workqueue(wq);
}

// A worker that the scheduler wakes for a blocking one joins the timeline as any woken task
// does, near its queue's minimum. Its virtual time was never made relative for the wake-up: had
// the queue's minimum been added to it all the same, it would stand as far ahead as the CPU's
// fair timeline had come when it last slept, and wait that long behind busy tasks (dragging the
// queue's minimum along when alone). Each round puts workers to sleep now, so that a later round
// wakes one whose time is recent rather than one idle since start-up or just made.
static void local_wake_places_worker(struct ktest *t)
{
	int cpu = raw_smp_processor_id();
	struct cfs_rq *cfs = &cpu_rq(cpu)->cfs;
	s64 bound = (s64)sysctl_sched_latency;
	unsigned long end = jiffies + 2 * HZ;
	struct handover_item a, b;
	struct workqueue_struct *wq = alloc_workqueue("ktest_handover", 0, 0);

	KTEST_ASSERT(t, wq);
	// The fault shows only once the timeline has passed its start by more than the bound.
	while ((s64)READ_ONCE(cfs->min_vruntime) < 4 * bound && time_before(jiffies, end))
		cpu_relax();
	KTEST_EXPECT(t, (s64)READ_ONCE(cfs->min_vruntime) >= 4 * bound);
	for (int round = 0; round < 3; round++) {
		handover_round(wq, cpu, &a, &b);
		KTEST_EXPECT(t, a.runner != b.runner);
		KTEST_EXPECT(t, b.lag < bound);
	}
	destroy_workqueue(wq);
}

static int notifier_outs, notifier_ins, notifier_in_cpu;
static struct task_struct *notifier_next;

static void note_sched_in(struct preempt_notifier *, int cpu)
{
	notifier_ins++;
	notifier_in_cpu = cpu;
}

static void note_sched_out(struct preempt_notifier *, struct task_struct *next)
{
	notifier_outs++;
	notifier_next = next;
}

// A registered notifier hears of its task's every switch out and back in, and of none once
// it is unregistered: the switch skips the lists while no task has one.
static void preempt_notifiers(struct ktest *t)
{
	static struct preempt_ops ops = { .sched_in = note_sched_in, .sched_out = note_sched_out };
	struct preempt_notifier n;

	notifier_outs = notifier_ins = 0;
	notifier_in_cpu = -1;
	notifier_next = current;
	preempt_notifier_init(&n, &ops);
	preempt_notifier_register(&n);
	// A one-tick sleep whose tick comes before it reaches the switch ends without one.
	for (int i = 0; i < 100 && !READ_ONCE(notifier_outs); i++)
		schedule_timeout_uninterruptible(1);
	// Read with preemption off: a switch between two reads (another task's turn, a move to
	// another CPU) would count one more out and in, and move the CPU it came back on.
	preempt_disable();
	int outs_seen = notifier_outs, ins_seen = notifier_ins, in_cpu = notifier_in_cpu;
	struct task_struct *next_seen = notifier_next;
	int cpu = (int)raw_smp_processor_id();
	preempt_enable();
	KTEST_EXPECT_GE(t, outs_seen, 1);
	KTEST_EXPECT_EQ(t, ins_seen, outs_seen);
	KTEST_EXPECT(t, next_seen != current);
	KTEST_EXPECT_EQ(t, in_cpu, cpu);
	preempt_notifier_unregister(&n);

	int outs = notifier_outs, ins = notifier_ins;
	schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, notifier_outs, outs);
	KTEST_EXPECT_EQ(t, notifier_ins, ins);
}

KTEST_SUITE(sched_core,
	KTEST_CASE_HERE(process_zero_threads),
	KTEST_CASE_HERE(local_wake_places_worker),
	KTEST_CASE_HERE(preempt_word_across_switches),
	KTEST_CASE_HERE(switch_counters),
	KTEST_CASE_HERE(voluntary_reschedule_points),
	KTEST_CASE_HERE(preempted_sleeper_stays_queued),
	KTEST_CASE_HERE(scheduling_while_atomic),
	KTEST_CASE_HERE(signal_aborts_interruptible_sleep),
	KTEST_CASE_HERE(sleep_states_and_load),
	KTEST_CASE_HERE(wake_up_results),
	KTEST_CASE_HERE(wake_up_events),
	KTEST_CASE_HERE(waker_is_charged_until_it_switches),
	KTEST_CASE_HERE(running_entity_after_changes),
	KTEST_CASE_HERE(sleeper_is_charged_until_it_sleeps),
	KTEST_CASE_HERE(new_thread_state),
	KTEST_CASE_HERE(policy_and_nice),
	KTEST_CASE_HERE(yield_to_cases),
	KTEST_CASE_HERE(wait_channel_and_inactive),
	KTEST_CASE_HERE(allowed_cpus),
	KTEST_CASE_HERE(switch_extra_work),
	KTEST_CASE_HERE(preempt_notifiers));
