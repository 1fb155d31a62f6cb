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
	struct ktest_log log;
	struct task_struct *k = rcu_bh_state.gp_kthread;
	struct task_struct *softirqd = this_cpu_ksoftirqd();
	bool owed = false;

	KTEST_ASSERT(t, k && softirqd);
	// The tick checks the flavours in turn and stops at the first with work for the softirq:
	// callbacks that start-up left to rcu_sched would keep the bh flavour's stall check from
	// ever running while the section keeps the softirq out. Let them all run first.
	rcu_barrier_sched();
	rcu_cpu_stall_timeout = 3;
	// The grace-period thread starts the grace period this CPU must report for, and this task
	// enters its section before this CPU's quiescent state for it is reported. Parking ksoftirqd
	// leaves the softirq to this task's own bottom-half enabling and to interrupt exits; a tick
	// that lands while this task yields, outside any section, is a quiescent state and its exit
	// may report it (more likely the longer a loaded host keeps the virtual CPU from running).
	// The section is therefore entered and then checked to hold up a grace period in progress;
	// when it does not, the callback is let through and the set-up tried again.
	for (int attempt = 0; attempt < 10 && !owed; attempt++) {
		unsigned long started = rcu_batches_started_bh();

		stall_cb_ran = false;
		call_rcu_bh(&head, stall_cb);
		KTEST_ASSERT(t, yield_until(ktest_task_asleep(k)));
		KTEST_ASSERT(t, kthread_park(softirqd) == 0);
		catch_up(k);
		local_bh_disable();
		raise_softirq(RCU_SOFTIRQ);
		local_bh_enable();
		bool started_gp =
			yield_until(rcu_batches_started_bh() != started && ktest_task_asleep(k));
		rcu_read_lock_bh();
		struct rcu_data *rdp = this_cpu_ptr(rcu_bh_state.rda);
		owed = started_gp && rcu_gp_in_progress(&rcu_bh_state) &&
		       (READ_ONCE(rdp->mynode->qsmask) & rdp->grpmask);
		if (!owed) {
			rcu_read_unlock_bh();
			kthread_unpark(softirqd);
			KTEST_ASSERT(t, started_gp);
			rcu_barrier_bh();
		}
	}
	KTEST_ASSERT(t, owed);

	KTEST_FAULT_BEGIN(t);
	ktest_log_start(&log);
	// Busy in the kernel for that long on the clock: a delay loop runs short on a loaded host.
	// No pause in the loop: an emulator may leave its fast path at every pause, which makes
	// seconds of spinning cost minutes of host time.
	for (unsigned long end = jiffies + msecs_to_jiffies(4500); time_before(jiffies, end);)
		barrier();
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
