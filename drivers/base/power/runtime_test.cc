// Run-time power management on a bus of the suite's own: what the core operations answer and
// which callbacks they call, errors that stick, the disable depth past seven, usage and parent
// counting, a resume asked for while a suspend runs on another CPU, the autosuspend timer,
// interrupt-safe devices, forced transitions, I/O-free allocations up the tree, and the
// device's "power" files.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_file.h>
#include "power_ktest.h"
#include <norvo/pm_runtime.h>
#include <norvo/pm_qos.h>
#include <norvo/device.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/workqueue.h>
#include <norvo/delay.h>
#include <norvo/timer.h>
#include <norvo/irqflags.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/kstrtox.h>
#include <norvo/atomic.h>

#define MNT "/kt-rpm"

// The callbacks' record: "s<dev>" suspend, "r<dev>" resume, "i<dev>" idle, blank-separated.
static char calls[256];
// Idle callbacks are recorded only while this is set: the asynchronous checks after every
// resume would otherwise race with what a case compares.
static bool note_idle;

static __printf(1, 2) void rec(const char *fmt, ...)
{
	size_t len = strlen(calls);
	va_list args;

	if (len)
		len += scnprintf(calls + len, sizeof(calls) - len, " ");
	va_start(args, fmt);
	vscnprintf(calls + len, sizeof(calls) - len, fmt, args);
	va_end(args);
}

struct rt_dev {
	struct device dev;
	int suspend_ret;
	int resume_ret;
	int idle_ret;
	bool busy_in_suspend;		// the suspend callback marks the device busy
	bool irqs_off_seen;		// interrupts were off in a callback
	bool noio_seen;			// PF_MEMALLOC_NOIO was set in a callback
	struct completion *entered;	// completed when the suspend callback starts
	struct completion *release;	// the suspend callback waits for it
};

static struct rt_dev *to_rt(struct device *dev)
{
	return container_of(dev, struct rt_dev, dev);
}

static void note_context(struct rt_dev *d)
{
	if (irqs_disabled())
		d->irqs_off_seen = true;
	if (current->flags & PF_MEMALLOC_NOIO)
		d->noio_seen = true;
}

static int rt_suspend(struct device *dev)
{
	struct rt_dev *d = to_rt(dev);
	struct completion *entered = d->entered, *release = d->release;

	rec("s%s", dev_name(dev));
	note_context(d);
	if (entered)
		complete(entered);
	if (release)
		wait_for_completion(release);
	if (d->busy_in_suspend) {
		d->busy_in_suspend = false;
		pm_runtime_mark_last_busy(dev);
	}
	return d->suspend_ret;
}

static int rt_resume(struct device *dev)
{
	rec("r%s", dev_name(dev));
	note_context(to_rt(dev));
	return to_rt(dev)->resume_ret;
}

static int rt_idle(struct device *dev)
{
	if (note_idle)
		rec("i%s", dev_name(dev));
	return to_rt(dev)->idle_ret;
}

static const struct dev_pm_ops rt_pm = {
	.runtime_suspend = rt_suspend,
	.runtime_resume = rt_resume,
	.runtime_idle = rt_idle,
};

static struct bus_type rt_bus = {
	.name = "rpmtbus",
	.pm = &rt_pm,
};

static void rt_release(struct device *) {}

// Registered on the bus, disabled and suspended as every new device is.
static bool rt_add(struct ktest *t, struct rt_dev *d, const char *name, struct rt_dev *parent)
{
	memset(d, 0, sizeof(*d));
	d->dev.bus = &rt_bus;
	d->dev.parent = parent ? &parent->dev : NULL;
	d->dev.release = rt_release;
	d->dev.init_name = name;
	// The idle checks after each resume leave the device active unless a case says otherwise.
	d->idle_ret = -EBUSY;
	KTEST_EXPECT_EQ(t, device_register(&d->dev), 0);
	return d->dev.kobj.state_in_sysfs;
}

// Registered, then active and enabled, as a bus does after probing.
static bool rt_add_active(struct ktest *t, struct rt_dev *d, const char *name,
			  struct rt_dev *parent)
{
	if (!rt_add(t, d, name, parent))
		return false;
	KTEST_EXPECT_EQ(t, pm_runtime_set_active(&d->dev), 0);
	pm_runtime_enable(&d->dev);
	return true;
}

static void rt_del(struct rt_dev *d)
{
	flush_workqueue(pm_wq);
	device_unregister(&d->dev);
}

static bool rt_setup(struct ktest *t)
{
	calls[0] = '\0';
	note_idle = false;
	if (!ktest_sysfs_at(t, MNT))
		return false;
	KTEST_EXPECT_EQ(t, bus_register(&rt_bus), 0);
	return rt_bus.p != NULL;
}

