// The ready-made callbacks forward each phase to the bound driver's own slot (nothing bound or
// no slot: success); the platform bus maps the sleep phases to a driver's table, or to its two
// legacy hooks with the phase's message, and its run-time pair to the driver's.
#include <norvo/ktest.h>
#include <norvo/pm_runtime.h>
#include <norvo/platform_device.h>
#include <norvo/device.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// Calls power-management callbacks straight on test devices and judges each call by its return
// value and by the text left in this shared buffer. Stub slots append their own name through rec()
// and return 7, so a forwarded call shows as a name plus 7, and one that found nothing to call as
// an empty buffer plus 0. One case swaps the driver pointer of a hand-made device under the
// pm_generic_* functions; the other registers platform devices and drivers and goes through
// platform_bus_type.pm. The stubs append without clearing, so a case empties the buffer before the
// calls it wants to judge.
static char calls[128];

// Appends one formatted entry, separated by a space from what is already there, so a stub called
// twice leaves "suspend suspend" and fails the comparison with a single name.
static __printf(1, 2) void rec(const char *fmt, ...)
{
	size_t len = strlen(calls);
	va_list args;

	// scnprintf() returns the characters really stored, so len stays inside the buffer even when
	// the text is cut short. After "suspend", len goes from 7 to 8 and the next entry starts
	// behind the space.
	if (len)
		len += scnprintf(calls + len, sizeof(calls) - len, " ");
	va_start(args, fmt);
	vscnprintf(calls + len, sizeof(calls) - len, fmt, args);
	va_end(args);
}

