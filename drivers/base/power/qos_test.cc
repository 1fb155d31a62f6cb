// A device's own constraints: the resume latency and both notifier chains, flag queries, the
// latency tolerance and its hook, requests after the device has gone, requests placed on an
// ancestor, and the files user space sees once values are exposed.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include "power_ktest.h"
#include <norvo/pm_qos.h>
#include <norvo/pm_runtime.h>
#include <norvo/device.h>
#include <norvo/notifier.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/err.h>
#include <norvo/errno.h>

#define MNT "/kt-devqos"

static struct bus_type qt_bus = {
	.name = "qostbus",
};

static s32 hook_value;
static int hook_calls;

static void qt_set_latency_tolerance(struct device *, s32 val)
{
	hook_value = val;
	hook_calls++;
}

static void qt_release(struct device *) {}

static bool qt_add(struct ktest *t, struct device *dev, const char *name, struct device *parent,
		   bool hook)
{
	memset(dev, 0, sizeof(*dev));
	dev->bus = &qt_bus;
	dev->parent = parent;
	dev->release = qt_release;
	dev->init_name = name;
	if (hook)
		dev->power.set_latency_tolerance = qt_set_latency_tolerance;
	KTEST_EXPECT_EQ(t, device_register(dev), 0);
	return dev->kobj.state_in_sysfs;
}

static bool qt_setup(struct ktest *t)
{
	if (!ktest_sysfs_at(t, MNT))
		return false;
	KTEST_EXPECT_EQ(t, bus_register(&qt_bus), 0);
	return qt_bus.p != NULL;
}

struct chain_log {
	struct notifier_block nb;
	int calls;
	unsigned long value;
};

static int chain_notify(struct notifier_block *nb, unsigned long value, void *)
{
	struct chain_log *l = container_of(nb, struct chain_log, nb);

	l->calls++;
	l->value = value;
	return NOTIFY_OK;
}

// The record is made by the first request; the device's chain and the global one hear of every
// change of the target, and only then.
static void resume_latency(struct ktest *t)
{
	static struct device dev;
	static struct dev_pm_qos_request a, b;
	static struct chain_log own = { { chain_notify } }, global = { { chain_notify } };

	KTEST_ASSERT(t, qt_setup(t));
	KTEST_ASSERT(t, qt_add(t, &dev, "qt0", NULL, false));
	KTEST_EXPECT(t, dev.power.qos == NULL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 0);
	memset(&a, 0, sizeof(a));
	memset(&b, 0, sizeof(b));
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &a, DEV_PM_QOS_RESUME_LATENCY, 100), 1);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(dev.power.qos));
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_notifier(&dev, &own.nb), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_global_notifier(&global.nb), 0);

	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &b, DEV_PM_QOS_RESUME_LATENCY, 50), 1);
	KTEST_EXPECT_EQ(t, own.calls, 1);
	KTEST_EXPECT_EQ(t, own.value, 50ul);
	KTEST_EXPECT_EQ(t, global.calls, 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 50);
	KTEST_EXPECT_EQ(t, dev_pm_qos_update_request(&a, 100), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_update_request(&a, 70), 0);
	KTEST_EXPECT_EQ(t, own.calls, 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&b), 1);
	KTEST_EXPECT_EQ(t, own.value, 70ul);
	KTEST_EXPECT_EQ(t, global.value, 70ul);
	KTEST_EXPECT(t, !dev_pm_qos_request_active(&b));
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&b), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &a, DEV_PM_QOS_RESUME_LATENCY, 1), -EINVAL);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, NULL, DEV_PM_QOS_RESUME_LATENCY, 1), -EINVAL);

	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_notifier(&dev, &own.nb), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_global_notifier(&global.nb), 0);
	device_unregister(&dev);
	// Gone: requests fail and the one still bound was taken out.
	KTEST_EXPECT(t, !dev_pm_qos_request_active(&a));
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &b, DEV_PM_QOS_RESUME_LATENCY, 5), -ENODEV);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_notifier(&dev, &own.nb), -ENODEV);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 0);

	// A device that never had a request fails the same way after removal.
	KTEST_ASSERT(t, qt_add(t, &dev, "qt1", NULL, false));
	device_unregister(&dev);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &b, DEV_PM_QOS_RESUME_LATENCY, 5), -ENODEV);
	bus_unregister(&qt_bus);
}

