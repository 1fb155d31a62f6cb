// Hibernation's control flow through a platform and a device of the test's: each test level
// runs the steps up to it and unwinds them in reverse; a step that fails returns its error and
// unwinds the same way; without a level the image is taken and only its write fails (there is
// no swap); the jump into an image and the entry into the firmware's state unwind the same
// way when a step of theirs fails. After every run all tasks run, the CPUs are back, the image, the bitmaps and the
// allocation restriction are gone and the snapshot device is free again. Also the mode names
// of /sys/power/disk with and without the platform's hooks, and where in_suspend lives.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_file.h>
#include <norvo/device.h>
#include <norvo/errno.h>
#include <norvo/freezer.h>
#include <norvo/gfp.h>
#include <norvo/irqflags.h>
#include <norvo/mm.h>
#include <norvo/notifier.h>
#include <norvo/pm.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/suspend.h>
#include <norvo/syscore_ops.h>
#include "power.h"

#define MNT "/kt-hib"

static char hooks[512];
// The hook or device callback that fails, and with what.
static const char *fail_at;
static int fail_error;
static unsigned int cpus_in_syscore;
static bool irqs_off_in_syscore;

static int rec(const char *what)
{
	size_t n = strlen(hooks);

	snprintf(hooks + n, sizeof(hooks) - n, "%s ", what);
	return fail_at && !strcmp(fail_at, what) ? fail_error : 0;
}

