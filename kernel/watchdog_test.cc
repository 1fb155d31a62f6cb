// The lockup and hung-task detectors in real time, with shortened thresholds: the soft-lockup
// report for a CPU kept busy in the kernel, its suppression by touching, the sample period and
// its sysctl, and the hung-task report for a task asleep uninterruptibly.
#include <norvo/ktest.h>
#include <norvo/delay.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/nmi.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/completion.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <norvo/panic.h>
#include <norvo/fcntl.h>
#include <norvo/syscalls.h>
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

	char saved[16];

	snprintf(saved, sizeof(saved), "%d", watchdog_thresh);
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, write_thresh(c.text), c.rc);
		KTEST_EXPECT_EQ(t, watchdog_thresh, c.thresh);
		KTEST_EXPECT(t, watchdog_sample_period() == c.period);
	}
	KTEST_EXPECT_EQ(t, write_thresh(saved), 0);
}

// Keeps this CPU busy in the kernel for that many ticks of the clock (a delay loop runs short
// when a loaded host keeps the virtual CPU from running). No pause in the loop: an emulator may
// leave its fast path at every pause, which makes seconds of spinning cost minutes of host time.
static void spin_for(unsigned long ticks)
{
	for (unsigned long end = jiffies + ticks; time_before(jiffies, end);)
		barrier();
}

// A task looping in the kernel past twice the threshold is reported once, by name and pid; a
// loop that touches the watchdog is not. Only this CPU's reports count: the detector times a CPU
// on its own clock, which runs on while a loaded host keeps a virtual CPU from running, and on
// several CPUs an idle one held still for the threshold (2 s here) has been reported too.
static void soft_lockup_reported_for_busy_cpu(struct ktest *t)
{
	struct ktest_log log;
	char want[64], this_cpu[64], saved[16];

	snprintf(saved, sizeof(saved), "%d", watchdog_thresh);
	KTEST_ASSERT(t, write_thresh("1") == 0);
	// The thread stamps the CPU before the loop starts.
	touch_softlockup_watchdog();
	yield();

	KTEST_FAULT_BEGIN(t);
	ktest_log_start(&log);
	// The loop has no reschedule point: this is the CPU it runs on throughout.
	snprintf(this_cpu, sizeof(this_cpu), "NMI watchdog: BUG: soft lockup - CPU#%u stuck",
		 raw_smp_processor_id());
	// Busy in the kernel on the clock (a delay loop runs short on a loaded host) until the report
	// is out, at most 6 s, and then for 1 s more (2.5 sample periods), in which a second report
	// would show up.
	unsigned long end = jiffies + msecs_to_jiffies(6000), look = jiffies;
	bool seen = false;
	while (time_before(jiffies, end)) {
		barrier();
		if (seen || time_before(jiffies, look))
			continue;
		look = jiffies + HZ / 10;
		if (ktest_log_count_from(&log, this_cpu)) {
			seen = true;
			end = jiffies + msecs_to_jiffies(1000);
		}
	}
	KTEST_FAULT_END(t);
	snprintf(want, sizeof(want), "! [%s:%d]", current->comm, current->pid);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, this_cpu), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT(t, test_taint(TAINT_SOFTLOCKUP));

	// Touching inside the loop keeps the detector quiet.
	yield();
	ktest_log_start(&log);
	// 4 s, twice the threshold.
	for (int i = 0; i < 20; i++) {
		spin_for(msecs_to_jiffies(200));
		touch_softlockup_watchdog();
	}
	snprintf(this_cpu, sizeof(this_cpu), "soft lockup - CPU#%u stuck", raw_smp_processor_id());
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, this_cpu), 0);
	yield();
	KTEST_EXPECT_EQ(t, write_thresh(saved), 0);
}

// Writes or reads kernel.nmi_watchdog through its handler; a read leaves the value in io.
static int nmi_switch(int write, const char *text)
{
	struct ctl_table tbl = {
		.procname = "nmi_watchdog",
		.data = &nmi_watchdog_enabled,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_nmi_watchdog,
	};
	size_t len = write ? strlen(text) : sizeof(io) - 1;
	loff_t pos = 0;

	if (write)
		memcpy(io, text, len);
	else
		memset(io, 0, sizeof(io));
	return proc_nmi_watchdog(&tbl, write, ktest_user_ptr(io), &len, &pos);
}

// No cycle counter can raise an NMI here: switching the hard-lockup detector on is tried on
// every CPU, fails with the "not supported" text once, and leaves it off while the soft-lockup
// detector keeps running.
static void hard_lockup_off_without_counter(struct ktest *t)
{
	struct ktest_log log;

	KTEST_EXPECT_EQ(t, nmi_switch(0, NULL), 0);
	KTEST_EXPECT_EQ(t, io[0], '0');
	KTEST_EXPECT(t, watchdog_enabled & SOFT_WATCHDOG_ENABLED);

	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, nmi_switch(1, "1"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
			"NMI watchdog: disabled (cpu0): not supported (no LAPIC?)"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "NMI watchdog: disabled (cpu"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log,
			"NMI watchdog: Shutting down hard lockup detector on all cpus"), 1);
	KTEST_EXPECT_EQ(t, watchdog_enabled & NMI_WATCHDOG_ENABLED, 0UL);
	KTEST_EXPECT(t, watchdog_enabled & SOFT_WATCHDOG_ENABLED);
	KTEST_EXPECT_EQ(t, nmi_switch(0, NULL), 0);
	KTEST_EXPECT_EQ(t, io[0], '0');
}

struct sleeper {
	struct completion release;
	struct completion done;
	bool killable;
	struct task_struct *task;
};