// -1 undefined, 0 none of the asked bits, 1 some, 2 all.
static void flag_queries(struct ktest *t)
{
	static struct device dev;
	static struct dev_pm_qos_request req;
	static const struct {
		s32 flags, mask;
		enum pm_qos_flags_status want;
	} cases[] = {
		{ 0x1, 0x3, PM_QOS_FLAGS_SOME },
		{ 0x1, 0x1, PM_QOS_FLAGS_ALL },
		{ 0x1, 0x2, PM_QOS_FLAGS_NONE },
		{ 0x3, 0x3, PM_QOS_FLAGS_ALL },
		{ 0x0, 0x3, PM_QOS_FLAGS_NONE },
	};

	KTEST_ASSERT(t, qt_setup(t));
	KTEST_ASSERT(t, qt_add(t, &dev, "qt2", NULL, false));
	KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, 0x1), PM_QOS_FLAGS_UNDEFINED);
	for (const auto &c : cases) {
		memset(&req, 0, sizeof(req));
		KTEST_EXPECT_GE(t, dev_pm_qos_add_request(&dev, &req, DEV_PM_QOS_FLAGS, c.flags), 0);
		KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, c.mask), c.want);
		KTEST_EXPECT_GE(t, dev_pm_qos_remove_request(&req), 0);
		KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, c.mask), PM_QOS_FLAGS_UNDEFINED);
	}
	device_unregister(&dev);
	bus_unregister(&qt_bus);
}

// The hook hears every change of the tolerance target, -1 once no request remains; a device
// without the hook takes no such request.
static void latency_tolerance(struct ktest *t)
{
	static struct device dev, plain;
	static struct dev_pm_qos_request a, b;

	KTEST_ASSERT(t, qt_setup(t));
	KTEST_ASSERT(t, qt_add(t, &dev, "qt3", NULL, true));
	KTEST_ASSERT(t, qt_add(t, &plain, "qt4", NULL, false));
	memset(&a, 0, sizeof(a));
	memset(&b, 0, sizeof(b));
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&plain, &a, DEV_PM_QOS_LATENCY_TOLERANCE, 30),
			-EINVAL);
	hook_calls = 0;
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &a, DEV_PM_QOS_LATENCY_TOLERANCE, 30), 1);
	KTEST_EXPECT_EQ(t, hook_value, 30);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &b, DEV_PM_QOS_LATENCY_TOLERANCE, 40), 0);
	KTEST_EXPECT_EQ(t, hook_calls, 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&a), 1);
	KTEST_EXPECT_EQ(t, hook_value, 40);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&b), 1);
	KTEST_EXPECT_EQ(t, hook_value, -1);
	KTEST_EXPECT_EQ(t, hook_calls, 3);
	device_unregister(&plain);
	device_unregister(&dev);
	bus_unregister(&qt_bus);
}

// The latency goes to the nearest ancestor that ignores its children, the tolerance to the
// nearest with a hook; none such leaves the request unbound.
static void ancestor_requests(struct ktest *t)
{
	static struct device top, mid, leaf;
	static struct dev_pm_qos_request req;

	KTEST_ASSERT(t, qt_setup(t));
	KTEST_ASSERT(t, qt_add(t, &top, "qt5", NULL, true));
	KTEST_ASSERT(t, qt_add(t, &mid, "qt6", &top, false));
	KTEST_ASSERT(t, qt_add(t, &leaf, "qt7", &mid, false));
	memset(&req, 0, sizeof(req));
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&leaf, &req, DEV_PM_QOS_RESUME_LATENCY,
							   10), -ENODEV);
	KTEST_EXPECT(t, req.dev == NULL);
	pm_suspend_ignore_children(&mid, true);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&leaf, &req, DEV_PM_QOS_RESUME_LATENCY,
							   10), 1);
	KTEST_EXPECT(t, req.dev == &mid);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&req), 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&leaf, &req,
							   DEV_PM_QOS_LATENCY_TOLERANCE, 10), 1);
	KTEST_EXPECT(t, req.dev == &top);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&req), 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&leaf, &req, DEV_PM_QOS_FLAGS, 1),
			-ENODEV);
	device_unregister(&leaf);
	device_unregister(&mid);
	device_unregister(&top);
	bus_unregister(&qt_bus);
}

