// Attribute containers and transport classes: class devices for every matching container, their
// attribute files, the busy refusal of unregistration, the transport life cycle with its hooks
// and statistics group, and anonymous classes that make no class devices.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/transport_class.h>
#include <norvo/sysfs.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/syscalls.h>

#define MNT "/kt-ac"

static char buf[256];
static struct device *target;

static int match_target(struct attribute_container *, struct device *dev)
{
	return dev == target;
}

static ssize_t level_show(struct device *, struct device_attribute *, char *b)
{
	return sprintf(b, "7\n");
}
static DEVICE_ATTR_RO(level);

static struct device_attribute *file_attrs[] = { &dev_attr_level, NULL };

static struct attribute *group_attrs[] = { &dev_attr_level.attr, NULL };
static const struct attribute_group level_group = { .name = NULL, .attrs = group_attrs };

static struct class_ class_a = { .name = "ktac-a" };
static struct class_ class_b = { .name = "ktac-b" };
static struct attribute_container cont_a = {
	.class_ = &class_a, .grp = NULL, .attrs = file_attrs, .match = match_target,
};
static struct attribute_container cont_b = {
	.class_ = &class_b, .grp = &level_group, .attrs = NULL, .match = match_target,
};

static int refs(struct device *dev)
{
	return atomic_read(&dev->kobj.kref.refcount);
}

static void class_devices_per_container(struct ktest *t)
{
	struct device *cd;
	int before;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	target = root_device_register("ktac-root");
	KTEST_ASSERT(t, !IS_ERR(target));
	KTEST_ASSERT(t, class_register(&class_a) == 0 && class_register(&class_b) == 0);
	KTEST_EXPECT_EQ(t, attribute_container_register(&cont_a), 0);
	KTEST_EXPECT_EQ(t, attribute_container_register(&cont_b), 0);
	before = refs(target);

	attribute_container_add_device(target, NULL);
	// One class device per container, each named like the device, each holding it.
	KTEST_EXPECT_GT(t, refs(target), before + 1);
	cd = attribute_container_find_class_device(&cont_a, target);
	KTEST_ASSERT(t, cd != NULL);
	KTEST_EXPECT_STREQ(t, dev_name(cd), "ktac-root");
	KTEST_EXPECT(t, cd->parent == target);
	KTEST_EXPECT(t, attribute_container_classdev_to_container(cd) == &cont_a);
	KTEST_EXPECT(t, attribute_container_find_class_device(&cont_b, target) != cd);
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/class/ktac-a/ktac-root/level", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "7\n");
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/class/ktac-b/ktac-root/level", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "7\n");

	// Busy while it has a class device.
	KTEST_EXPECT_EQ(t, attribute_container_unregister(&cont_a), -EBUSY);
	attribute_container_remove_device(target, NULL);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktac-a/ktac-root"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktac-b/ktac-root"), 0u);
	KTEST_EXPECT(t, attribute_container_find_class_device(&cont_a, target) == NULL);
	KTEST_EXPECT_EQ(t, refs(target), before);
	KTEST_EXPECT_EQ(t, attribute_container_unregister(&cont_a), 0);
	KTEST_EXPECT_EQ(t, attribute_container_unregister(&cont_b), 0);
	class_unregister(&class_b);
	class_unregister(&class_a);
	root_device_unregister(target);
}

// ---- transport classes -----------------------------------------------------------------------

static int setups, configures, removes;
static struct device *seen_classdev;
static bool seen_in_sysfs;

static int tc_setup(struct transport_container *, struct device *dev, struct device *classdev)
{
	setups++;
	seen_classdev = classdev;
	seen_in_sysfs = classdev && classdev->kobj.state_in_sysfs;
	return dev == target ? 0 : -EINVAL;
}

static int tc_configure(struct transport_container *, struct device *, struct device *classdev)
{
	configures++;
	seen_classdev = classdev;
	return 0;
}

static int tc_remove(struct transport_container *, struct device *, struct device *)
{
	removes++;
	return 0;
}

static struct attribute *stat_attrs[] = { &dev_attr_level.attr, NULL };
static const struct attribute_group stat_group = { .name = "statistics", .attrs = stat_attrs };

static struct transport_class tclass = {
	.class_ = { .name = "ktac-t" },
	.setup = tc_setup,
	.configure = tc_configure,
	.remove = tc_remove,
};

static struct transport_container tcont = {
	.ac = { .class_ = &tclass.class_, .grp = &level_group, .attrs = NULL,
		.match = match_target },
	.statistics = &stat_group,
};

static struct anon_transport_class anon = {
	.tclass = { .class_ = { .name = "ktac-anon" }, .configure = tc_configure },
	.container = { .match = match_target },
};

static void transport_life_cycle(struct ktest *t)
{
	int before;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	target = root_device_register("ktac-tdev");
	KTEST_ASSERT(t, !IS_ERR(target));
	KTEST_ASSERT(t, transport_class_register(&tclass) == 0);
	KTEST_ASSERT(t, transport_container_register(&tcont) == 0);
	before = refs(target);
	setups = configures = removes = 0;

	// Set up: named and initialised, not yet in sysfs.
	transport_setup_device(target);
	KTEST_EXPECT_EQ(t, setups, 1);
	KTEST_EXPECT(t, seen_classdev == attribute_container_find_class_device(&tcont.ac, target));
	KTEST_EXPECT(t, !seen_in_sysfs);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktac-t/ktac-tdev"), 0u);

	transport_add_device(target);
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/class/ktac-t/ktac-tdev/level", buf, sizeof(buf)), 0);
	KTEST_EXPECT_GT(t, ktest_read_file(MNT "/class/ktac-t/ktac-tdev/statistics/level", buf,
					   sizeof(buf)),
			0);
	KTEST_EXPECT_STREQ(t, buf, "7\n");

	transport_configure_device(target);
	KTEST_EXPECT_EQ(t, configures, 1);

	transport_remove_device(target);
	KTEST_EXPECT_EQ(t, removes, 1);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktac-t/ktac-tdev"), 0u);
	// Until destroyed the class device still holds the device.
	KTEST_EXPECT_GT(t, refs(target), before);
	transport_destroy_device(target);
	KTEST_EXPECT_EQ(t, refs(target), before);
	KTEST_EXPECT(t, attribute_container_find_class_device(&tcont.ac, target) == NULL);

	transport_container_unregister(&tcont);
	transport_class_unregister(&tclass);
	root_device_unregister(target);
}

static void anonymous_class_has_no_class_devices(struct ktest *t)
{
	int before;

	target = root_device_register("ktac-anondev");
	KTEST_ASSERT(t, !IS_ERR(target));
	KTEST_ASSERT(t, anon_transport_class_register(&anon) == 0);
	before = refs(target);
	setups = configures = removes = 0;

	transport_setup_device(target);
	transport_add_device(target);
	KTEST_EXPECT(t, attribute_container_find_class_device(&anon.container, target) == NULL);
	KTEST_EXPECT_EQ(t, refs(target), before);
	// Triggers still reach the class, once per matching container, without a class device.
	seen_classdev = target;
	transport_configure_device(target);
	KTEST_EXPECT_EQ(t, configures, 1);
	KTEST_EXPECT(t, seen_classdev == NULL);
	transport_remove_device(target);
	transport_destroy_device(target);
	KTEST_EXPECT_EQ(t, refs(target), before);

	anon_transport_class_unregister(&anon);
	root_device_unregister(target);
}

KTEST_SUITE(attribute_container, KTEST_CASE(class_devices_per_container),
	    KTEST_CASE(transport_life_cycle), KTEST_CASE(anonymous_class_has_no_class_devices));