static enum rpm_status status(struct rt_dev *d)
{
	return d->dev.power.runtime_status;
}

// A callback's result: success, busy (no error, the device stays active), a hard error that
// sticks until the status is set, and a resume callback's -EACCES that callers see as -EIO.
static void callback_results(struct ktest *t)
{
	static const struct {
		int suspend_ret, resume_ret;
		int suspend, status_after, error_after;	// the suspend's answer and what it leaves
		int resume;				// a resume afterwards
		int status_end, error_end;
		const char *calls;
	} cases[] = {
		{ 0, 0, 0, RPM_SUSPENDED, 0, 0, RPM_ACTIVE, 0, "srt0 rrt0" },
		{ -EBUSY, 0, -EBUSY, RPM_ACTIVE, 0, 1, RPM_ACTIVE, 0, "srt0" },
		{ -EAGAIN, 0, -EAGAIN, RPM_ACTIVE, 0, 1, RPM_ACTIVE, 0, "srt0" },
		{ -EIO, 0, -EIO, RPM_ACTIVE, -EIO, -EINVAL, RPM_ACTIVE, -EIO, "srt0" },
		{ 0, -EACCES, 0, RPM_SUSPENDED, 0, -EIO, RPM_SUSPENDED, -EACCES, "srt0 rrt0" },
		{ 0, -ENODEV, 0, RPM_SUSPENDED, 0, -ENODEV, RPM_SUSPENDED, -ENODEV, "srt0 rrt0" },
	};
	static struct rt_dev d;

	KTEST_ASSERT(t, rt_setup(t));
	for (const auto &c : cases) {
		KTEST_ASSERT(t, rt_add_active(t, &d, "rt0", NULL));
		calls[0] = '\0';
		d.suspend_ret = c.suspend_ret;
		d.resume_ret = c.resume_ret;
		KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), c.suspend);
		KTEST_EXPECT_EQ(t, status(&d), c.status_after);
		KTEST_EXPECT_EQ(t, d.dev.power.runtime_error, c.error_after);
		KTEST_EXPECT_EQ(t, pm_runtime_resume(&d.dev), c.resume);
		KTEST_EXPECT_EQ(t, status(&d), c.status_end);
		KTEST_EXPECT_EQ(t, d.dev.power.runtime_error, c.error_end);
		KTEST_EXPECT_STREQ(t, calls, c.calls);
		if (c.error_end) {
			// Everything is refused until the status is set explicitly.
			KTEST_EXPECT_EQ(t, pm_runtime_idle(&d.dev), -EINVAL);
			KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), -EINVAL);
			KTEST_EXPECT_EQ(t, pm_runtime_set_active(&d.dev), 0);
			KTEST_EXPECT_EQ(t, d.dev.power.runtime_error, 0);
			d.suspend_ret = d.resume_ret = 0;
			KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), 0);
		}
		rt_del(&d);
	}
	bus_unregister(&rt_bus);
}

// The first table of domain, type, class and bus decides; the driver's only when that one lacks
// the slot or there is none.
static int alt_suspend(struct device *dev)
{
	rec("alt-s%s", dev_name(dev));
	return 0;
}

static const struct dev_pm_ops empty_pm = {};
static const struct dev_pm_ops alt_pm = { .runtime_suspend = alt_suspend };

static void callback_selection(struct ktest *t)
{
	static struct dev_pm_domain domain = { .ops = { .runtime_suspend = alt_suspend } };
	static const struct device_type empty_type = { .name = "empty", .pm = &empty_pm };
	static const struct device_type alt_type = { .name = "alt", .pm = &alt_pm };
	static struct device_driver drv = { .name = "rt-drv", .pm = &alt_pm };
	static const struct {
		bool domain;
		const struct device_type *type;
		bool driver;
		int ret;
		const char *calls;
	} cases[] = {
		{ false, NULL, false, 0, "srt1" },		// the bus's own
		{ true, NULL, false, 0, "alt-srt1" },		// the domain before the bus
		{ false, &alt_type, false, 0, "alt-srt1" },	// the type before the bus
		// A type's table without the slot hides the bus's; no driver: none at all.
		{ false, &empty_type, false, -ENOSYS, "" },
		{ false, &empty_type, true, 0, "alt-srt1" },	// then the driver's
	};
	static struct rt_dev d;

	KTEST_ASSERT(t, rt_setup(t));
	for (const auto &c : cases) {
		KTEST_ASSERT(t, rt_add_active(t, &d, "rt1", NULL));
		calls[0] = '\0';
		d.dev.pm_domain = c.domain ? &domain : NULL;
		d.dev.type = c.type;
		d.dev.driver = c.driver ? &drv : NULL;
		KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), c.ret);
		KTEST_EXPECT_STREQ(t, calls, c.calls);
		d.dev.pm_domain = NULL;
		d.dev.type = NULL;
		d.dev.driver = NULL;
		rt_del(&d);
	}
	bus_unregister(&rt_bus);
}