static const char *read_power(const char *dev, const char *file)
{
	return power_file_read(MNT, dev, file);
}

static long write_power(const char *dev, const char *file, const char *text)
{
	return power_file_write(MNT, dev, file, text);
}

// Exposed values appear as files that write through the device's requests; exposing twice is
// refused; hiding removes the files and the requests.
static void exposed_files(struct ktest *t)
{
	static struct device dev;
	static const struct {
		const char *file, *text;
		long ret;
		const char *shows;
	} steps[] = {
		{ "pm_qos_resume_latency_us", "200", 3, "200\n" },
		{ "pm_qos_resume_latency_us", "0x10\n", 5, "16\n" },
		{ "pm_qos_resume_latency_us", "-1", -EINVAL, "16\n" },
		{ "pm_qos_resume_latency_us", "fast", -EINVAL, "16\n" },
		{ "pm_qos_latency_tolerance_us", "any", 3, "any\n" },
		{ "pm_qos_latency_tolerance_us", "040", 3, "32\n" },
		{ "pm_qos_latency_tolerance_us", "auto\n", 5, "auto\n" },
		{ "pm_qos_latency_tolerance_us", "auto", -EINVAL, "auto\n" },
		{ "pm_qos_latency_tolerance_us", "fast", -EINVAL, "auto\n" },
		{ "pm_qos_no_power_off", "2", -EINVAL, "0\n" },
		{ "pm_qos_no_power_off", "1", 1, "1\n" },
		{ "pm_qos_remote_wakeup", "1\n", 2, "1\n" },
		{ "pm_qos_no_power_off", "0", 1, "0\n" },
	};

	KTEST_ASSERT(t, qt_setup(t));
	KTEST_ASSERT(t, qt_add(t, &dev, "qt8", NULL, true));
	KTEST_EXPECT_STREQ(t, read_power("qt8", "pm_qos_latency_tolerance_us"), "auto\n");
	KTEST_EXPECT_STREQ(t, read_power("qt8", "pm_qos_resume_latency_us"), "error -2");
	KTEST_EXPECT_EQ(t, dev_pm_qos_update_flags(&dev, PM_QOS_FLAG_NO_POWER_OFF, true), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_expose_latency_limit(&dev, -1), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_expose_latency_limit(&dev, 100), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_expose_latency_limit(&dev, 100), -EEXIST);
	KTEST_EXPECT_EQ(t, dev_pm_qos_expose_flags(&dev, 0), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_expose_flags(&dev, 0), -EEXIST);
	KTEST_EXPECT_STREQ(t, read_power("qt8", "pm_qos_resume_latency_us"), "100\n");
	for (const auto &s : steps) {
		KTEST_EXPECT_EQ(t, write_power("qt8", s.file, s.text), s.ret);
		KTEST_EXPECT_STREQ(t, read_power("qt8", s.file), s.shows);
	}
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 16);
	KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_REMOTE_WAKEUP), PM_QOS_FLAGS_ALL);

	dev_pm_qos_hide_latency_limit(&dev);
	dev_pm_qos_hide_flags(&dev);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/qt8/power/pm_qos_resume_latency_us"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/qt8/power/pm_qos_no_power_off"), 0u);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_REMOTE_WAKEUP),
			PM_QOS_FLAGS_UNDEFINED);
	// Removal takes out whatever is still exposed.
	KTEST_EXPECT_EQ(t, dev_pm_qos_expose_latency_limit(&dev, 7), 0);
	KTEST_EXPECT_EQ(t, write_power("qt8", "pm_qos_latency_tolerance_us", "9"), 1);
	hook_value = 0;
	device_unregister(&dev);
	KTEST_EXPECT_EQ(t, hook_value, -1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_expose_latency_limit(&dev, 7), -EINVAL);
	bus_unregister(&qt_bus);
}

KTEST_SUITE(dev_pm_qos, KTEST_CASE(resume_latency), KTEST_CASE(flag_queries),
	    KTEST_CASE(latency_tolerance), KTEST_CASE(ancestor_requests),
	    KTEST_CASE(exposed_files));
