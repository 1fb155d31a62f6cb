// A read-side section held too long: the grace period it holds up is reported as a stall. The
// report is a fault report and takes seconds of busy time, so the suite runs only when named (by
// the boot test that checks its text).
#include <norvo/ktest.h>
#include <norvo/delay.h>
#include <norvo/ktest_log.h>
#include <norvo/rcupdate.h>
#include <norvo/bottom_half.h>
#include <norvo/sched.h>
#include <norvo/interrupt.h>
#include "tree.h"
#include "../locking/locking_test.h"

static bool stall_cb_ran;

static void stall_cb(struct rcu_head *)
{
	stall_cb_ran = true;
}

// A bh-flavour reader that keeps the CPU for longer than the stall timeout (3 s, the least it
// takes) while ticks arrive: ticks inside the section are no quiescent state, so the CPU itself
// reports the stall of the grace period started before it entered; once it leaves, the grace
// period ends and the callback runs.
static void reader_held_too_long(struct ktest *t)
{
	static struct rcu_head head;
	int saved_timeout = rcu_cpu_stall_timeout;
	unsigned long started = rcu_batches_started_bh();
	struct ktest_log log;

	rcu_cpu_stall_timeout = 3;
	stall_cb_ran = false;
	call_rcu_bh(&head, stall_cb);
	// The grace-period thread starts the grace period this CPU must report for, and this task
	// enters its section before the quiescent state that the thread's own turn gave is reported:
	// with ksoftirqd parked, only this task's own bottom-half enabling runs the softirq.
	struct task_struct *k = rcu_bh_state.gp_kthread;
	struct task_struct *softirqd = this_cpu_ksoftirqd();
	KTEST_ASSERT(t, k && softirqd && yield_until(ktest_task_asleep(k)));
	KTEST_ASSERT(t, kthread_park(softirqd) == 0);
	catch_up(k);
	local_bh_disable();
	raise_softirq(RCU_SOFTIRQ);
	local_bh_enable();
	bool started_gp = yield_until(rcu_batches_started_bh() != started && ktest_task_asleep(k));
	rcu_read_lock_bh();
	if (!started_gp) {
		rcu_read_unlock_bh();
		kthread_unpark(softirqd);
	}
	KTEST_ASSERT(t, started_gp);

	KTEST_FAULT_BEGIN(t);
	ktest_log_start(&log);
	// Busy in the kernel for that long on the clock: a delay loop runs short on a loaded host.
	for (unsigned long end = jiffies + msecs_to_jiffies(4500); time_before(jiffies, end);)
		cpu_relax();
	KTEST_EXPECT(t, !stall_cb_ran);
	rcu_read_unlock_bh();
	KTEST_FAULT_END(t);
	kthread_unpark(softirqd);

	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "INFO: rcu_bh self-detected stall on CPU { "),
			1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "} "), 1);
	{
		// Ticks outside the section let the grace period end.
		rcu_barrier_bh();
	}
	KTEST_EXPECT(t, stall_cb_ran);
	rcu_cpu_stall_timeout = saved_timeout;
}

KTEST_SUITE(crash_rcu_stall, KTEST_CASE(reader_held_too_long));