// New devices are disabled; an enable too many only warns. Disables nest past seven: a narrow
// depth would wrap to "enabled" at the eighth.
static void disable_depth(struct ktest *t)
{
	static struct rt_dev d;
	struct ktest_log log;

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add(t, &d, "rt2", NULL));
	KTEST_EXPECT_EQ(t, status(&d), RPM_SUSPENDED);
	KTEST_EXPECT_EQ(t, pm_runtime_resume(&d.dev), -EACCES);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), -EACCES);
	pm_runtime_enable(&d.dev);
	ktest_log_start(&log);
	pm_runtime_enable(&d.dev);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Unbalanced pm_runtime_enable!"), 1);
	KTEST_EXPECT_EQ(t, d.dev.power.disable_depth, 0u);

	for (int i = 0; i < 8; i++)
		pm_runtime_disable(&d.dev);
	KTEST_EXPECT_EQ(t, d.dev.power.disable_depth, 8u);
	KTEST_EXPECT_EQ(t, pm_runtime_resume(&d.dev), -EACCES);
	for (int i = 0; i < 7; i++)
		pm_runtime_enable(&d.dev);
	KTEST_EXPECT_EQ(t, pm_runtime_resume(&d.dev), -EACCES);
	pm_runtime_enable(&d.dev);
	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, pm_runtime_resume(&d.dev), 0);
	KTEST_EXPECT_STREQ(t, calls, "rrt2");
	rt_del(&d);
	bus_unregister(&rt_bus);
}

// Usage references forbid suspend; allow and forbid each count once however often repeated;
// a put never takes the count below 0.
static void usage_allow_forbid(struct ktest *t)
{
	static struct rt_dev d;

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add_active(t, &d, "rt3", NULL));
	pm_runtime_get_noresume(&d.dev);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), -EAGAIN);
	KTEST_EXPECT_EQ(t, pm_runtime_idle(&d.dev), -EAGAIN);
	pm_runtime_put_noidle(&d.dev);
	pm_runtime_put_noidle(&d.dev);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 0);

	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), 0);
	calls[0] = '\0';
	note_idle = true;
	d.idle_ret = 0;
	pm_runtime_forbid(&d.dev);
	pm_runtime_forbid(&d.dev);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 1);
	KTEST_EXPECT_EQ(t, status(&d), RPM_ACTIVE);
	flush_workqueue(pm_wq);
	// The idle check after the resume finds the usage reference and stops there.
	KTEST_EXPECT_STREQ(t, calls, "rrt3");
	calls[0] = '\0';
	pm_runtime_allow(&d.dev);
	pm_runtime_allow(&d.dev);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 0);
	KTEST_EXPECT_EQ(t, status(&d), RPM_SUSPENDED);
	KTEST_EXPECT_STREQ(t, calls, "irt3 srt3");
	rt_del(&d);
	bus_unregister(&rt_bus);
}

// A parent counts its active children and cannot suspend under one; a child's resume resumes
// the parent first, and a child's suspend asks the parent's idle check. Children without
// callbacks are only counted when the parent is disabled or active.
static void parent_and_children(struct ktest *t)
{
	static struct rt_dev p, c, n;

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add_active(t, &p, "rtp", NULL));
	KTEST_ASSERT(t, rt_add_active(t, &c, "rtc", &p));
	p.idle_ret = 0;
	note_idle = true;
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 1);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&p.dev), -EBUSY);

	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&c.dev), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 0);
	flush_workqueue(pm_wq);
	KTEST_EXPECT_EQ(t, status(&p), RPM_SUSPENDED);
	KTEST_EXPECT_STREQ(t, calls, "srtc irtp srtp");

	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, pm_runtime_resume(&c.dev), 0);
	flush_workqueue(pm_wq);
	KTEST_EXPECT_EQ(t, status(&p), RPM_ACTIVE);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.usage_count), 0);
	// The parent's reference is dropped with an idle check, which finds the child active;
	// the child's own idle check comes last.
	KTEST_EXPECT_STREQ(t, strncmp(calls, "rrtp rrtc", 9) == 0 ? "ok" : calls, "ok");

	// Forcing a child active under a suspended, enabled parent is refused.
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&c.dev), 0);
	flush_workqueue(pm_wq);
	KTEST_EXPECT_EQ(t, status(&p), RPM_SUSPENDED);
	pm_runtime_disable(&c.dev);
	KTEST_EXPECT_EQ(t, pm_runtime_set_active(&c.dev), -EBUSY);
	pm_runtime_enable(&c.dev);

	// No callbacks, parent disabled: counted, the parent stays as it is.
	KTEST_ASSERT(t, rt_add(t, &n, "rtn", &p));
	pm_runtime_no_callbacks(&n.dev);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/rtp/rtn/power/control"), 0u);
	pm_runtime_enable(&n.dev);
	pm_runtime_disable(&p.dev);
	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(&n.dev), 1);
	KTEST_EXPECT_EQ(t, status(&n), RPM_ACTIVE);
	KTEST_EXPECT_EQ(t, status(&p), RPM_SUSPENDED);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 1);
	KTEST_EXPECT_STREQ(t, calls, "");
	// Unused again, it suspends at once (nothing to call) and is no longer counted.
	KTEST_EXPECT_EQ(t, pm_runtime_put_sync(&n.dev), 0);
	KTEST_EXPECT_EQ(t, status(&n), RPM_SUSPENDED);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.child_count), 0);
	pm_runtime_enable(&p.dev);

	rt_del(&n);
	rt_del(&c);
	rt_del(&p);
	bus_unregister(&rt_bus);
}