#define HOOK(name)                     \
	static int kt_##name(void)     \
	{                              \
		return rec(#name);     \
	}
#define VHOOK(name)                    \
	static void kt_##name(void)    \
	{                              \
		rec(#name);            \
	}
HOOK(begin)
VHOOK(end)
HOOK(pre_snapshot)
VHOOK(finish)
HOOK(prepare)
HOOK(enter)
VHOOK(leave)
HOOK(pre_restore)
VHOOK(restore_cleanup)
VHOOK(recover)

static const struct platform_hibernation_ops kt_ops = {
	.begin = kt_begin,
	.end = kt_end,
	.pre_snapshot = kt_pre_snapshot,
	.finish = kt_finish,
	.prepare = kt_prepare,
	.enter = kt_enter,
	.leave = kt_leave,
	.pre_restore = kt_pre_restore,
	.restore_cleanup = kt_restore_cleanup,
	.recover = kt_recover,
};

// The device's callbacks, by the names of the hibernation events they serve.
#define DEV_CB(name)                                       \
	static int kt_dev_##name(struct device *)          \
	{                                                  \
		return rec(#name);                         \
	}
DEV_CB(freeze)
DEV_CB(freeze_late)
DEV_CB(freeze_noirq)
DEV_CB(thaw_noirq)
DEV_CB(thaw_early)
DEV_CB(thaw)
DEV_CB(restore_noirq)
DEV_CB(restore_early)
DEV_CB(restore)
DEV_CB(poweroff)
DEV_CB(poweroff_late)
DEV_CB(poweroff_noirq)

static int kt_dev_prepare(struct device *)
{
	return rec("dev_prepare");
}

static void kt_dev_complete(struct device *)
{
	rec("complete");
}

static const struct dev_pm_ops kt_dev_ops = {
	.prepare = kt_dev_prepare,
	.complete = kt_dev_complete,
	.freeze = kt_dev_freeze,
	.thaw = kt_dev_thaw,
	.poweroff = kt_dev_poweroff,
	.restore = kt_dev_restore,
	.freeze_late = kt_dev_freeze_late,
	.thaw_early = kt_dev_thaw_early,
	.poweroff_late = kt_dev_poweroff_late,
	.restore_early = kt_dev_restore_early,
	.freeze_noirq = kt_dev_freeze_noirq,
	.thaw_noirq = kt_dev_thaw_noirq,
	.poweroff_noirq = kt_dev_poweroff_noirq,
	.restore_noirq = kt_dev_restore_noirq,
};

static struct bus_type kt_bus = {
	.name = "kthib",
	.pm = &kt_dev_ops,
};

static void kt_release(struct device *)
{
}

static struct device kt_dev;

static bool wake_in_syscore;

static int kt_syscore_suspend(void)
{
	cpus_in_syscore = num_online_cpus();
	irqs_off_in_syscore = irqs_disabled();
	if (wake_in_syscore)
		pm_system_wakeup();
	return rec("syscore_suspend");
}

static void kt_syscore_resume(void)
{
	rec("syscore_resume");
}

static struct syscore_ops kt_syscore = { .node = {}, .suspend = kt_syscore_suspend,
					 .resume = kt_syscore_resume, .shutdown = NULL };

static int kt_pm_event(struct notifier_block *, unsigned long event, void *)
{
	char what[8];

	snprintf(what, sizeof(what), "pm%lu", event);
	return notifier_from_errno(rec(what));
}

static struct notifier_block kt_pm_nb = { .notifier_call = kt_pm_event, .next = NULL,
					  .priority = 0 };

static bool fixture_up(struct ktest *t)
{
	if (bus_register(&kt_bus)) {
		KTEST_EXPECT_MSG(t, false, "test bus not registered");
		return false;
	}
	memset(&kt_dev, 0, sizeof(kt_dev));
	kt_dev.bus = &kt_bus;
	kt_dev.release = kt_release;
	dev_set_name(&kt_dev, "kthib0");
	if (device_register(&kt_dev)) {
		KTEST_EXPECT_MSG(t, false, "test device not registered");
		bus_unregister(&kt_bus);
		return false;
	}
	register_syscore_ops(&kt_syscore);
	register_pm_notifier(&kt_pm_nb);
	// The test levels' wait is a busy one: 5 s of guest instructions each time, for nothing the
	// cases look at but its line.
	hibernation_debug_wait_ms = 10;
	return true;
}

static void fixture_down(void)
{
	hibernation_debug_wait_ms = 5000;
	unregister_pm_notifier(&kt_pm_nb);
	unregister_syscore_ops(&kt_syscore);
	device_unregister(&kt_dev);
	bus_unregister(&kt_bus);
}

static int frozen_tasks(void)
{
	struct task_struct *g, *p;
	int n = 0;

	read_lock(&tasklist_lock);
	for_each_process(g) {
		p = g;
		do {
			if (frozen(p))
				n++;
		} while_each_thread(g, p);
	}
	read_unlock(&tasklist_lock);
	return n;
}

// From 64 MB on, the test kernel leaves room for a copy of everything it uses; below, half the
// machine is this kernel, and the preallocation that comes right after the platform's begin
// fails whatever the level.
#define IMAGE_FITS_PAGES 16384UL
#define NO_ROOM_HOOKS "pm1 begin end pm2 "

static bool no_room(int ret)
{
	return totalram_pages < IMAGE_FITS_PAGES && ret == -ENOMEM;
}

// Nothing of the run is left behind.
static void expect_unwound(struct ktest *t, unsigned int online)
{
	// A thawed task clears its frozen mark itself when it next runs, which on another CPU
	// may be a moment after the thaw returned (the reclaim thread is freezable).
	for (int i = 0; i < 100 && frozen_tasks(); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, frozen_tasks(), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), 0);
	KTEST_EXPECT_EQ(t, num_online_cpus(), online);
	KTEST_EXPECT_EQ(t, atomic_read(&snapshot_device_available), 1);
	KTEST_EXPECT(t, !forbidden_pages_map && !free_pages_map);
	KTEST_EXPECT_EQ(t, nr_copy_pages, 0u);
	KTEST_EXPECT_EQ(t, in_suspend, 0);
	KTEST_EXPECT(t, !freezer_test_done);
	KTEST_EXPECT(t, (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS));
}

// The steps up to each level and back, in platform mode (the hooks are registered, which
// selects it).
static void test_levels_unwind(struct ktest *t)
{
	static const struct {
		int level;
		const char *hooks;
		bool cpus_down;
	} cases[] = {
		{ TEST_FREEZER, "pm1 begin end pm2 ", false },
		{ TEST_DEVICES,
		  "pm1 begin dev_prepare freeze recover restore complete end pm2 ", false },
		{ TEST_PLATFORM,
		  "pm1 begin dev_prepare freeze freeze_late freeze_noirq pre_snapshot finish "
		  "restore_noirq restore_early restore complete end pm2 ",
		  false },
		{ TEST_CPUS,
		  "pm1 begin dev_prepare freeze freeze_late freeze_noirq pre_snapshot finish "
		  "restore_noirq restore_early restore complete end pm2 ",
		  true },
		{ TEST_CORE,
		  "pm1 begin dev_prepare freeze freeze_late freeze_noirq pre_snapshot "
		  "syscore_suspend syscore_resume finish restore_noirq restore_early restore "
		  "complete end pm2 ",
		  true },
	};
	int saved_level = pm_test_level, saved_mode = hibernation_mode;
	const struct platform_hibernation_ops *saved_ops = hibernation_ops;
	unsigned int online = num_online_cpus();
	struct ktest_log log;

	if (!fixture_up(t))
		return;
	hibernation_set_ops(&kt_ops);
	KTEST_EXPECT_EQ(t, hibernation_mode, (int)HIBERNATION_PLATFORM);
	fail_at = NULL;
	for (const auto &c : cases) {
		int ret;

		hooks[0] = '\0';
		cpus_in_syscore = 0;
		pm_test_level = c.level;
		ktest_log_start(&log);
		ret = hibernate();
		expect_unwound(t, online);
		if (no_room(ret)) {
			KTEST_EXPECT_STREQ(t, hooks, NO_ROOM_HOOKS);
			continue;
		}
		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_STREQ(t, hooks, c.hooks);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "hibernation debug: Waiting for 5 seconds."),
				1);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Disabling non-boot CPUs ..."),
				c.cpus_down ? 1 : 0);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PM: Creating hibernation image:"), 0);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Restarting tasks ... "), 1);
		if (c.level == TEST_CORE) {
			KTEST_EXPECT_EQ(t, cpus_in_syscore, 1u);
			KTEST_EXPECT(t, irqs_off_in_syscore);
		}
	}
	pm_test_level = saved_level;
	hibernation_set_ops(saved_ops);
	hibernation_mode = saved_mode;
	fixture_down();
}