// The 7 is a value the callbacks under test would not produce by themselves, which proves that the
// slot's result is handed back unchanged and not replaced by 0.
#define SLOT(n)                                  \
	static int slot_##n(struct device *)     \
	{                                        \
		rec(#n);                         \
		return 7;                        \
	}
SLOT(prepare)
SLOT(suspend)
SLOT(resume)
SLOT(freeze)
SLOT(thaw)
SLOT(poweroff)
SLOT(restore)
SLOT(suspend_late)
SLOT(resume_early)
SLOT(freeze_late)
SLOT(thaw_early)
SLOT(poweroff_late)
SLOT(restore_early)
SLOT(suspend_noirq)
SLOT(resume_noirq)
SLOT(freeze_noirq)
SLOT(thaw_noirq)
SLOT(poweroff_noirq)
SLOT(restore_noirq)
SLOT(runtime_suspend)
SLOT(runtime_resume)

static void slot_complete(struct device *)
{
	// There is no return value to compare here, so this record is the sole evidence of the call.
	rec("complete");
}

// Each filled slot has a stub of its own, so a callback that reaches a neighbouring slot, such as
// freeze_late for freeze, is exposed by the recorded name.
static const struct dev_pm_ops full_pm = {
	.prepare = slot_prepare,
	.complete = slot_complete,
	.suspend = slot_suspend,
	.resume = slot_resume,
	.freeze = slot_freeze,
	.thaw = slot_thaw,
	.poweroff = slot_poweroff,
	.restore = slot_restore,
	.suspend_late = slot_suspend_late,
	.resume_early = slot_resume_early,
	.freeze_late = slot_freeze_late,
	.thaw_early = slot_thaw_early,
	.poweroff_late = slot_poweroff_late,
	.restore_early = slot_restore_early,
	.suspend_noirq = slot_suspend_noirq,
	.resume_noirq = slot_resume_noirq,
	.freeze_noirq = slot_freeze_noirq,
	.thaw_noirq = slot_thaw_noirq,
	.poweroff_noirq = slot_poweroff_noirq,
	.restore_noirq = slot_restore_noirq,
	.runtime_suspend = slot_runtime_suspend,
	.runtime_resume = slot_runtime_resume,
	.runtime_idle = NULL,
};

// A table that exists but has no slot filled, which is a different path from a driver with no
// table at all.
static const struct dev_pm_ops empty_pm = {};

// The device is static storage, so there is nothing to free when its last reference goes.
static void gd_release(struct device *) {}

static void forwarders(struct ktest *t)
{
	// Pairs a ready-made callback with the name its stub must record. A new forwarder is covered
	// by adding a row here and a stub in full_pm.
	static const struct {
		int (*fn)(struct device *);
		const char *slot;
	} cases[] = {
		{ pm_generic_prepare, "prepare" },
		{ pm_generic_suspend_noirq, "suspend_noirq" },
		{ pm_generic_suspend_late, "suspend_late" },
		{ pm_generic_suspend, "suspend" },
		{ pm_generic_freeze_noirq, "freeze_noirq" },
		{ pm_generic_freeze_late, "freeze_late" },
		{ pm_generic_freeze, "freeze" },
		{ pm_generic_poweroff_noirq, "poweroff_noirq" },
		{ pm_generic_poweroff_late, "poweroff_late" },
		{ pm_generic_poweroff, "poweroff" },
		{ pm_generic_thaw_noirq, "thaw_noirq" },
		{ pm_generic_thaw_early, "thaw_early" },
		{ pm_generic_thaw, "thaw" },
		{ pm_generic_resume_noirq, "resume_noirq" },
		{ pm_generic_resume_early, "resume_early" },
		{ pm_generic_resume, "resume" },
		{ pm_generic_restore_noirq, "restore_noirq" },
		{ pm_generic_restore_early, "restore_early" },
		{ pm_generic_restore, "restore" },
		{ pm_generic_runtime_suspend, "runtime_suspend" },
		{ pm_generic_runtime_resume, "runtime_resume" },
	};
	static struct device_driver full = { .name = "gd-full", .pm = &full_pm };
	static struct device_driver empty = { .name = "gd-empty", .pm = &empty_pm };
	static struct device_driver bare = { .name = "gd-bare" };
	static struct device dev;

	// The device is static and would otherwise keep its state from an earlier run of the case.
	memset(&dev, 0, sizeof(dev));
	dev.release = gd_release;
	device_initialize(&dev);
	KTEST_ASSERT(t, dev_set_name(&dev, "gd0") == 0);
	for (const auto &c : cases) {
		calls[0] = '\0';
		dev.driver = &full;
		KTEST_EXPECT_EQ(t, c.fn(&dev), 7);
		KTEST_EXPECT_STREQ(t, calls, c.slot);
		calls[0] = '\0';
		// The three ways to have nothing to forward to: an empty slot, a driver without a table,
		// and no driver bound.
		struct device_driver *const others[] = { &empty, &bare, NULL };

		for (struct device_driver *drv : others) {
			dev.driver = drv;
			KTEST_EXPECT_EQ(t, c.fn(&dev), 0);
		}
		// Checked once after the three calls, since none of them may have recorded anything.
		KTEST_EXPECT_STREQ(t, calls, "");
	}
	calls[0] = '\0';
	dev.driver = &full;
	pm_generic_complete(&dev);
	// The buffer is not cleared between the two calls, so the single "complete" below shows both
	// that the first was forwarded and that the second did nothing.
	dev.driver = NULL;
	pm_generic_complete(&dev);
	KTEST_EXPECT_STREQ(t, calls, "complete");
	put_device(&dev);
}

// ---- the platform bus ----

static int gp_probe(struct platform_device *)
{
	return 0;
}

static int legacy_suspend(struct platform_device *pdev, pm_message_t mesg)
{
	// Records the device name and the message's event number, so the test can tell which message
	// the bus passed for a given phase.
	rec("legacy-suspend-%s-%d", pdev->name, mesg.event);
	return 0;
}

static int legacy_resume(struct platform_device *pdev)
{
	rec("legacy-resume-%s", pdev->name);
	return 0;
}

// Has a table and no legacy hooks, so its device must answer with the stub's name and 7.
static struct platform_driver drv_table = {
	.probe = gp_probe,
	.driver = { .name = "ktpm-table", .pm = &full_pm },
};

// Has no table, which is the condition under which the bus is expected to fall back to the two
// hooks.
static struct platform_driver drv_legacy = {
	.probe = gp_probe,
	.suspend = legacy_suspend,
	.resume = legacy_resume,
	.driver = { .name = "ktpm-legacy" },
};

// A table hides the legacy hooks, even where it lacks the phase's slot.
static struct platform_driver drv_empty = {
	.probe = gp_probe,
	.suspend = legacy_suspend,
	.resume = legacy_resume,
	.driver = { .name = "ktpm-empty", .pm = &empty_pm },
};

// A pointer to a member of dev_pm_ops, so that one loop can pick the same phase out of the bus's
// table row by row.
typedef int (*dev_pm_ops::*pm_slot_t)(struct device *);

static void platform_phases(struct ktest *t)
{
	static const struct {
		pm_slot_t phase;
		const char *table;
		// The digit at the end is the event of the message: 2 for suspend, 1 for freeze, 4 for
		// poweroff. The resume hook takes no message, so its three rows look alike, and the
		// run-time rows are empty because neither hook serves them.
		const char *legacy;
	} cases[] = {
		{ &dev_pm_ops::suspend, "suspend", "legacy-suspend-ktpm-legacy-2" },
		{ &dev_pm_ops::resume, "resume", "legacy-resume-ktpm-legacy" },
		{ &dev_pm_ops::freeze, "freeze", "legacy-suspend-ktpm-legacy-1" },
		{ &dev_pm_ops::thaw, "thaw", "legacy-resume-ktpm-legacy" },
		{ &dev_pm_ops::poweroff, "poweroff", "legacy-suspend-ktpm-legacy-4" },
		{ &dev_pm_ops::restore, "restore", "legacy-resume-ktpm-legacy" },
		{ &dev_pm_ops::runtime_suspend, "runtime_suspend", "" },
		{ &dev_pm_ops::runtime_resume, "runtime_resume", "" },
	};
	const struct dev_pm_ops *pm = platform_bus_type.pm;
	struct platform_device *table, *legacy, *empty, *unbound;

	KTEST_ASSERT(t, pm != NULL);
	KTEST_ASSERT(t, platform_driver_register(&drv_table) == 0);
	KTEST_ASSERT(t, platform_driver_register(&drv_legacy) == 0);
	KTEST_ASSERT(t, platform_driver_register(&drv_empty) == 0);
	// The drivers are registered first and bind by name, so each device is expected to have its
	// driver when this returns. The id -1 keeps a number out of the device name.
	table = platform_device_register_simple("ktpm-table", -1, NULL, 0);
	legacy = platform_device_register_simple("ktpm-legacy", -1, NULL, 0);
	empty = platform_device_register_simple("ktpm-empty", -1, NULL, 0);
	unbound = platform_device_register_simple("ktpm-nodriver", -1, NULL, 0);
	KTEST_ASSERT(t, !IS_ERR(table) && !IS_ERR(legacy) && !IS_ERR(empty) && !IS_ERR(unbound));
	// Without this check a device that failed to bind would answer 0 with an empty buffer, just
	// what the empty and unbound devices are expected to do.
	KTEST_ASSERT(t, table->dev.driver && legacy->dev.driver && empty->dev.driver);

	for (const auto &c : cases) {
		// The slot is called through a pointer below, so a phase the bus leaves out must be caught
		// first.
		KTEST_ASSERT(t, pm->*c.phase);
		calls[0] = '\0';
		KTEST_EXPECT_EQ(t, (pm->*c.phase)(&table->dev), 7);
		KTEST_EXPECT_STREQ(t, calls, c.table);
		calls[0] = '\0';
		KTEST_EXPECT_EQ(t, (pm->*c.phase)(&legacy->dev), 0);
		KTEST_EXPECT_STREQ(t, calls, c.legacy);
		calls[0] = '\0';
		// Returns 0 although this driver has both hooks: an empty table must not let the call
		// through to them.
		KTEST_EXPECT_EQ(t, (pm->*c.phase)(&empty->dev), 0);
		KTEST_EXPECT_EQ(t, (pm->*c.phase)(&unbound->dev), 0);
		KTEST_EXPECT_STREQ(t, calls, "");
	}
	// Devices go before the drivers they are bound to, in the reverse of the order in which they
	// were set up.
	platform_device_unregister(unbound);
	platform_device_unregister(empty);
	platform_device_unregister(legacy);
	platform_device_unregister(table);
	platform_driver_unregister(&drv_empty);
	platform_driver_unregister(&drv_legacy);
	platform_driver_unregister(&drv_table);
}

KTEST_SUITE(pm_callbacks, KTEST_CASE(forwarders), KTEST_CASE(platform_phases));