// A resume asked for while the suspend callback runs (on another CPU when there is one) is
// deferred; the suspend ends, resumes at once and answers -EAGAIN. Callers that may not wait
// are told the transition is in progress.
static struct rt_dev par_dev;
static int par_result;
static struct completion par_done;

static int par_suspender(void *)
{
	par_result = pm_runtime_suspend(&par_dev.dev);
	complete(&par_done);
	return 0;
}

static void resume_during_suspend(struct ktest *t)
{
	struct completion entered, release;
	struct task_struct *task;

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add_active(t, &par_dev, "rtx", NULL));
	init_completion(&entered);
	init_completion(&release);
	init_completion(&par_done);
	par_dev.entered = &entered;
	par_dev.release = &release;
	calls[0] = '\0';
	task = kthread_run(par_suspender, NULL, "rpm-suspender");
	KTEST_ASSERT(t, !IS_ERR(task));
	wait_for_completion(&entered);

	KTEST_EXPECT_EQ(t, status(&par_dev), RPM_SUSPENDING);
	KTEST_EXPECT_EQ(t, __pm_runtime_suspend(&par_dev.dev, RPM_FLAG_NOWAIT), -EINPROGRESS);
	KTEST_EXPECT_EQ(t, __pm_runtime_idle(&par_dev.dev, RPM_FLAG_NOWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, pm_request_resume(&par_dev.dev), 0);
	KTEST_EXPECT(t, par_dev.dev.power.deferred_resume);
	par_dev.entered = NULL;
	par_dev.release = NULL;
	complete(&release);
	wait_for_completion(&par_done);
	// The barrier waits out anything still in flight.
	pm_runtime_barrier(&par_dev.dev);

	KTEST_EXPECT_EQ(t, par_result, -EAGAIN);
	KTEST_EXPECT_EQ(t, status(&par_dev), RPM_ACTIVE);
	KTEST_EXPECT(t, !par_dev.dev.power.deferred_resume);
	KTEST_EXPECT_STREQ(t, strncmp(calls, "srtx rrtx", 9) == 0 ? "ok" : calls, "ok");
	rt_del(&par_dev);
	bus_unregister(&rt_bus);
}

// Users on every CPU take and drop references while the "pm" queue suspends the device between
// them: a holder always finds it active, the callbacks alternate, and nothing is left behind.
#define RACERS 4
#define ROUNDS 150

static struct rt_dev race_dev;
static atomic_t race_suspends, race_resumes, race_bad;
static struct completion race_done[RACERS];

static int race_suspend(struct device *)
{
	// A second suspend without a resume between them would be a lost transition.
	if (atomic_inc_return(&race_suspends) != atomic_read(&race_resumes))
		atomic_inc(&race_bad);
	return 0;
}

static int race_resume(struct device *)
{
	if (atomic_inc_return(&race_resumes) != atomic_read(&race_suspends) + 1)
		atomic_inc(&race_bad);
	return 0;
}

static int race_idle(struct device *)
{
	return 0;
}

static const struct dev_pm_ops race_pm = {
	.runtime_suspend = race_suspend,
	.runtime_resume = race_resume,
	.runtime_idle = race_idle,
};

