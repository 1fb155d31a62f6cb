// Subsystem data and clock lists: the reference count of the data, clocks acquired and gated
// around suspend and resume, entries whose clock cannot be found, removal by name, disposal
// last-added first, and a bus notifier block that gives new devices a domain and their clocks.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/pm_clock.h>
#include <norvo/clk.h>
#include <norvo/device.h>
#include <norvo/list.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>

static struct bus_type ct_bus = {
	.name = "clktbus",
};

static void ct_release(struct device *) {}

static bool ct_add(struct ktest *t, struct device *dev, const char *name)
{
	memset(dev, 0, sizeof(*dev));
	dev->bus = &ct_bus;
	dev->release = ct_release;
	dev->init_name = name;
	KTEST_EXPECT_EQ(t, device_register(dev), 0);
	return dev->kobj.state_in_sysfs;
}

static struct pm_clock_entry *entry(struct device *dev, int n)
{
	struct pm_clock_entry *ce;

	list_for_each_entry(ce, &dev->power.subsys_data->clock_list, node)
		if (n-- == 0)
			return ce;
	return NULL;
}

static int entries(struct device *dev)
{
	int n = 0;

	if (!dev->power.subsys_data)
		return -1;
	while (entry(dev, n))
		n++;
	return n;
}

static void subsys_data_refcount(struct ktest *t)
{
	static struct device dev;

	KTEST_ASSERT(t, bus_register(&ct_bus) == 0);
	KTEST_ASSERT(t, ct_add(t, &dev, "ct0"));
	KTEST_EXPECT_EQ(t, pm_clk_add(&dev, "fck"), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_pm_get_subsys_data(&dev), 0);
	struct pm_subsys_data *psd = dev.power.subsys_data;
	KTEST_EXPECT_EQ(t, pm_clk_create(&dev), 0);
	KTEST_EXPECT(t, dev.power.subsys_data == psd);
	KTEST_EXPECT_EQ(t, psd->refcount, 2u);
	dev_pm_put_subsys_data(&dev);
	KTEST_EXPECT(t, dev.power.subsys_data == psd);
	KTEST_EXPECT_EQ(t, psd->refcount, 1u);
	dev_pm_put_subsys_data(&dev);
	KTEST_EXPECT(t, dev.power.subsys_data == NULL);
	dev_pm_put_subsys_data(&dev);
	device_unregister(&dev);
	bus_unregister(&ct_bus);
}

