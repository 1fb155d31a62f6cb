// System suspend through a platform of the test's: the labels a platform's table gives the
// states, the order of its hooks around the device phases and the other CPUs, a wake-up event
// that arrives after the core hooks (the platform's sleep is skipped, the suspend succeeds), a
// platform that asks to sleep again, and the refusals of pm_suspend.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/suspend.h>
#include <norvo/syscore_ops.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include "power.h"

static char hooks[256];
static int enter_error;
static int again_left;
static bool wake_in_syscore;
static unsigned int cpus_at_enter;

static void rec(const char *what)
{
	size_t n = strlen(hooks);

	snprintf(hooks + n, sizeof(hooks) - n, "%s ", what);
}

static int kt_valid(suspend_state_t state)
{
	return state == PM_SUSPEND_MEM;
}

static int kt_begin(suspend_state_t)
{
	rec("begin");
	return 0;
}

static int kt_prepare(void)
{
	rec("prepare");
	return 0;
}

static int kt_prepare_late(void)
{
	rec("prepare_late");
	return 0;
}

static int kt_enter(suspend_state_t)
{
	rec("enter");
	cpus_at_enter = num_online_cpus();
	return enter_error;
}

static void kt_wake(void)
{
	rec("wake");
}

static void kt_finish(void)
{
	rec("finish");
}

static bool kt_suspend_again(void)
{
	return again_left-- > 0;
}

static void kt_end(void)
{
	rec("end");
}

static void kt_recover(void)
{
	rec("recover");
}

static const struct platform_suspend_ops kt_ops = {
	.valid = kt_valid,
	.begin = kt_begin,
	.prepare = kt_prepare,
	.prepare_late = kt_prepare_late,
	.enter = kt_enter,
	.wake = kt_wake,
	.finish = kt_finish,
	.suspend_again = kt_suspend_again,
	.end = kt_end,
	.recover = kt_recover,
};

// Runs with interrupts off after the pending check of the core hooks.
static int kt_syscore_suspend(void)
{
	if (wake_in_syscore)
		pm_system_wakeup();
	return 0;
}

static struct syscore_ops kt_syscore = { .node = {}, .suspend = kt_syscore_suspend,
					 .resume = NULL, .shutdown = NULL };

static void labels_follow_the_platform(struct ktest *t)
{
	// The machine's own platform (the firmware's sleep states) is set aside: the cases install
	// their own.
	suspend_set_ops(NULL);
	KTEST_EXPECT_STREQ(t, pm_states[PM_SUSPEND_FREEZE], "freeze");
	KTEST_EXPECT(t, !pm_states[PM_SUSPEND_STANDBY] && !pm_states[PM_SUSPEND_MEM]);
	suspend_set_ops(&kt_ops);
	KTEST_EXPECT_STREQ(t, pm_states[PM_SUSPEND_MEM], "mem");
	KTEST_EXPECT(t, !pm_states[PM_SUSPEND_STANDBY]);
	KTEST_EXPECT_STREQ(t, pm_states[PM_SUSPEND_FREEZE], "freeze");
	// Without a platform suspend to idle stays offered.
	suspend_set_ops(NULL);
	KTEST_EXPECT(t, !pm_states[PM_SUSPEND_MEM]);
	KTEST_EXPECT_STREQ(t, pm_states[PM_SUSPEND_FREEZE], "freeze");
}

static void platform_hooks_in_order(struct ktest *t)
{
	static const struct {
		int enter_error;
		int again;
		bool wake_in_syscore;
		int test_level;
		int result;
		const char *hooks;
	} cases[] = {
		{ 0, 0, false, TEST_NONE, 0, "begin prepare prepare_late enter wake finish end " },
		{ -EIO, 0, false, TEST_NONE, -EIO, "begin prepare prepare_late enter wake finish end " },
		// The event came after the core hooks' own check: no sleep, and no failure.
		{ 0, 0, true, TEST_NONE, 0, "begin prepare prepare_late wake finish end " },
		// Sleeping again redoes only the late and noirq rounds.
		{ 0, 2, false, TEST_NONE, 0,
		  "begin prepare prepare_late enter wake finish prepare prepare_late enter wake "
		  "finish prepare prepare_late enter wake finish end " },
		{ 0, 0, false, TEST_DEVICES, 0, "begin recover end " },
		{ 0, 0, false, TEST_PLATFORM, 0, "begin prepare prepare_late wake finish end " },
	};
	int saved_level = pm_test_level, saved_delay = pm_test_delay;
	unsigned int online = num_online_cpus();

	// A busy wait of guest instructions at each test level, which nothing here looks at.
	pm_test_delay = 0;
	suspend_set_ops(&kt_ops);
	register_syscore_ops(&kt_syscore);
	for (const auto &c : cases) {
		int success = suspend_stats.success, fail = suspend_stats.fail;

		hooks[0] = '\0';
		enter_error = c.enter_error;
		again_left = c.again;
		wake_in_syscore = c.wake_in_syscore;
		cpus_at_enter = 0;
		pm_test_level = c.test_level;
		KTEST_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_MEM), c.result);
		KTEST_EXPECT_STREQ(t, hooks, c.hooks);
		KTEST_EXPECT_EQ(t, suspend_stats.success, success + (c.result ? 0 : 1));
		KTEST_EXPECT_EQ(t, suspend_stats.fail, fail + (c.result ? 1 : 0));
		// The platform sleeps with the other CPUs offline; they come back.
		if (strstr(c.hooks, "enter"))
			KTEST_EXPECT_EQ(t, cpus_at_enter, 1u);
		KTEST_EXPECT_EQ(t, num_online_cpus(), online);
		pm_wakeup_clear();
	}
	pm_test_level = saved_level;
	pm_test_delay = saved_delay;
	wake_in_syscore = false;
	unregister_syscore_ops(&kt_syscore);
	suspend_set_ops(NULL);
}

static void refusals(struct ktest *t)
{
	static const struct {
		int state;
		int level;
		int result;
	} cases[] = {
		{ PM_SUSPEND_ON, TEST_NONE, -EINVAL },
		{ PM_SUSPEND_MAX, TEST_NONE, -EINVAL },
		// Not offered without a platform.
		{ PM_SUSPEND_MEM, TEST_NONE, -EINVAL },
		{ PM_SUSPEND_STANDBY, TEST_NONE, -EINVAL },
		{ PM_SUSPEND_FREEZE, TEST_CORE, -EAGAIN },
		{ PM_SUSPEND_FREEZE, TEST_CPUS, -EAGAIN },
	};
	int saved_level = pm_test_level;
	struct ktest_log log;

	for (const auto &c : cases) {
		pm_test_level = c.level;
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, pm_suspend(c.state), c.result);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PM: Unsupported test mode for freeze state,please choose none/freezer/devices/platform."),
				c.result == -EAGAIN ? 1 : 0);
	}
	pm_test_level = saved_level;

	// Offered by a platform that cannot enter it: refused before anything is frozen.
	static const struct platform_suspend_ops offer_only = { .valid = kt_valid };
	int fail_freeze = suspend_stats.failed_freeze;

	suspend_set_ops(&offer_only);
	KTEST_EXPECT_STREQ(t, pm_states[PM_SUSPEND_MEM], "mem");
	KTEST_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_MEM), -EPERM);
	KTEST_EXPECT_EQ(t, suspend_stats.failed_freeze, fail_freeze);
	suspend_set_ops(NULL);
}

KTEST_SUITE(suspend, KTEST_CASE(labels_follow_the_platform), KTEST_CASE(platform_hooks_in_order),
	    KTEST_CASE(refusals));