static int racer(void *arg)
{
	int me = (int)(long)arg;

	for (int i = 0; i < ROUNDS; i++) {
		if (pm_runtime_get_sync(&race_dev.dev) < 0 || status(&race_dev) != RPM_ACTIVE)
			atomic_inc(&race_bad);
		if ((i + me) % 3 == 0)
			pm_runtime_put_sync(&race_dev.dev);
		else
			pm_runtime_put(&race_dev.dev);
	}
	complete(&race_done[me]);
	return 0;
}

static void concurrent_users(struct ktest *t)
{
	static const struct device_type race_type = { .name = "race", .pm = &race_pm };

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add(t, &race_dev, "rtr", NULL));
	race_dev.dev.type = &race_type;
	atomic_set(&race_suspends, 0);
	atomic_set(&race_resumes, 1);
	atomic_set(&race_bad, 0);
	KTEST_EXPECT_EQ(t, pm_runtime_set_active(&race_dev.dev), 0);
	pm_runtime_enable(&race_dev.dev);
	for (int i = 0; i < RACERS; i++) {
		init_completion(&race_done[i]);
		KTEST_ASSERT(t, !IS_ERR(kthread_run(racer, (void *)(long)i, "rpm-racer/%d", i)));
	}
	for (int i = 0; i < RACERS; i++)
		wait_for_completion(&race_done[i]);
	flush_workqueue(pm_wq);
	pm_runtime_barrier(&race_dev.dev);
	KTEST_EXPECT_EQ(t, atomic_read(&race_bad), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&race_dev.dev.power.usage_count), 0);
	KTEST_EXPECT_EQ(t, race_dev.dev.power.runtime_error, 0);
	// Unused at the end: the last put's idle check suspended it.
	KTEST_EXPECT_EQ(t, status(&race_dev), RPM_SUSPENDED);
	KTEST_EXPECT_EQ(t, atomic_read(&race_resumes), atomic_read(&race_suspends));
	KTEST_EXPECT_GT(t, atomic_read(&race_suspends), 0);
	race_dev.dev.type = NULL;
	rt_del(&race_dev);
	bus_unregister(&rt_bus);
}

// Binding: the core asks an idle check after the probe, so an unused device suspends; the
// unbinding resumes it around the notice and lets it suspend again before the driver's remove.
static int bind_probe(struct device *dev)
{
	rec("probe");
	pm_runtime_set_active(dev);
	pm_runtime_enable(dev);
	return 0;
}

static int bind_remove(struct device *dev)
{
	rec("remove-%s", pm_runtime_status_suspended(dev) ? "suspended" : "active");
	pm_runtime_disable(dev);
	return 0;
}

static struct device_driver bind_drv = {
	.name = "rt-bind",
	.bus = &rt_bus,
	.probe = bind_probe,
	.remove = bind_remove,
};

static void driver_binding(struct ktest *t)
{
	static struct rt_dev d;

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add(t, &d, "rtb", NULL));
	d.idle_ret = 0;
	note_idle = true;
	KTEST_ASSERT(t, driver_register(&bind_drv) == 0);
	flush_workqueue(pm_wq);
	KTEST_EXPECT(t, d.dev.driver == &bind_drv);
	KTEST_EXPECT_EQ(t, status(&d), RPM_SUSPENDED);
	KTEST_EXPECT_STREQ(t, calls, "probe irtb srtb");
	calls[0] = '\0';
	driver_unregister(&bind_drv);
	KTEST_EXPECT_STREQ(t, calls, "rrtb irtb srtb remove-suspended");
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 0);
	rt_del(&d);
	bus_unregister(&rt_bus);
}