// The first failing step's error comes back, after everything before it was undone.
static void failing_step_unwinds(struct ktest *t)
{
	static const struct {
		const char *fail_at;
		int error;
		const char *hooks;
		const char *message;
	} cases[] = {
		{ "pm1", -EIO, "pm1 pm2 ", NULL },
		{ "begin", -EIO, "pm1 begin end pm2 ", NULL },
		// A device whose prepare failed is not prepared: it gets no complete.
		{ "dev_prepare", -EBUSY, "pm1 begin dev_prepare end pm2 ", NULL },
		{ "freeze", -EBUSY, "pm1 begin dev_prepare freeze recover complete end pm2 ", NULL },
		{ "freeze_late", -EIO,
		  "pm1 begin dev_prepare freeze freeze_late restore complete end pm2 ",
		  "PM: Some devices failed to power down, aborting hibernation" },
		{ "pre_snapshot", -EAGAIN,
		  "pm1 begin dev_prepare freeze freeze_late freeze_noirq pre_snapshot finish "
		  "restore_noirq restore_early restore complete end pm2 ",
		  NULL },
		{ "syscore_suspend", -EIO,
		  "pm1 begin dev_prepare freeze freeze_late freeze_noirq pre_snapshot "
		  "syscore_suspend finish restore_noirq restore_early restore complete end pm2 ",
		  "PM: Some system devices failed to power down, aborting hibernation" },
	};
	int saved_level = pm_test_level, saved_mode = hibernation_mode;
	const struct platform_hibernation_ops *saved_ops = hibernation_ops;
	unsigned int online = num_online_cpus();
	struct ktest_log log;

	if (!fixture_up(t))
		return;
	hibernation_set_ops(&kt_ops);
	pm_test_level = TEST_NONE;
	for (const auto &c : cases) {
		int ret;

		hooks[0] = '\0';
		fail_at = c.fail_at;
		fail_error = c.error;
		ktest_log_start(&log);
		ret = hibernate();
		expect_unwound(t, online);
		if (no_room(ret)) {
			KTEST_EXPECT_STREQ(t, hooks, NO_ROOM_HOOKS);
			continue;
		}
		KTEST_EXPECT_EQ(t, ret, c.error);
		KTEST_EXPECT_STREQ(t, hooks, c.hooks);
		if (c.message)
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.message), 1);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PM: Creating hibernation image:"), 0);
	}
	fail_at = NULL;
	pm_test_level = saved_level;
	hibernation_set_ops(saved_ops);
	hibernation_mode = saved_mode;
	fixture_down();
}

