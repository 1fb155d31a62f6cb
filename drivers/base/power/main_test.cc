// System sleep of devices: phase order over a small tree of test devices, the stop at the first
// failure and what each phase unwinds, asynchronous parent/child order, the statistics and the
// log lines. The phases walk every device of the machine; only the test bus's devices record.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/device.h>
#include <norvo/pm.h>
#include <norvo/pm_wakeup.h>
#include <norvo/suspend.h>
#include <norvo/string.h>
#include <norvo/spinlock.h>
#include <norvo/errno.h>
#include <norvo/delay.h>

// Each callback appends "<tag><phase> ": p prepare, s suspend, l late, n noirq, N resume noirq,
// E early, R resume, C complete.
static char tlog[256];
static DEFINE_SPINLOCK(tlog_lock);

struct ktpm_dev {
	struct device dev;
	char tag;
	char fail_phase;	// the phase letter that fails, 0 for none
	int fail_error;
	int again;		// prepare answers -EAGAIN this many times
	unsigned int delay_ms;	// a suspend that takes this long (async order)
};

static struct ktpm_dev *to_ktpm(struct device *dev)
{
	return container_of(dev, struct ktpm_dev, dev);
}

static int record(struct device *dev, char phase)
{
	struct ktpm_dev *k = to_ktpm(dev);
	unsigned long flags;
	size_t n;

	if (phase == 's' && k->delay_ms)
		mdelay(k->delay_ms);
	spin_lock_irqsave(&tlog_lock, flags);
	n = strlen(tlog);
	if (n + 4 < sizeof(tlog)) {
		tlog[n] = k->tag;
		tlog[n + 1] = phase;
		tlog[n + 2] = ' ';
		tlog[n + 3] = '\0';
	}
	spin_unlock_irqrestore(&tlog_lock, flags);
	return k->fail_phase == phase ? k->fail_error : 0;
}

static int kt_prepare(struct device *dev)
{
	struct ktpm_dev *k = to_ktpm(dev);

	record(dev, 'p');
	if (k->again > 0) {
		k->again--;
		return -EAGAIN;
	}
	return k->fail_phase == 'p' ? k->fail_error : 0;
}

static void kt_complete(struct device *dev)
{
	record(dev, 'C');
}

#define KT_CB(name, letter)                         \
	static int kt_##name(struct device *dev)   \
	{                                           \
		return record(dev, letter);         \
	}
KT_CB(suspend, 's')
KT_CB(suspend_late, 'l')
KT_CB(suspend_noirq, 'n')
KT_CB(resume_noirq, 'N')
KT_CB(resume_early, 'E')
KT_CB(resume, 'R')

static const struct dev_pm_ops ktpm_ops = {
	.prepare = kt_prepare,
	.complete = kt_complete,
	.suspend = kt_suspend,
	.resume = kt_resume,
	.suspend_late = kt_suspend_late,
	.resume_early = kt_resume_early,
	.suspend_noirq = kt_suspend_noirq,
	.resume_noirq = kt_resume_noirq,
};

static struct bus_type ktpm_bus = {
	.name = "ktpm",
	.pm = &ktpm_ops,
};

static void ktpm_release(struct device *)
{
}

// P with children A and B, A registered first.
static struct ktpm_dev dev_p, dev_a, dev_b;

static bool tree_add(struct ktest *t)
{
	struct ktpm_dev *all[] = { &dev_p, &dev_a, &dev_b };
	const char tags[] = "PAB";

	if (bus_register(&ktpm_bus)) {
		KTEST_EXPECT(t, false);
		return false;
	}
	for (int i = 0; i < 3; i++) {
		struct ktpm_dev *k = all[i];

		memset(k, 0, sizeof(*k));
		k->tag = tags[i];
		k->dev.bus = &ktpm_bus;
		k->dev.release = ktpm_release;
		k->dev.parent = i ? &dev_p.dev : NULL;
		dev_set_name(&k->dev, "ktpm%c", tags[i]);
		if (device_register(&k->dev)) {
			KTEST_EXPECT(t, false);
			return false;
		}
	}
	tlog[0] = '\0';
	return true;
}

static void tree_del(void)
{
	device_unregister(&dev_b.dev);
	device_unregister(&dev_a.dev);
	device_unregister(&dev_p.dev);
	bus_unregister(&ktpm_bus);
}

// The whole device half of a suspend and its resume, as system suspend runs it.
static int full_cycle(void)
{
	int error = dpm_suspend_start(PMSG_SUSPEND);

	if (!error) {
		error = dpm_suspend_end(PMSG_SUSPEND);
		if (!error)
			dpm_resume_start(PMSG_RESUME);
	}
	dpm_resume_end(PMSG_RESUME);
	return error;
}