// The autosuspend delay arms the timer from the last busy time (whole seconds for long delays);
// the timer suspends the device; a negative delay holds it active; a callback that finds the
// device marked busy again re-arms the timer.
static void autosuspend(struct ktest *t)
{
	static const int delays[] = { 2000, 500, 1000, 999 };
	static struct rt_dev d;

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add_active(t, &d, "rta", NULL));
	pm_runtime_get_noresume(&d.dev);
	pm_runtime_use_autosuspend(&d.dev);
	for (int delay : delays) {
		unsigned long want;

		pm_runtime_set_autosuspend_delay(&d.dev, delay);
		pm_runtime_mark_last_busy(&d.dev);
		want = d.dev.power.last_busy + msecs_to_jiffies(delay);
		if (delay >= 1000)
			want = round_jiffies(want);
		calls[0] = '\0';
		KTEST_EXPECT_EQ(t, pm_runtime_put_autosuspend(&d.dev), 0);
		flush_workqueue(pm_wq);
		KTEST_EXPECT_EQ(t, status(&d), RPM_ACTIVE);
		KTEST_EXPECT(t, d.dev.power.timer_autosuspends);
		KTEST_EXPECT_EQ(t, d.dev.power.timer_expires, want);
		KTEST_EXPECT_STREQ(t, calls, "");
		pm_runtime_get_sync(&d.dev);
		pm_runtime_barrier(&d.dev);
	}

	// Expiry: 40 ms later the timer's request suspends it.
	pm_runtime_set_autosuspend_delay(&d.dev, 40);
	pm_runtime_mark_last_busy(&d.dev);
	KTEST_EXPECT_EQ(t, pm_runtime_put_autosuspend(&d.dev), 0);
	msleep(120);
	flush_workqueue(pm_wq);
	KTEST_EXPECT_EQ(t, status(&d), RPM_SUSPENDED);
	KTEST_EXPECT_EQ(t, d.dev.power.timer_expires, 0ul);

	// A negative delay resumes and holds; a non-negative one lets go of that hold only.
	calls[0] = '\0';
	pm_runtime_set_autosuspend_delay(&d.dev, -1);
	KTEST_EXPECT_EQ(t, status(&d), RPM_ACTIVE);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 1);
	pm_runtime_set_autosuspend_delay(&d.dev, -5);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 1);
	pm_runtime_set_autosuspend_delay(&d.dev, 5000);
	KTEST_EXPECT_EQ(t, atomic_read(&d.dev.power.usage_count), 0);
	KTEST_EXPECT_STREQ(t, strncmp(calls, "rrta", 4) == 0 ? "ok" : calls, "ok");

	// Busy again while suspending: -EBUSY is no error, and the timer is armed anew.
	d.suspend_ret = -EBUSY;
	d.busy_in_suspend = true;
	pm_runtime_set_autosuspend_delay(&d.dev, 300);
	d.dev.power.last_busy = jiffies - msecs_to_jiffies(400);
	KTEST_EXPECT_EQ(t, pm_runtime_autosuspend(&d.dev), 0);
	KTEST_EXPECT_EQ(t, status(&d), RPM_ACTIVE);
	KTEST_EXPECT_EQ(t, d.dev.power.runtime_error, 0);
	KTEST_EXPECT_NE(t, d.dev.power.timer_expires, 0ul);
	d.suspend_ret = 0;

	d.idle_ret = 0;
	pm_runtime_dont_use_autosuspend(&d.dev);
	KTEST_EXPECT_EQ(t, status(&d), RPM_SUSPENDED);
	KTEST_EXPECT_EQ(t, d.dev.power.timer_expires, 0ul);

	// A plain scheduled suspend.
	d.idle_ret = -EBUSY;
	pm_runtime_resume(&d.dev);
	pm_runtime_get_noresume(&d.dev);
	KTEST_EXPECT_EQ(t, pm_schedule_suspend(&d.dev, 30), -EAGAIN);
	pm_runtime_put_noidle(&d.dev);
	KTEST_EXPECT_EQ(t, pm_schedule_suspend(&d.dev, 30), 0);
	KTEST_EXPECT_EQ(t, status(&d), RPM_ACTIVE);
	msleep(100);
	flush_workqueue(pm_wq);
	KTEST_EXPECT_EQ(t, status(&d), RPM_SUSPENDED);
	KTEST_EXPECT_EQ(t, pm_schedule_suspend(&d.dev, 30), 1);
	rt_del(&d);
	bus_unregister(&rt_bus);
}

// An interrupt-safe device's callbacks run with interrupts off; it holds its parent active
// for its whole life and never asks the parent's idle check.
static void irq_safe(struct ktest *t)
{
	static struct rt_dev p, c;

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add_active(t, &p, "rtq", NULL));
	p.idle_ret = 0;
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&p.dev), 0);
	KTEST_ASSERT(t, rt_add(t, &c, "rtqc", &p));
	pm_runtime_irq_safe(&c.dev);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.usage_count), 1);
	KTEST_EXPECT_EQ(t, status(&p), RPM_ACTIVE);
	pm_runtime_enable(&c.dev);

	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, pm_runtime_resume(&c.dev), 0);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&c.dev), 0);
	flush_workqueue(pm_wq);
	KTEST_EXPECT(t, c.irqs_off_seen);
	KTEST_EXPECT(t, !p.irqs_off_seen);
	KTEST_EXPECT_STREQ(t, calls, "rrtqc srtqc");
	KTEST_EXPECT_EQ(t, status(&p), RPM_ACTIVE);

	rt_del(&c);
	flush_workqueue(pm_wq);
	KTEST_EXPECT_EQ(t, atomic_read(&p.dev.power.usage_count), 0);
	KTEST_EXPECT_EQ(t, status(&p), RPM_SUSPENDED);
	rt_del(&p);
	bus_unregister(&rt_bus);
}