// Without a test level the image is taken, the devices thawed for the write, and the write's
// failure (no swap here) comes back with everything undone; the snapshot device or a second
// hibernation meanwhile would have been turned away.
static void image_taken_write_fails(struct ktest *t)
{
	static const struct {
		bool platform;
		const char *hooks;
	} cases[] = {
		{ false,
		  "pm1 dev_prepare freeze freeze_late freeze_noirq syscore_suspend syscore_resume "
		  "thaw_noirq thaw_early thaw complete pm2 " },
		{ true,
		  "pm1 begin dev_prepare freeze freeze_late freeze_noirq pre_snapshot "
		  "syscore_suspend leave syscore_resume finish thaw_noirq thaw_early thaw complete "
		  "end pm2 " },
	};
	int saved_level = pm_test_level, saved_mode = hibernation_mode;
	const struct platform_hibernation_ops *saved_ops = hibernation_ops;
	unsigned long saved_image_size = image_size;
	unsigned int online = num_online_cpus();
	struct ktest_log log;

	if (!fixture_up(t))
		return;
	pm_test_level = TEST_NONE;
	image_size = hibernate_image_size_default(totalram_pages);
	fail_at = NULL;
	for (const auto &c : cases) {
		int ret;

		hibernation_set_ops(c.platform ? &kt_ops : NULL);
		hooks[0] = '\0';
		ktest_log_start(&log);
		ret = hibernate();
		if (no_room(ret)) {
			KTEST_EXPECT_STREQ(t, hooks, c.platform ? NO_ROOM_HOOKS : "pm1 pm2 ");
		} else {
			KTEST_EXPECT_EQ(t, ret, -ENODEV);
			KTEST_EXPECT_STREQ(t, hooks, c.hooks);
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "PM: Hibernation image created"), 1);
			KTEST_EXPECT_EQ(t, cpus_in_syscore, 1u);
		}
		expect_unwound(t, online);
		hibernation_set_ops(NULL);
	}
	// Held by an opener of the snapshot device: turned away before anything is asked.
	atomic_set(&snapshot_device_available, 0);
	hooks[0] = '\0';
	KTEST_EXPECT_EQ(t, hibernate(), -EBUSY);
	KTEST_EXPECT_STREQ(t, hooks, "");
	atomic_set(&snapshot_device_available, 1);

	image_size = saved_image_size;
	pm_test_level = saved_level;
	hibernation_set_ops(saved_ops);
	hibernation_mode = saved_mode;
	fixture_down();
}

// The jump into an image and the entry into the firmware's state return only when they fail:
// with the failing step's error, after the steps before it were undone.
static void platform_entry_and_restore_unwind(struct ktest *t)
{
	static const struct {
		bool restore;
		const char *fail_at;
		bool wake;
		int error;
		const char *hooks;
	} cases[] = {
		{ true, "pre_restore", false, -EIO,
		  "dev_prepare freeze freeze_late freeze_noirq pre_restore restore_cleanup "
		  "thaw_noirq thaw_early thaw complete " },
		{ true, "syscore_suspend", false, -EIO,
		  "dev_prepare freeze freeze_late freeze_noirq pre_restore syscore_suspend "
		  "restore_cleanup thaw_noirq thaw_early thaw complete " },
		// The device that failed was not suspended: it is not resumed either.
		{ true, "freeze", false, -EBUSY, "dev_prepare freeze complete " },
		{ false, "begin", false, -EIO, "begin end " },
		{ false, "poweroff", false, -EBUSY, "begin dev_prepare poweroff recover complete end " },
		{ false, "prepare", false, -EIO,
		  "begin dev_prepare poweroff poweroff_late poweroff_noirq prepare finish "
		  "restore_noirq restore_early restore complete end " },
		// A wake-up event after the core hooks: the firmware is not entered.
		{ false, NULL, true, -EAGAIN,
		  "begin dev_prepare poweroff poweroff_late poweroff_noirq prepare syscore_suspend "
		  "syscore_resume finish restore_noirq restore_early restore complete end " },
	};
	int saved_mode = hibernation_mode;
	const struct platform_hibernation_ops *saved_ops = hibernation_ops;
	unsigned int online = num_online_cpus();

	// Without the platform's hooks there is no firmware state to enter (with the machine's
	// own, this would switch it off).
	hibernation_set_ops(NULL);
	KTEST_EXPECT_EQ(t, hibernation_platform_enter(), -ENOSYS);
	if (!fixture_up(t))
		return;
	hibernation_set_ops(&kt_ops);
	for (const auto &c : cases) {
		int ret;

		hooks[0] = '\0';
		fail_at = c.fail_at;
		fail_error = c.error;
		wake_in_syscore = c.wake;
		lock_system_sleep();
		ret = c.restore ? hibernation_restore(1) : hibernation_platform_enter();
		unlock_system_sleep();
		KTEST_EXPECT_EQ(t, ret, c.error);
		KTEST_EXPECT_STREQ(t, hooks, c.hooks);
		KTEST_EXPECT_EQ(t, num_online_cpus(), online);
		KTEST_EXPECT(t, !system_entering_hibernation());
		KTEST_EXPECT(t, (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS));
		pm_wakeup_clear();
	}
	wake_in_syscore = false;
	fail_at = NULL;
	hibernation_set_ops(saved_ops);
	hibernation_mode = saved_mode;
	fixture_down();
}

