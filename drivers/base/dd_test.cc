// Driver binding on a bus of the suite's own: which driver a probe result leaves a device with,
// what the log says about it, the bind/unbind/drivers_probe/drivers_autoprobe files, deferred
// probes retried once their supplier binds, and the order of unbinding.
#include "base.h"
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/notifier.h>
#include <norvo/slab.h>
#include <norvo/stat.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>

#define MNT "/kt-dd"
#define DRV MNT "/bus/dbtbus/drivers"

#define U(s) ktest_user_str(s)

static char buf[256];

static long write_file(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

static const char *link_of(const char *path)
{
	long n = sys_readlink(U(path), ktest_user_ptr(buf), sizeof(buf) - 1);

	buf[n > 0 ? n : 0] = '\0';
	return buf;
}

// ---- the fixture: a bus, three drivers, devices "dbt<id>" ---------------------------------------

// What happened, in order: "probe-a0" (driver a probed device 0), "remove-a0", and, while
// notices is set, the bus notices "bind-a", "bound-a", "unbind-a" (naming the device's driver)
// and "unbound" (the device has none by then).
static char trace[512];
static bool notices;

static __printf(1, 2) void tr(const char *fmt, ...)
{
	size_t len = strlen(trace);
	va_list args;

	if (len)
		len += scnprintf(trace + len, sizeof(trace) - len, " ");
	va_start(args, fmt);
	vscnprintf(trace + len, sizeof(trace) - len, fmt, args);
	va_end(args);
}

struct dbt_driver {
	struct device_driver drv;
	char tag;
	unsigned int accept; // bit per device id the bus lets this driver take
	int result[16];      // probe result per device id
	int (*decide)(struct device *dev);
};

static struct dbt_driver *to_dbt(struct device_driver *drv)
{
	return container_of(drv, struct dbt_driver, drv);
}

static char tag_of(struct device *dev)
{
	return dev->driver ? to_dbt(dev->driver)->tag : '-';
}

static int dbt_match(struct device *dev, struct device_driver *drv)
{
	return (to_dbt(drv)->accept >> dev->id) & 1;
}

static struct bus_type dbt_bus = {
	.name = "dbtbus",
	.dev_name = "dbt",
	.match = dbt_match,
};

static int dbt_probe(struct device *dev)
{
	struct dbt_driver *d = to_dbt(dev->driver);
	int ret = d->decide ? d->decide(dev) : d->result[dev->id];

	tr("probe-%c%u", d->tag, dev->id);
	// Left behind on purpose: the core must clear it when the probe fails.
	dev_set_drvdata(dev, d);
	return ret;
}

static int dbt_remove(struct device *dev)
{
	tr("remove-%c%u", tag_of(dev), dev->id);
	return 0;
}

static struct dbt_driver drv_a, drv_b, drv_c;

static void dbt_driver_init(struct dbt_driver *d, const char *name, char tag)
{
	memset(d, 0, sizeof(*d));
	d->drv.name = name;
	d->drv.bus = &dbt_bus;
	d->drv.probe = dbt_probe;
	d->drv.remove = dbt_remove;
	d->tag = tag;
}

static int dbt_notify(struct notifier_block *, unsigned long action, void *data)
{
	char tag = tag_of((struct device *)data);

	if (!notices)
		return NOTIFY_OK;
	switch (action) {
	case BUS_EVENT_BIND_DRIVER:
		tr("bind-%c", tag);
		break;
	case BUS_EVENT_BOUND_DRIVER:
		tr("bound-%c", tag);
		break;
	case BUS_EVENT_UNBIND_DRIVER:
		tr("unbind-%c", tag);
		break;
	case BUS_EVENT_UNBOUND_DRIVER:
		tr("unbound");
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block dbt_nb = { .notifier_call = dbt_notify };

static void dbt_release(struct device *dev)
{
	kfree(dev);
}

static struct device *dbt_device(unsigned int id)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return NULL;
	device_initialize(dev);
	dev->bus = &dbt_bus;
	dev->id = id;
	dev->release = dbt_release;
	return dev;
}

static struct device *dbt_add(struct ktest *t, unsigned int id)
{
	struct device *dev = dbt_device(id);

	KTEST_EXPECT(t, dev != NULL);
	if (dev && device_add(dev)) {
		KTEST_EXPECT(t, !"device_add failed");
		put_device(dev);
		return NULL;
	}
	return dev;
}

// The bus and drivers a, b, c (registered in that order), none accepting anything yet.
static bool dbt_setup(struct ktest *t)
{
	trace[0] = '\0';
	notices = true;
	dbt_driver_init(&drv_a, "dbt_a", 'a');
	dbt_driver_init(&drv_b, "dbt_b", 'b');
	dbt_driver_init(&drv_c, "dbt_c", 'c');
	if (!ktest_sysfs_at(t, MNT) || bus_register(&dbt_bus) != 0)
		return false;
	KTEST_EXPECT_EQ(t, bus_register_notifier(&dbt_bus, &dbt_nb), 0);
	KTEST_EXPECT_EQ(t, driver_register(&drv_a.drv), 0);
	KTEST_EXPECT_EQ(t, driver_register(&drv_b.drv), 0);
	KTEST_EXPECT_EQ(t, driver_register(&drv_c.drv), 0);
	return true;
}

static void dbt_teardown(void)
{
	driver_unregister(&drv_c.drv);
	driver_unregister(&drv_b.drv);
	driver_unregister(&drv_a.drv);
	bus_unregister_notifier(&dbt_bus, &dbt_nb);
	bus_unregister(&dbt_bus);
}

// Deferred retries run on their own work queue: wait (guest time) until dev is on its driver's
// list, then until that probe has finished.
static bool wait_bound(struct device *dev)
{
	for (int i = 0; i < 200 && !klist_node_attached(&dev->p->knode_driver); i++)
		msleep(10);
	wait_for_device_probe();
	return klist_node_attached(&dev->p->knode_driver);
}

// ---- probe results ------------------------------------------------------------------------------

enum { REJECT = 1 }; // in the table: the bus's match turns driver a away

static void probe_result_decides_the_driver(struct ktest *t)
{
	static const struct {
		int a, b;
		char bound;
		const char *trace;
		const char *logged; // the warning a failed probe leaves, or NULL for none
	} cases[] = {
		{ 0, 0, 'a', "bind-a probe-a0 bound-a", NULL },
		{ -ENODEV, 0, 'b', "bind-a probe-a0 bind-b probe-b0 bound-b", NULL },
		{ -ENXIO, 0, 'b', "bind-a probe-a0 bind-b probe-b0 bound-b", NULL },
		{ -EINVAL, 0, 'b', "bind-a probe-a0 bind-b probe-b0 bound-b",
		  "dbt_a: probe of dbt0 failed with error -22" },
		{ -EIO, -ENXIO, '-', "bind-a probe-a0 bind-b probe-b0",
		  "dbt_a: probe of dbt0 failed with error -5" },
		{ REJECT, 0, 'b', "bind-b probe-b0 bound-b", NULL },
	};

	for (const auto &c : cases) {
		struct ktest_log log;
		struct device *dev;

		KTEST_ASSERT(t, dbt_setup(t));
		drv_a.accept = c.a == REJECT ? 0 : 1;
		drv_a.result[0] = c.a;
		drv_b.accept = 1;
		drv_b.result[0] = c.b;
		ktest_log_start(&log);
		dev = dbt_add(t, 0);
		KTEST_ASSERT(t, dev != NULL);
		KTEST_EXPECT_STREQ(t, trace, c.trace);
		KTEST_EXPECT_EQ(t, tag_of(dev), c.bound);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.logged ? c.logged : "probe of dbt0"),
				c.logged ? 1 : 0);
		if (c.bound == '-') {
			KTEST_EXPECT(t, dev_get_drvdata(dev) == NULL);
			KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/dbt0/driver"), 0u);
			KTEST_EXPECT_EQ(t, ktest_mode_of(DRV "/dbt_a/dbt0"), 0u);
		} else {
			char want[64];

			snprintf(want, sizeof(want), "../../bus/dbtbus/drivers/dbt_%c", c.bound);
			KTEST_EXPECT_STREQ(t, link_of(MNT "/devices/dbt0/driver"), want);
			snprintf(want, sizeof(want), DRV "/dbt_%c/dbt0", c.bound);
			KTEST_EXPECT_STREQ(t, link_of(want), "../../../../devices/dbt0");
		}
		trace[0] = '\0';
		device_unregister(dev);
		if (c.bound != '-') {
			char want[64];

			snprintf(want, sizeof(want), "unbind-%c remove-%c0 unbound", c.bound,
				 c.bound);
			KTEST_EXPECT_STREQ(t, trace, want);
		} else {
			KTEST_EXPECT_STREQ(t, trace, "");
		}
		dbt_teardown();
	}
}