// The system-sleep helpers: forced suspend leaves the device disabled, forced resume enables
// it again; without a callback both fail and the depth is as before.
static const struct device_type bare_type = { .name = "bare", .pm = &empty_pm };

static void forced_transitions(struct ktest *t)
{
	static struct rt_dev d;

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add_active(t, &d, "rtf", NULL));
	pm_runtime_get_noresume(&d.dev);
	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, pm_runtime_force_suspend(&d.dev), 0);
	KTEST_EXPECT_EQ(t, status(&d), RPM_SUSPENDED);
	KTEST_EXPECT_EQ(t, d.dev.power.disable_depth, 1u);
	KTEST_EXPECT_EQ(t, pm_runtime_force_resume(&d.dev), 0);
	KTEST_EXPECT_EQ(t, status(&d), RPM_ACTIVE);
	KTEST_EXPECT_EQ(t, d.dev.power.disable_depth, 0u);
	KTEST_EXPECT_STREQ(t, calls, "srtf rrtf");

	d.suspend_ret = -EIO;
	KTEST_EXPECT_EQ(t, pm_runtime_force_suspend(&d.dev), -EIO);
	KTEST_EXPECT_EQ(t, d.dev.power.disable_depth, 0u);
	KTEST_EXPECT_EQ(t, status(&d), RPM_ACTIVE);
	d.suspend_ret = 0;

	d.dev.type = &bare_type;
	KTEST_EXPECT_EQ(t, pm_runtime_force_suspend(&d.dev), -ENOSYS);
	KTEST_EXPECT_EQ(t, d.dev.power.disable_depth, 0u);
	pm_runtime_disable(&d.dev);
	KTEST_EXPECT_EQ(t, pm_runtime_force_resume(&d.dev), -ENOSYS);
	KTEST_EXPECT_EQ(t, d.dev.power.disable_depth, 0u);
	d.dev.type = NULL;
	pm_runtime_put_noidle(&d.dev);
	rt_del(&d);
	bus_unregister(&rt_bus);
}

// I/O-free allocation spreads to every ancestor, and is withdrawn from a parent only when no
// child of it needs it; callbacks of such a device run with the task flag set.
static void memalloc_noio(struct ktest *t)
{
	static struct rt_dev p, a, b;
	static const struct {
		struct rt_dev *dev;
		bool enable;
		bool p, a, b;	// the flags afterwards
	} steps[] = {
		{ &a, true, true, true, false },
		{ &b, true, true, true, true },
		{ &a, false, true, false, true },
		{ &b, false, false, false, false },
	};

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add_active(t, &p, "rtm", NULL));
	KTEST_ASSERT(t, rt_add_active(t, &a, "rtma", &p));
	KTEST_ASSERT(t, rt_add_active(t, &b, "rtmb", &p));
	for (const auto &s : steps) {
		pm_runtime_set_memalloc_noio(&s.dev->dev, s.enable);
		KTEST_EXPECT_EQ(t, (bool)p.dev.power.memalloc_noio, s.p);
		KTEST_EXPECT_EQ(t, (bool)a.dev.power.memalloc_noio, s.a);
		KTEST_EXPECT_EQ(t, (bool)b.dev.power.memalloc_noio, s.b);
	}
	pm_runtime_set_memalloc_noio(&a.dev, true);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&b.dev), 0);
	KTEST_EXPECT(t, a.noio_seen);
	KTEST_EXPECT(t, !b.noio_seen);
	KTEST_EXPECT(t, !(current->flags & PF_MEMALLOC_NOIO));
	pm_runtime_set_memalloc_noio(&a.dev, false);
	rt_del(&b);
	rt_del(&a);
	rt_del(&p);
	bus_unregister(&rt_bus);
}

// A negative resume-latency constraint forbids suspend.
static void latency_constraint(struct ktest *t)
{
	static struct rt_dev d;
	static struct dev_pm_qos_request req;

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add_active(t, &d, "rtl", NULL));
	memset(&req, 0, sizeof(req));
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&d.dev, &req, DEV_PM_QOS_RESUME_LATENCY, -1), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_update_request(&req, -5), 1);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), -EPERM);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&req), 1);
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), 0);
	rt_del(&d);
	bus_unregister(&rt_bus);
}

// ---- the power directory ----

static const char *read_power(const char *dev, const char *file)
{
	return power_file_read(MNT, dev, file);
}

static long write_power(const char *dev, const char *file, const char *text)
{
	return power_file_write(MNT, dev, file, text);
}