static const char *read_disk(void)
{
	static char buf[96];
	long n = ktest_read_file(MNT "/power/disk", buf, sizeof(buf));

	if (n < 0)
		snprintf(buf, sizeof(buf), "error %ld", n);
	return buf;
}

static long write_disk(const char *text)
{
	return ktest_write_file(MNT "/power/disk", text, strlen(text));
}

// "platform" is offered, and taken, only while a platform's hooks are registered; the others
// always; a name is taken whole, up to its line feed.
static void disk_mode_names(struct ktest *t)
{
	static const struct {
		const char *text;
		long ret;
	} writes[] = {
		{ "platform", -EINVAL },   { "shutdown\n", 9 }, { "shut", -EINVAL },
		{ "shutdownn", -EINVAL },  { "reboot x", -EINVAL }, { "\n", -EINVAL },
		{ "suspend", 7 },
	};
	int saved_mode = hibernation_mode;
	const struct platform_hibernation_ops *saved_ops = hibernation_ops;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	hibernation_set_ops(NULL);
	hibernation_mode = HIBERNATION_SHUTDOWN;
	KTEST_EXPECT_STREQ(t, read_disk(), "[shutdown] reboot suspend \n");
	for (const auto &w : writes)
		KTEST_EXPECT_EQ(t, write_disk(w.text), w.ret);
	KTEST_EXPECT_STREQ(t, read_disk(), "shutdown reboot [suspend] \n");

	// Registering the hooks selects the platform's mode.
	hibernation_set_ops(&kt_ops);
	KTEST_EXPECT_STREQ(t, read_disk(), "[platform] shutdown reboot suspend \n");
	KTEST_EXPECT_EQ(t, write_disk("reboot"), 6L);
	KTEST_EXPECT_STREQ(t, read_disk(), "platform shutdown [reboot] suspend \n");
	KTEST_EXPECT_EQ(t, write_disk("platform\n"), 9L);
	// Removing them while that mode is chosen falls back to shutting down.
	hibernation_set_ops(NULL);
	KTEST_EXPECT_STREQ(t, read_disk(), "[shutdown] reboot suspend \n");
	KTEST_EXPECT_EQ(t, write_disk("platform"), -EINVAL);

	hibernation_set_ops(saved_ops);
	hibernation_mode = saved_mode;
}

// The flag that tells the copy's two returns apart must survive a restore: its page is neither
// saved nor overwritten, and no other data shares it.
static void in_suspend_not_saved(struct ktest *t)
{
	unsigned long pfn = __pa(&in_suspend) >> PAGE_SHIFT;

	KTEST_EXPECT(t, pfn_is_nosave(pfn));
	KTEST_EXPECT(t, !pfn_is_nosave(__pa(&freezer_test_done) >> PAGE_SHIFT));
	KTEST_EXPECT(t, !pfn_is_nosave(__pa(&hibernation_mode) >> PAGE_SHIFT));
}

KTEST_SUITE(hibernate, KTEST_CASE(test_levels_unwind), KTEST_CASE(failing_step_unwinds),
	    KTEST_CASE(image_taken_write_fails), KTEST_CASE(platform_entry_and_restore_unwind),
	    KTEST_CASE(disk_mode_names),
	    KTEST_CASE(in_suspend_not_saved));