// A driver registered after its device finds it; a driver that set itself as the device's
// driver before registration is only recorded, never probed.
static void attach_from_either_side(struct ktest *t)
{
	struct device *early, *preset;

	KTEST_ASSERT(t, dbt_setup(t));
	early = dbt_add(t, 1);
	KTEST_ASSERT(t, early != NULL);
	KTEST_EXPECT_EQ(t, tag_of(early), '-');
	driver_unregister(&drv_b.drv);
	drv_b.accept = 1u << 1;
	trace[0] = '\0';
	KTEST_EXPECT_EQ(t, driver_register(&drv_b.drv), 0);
	KTEST_EXPECT_STREQ(t, trace, "bind-b probe-b1 bound-b");
	KTEST_EXPECT_EQ(t, tag_of(early), 'b');

	preset = dbt_device(2);
	KTEST_ASSERT(t, preset != NULL);
	preset->driver = &drv_c.drv; // drv_c's match refuses device 2: the preset wins anyway
	trace[0] = '\0';
	KTEST_EXPECT_EQ(t, device_add(preset), 0);
	KTEST_EXPECT_STREQ(t, trace, "bind-c bound-c");
	KTEST_EXPECT_STREQ(t, link_of(MNT "/devices/dbt2/driver"), "../../bus/dbtbus/drivers/dbt_c");

	device_unregister(preset);
	device_unregister(early);
	dbt_teardown();
}