static int sleeper_fn(void *arg)
{
	struct sleeper *s = (struct sleeper *)arg;

	if (s->killable)
		(void)wait_for_completion_killable(&s->release);
	else
		wait_for_completion(&s->release);
	complete(&s->done);
	return 0;
}

// Starts the sleeper and waits until it is off its run queue in its sleep.
static bool sleeper_start(struct sleeper *s, bool killable)
{
	init_completion(&s->release);
	init_completion(&s->done);
	s->killable = killable;
	s->task = kthread_run(sleeper_fn, s, "ktest-sleeper");
	if (IS_ERR(s->task))
		return false;
	for (int i = 0; i < 1000; i++) {
		if (READ_ONCE(s->task->state) != TASK_RUNNING && !READ_ONCE(s->task->on_rq))
			return true;
		msleep(1);
	}
	return false;
}

static void sleeper_stop(struct sleeper *s)
{
	complete(&s->release);
	wait_for_completion(&s->done);
}

// A task asleep uninterruptibly through a whole scan period is reported at the end of it, once
// per scan; a killable sleeper is not; with no warnings left nothing is printed, and with a
// timeout of 0 no scan runs. The scans fall where khungtaskd's period puts them: a reporting
// case waits for the first report, a silent one for three periods.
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
	static const char disables[] =
		"\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.";
	unsigned long saved_timeout = sysctl_hung_task_timeout_secs;
	int saved_warnings = sysctl_hung_task_warnings;

	for (const auto &c : cases) {
		struct sleeper d = {}, k = {};
		struct ktest_log log;
		char want[64], killable[64];

		KTEST_ASSERT(t, sleeper_start(&d, false));
		if (!sleeper_start(&k, true)) {
			sleeper_stop(&d);
			KTEST_ASSERT(t, false);
		}
		snprintf(want, sizeof(want), "INFO: task %s:%d blocked for more than 1 seconds.",
			 d.task->comm, d.task->pid);
		snprintf(killable, sizeof(killable), "INFO: task %s:%d ", k.task->comm, k.task->pid);
		sysctl_hung_task_warnings = c.warnings;

		KTEST_FAULT_BEGIN(t);
		ktest_log_start(&log);
		hung_task_set_timeout(c.timeout);
		// The report's last line says it is complete (khungtaskd may print on another CPU).
		unsigned long end = jiffies + 3 * HZ + HZ / 2;
		while (time_before(jiffies, end) && (!c.reports || !ktest_log_count_from(&log, disables)))
			msleep(20);
		hung_task_set_timeout(saved_timeout);
		KTEST_FAULT_END(t);

		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), c.reports);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, killable), 0);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, disables), c.reports);
		KTEST_EXPECT_EQ(t, sysctl_hung_task_warnings, c.warnings - c.reports);
		sleeper_stop(&d);
		sleeper_stop(&k);
	}
	sysctl_hung_task_warnings = saved_warnings;
}

static long proc_rw(const char *path, const char *text, char *out, size_t size)
{
	long fd = sys_open(ktest_user_ptr((char *)path), text ? O_WRONLY : O_RDONLY, 0), n;

	if (fd < 0)
		return fd;
	if (text) {
		n = sys_write((unsigned)fd, ktest_user_ptr((char *)text), strlen(text));
	} else {
		n = sys_read((unsigned)fd, ktest_user_ptr(out), size - 1);
		out[n > 0 ? n : 0] = '\0';
	}
	sys_close((unsigned)fd);
	return n;
}

// The hung-task knobs under /proc/sys/kernel take what their ranges allow and refuse the rest
// without changing the value.
static void hung_task_sysctls(struct ktest *t)
{
	static const struct {
		const char *name, *text;
		bool ok;
		const char *after;
	} cases[] = {
		{ "hung_task_warnings", "-2", false, "10\n" },
		{ "hung_task_warnings", "-1", true, "-1\n" },
		{ "hung_task_warnings", "10", true, "10\n" },
		{ "hung_task_panic", "2", false, "0\n" },
		{ "hung_task_check_count", "-1", false, "32768\n" },
		{ "hung_task_check_count", "100", true, "100\n" },
		{ "hung_task_check_count", "32768", true, "32768\n" },
		{ "hung_task_timeout_secs", "8589935", false, "120\n" },
		{ "hung_task_timeout_secs", "8589934", true, "8589934\n" },
		{ "hung_task_timeout_secs", "120", true, "120\n" },
	};
	char path[64], out[32];

	sys_mkdir(ktest_user_ptr((char *)"/kt-proc"), 0755);
	KTEST_ASSERT(t, sys_mount(ktest_user_ptr((char *)"proc"), ktest_user_ptr((char *)"/kt-proc"),
				  ktest_user_ptr((char *)"proc"), 0, nullptr) == 0);
	for (const auto &c : cases) {
		long n;

		snprintf(path, sizeof(path), "/kt-proc/sys/kernel/%s", c.name);
		n = proc_rw(path, c.text, NULL, 0);
		if (c.ok)
			KTEST_EXPECT_EQ(t, n, (long)strlen(c.text));
		else
			KTEST_EXPECT_EQ(t, n, -EINVAL);
		KTEST_EXPECT_GT(t, proc_rw(path, NULL, out, sizeof(out)), 0);
		KTEST_EXPECT_STREQ(t, out, c.after);
	}
}

KTEST_SUITE(lockup, KTEST_CASE(sample_period_follows_thresh),
	    KTEST_CASE(soft_lockup_reported_for_busy_cpu), KTEST_CASE(hung_task_reported), KTEST_CASE(hung_task_sysctls),
	    KTEST_CASE(hard_lockup_off_without_counter));