static void phases_in_order(struct ktest *t)
{
	struct ktest_log log;
	int saved_async = pm_async_enabled;

	if (!tree_add(t))
		return;
	pm_async_enabled = 0;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, full_cycle(), 0);
	// Suspend sides from the list's tail (children first), resume sides from its head.
	KTEST_EXPECT_STREQ(t, tlog, "Pp Ap Bp Bs As Ps Bl Al Pl Bn An Pn PN AN BN PE AE BE "
				    "PR AR BR BC AC PC ");
	static const char *const lines[] = {
		"PM: suspend of devices complete after ",
		"PM: late suspend of devices complete after ",
		"PM: noirq suspend of devices complete after ",
		"PM: noirq resume of devices complete after ",
		"PM: early resume of devices complete after ",
		"PM: resume of devices complete after ",
	};
	int counts[6];

	ktest_log_counts(&log, lines, counts, 6);
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_MSG(t, counts[i] >= 1, "no line \"%s\"", lines[i]);

	// The list is back in its order: a second round runs the same way.
	tlog[0] = '\0';
	KTEST_EXPECT_EQ(t, full_cycle(), 0);
	KTEST_EXPECT_STREQ(t, tlog, "Pp Ap Bp Bs As Ps Bl Al Pl Bn An Pn PN AN BN PE AE BE "
				    "PR AR BR BC AC PC ");
	pm_async_enabled = saved_async;
	tree_del();
}

// The first failure ends its phase; the late and noirq phases unwind themselves, the others are
// unwound by the caller's resume, which reaches only what was suspended and prepared.
static void failure_stops_and_unwinds(struct ktest *t)
{
	static const struct {
		char dev;		// failing device
		char phase;
		const char *log;
		int *counter;
		enum suspend_stat_step step;
	} cases[] = {
		{ 'A', 'p', "Pp Ap PC ", &suspend_stats.failed_prepare, SUSPEND_PREPARE },
		{ 'A', 's', "Pp Ap Bp Bs As BR BC AC PC ", &suspend_stats.failed_suspend,
		  SUSPEND_SUSPEND },
		{ 'B', 's', "Pp Ap Bp Bs BC AC PC ", &suspend_stats.failed_suspend,
		  SUSPEND_SUSPEND },
		{ 'A', 'l', "Pp Ap Bp Bs As Ps Bl Al BE PR AR BR BC AC PC ",
		  &suspend_stats.failed_suspend_late, SUSPEND_SUSPEND_LATE },
		{ 'P', 'n', "Pp Ap Bp Bs As Ps Bl Al Pl Bn An Pn AN BN PE AE BE PR AR BR BC AC PC ",
		  &suspend_stats.failed_suspend_noirq, SUSPEND_SUSPEND_NOIRQ },
	};
	int saved_async = pm_async_enabled;

	if (!tree_add(t))
		return;
	pm_async_enabled = 0;
	for (const auto &c : cases) {
		struct ktpm_dev *k = c.dev == 'P' ? &dev_p : c.dev == 'A' ? &dev_a : &dev_b;
		int before = *c.counter;
		unsigned int depth[3] = { dev_p.dev.power.disable_depth,
					  dev_a.dev.power.disable_depth,
					  dev_b.dev.power.disable_depth };
		struct ktest_log log;
		char want[64];

		tlog[0] = '\0';
		k->fail_phase = c.phase;
		k->fail_error = -EIO;
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, full_cycle(), -EIO);
		k->fail_phase = 0;
		KTEST_EXPECT_STREQ(t, tlog, c.log);
		KTEST_EXPECT_EQ(t, *c.counter, before + 1);
		KTEST_EXPECT_EQ(t, (int)suspend_stats.failed_steps[(suspend_stats.last_failed_step + 1) % 2],
				(int)c.step);
		if (c.phase != 'p') {
			const char *sfx = c.phase == 'l' ? " late" : c.phase == 'n' ? " noirq" : "";

			KTEST_EXPECT_STREQ(t, suspend_stats.failed_devs[(suspend_stats.last_failed_dev + 1) % 2],
					   dev_name(&k->dev));
			snprintf(want, sizeof(want), "PM: Device %s failed to suspend%s: error -5",
				 dev_name(&k->dev), sfx);
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
		} else {
			snprintf(want, sizeof(want),
				 "PM: Device %s not prepared for power transition: code -5",
				 dev_name(&k->dev));
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
		}
		// Every device's run-time PM is back as it was, the failing one's included.
		KTEST_EXPECT_EQ(t, dev_p.dev.power.disable_depth, depth[0]);
		KTEST_EXPECT_EQ(t, dev_a.dev.power.disable_depth, depth[1]);
		KTEST_EXPECT_EQ(t, dev_b.dev.power.disable_depth, depth[2]);
		KTEST_EXPECT(t, !dev_a.dev.power.is_prepared && !dev_a.dev.power.is_suspended &&
					!dev_a.dev.power.is_late_suspended &&
					!dev_a.dev.power.is_noirq_suspended);
	}
	// Nothing was lost from the list.
	tlog[0] = '\0';
	KTEST_EXPECT_EQ(t, full_cycle(), 0);
	KTEST_EXPECT_STREQ(t, tlog, "Pp Ap Bp Bs As Ps Bl Al Pl Bn An Pn PN AN BN PE AE BE "
				    "PR AR BR BC AC PC ");
	pm_async_enabled = saved_async;
	tree_del();
}