// A driver unbinds from its devices newest first.
static void driver_detach_unbinds_newest_first(struct ktest *t)
{
	static const unsigned int order[] = { 4, 1, 3 };
	struct device *devs[3];

	KTEST_ASSERT(t, dbt_setup(t));
	drv_a.accept = (1u << 1) | (1u << 3) | (1u << 4);
	for (int i = 0; i < 3; i++) {
		devs[i] = dbt_add(t, order[i]);
		KTEST_ASSERT(t, devs[i] != NULL);
	}
	trace[0] = '\0';
	driver_unregister(&drv_a.drv);
	KTEST_EXPECT_STREQ(t, trace, "unbind-a remove-a3 unbound unbind-a remove-a1 unbound "
				     "unbind-a remove-a4 unbound");
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, tag_of(devs[i]), '-');
		device_unregister(devs[i]);
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(DRV "/dbt_a"), 0u);
	// Registered again, the driver starts afresh.
	KTEST_EXPECT_EQ(t, driver_register(&drv_a.drv), 0);
	dbt_teardown();
}

// ---- the bus's and the drivers' files -------------------------------------------------------

static void bind_and_unbind_files(struct ktest *t)
{
	static const struct {
		const char *file, *text;
		long ret;
		char bound; // dbt0's driver afterwards
		const char *trace;
	} steps[] = {
		{ DRV "/dbt_a/unbind", "dbt0", 4, '-', "unbind-a remove-a0 unbound" },
		{ DRV "/dbt_a/unbind", "dbt0", -ENODEV, '-', "" },
		{ DRV "/dbt_a/bind", "dbt0\n", 5, 'a', "bind-a probe-a0 bound-a" },
		{ DRV "/dbt_a/bind", "dbt0", -ENODEV, 'a', "" },      // already bound
		{ DRV "/dbt_b/bind", "dbt0", -ENODEV, 'a', "" },      // bound to another
		{ DRV "/dbt_b/unbind", "dbt0", -ENODEV, 'a', "" },    // not b's
		{ DRV "/dbt_a/bind", "nosuch", -ENODEV, 'a', "" },
		{ DRV "/dbt_b/unbind", "dbt1", -ENODEV, 'a', "" },    // unbound device
		{ DRV "/dbt_c/bind", "dbt1", -ENODEV, 'a', "" },      // the bus says no
		{ DRV "/dbt_b/bind", "dbt1\n", -ENODEV, 'a', "bind-b probe-b1" }, // probe fails
		{ DRV "/dbt_a/unbind", "dbt0\n", 5, '-', "unbind-a remove-a0 unbound" },
		{ DRV "/dbt_b/bind", "dbt0", 4, 'b', "bind-b probe-b0 bound-b" },
	};
	struct device *dev0, *dev1;

	KTEST_ASSERT(t, dbt_setup(t));
	drv_a.accept = 1;
	drv_b.accept = 3;
	drv_b.result[1] = -EINVAL;
	dev0 = dbt_add(t, 0);
	dev1 = dbt_add(t, 1);
	KTEST_ASSERT(t, dev0 != NULL && dev1 != NULL);
	KTEST_EXPECT_EQ(t, tag_of(dev0), 'a');
	KTEST_EXPECT_EQ(t, ktest_mode_of(DRV "/dbt_a/bind"), (u32)(S_IFREG | 0200));
	KTEST_EXPECT_EQ(t, ktest_mode_of(DRV "/dbt_a/unbind"), (u32)(S_IFREG | 0200));
	KTEST_EXPECT_EQ(t, ktest_mode_of(DRV "/dbt_a/uevent"), (u32)(S_IFREG | 0200));
	KTEST_EXPECT_EQ(t, write_file(DRV "/dbt_a/uevent", "change\n"), 7);

	for (const auto &s : steps) {
		trace[0] = '\0';
		KTEST_EXPECT_EQ(t, write_file(s.file, s.text), s.ret);
		KTEST_EXPECT_STREQ(t, trace, s.trace);
		KTEST_EXPECT_EQ(t, tag_of(dev0), s.bound);
		KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/dbt0/driver"),
				s.bound == '-' ? 0u : (u32)(S_IFLNK | 0777));
	}
	KTEST_EXPECT_EQ(t, tag_of(dev1), '-');
	device_unregister(dev1);
	device_unregister(dev0);
	dbt_teardown();

	// A driver that asks for no bind files gets none.
	dbt_driver_init(&drv_a, "dbt_a", 'a');
	drv_a.drv.suppress_bind_attrs = true;
	KTEST_ASSERT(t, bus_register(&dbt_bus) == 0);
	KTEST_EXPECT_EQ(t, driver_register(&drv_a.drv), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(DRV "/dbt_a/bind"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(DRV "/dbt_a/unbind"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(DRV "/dbt_a/uevent"), (u32)(S_IFREG | 0200));
	driver_unregister(&drv_a.drv);
	bus_unregister(&dbt_bus);
}

static void autoprobe_off_until_drivers_probe(struct ktest *t)
{
	struct device *dev;

	KTEST_ASSERT(t, dbt_setup(t));
	drv_a.accept = 1u << 5;
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/dbtbus/drivers_autoprobe"), (u32)(S_IFREG | 0644));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/dbtbus/drivers_probe"), (u32)(S_IFREG | 0200));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/dbtbus/uevent"), (u32)(S_IFREG | 0200));
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/bus/dbtbus/drivers_autoprobe", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, write_file(MNT "/bus/dbtbus/drivers_autoprobe", "0\n"), 2);
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/bus/dbtbus/drivers_autoprobe", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");

	dev = dbt_add(t, 5);
	KTEST_ASSERT(t, dev != NULL);
	KTEST_EXPECT_EQ(t, tag_of(dev), '-');
	KTEST_EXPECT_STREQ(t, trace, "");
	KTEST_EXPECT_EQ(t, write_file(MNT "/bus/dbtbus/drivers_probe", "nosuch"), -ENODEV);
	KTEST_EXPECT_EQ(t, write_file(MNT "/bus/dbtbus/drivers_probe", "dbt5\n"), 5);
	KTEST_EXPECT_EQ(t, tag_of(dev), 'a');
	// Already bound: nothing to do, and no error.
	KTEST_EXPECT_EQ(t, write_file(MNT "/bus/dbtbus/drivers_probe", "dbt5"), 4);
	KTEST_EXPECT_STREQ(t, trace, "bind-a probe-a5 bound-a");

	// Anything but a leading '0' turns it back on.
	KTEST_EXPECT_EQ(t, write_file(MNT "/bus/dbtbus/drivers_autoprobe", "yes"), 3);
	KTEST_EXPECT_EQ(t, ktest_read_file(MNT "/bus/dbtbus/drivers_autoprobe", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, write_file(MNT "/bus/dbtbus/uevent", "add"), 3);
	device_unregister(dev);
	dbt_teardown();
}