// Two clocks the caller holds and a name that resolves to nothing (kept, in error).
static void clock_list(struct ktest *t)
{
	static struct device dev;
	static struct clk c1 = { "c1" }, c2 = { "c2" }, c3 = { "c3" };
	struct ktest_log log;

	KTEST_ASSERT(t, bus_register(&ct_bus) == 0);
	KTEST_ASSERT(t, ct_add(t, &dev, "ct1"));
	KTEST_ASSERT(t, pm_clk_create(&dev) == 0);
	KTEST_EXPECT_EQ(t, pm_clk_add_clk(&dev, &c1), 0);
	KTEST_EXPECT_EQ(t, pm_clk_add(&dev, "absent"), 0);
	KTEST_EXPECT_EQ(t, pm_clk_add_clk(&dev, &c2), 0);
	KTEST_EXPECT_EQ(t, pm_clk_add_clk(&dev, (struct clk *)ERR_PTR(-EPROBE_DEFER)), -ENOENT);
	KTEST_EXPECT_EQ(t, entries(&dev), 3);
	KTEST_EXPECT_EQ(t, entry(&dev, 0)->status, PCE_STATUS_ACQUIRED);
	KTEST_EXPECT_EQ(t, entry(&dev, 1)->status, PCE_STATUS_ERROR);
	KTEST_EXPECT_STREQ(t, entry(&dev, 1)->con_id, "absent");
	KTEST_EXPECT_EQ(t, c1.prepare_count, 1u);
	KTEST_EXPECT_EQ(t, c1.refs, 1);

	// Resume enables every good clock, a second resume once more (the clock layer counts);
	// suspend disables each once.
	KTEST_EXPECT_EQ(t, pm_clk_resume(&dev), 0);
	KTEST_EXPECT_EQ(t, entry(&dev, 0)->status, PCE_STATUS_ENABLED);
	KTEST_EXPECT_EQ(t, entry(&dev, 1)->status, PCE_STATUS_ERROR);
	KTEST_EXPECT_EQ(t, pm_clk_resume(&dev), 0);
	KTEST_EXPECT_EQ(t, c1.enable_count, 2u);
	KTEST_EXPECT_EQ(t, c2.enable_count, 2u);
	KTEST_EXPECT_EQ(t, pm_clk_suspend(&dev), 0);
	KTEST_EXPECT_EQ(t, c1.enable_count, 1u);
	KTEST_EXPECT_EQ(t, entry(&dev, 2)->status, PCE_STATUS_ACQUIRED);
	KTEST_EXPECT_EQ(t, pm_clk_suspend(&dev), 0);
	KTEST_EXPECT_EQ(t, c1.enable_count, 1u);

	// A clock that cannot be enabled is reported and keeps its state.
	KTEST_EXPECT_EQ(t, pm_clk_add_clk(&dev, &c3), 0);
	clk_unprepare(&c3);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, pm_clk_resume(&dev), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "__pm_clk_enable: failed to enable clk"), 1);
	KTEST_EXPECT_EQ(t, entry(&dev, 3)->status, PCE_STATUS_ACQUIRED);
	clk_prepare(&c3);
	KTEST_EXPECT_EQ(t, pm_clk_suspend(&dev), 0);

	// By name: the unnamed request takes the first unnamed entry, never a named one.
	pm_clk_remove(&dev, "absent");
	KTEST_EXPECT_EQ(t, entries(&dev), 3);
	pm_clk_remove(&dev, "absent");
	KTEST_EXPECT_EQ(t, entries(&dev), 3);
	pm_clk_remove(&dev, NULL);
	KTEST_EXPECT_EQ(t, entries(&dev), 2);
	KTEST_EXPECT(t, entry(&dev, 0)->clk == &c2);
	KTEST_EXPECT_EQ(t, c1.prepare_count, 0u);
	KTEST_EXPECT_EQ(t, c1.refs, 0);

	KTEST_EXPECT_EQ(t, pm_clk_resume(&dev), 0);
	pm_clk_destroy(&dev);
	KTEST_EXPECT(t, dev.power.subsys_data == NULL);
	KTEST_EXPECT_EQ(t, c2.enable_count, 1u);
	KTEST_EXPECT_EQ(t, c2.prepare_count, 0u);
	KTEST_EXPECT_EQ(t, c2.refs, 0);
	KTEST_EXPECT_EQ(t, c3.enable_count, 0u);
	KTEST_EXPECT_EQ(t, c3.refs, 0);
	device_unregister(&dev);
	bus_unregister(&ct_bus);
}

static struct dev_pm_domain ct_domain;

// A device added to the bus gets the domain and one entry per connection name, in order; one
// that has a domain already is left alone; removal takes both away.
static void bus_notifier(struct ktest *t)
{
	static const char *const names[] = { "fck", "ick", NULL };
	static struct pm_clk_notifier_block nb = { {}, &ct_domain, names };
	static struct dev_pm_domain other;
	static struct device dev, owned;

	KTEST_ASSERT(t, bus_register(&ct_bus) == 0);
	pm_clk_add_notifier(&ct_bus, &nb);
	KTEST_ASSERT(t, ct_add(t, &dev, "ct2"));
	KTEST_EXPECT(t, dev.pm_domain == &ct_domain);
	KTEST_EXPECT_EQ(t, entries(&dev), 2);
	KTEST_EXPECT_STREQ(t, entry(&dev, 0)->con_id, "fck");
	KTEST_EXPECT_STREQ(t, entry(&dev, 1)->con_id, "ick");

	memset(&owned, 0, sizeof(owned));
	owned.bus = &ct_bus;
	owned.release = ct_release;
	owned.init_name = "ct3";
	owned.pm_domain = &other;
	KTEST_EXPECT_EQ(t, device_register(&owned), 0);
	KTEST_EXPECT(t, owned.pm_domain == &other);
	KTEST_EXPECT(t, owned.power.subsys_data == NULL);

	device_unregister(&dev);
	KTEST_EXPECT(t, dev.pm_domain == NULL);
	KTEST_EXPECT(t, dev.power.subsys_data == NULL);
	device_unregister(&owned);
	KTEST_EXPECT(t, owned.pm_domain == &other);
	bus_unregister_notifier(&ct_bus, &nb.nb);
	bus_unregister(&ct_bus);
}

KTEST_SUITE(pm_clk, KTEST_CASE(subsys_data_refcount), KTEST_CASE(clock_list),
	    KTEST_CASE(bus_notifier));