static void prepare_again_and_wakeup_abort(struct ktest *t)
{
	int saved_async = pm_async_enabled;

	if (!tree_add(t))
		return;
	pm_async_enabled = 0;
	// -EAGAIN asks again for the same device.
	dev_a.again = 2;
	KTEST_EXPECT_EQ(t, full_cycle(), 0);
	KTEST_EXPECT_STREQ(t, tlog, "Pp Ap Ap Ap Bp Bs As Ps Bl Al Pl Bn An Pn PN AN BN PE AE BE "
				    "PR AR BR BC AC PC ");

	// A wake-up event makes the main phase fail with -EBUSY before any device is suspended.
	tlog[0] = '\0';
	pm_abort_suspend = true;
	KTEST_EXPECT_EQ(t, full_cycle(), -EBUSY);
	pm_abort_suspend = false;
	KTEST_EXPECT_STREQ(t, tlog, "Pp Ap Bp BC AC PC ");
	pm_async_enabled = saved_async;
	tree_del();
}

static int index_of(const char *entry)
{
	const char *p = strstr(tlog, entry);

	return p ? (int)(p - tlog) : -1;
}

// Asynchronous devices keep the parent after its children on the way down and before them on
// the way up, even when a child is slow; an asynchronous failure is logged as such.
static void async_order(struct ktest *t)
{
	int saved_async = pm_async_enabled;
	struct ktest_log log;

	if (!tree_add(t))
		return;
	pm_async_enabled = 1;
	dev_p.dev.power.async_suspend = true;
	dev_a.dev.power.async_suspend = true;
	dev_b.dev.power.async_suspend = true;
	dev_a.delay_ms = 20;
	KTEST_EXPECT_EQ(t, full_cycle(), 0);
	static const char *const before[][2] = {
		{ "As ", "Ps " }, { "Bs ", "Ps " }, { "Al ", "Pl " }, { "Bl ", "Pl " },
		{ "An ", "Pn " }, { "Bn ", "Pn " }, { "PN ", "AN " }, { "PN ", "BN " },
		{ "PE ", "AE " }, { "PE ", "BE " }, { "PR ", "AR " }, { "PR ", "BR " },
	};
	for (const auto &b : before) {
		int i = index_of(b[0]), j = index_of(b[1]);

		KTEST_EXPECT_MSG(t, i >= 0 && j >= 0 && i < j, "%s not before %s in %s", b[0], b[1],
				 tlog);
	}

	tlog[0] = '\0';
	dev_b.fail_phase = 'l';
	dev_b.fail_error = -EIO;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, full_cycle(), -EIO);
	dev_b.fail_phase = 0;
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PM: Device ktpmB failed to suspend async: error -5"),
			1);
	// Whatever was suspended late is resumed early; the failed device was not.
	KTEST_EXPECT(t, index_of("Al ") < 0 || index_of("AE ") >= 0);
	KTEST_EXPECT(t, index_of("Pl ") < 0 || index_of("PE ") >= 0);
	KTEST_EXPECT_EQ(t, index_of("BE "), -1);
	KTEST_EXPECT(t, index_of("PR ") >= 0 && index_of("BR ") >= 0);
	dev_a.delay_ms = 0;
	dev_p.dev.power.async_suspend = false;
	dev_a.dev.power.async_suspend = false;
	dev_b.dev.power.async_suspend = false;
	pm_async_enabled = saved_async;
	tree_del();
}

// A device added under a parent in the middle of a transition is taken, with a warning.
static void add_under_prepared_parent(struct ktest *t)
{
	static struct ktpm_dev late_child;
	struct ktest_log log;
	int saved_async = pm_async_enabled;

	if (!tree_add(t))
		return;
	pm_async_enabled = 0;
	KTEST_ASSERT(t, dpm_prepare(PMSG_SUSPEND) == 0);
	memset(&late_child, 0, sizeof(late_child));
	late_child.tag = 'L';
	late_child.dev.bus = &ktpm_bus;
	late_child.dev.release = ktpm_release;
	late_child.dev.parent = &dev_a.dev;
	dev_set_name(&late_child.dev, "ktpmL");
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, device_register(&late_child.dev), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "parent ktpmA should not be sleeping"), 1);
	dpm_complete(PMSG_RESUME);
	// The newcomer, never prepared, is not completed either.
	KTEST_EXPECT(t, !strstr(tlog, "LC"));
	tlog[0] = '\0';
	KTEST_EXPECT_EQ(t, full_cycle(), 0);
	KTEST_EXPECT(t, index_of("Ls ") >= 0 && index_of("Ls ") < index_of("As "));
	device_unregister(&late_child.dev);
	pm_async_enabled = saved_async;
	tree_del();
}

KTEST_SUITE(dpm, KTEST_CASE(phases_in_order), KTEST_CASE(failure_stops_and_unwinds),
	    KTEST_CASE(prepare_again_and_wakeup_abort), KTEST_CASE(async_order),
	    KTEST_CASE(add_under_prepared_parent));