// ---- deferred probing -----------------------------------------------------------------------------

enum { SUPPLIER = 6, SUPPLIER_IN_PROBE = 9 };

static bool supplier_bound;
static struct device *supplier;
static struct ktest *current_test;

static int consumer_decide(struct device *dev)
{
	bool ready = supplier_bound;

	// The consumer's supplier turns up while its probe is still running, too late for it.
	if (dev->id == SUPPLIER_IN_PROBE && !supplier)
		supplier = dbt_add(current_test, SUPPLIER);
	return ready ? 0 : -EPROBE_DEFER;
}

static int supplier_decide(struct device *)
{
	supplier_bound = true;
	return 0;
}

static void deferred_probe_binds_once_supplier_does(struct ktest *t)
{
	struct ktest_log log;
	struct device *consumer, *gone;

	KTEST_ASSERT(t, dbt_setup(t));
	supplier_bound = false;
	supplier = NULL;
	drv_a.accept = (1u << 5) | (1u << 7);
	drv_a.decide = consumer_decide;
	drv_b.accept = 1u << SUPPLIER;
	drv_b.decide = supplier_decide;
	// The retry runs on the deferral work queue, alongside the supplier's last notice: only
	// the probes, which the retry's trigger orders, are traced.
	notices = false;
	ktest_log_start(&log);

	gone = dbt_add(t, 7);
	consumer = dbt_add(t, 5);
	KTEST_ASSERT(t, gone != NULL && consumer != NULL);
	KTEST_EXPECT_STREQ(t, trace, "probe-a7 probe-a5");
	KTEST_EXPECT_EQ(t, tag_of(consumer), '-');
	KTEST_EXPECT(t, !list_empty(&consumer->p->deferred_probe));
	// A deleted device leaves the deferred list: it must not be retried below.
	get_device(gone);
	device_unregister(gone);

	trace[0] = '\0';
	supplier = dbt_add(t, SUPPLIER);
	KTEST_ASSERT(t, supplier != NULL);
	KTEST_EXPECT(t, wait_bound(consumer));
	KTEST_EXPECT_EQ(t, tag_of(consumer), 'a');
	KTEST_EXPECT_STREQ(t, trace, "probe-b6 probe-a5");
	KTEST_EXPECT(t, list_empty(&consumer->p->deferred_probe));
	// Deferral is no failure: nothing at warning level.
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "probe of dbt"), 0);
	KTEST_EXPECT_EQ(t, driver_probe_done(), 0);

	put_device(gone);
	device_unregister(consumer);
	device_unregister(supplier);
	dbt_teardown();
}