static void power_files(struct ktest *t)
{
	static struct rt_dev d;
	static const struct {
		const char *file;
		const char *write;
		long ret;
		const char *after;
		const char *shows;
	} steps[] = {
		{ NULL, NULL, 0, "runtime_status", "unsupported\n" },
		{ NULL, NULL, 0, "runtime_enabled", "disabled\n" },
		{ NULL, NULL, 0, "control", "auto\n" },
		{ "control", "on", 2, "runtime_enabled", "disabled & forbidden\n" },
		{ "control", "onx", -EINVAL, "control", "on\n" },
		{ "control", "auto\n", 5, "runtime_usage", "0\n" },
		{ "autosuspend_delay_ms", "100", -EIO, "autosuspend_delay_ms", "error -5" },
		{ "async", "enabled\n", 8, "async", "enabled\n" },
		{ "async", "enable", -EINVAL, "async", "enabled\n" },
		{ "async", "disabled", 8, "async", "disabled\n" },
		{ NULL, NULL, 0, "runtime_active_kids", "0\n" },
	};

	KTEST_ASSERT(t, rt_setup(t));
	KTEST_ASSERT(t, rt_add(t, &d, "rtfs", NULL));
	d.idle_ret = 0;
	for (const auto &s : steps) {
		if (s.file)
			KTEST_EXPECT_EQ(t, write_power("rtfs", s.file, s.write), s.ret);
		KTEST_EXPECT_STREQ(t, read_power("rtfs", s.after), s.shows);
	}

	// Enabled: "control" forbids and allows for real.
	KTEST_EXPECT_EQ(t, pm_runtime_set_active(&d.dev), 0);
	pm_runtime_enable(&d.dev);
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "runtime_status"), "active\n");
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "runtime_enabled"), "enabled\n");
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), 0);
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "runtime_status"), "suspended\n");
	KTEST_EXPECT_EQ(t, write_power("rtfs", "control", "on"), 2);
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "runtime_status"), "active\n");
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "runtime_enabled"), "forbidden\n");
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "runtime_usage"), "1\n");
	KTEST_EXPECT_EQ(t, write_power("rtfs", "control", "auto"), 4);
	flush_workqueue(pm_wq);
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "runtime_status"), "suspended\n");

	// The delay file exists for autosuspending devices only.
	pm_runtime_use_autosuspend(&d.dev);
	KTEST_EXPECT_EQ(t, write_power("rtfs", "autosuspend_delay_ms", "250\n"), 4);
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "autosuspend_delay_ms"), "250\n");
	KTEST_EXPECT_EQ(t, write_power("rtfs", "autosuspend_delay_ms", "2x"), -EINVAL);
	pm_runtime_dont_use_autosuspend(&d.dev);

	// Prepared for a system transition: the write is taken and changes nothing.
	d.dev.power.is_prepared = 1;
	KTEST_EXPECT_EQ(t, write_power("rtfs", "async", "enabled"), 7);
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "async"), "disabled\n");
	d.dev.power.is_prepared = 0;

	// A sticky error shows as such.
	d.idle_ret = -EBUSY;
	pm_runtime_resume(&d.dev);
	d.suspend_ret = -EIO;
	KTEST_EXPECT_EQ(t, pm_runtime_suspend(&d.dev), -EIO);
	KTEST_EXPECT_STREQ(t, read_power("rtfs", "runtime_status"), "error\n");
	d.suspend_ret = 0;
	pm_runtime_set_active(&d.dev);

	// Time accounting moves while enabled.
	msleep(50);
	int active_ms = 0, suspended_ms = -1;
	KTEST_EXPECT_EQ(t, kstrtoint(read_power("rtfs", "runtime_active_time"), 10, &active_ms), 0);
	KTEST_EXPECT_GE(t, active_ms, 40);
	KTEST_EXPECT_EQ(t, kstrtoint(read_power("rtfs", "runtime_suspended_time"), 10,
				     &suspended_ms), 0);
	KTEST_EXPECT_GE(t, suspended_ms, 0);
	rt_del(&d);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/rtfs"), 0u);
	bus_unregister(&rt_bus);
}

KTEST_SUITE(pm_runtime, KTEST_CASE(callback_results), KTEST_CASE(callback_selection),
	    KTEST_CASE(disable_depth), KTEST_CASE(usage_allow_forbid),
	    KTEST_CASE(parent_and_children), KTEST_CASE(resume_during_suspend),
	    KTEST_CASE(concurrent_users), KTEST_CASE(driver_binding),
	    KTEST_CASE(autosuspend), KTEST_CASE(irq_safe), KTEST_CASE(forced_transitions),
	    KTEST_CASE(memalloc_noio), KTEST_CASE(latency_constraint), KTEST_CASE(power_files));
