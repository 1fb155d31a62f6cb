// The lockup and hung-task detectors in real time, with shortened thresholds: the soft-lockup
// report for a CPU kept busy in the kernel, its suppression by touching, the sample period and
// its sysctl, and the hung-task report for a task asleep uninterruptibly.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_tick.h>
#include <norvo/nmi.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/completion.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <norvo/panic.h>
#include "locking/locking_test.h"

static char io[32];

// Writes text to kernel.watchdog_thresh through its handler.
static int write_thresh(const char *text)
{
	struct ctl_table tbl = {
		.procname = "watchdog_thresh",
		.data = &watchdog_thresh,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_watchdog_thresh,
	};
	size_t len = strlen(text);
	loff_t pos = 0;

	memcpy(io, text, len);
	return proc_watchdog_thresh(&tbl, 1, ktest_user_ptr(io), &len, &pos);
}

// The period is a fifth of twice the threshold, in nanoseconds: beyond 32 bits from 3 s on.
static void sample_period_follows_thresh(struct ktest *t)
{
	static const struct {
		const char *text;
		int rc;
		int thresh;
		u64 period;
	} cases[] = {
		{ "1", 0, 1, 400000000ULL },
		{ "10", 0, 10, 4000000000ULL },
		{ "60", 0, 60, 24000000000ULL },
		{ "61", -EINVAL, 60, 24000000000ULL }, // refused: nothing changes
		{ "-1", -EINVAL, 60, 24000000000ULL },
		{ "10", 0, 10, 4000000000ULL },
	};

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, write_thresh(c.text), c.rc);
		KTEST_EXPECT_EQ(t, watchdog_thresh, c.thresh);
		KTEST_EXPECT(t, watchdog_sample_period() == c.period);
	}
}

// A task looping in the kernel past twice the threshold is reported once, by name and pid; a
// loop that touches the watchdog is not.
static void soft_lockup_reported_for_busy_cpu(struct ktest *t)
{
	struct ktest_log log;
	char want[64];

	KTEST_ASSERT(t, write_thresh("1") == 0);
	// The thread stamps the CPU before the loop starts.
	touch_softlockup_watchdog();
	yield();

	KTEST_FAULT_BEGIN(t);
	ktest_log_start(&log);
	ktest_tick_busy(6000);
	KTEST_FAULT_END(t);
	snprintf(want, sizeof(want), "! [%s:%d]", current->comm, current->pid);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "NMI watchdog: BUG: soft lockup - CPU#"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT(t, test_taint(TAINT_SOFTLOCKUP));

	// Touching inside the loop keeps the detector quiet.
	yield();
	ktest_log_start(&log);
	for (int i = 0; i < 30; i++) {
		ktest_tick_busy(200);
		touch_softlockup_watchdog();
	}
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "soft lockup"), 0);
	yield();
	KTEST_EXPECT_EQ(t, write_thresh("10"), 0);
}

struct sleeper {
	struct completion release;
	bool killable;
};

static int sleeper_fn(void *arg)
{
	struct sleeper *s = (struct sleeper *)arg;

	if (s->killable)
		return wait_for_completion_killable(&s->release);
	wait_for_completion(&s->release);
	return 0;
}

// A task asleep uninterruptibly through a whole scan period is reported at the end of it; a
// killable sleeper is not; with no warnings left nothing is printed, and with a timeout of 0 no
// scan runs. The first scan comes at once (the timeout was long past), the second a period
// later: one report.
static void hung_task_reported(struct ktest *t)
{
	static const struct {
		unsigned long timeout;
		int warnings;
		int reports;
	} cases[] = {
		{ 1, 10, 1 },
		{ 1, 0, 0 },
		{ 0, 10, 0 },
	};
	unsigned long saved_timeout = sysctl_hung_task_timeout_secs;
	int saved_warnings = sysctl_hung_task_warnings;
	ktest_tick_pump_guard pump;

	for (const auto &c : cases) {
		struct sleeper d = {}, k = {};
		struct ktest_thread td, tk;
		struct ktest_log log;
		char want[64];

		init_completion(&d.release);
		init_completion(&k.release);
		k.killable = true;
		sysctl_hung_task_warnings = c.warnings;
		KTEST_ASSERT(t, ktest_thread_start_until_asleep(&td, sleeper_fn, &d, 0));
		KTEST_ASSERT(t, ktest_thread_start_until_asleep(&tk, sleeper_fn, &k, 0));

		KTEST_FAULT_BEGIN(t);
		ktest_log_start(&log);
		hung_task_set_timeout(c.timeout);
		schedule_timeout_interruptible(HZ + HZ / 2);
		hung_task_set_timeout(saved_timeout);
		KTEST_FAULT_END(t);

		snprintf(want, sizeof(want), "INFO: task %s:%d blocked for more than 1 seconds.",
			 td.task->comm, td.task->pid);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), c.reports);
		snprintf(want, sizeof(want), "INFO: task %s:%d ", tk.task->comm, tk.task->pid);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 0);
		if (c.reports)
			KTEST_EXPECT(t, ktest_log_count_from(&log,
							     "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.") >= 1);
		complete(&d.release);
		complete(&k.release);
		ktest_thread_join(&td);
		ktest_thread_join(&tk);
	}
	sysctl_hung_task_warnings = saved_warnings;
}

KTEST_SUITE(lockup, KTEST_CASE(sample_period_follows_thresh),
	    KTEST_CASE(soft_lockup_reported_for_busy_cpu), KTEST_CASE(hung_task_reported));