// The supplier binds while the consumer's probe runs, before the consumer is on the deferred
// list: the binding's retry found nothing to do, so the deferral itself must start one.
static void deferral_during_a_binding_is_retried(struct ktest *t)
{
	struct device *consumer;

	KTEST_ASSERT(t, dbt_setup(t));
	supplier_bound = false;
	supplier = NULL;
	current_test = t;
	drv_a.accept = 1u << SUPPLIER_IN_PROBE;
	drv_a.decide = consumer_decide;
	drv_b.accept = 1u << SUPPLIER;
	drv_b.decide = supplier_decide;

	consumer = dbt_add(t, SUPPLIER_IN_PROBE);
	KTEST_ASSERT(t, consumer != NULL);
	KTEST_ASSERT(t, supplier != NULL);
	KTEST_EXPECT(t, wait_bound(consumer));
	KTEST_EXPECT_STREQ(t, trace, "bind-a bind-b probe-b6 bound-b probe-a9 bind-a probe-a9 bound-a");

	device_unregister(consumer);
	device_unregister(supplier);
	dbt_teardown();
}

// ---- registration and walks -----------------------------------------------------------------------

static int all_equal(const struct device *, const struct device *)
{
	return 0;
}

static int collect_ids(struct device *dev, void *data)
{
	tr("%u", dev->id);
	return dev->id == *(unsigned int *)data;
}

static int collect_tags(struct device_driver *drv, void *)
{
	tr("%c", to_dbt(drv)->tag);
	return 0;
}

static int sif_adds, sif_removes;

static int sif_add(struct device *, struct subsys_interface *)
{
	sif_adds++;
	return 0;
}

static void sif_remove(struct device *, struct subsys_interface *)
{
	sif_removes++;
}

static void registration_lookups_and_walks(struct ktest *t)
{
	static struct subsys_interface sif = {
		.name = "dbtsif",
		.subsys = &dbt_bus,
		.add_dev = sif_add,
		.remove_dev = sif_remove,
	};
	static struct dbt_driver twin;
	static struct bus_type unregistered = { .name = "dbtnone" };
	struct ktest_log log;
	struct device *devs[3], *found;
	unsigned int none = 99, stop = 1;

	KTEST_EXPECT_EQ(t, bus_for_each_dev(&unregistered, NULL, &none, collect_ids), -EINVAL);
	KTEST_EXPECT_EQ(t, bus_for_each_drv(&unregistered, NULL, NULL, collect_tags), -EINVAL);
	sif_adds = sif_removes = 0;
	KTEST_ASSERT(t, dbt_setup(t));
	dbt_driver_init(&twin, "dbt_b", 't');
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, driver_register(&twin.drv), -EBUSY);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Error: Driver 'dbt_b' is already registered, aborting..."), 1);
	KTEST_EXPECT(t, driver_find("dbt_b", &dbt_bus) == &drv_b.drv);
	KTEST_EXPECT(t, driver_find("dbt_x", &dbt_bus) == NULL);

	for (unsigned int i = 0; i < 3; i++) {
		devs[i] = dbt_add(t, i);
		KTEST_ASSERT(t, devs[i] != NULL);
	}
	KTEST_EXPECT_EQ(t, subsys_interface_register(&sif), 0);
	KTEST_EXPECT_EQ(t, sif_adds, 3);

	trace[0] = '\0';
	KTEST_EXPECT_EQ(t, bus_for_each_drv(&dbt_bus, NULL, NULL, collect_tags), 0);
	KTEST_EXPECT_STREQ(t, trace, "a b c");
	trace[0] = '\0';
	KTEST_EXPECT_EQ(t, bus_for_each_dev(&dbt_bus, devs[0], &stop, collect_ids), 1);
	KTEST_EXPECT_STREQ(t, trace, "1");
	// Calling every pair equal puts each device before those already placed.
	bus_sort_breadthfirst(&dbt_bus, all_equal);
	trace[0] = '\0';
	KTEST_EXPECT_EQ(t, bus_for_each_dev(&dbt_bus, NULL, &none, collect_ids), 0);
	KTEST_EXPECT_STREQ(t, trace, "2 1 0");

	found = bus_find_device_by_name(&dbt_bus, NULL, "dbt1\n");
	KTEST_EXPECT(t, found == devs[1]);
	put_device(found);
	found = subsys_find_device_by_id(&dbt_bus, 0, devs[1]);
	KTEST_EXPECT(t, found == devs[0]);
	put_device(found);
	found = subsys_find_device_by_id(&dbt_bus, 2, devs[1]);
	KTEST_EXPECT(t, found == devs[2]);
	put_device(found);
	KTEST_EXPECT(t, subsys_find_device_by_id(&dbt_bus, 7, NULL) == NULL);

	for (unsigned int i = 0; i < 3; i++)
		device_unregister(devs[i]);
	KTEST_EXPECT_EQ(t, sif_removes, 3);
	subsys_interface_unregister(&sif);
	KTEST_EXPECT_EQ(t, sif_removes, 3);
	dbt_teardown();
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/dbtbus"), 0u);
}

KTEST_SUITE(driver_binding, KTEST_CASE(probe_result_decides_the_driver),
	    KTEST_CASE(attach_from_either_side), KTEST_CASE(driver_detach_unbinds_newest_first),
	    KTEST_CASE(bind_and_unbind_files), KTEST_CASE(autoprobe_off_until_drivers_probe),
	    KTEST_CASE(deferred_probe_binds_once_supplier_does),
	    KTEST_CASE(deferral_during_a_binding_is_retried),
	    KTEST_CASE(registration_lookups_and_walks));
