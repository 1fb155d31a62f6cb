// Device properties from _DSD (tools/aml_vectors.py, table "dsd"): values of every kind read
// through the ACPI calls and through the unified property interface, reference groups, the
// packages that are thrown away whole, and matching and aliases by "compatible".
#include "internal.h"
#include "acpi_test.h"
#include "../../platform/acpica/aml_kit.h"
#include <norvo/acpi.h>
#include <norvo/errno.h>
#include <norvo/ktest.h>
#include <norvo/platform_device.h>
#include <norvo/property.h>
#include <norvo/string.h>

AML_TEST_TABLE(dsd);

static bool fixture_ready;

static bool setup_fixture(struct ktest *t)
{
	if (!acpi_test_mounted(t))
		return false;
	if (fixture_ready)
		return true;
	if (acpi_scan_init() == -EBUSY)
		KTEST_EXPECT_EQ(t, acpi_sysfs_init(), 0);
	if (!aml_kit_load(t, aml_dsd))
		return false;
	acpi_handle h;
	KTEST_EXPECT_EQ(t, acpi_get_handle(NULL, "\\NVD0", &h), AE_OK);
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();
	fixture_ready = true;
	return true;
}

static const char *modalias_of(struct acpi_device *adev)
{
	static char buf[256];
	char path[128];

	snprintf(path, sizeof(path), SYS "/bus/acpi/devices/%s/modalias", dev_name(&adev->dev));
	if (ktest_read_file(path, buf, sizeof(buf)) < 0)
		buf[0] = '\0';
	return buf;
}

// ---- reading values ----------------------------------------------------------------------------

static void typed_lookups(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *prop = acpi_test_adev("\\NVD0.PROP");
	const union acpi_object *obj = NULL;
	KTEST_ASSERT(t, prop && prop->data.properties);

	// The first property of a name wins; a type of "any" takes every value.
	KTEST_EXPECT_EQ(t, acpi_dev_get_property(prop, "int", ACPI_TYPE_INTEGER, &obj), 0);
	KTEST_EXPECT(t, obj && obj->integer.value == 256);
	KTEST_EXPECT_EQ(t, acpi_dev_prop_get(prop, "str", &obj), 0);
	KTEST_EXPECT(t, obj && obj->type == ACPI_TYPE_STRING && !strcmp(obj->string.pointer, "hello"));
	KTEST_EXPECT_EQ(t, acpi_dev_get_property(prop, "str", ACPI_TYPE_INTEGER, &obj), -EPROTO);
	KTEST_EXPECT_EQ(t, acpi_dev_get_property(prop, "INT", ACPI_TYPE_ANY, &obj), -ENODATA);
	KTEST_EXPECT_EQ(t, acpi_dev_get_property(prop, NULL, ACPI_TYPE_ANY, &obj), -EINVAL);
	KTEST_EXPECT_EQ(t, acpi_dev_get_property(NULL, "int", ACPI_TYPE_ANY, &obj), -EINVAL);
	// The data of another UUID is no property of the device.
	KTEST_EXPECT_EQ(t, acpi_dev_prop_get(prop, "node", &obj), -ENODATA);
	KTEST_EXPECT_EQ(t, acpi_dev_prop_get(acpi_test_adev("\\NVD0.RF1"), "int", &obj), -ENODATA);

	KTEST_EXPECT_EQ(t, acpi_dev_get_property_array(prop, "strs", ACPI_TYPE_STRING, &obj), 0);
	KTEST_EXPECT(t, obj && obj->package.count == 3);
	KTEST_EXPECT_EQ(t, acpi_dev_get_property_array(prop, "mixed", ACPI_TYPE_INTEGER, &obj),
			-EPROTO);
	KTEST_EXPECT_EQ(t, acpi_dev_get_property_array(prop, "mixed", ACPI_TYPE_ANY, &obj), 0);
	KTEST_EXPECT_EQ(t, acpi_dev_get_property_array(prop, "int", ACPI_TYPE_ANY, &obj), -EPROTO);
}

static void single_values(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *prop = acpi_test_adev("\\NVD0.PROP");
	KTEST_ASSERT(t, prop);
	static const struct {
		const char *name;
		enum dev_prop_type type;
		int ret;
		u64 value;
	} cases[] = {
		{ "int", DEV_PROP_U8, -EOVERFLOW, 0 },
		{ "int", DEV_PROP_U16, 0, 256 },
		{ "big", DEV_PROP_U32, -EOVERFLOW, 0 },
		{ "big", DEV_PROP_U64, 0, 0x123456789ull },
		{ "str", DEV_PROP_U32, -EPROTO, 0 },
		{ "int", DEV_PROP_MAX, -EINVAL, 0 },
		{ "none", DEV_PROP_U32, -ENODATA, 0 },
	};

	for (const auto &c : cases) {
		u64 v = 0;
		int ret = acpi_dev_prop_read_single(prop, c.name, c.type, &v);

		KTEST_EXPECT_MSG(t, ret == c.ret && (ret || v == c.value),
				 "%s as type %d: %d, %llu", c.name, c.type, ret,
				 (unsigned long long)v);
	}
	const char *s = NULL;
	KTEST_EXPECT_EQ(t, acpi_dev_prop_read_single(prop, "str", DEV_PROP_STRING, &s), 0);
	KTEST_EXPECT_STREQ(t, s, "hello");
	KTEST_EXPECT_EQ(t, acpi_dev_prop_read_single(prop, "int", DEV_PROP_STRING, &s), -EPROTO);
	KTEST_EXPECT_EQ(t, acpi_dev_prop_read_single(prop, "int", DEV_PROP_U32, NULL), -EINVAL);
}

// Arrays through the unified interface, on a device whose only node is the ACPI one: every
// width, buffers shorter and longer than the property, and the count asked for with no buffer.
static void arrays_through_the_device(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *prop = acpi_test_adev("\\NVD0.PROP");
	KTEST_ASSERT(t, prop);
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	KTEST_ASSERT(t, dev);
	dev->fwnode = acpi_fwnode_handle(prop);

	u8 b[4] = { 0xee, 0xee, 0xee, 0xee };
	KTEST_EXPECT_EQ(t, device_property_read_u8_array(dev, "u8s", b, 2), 0);
	KTEST_EXPECT(t, b[0] == 1 && b[1] == 2 && b[2] == 0xee);
	KTEST_EXPECT_EQ(t, device_property_read_u8_array(dev, "u8s", b, 4), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, device_property_read_u8_array(dev, "u8s", NULL, 0), 3);
	KTEST_EXPECT_EQ(t, device_property_read_u8_array(dev, "u8s", b, 0), -EINVAL);
	u16 w[2];
	KTEST_EXPECT_EQ(t, device_property_read_u16_array(dev, "wide", w, 2), -EOVERFLOW);
	u32 d[2] = {};
	KTEST_EXPECT_EQ(t, device_property_read_u32_array(dev, "wide", d, 2), 0);
	KTEST_EXPECT(t, d[0] == 1 && d[1] == 0x10000);
	u64 q[3] = {};
	KTEST_EXPECT_EQ(t, device_property_read_u64_array(dev, "u8s", q, 3), 0);
	KTEST_EXPECT(t, q[0] == 1 && q[2] == 3);
	KTEST_EXPECT_EQ(t, device_property_read_u32_array(dev, "mixed", d, 2), -EPROTO);
	KTEST_EXPECT_EQ(t, device_property_read_u32_array(dev, "empty", d, 1), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, device_property_read_u32_array(dev, "empty", NULL, 0), 0);

	// Single values: one that fits, one too wide for its type, one of the wrong type.
	u16 one = 0;
	KTEST_EXPECT_EQ(t, device_property_read_u16(dev, "int", &one), 0);
	KTEST_EXPECT_EQ(t, one, 256);
	u8 small;
	KTEST_EXPECT_EQ(t, device_property_read_u8(dev, "int", &small), -EOVERFLOW);
	u32 from_str;
	KTEST_EXPECT_EQ(t, device_property_read_u32(dev, "str", &from_str), -EPROTO);

	const char *strs[3] = {};
	KTEST_EXPECT_EQ(t, device_property_read_string_array(dev, "strs", strs, 3), 0);
	KTEST_EXPECT(t, strs[0] && !strcmp(strs[0], "a") && strs[2] && !strcmp(strs[2], "c"));
	KTEST_EXPECT_EQ(t, device_property_read_string_array(dev, "strs", NULL, 0), 3);
	const char *s = NULL;
	KTEST_EXPECT_EQ(t, device_property_read_string(dev, "str", &s), 0);
	KTEST_EXPECT_STREQ(t, s, "hello");
	// The first string of a string array stands for the array's single value.
	KTEST_EXPECT_EQ(t, device_property_read_string(dev, "strs", &s), 0);
	KTEST_EXPECT_STREQ(t, s, "a");
	KTEST_EXPECT_EQ(t, device_property_read_string(dev, "int", &s), -EPROTO);
	KTEST_EXPECT(t, device_property_present(dev, "refs"));
	KTEST_EXPECT(t, !device_property_present(dev, "node"));

	// The node's children, in namespace order.
	KTEST_EXPECT_EQ(t, device_get_child_node_count(dev), 2u);
	struct fwnode_handle *c1 = device_get_next_child_node(dev, NULL);
	KTEST_EXPECT(t, c1 && to_acpi_node(c1) == acpi_test_adev("\\NVD0.PROP.C1"));
	struct fwnode_handle *c2 = device_get_next_child_node(dev, c1);
	KTEST_EXPECT(t, c2 && to_acpi_node(c2) == acpi_test_adev("\\NVD0.PROP.C2"));
	KTEST_EXPECT(t, !device_get_next_child_node(dev, c2));
	kfree(dev);
}

static void reference_groups(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *prop = acpi_test_adev("\\NVD0.PROP"), *rf1 = acpi_test_adev("\\NVD0.RF1"),
			   *rf2 = acpi_test_adev("\\NVD0.RF2");
	KTEST_ASSERT(t, prop && rf1 && rf2);
	static const struct {
		const char *name;
		size_t index;
		int ret;
		int target; // 1 or 2
		size_t nargs;
		u64 first, last;
	} cases[] = {
		{ "ref", 0, 0, 1, 0, 0, 0 },
		{ "ref", 1, -EINVAL, 0, 0, 0, 0 },
		{ "refs", 0, 0, 1, 2, 1, 2 },
		{ "refs", 1, 0, 2, 1, 3, 3 },
		{ "refs", 2, -EPROTO, 0, 0, 0, 0 },
		{ "refs", 5, -EPROTO, 0, 0, 0, 0 },
		{ "eight", 0, 0, 2, 8, 1, 8 },
		// Nine integers do not fit the caller's eight: refused, and the group after it is
		// still reachable.
		{ "nine", 0, -EINVAL, 0, 0, 0, 0 },
		{ "nine", 1, 0, 2, 0, 0, 0 },
		{ "noobj", 0, -ENODEV, 0, 0, 0, 0 },
		{ "lead", 0, -EPROTO, 0, 0, 0, 0 },
		{ "int", 0, -EPROTO, 0, 0, 0, 0 },
		{ "none", 0, -ENODATA, 0, 0, 0, 0 },
	};

	for (const auto &c : cases) {
		struct acpi_reference_args args;
		int ret;

		memset(&args, 0xa5, sizeof(args));
		ret = acpi_dev_get_property_reference(prop, c.name, c.index, &args);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s[%u]: %d", c.name, (unsigned int)c.index, ret);
		if (ret || c.ret)
			continue;
		KTEST_EXPECT_EQ(t, args.adev, c.target == 1 ? rf1 : rf2);
		KTEST_EXPECT_EQ(t, args.nargs, c.nargs);
		if (c.nargs) {
			KTEST_EXPECT_EQ(t, args.args[0], c.first);
			KTEST_EXPECT_EQ(t, args.args[c.nargs - 1], c.last);
		}
	}
	KTEST_EXPECT_EQ(t, acpi_dev_get_property_reference(prop, "refs", 0, NULL), -EINVAL);
}

// Each of these _DSD packages breaks the format somewhere: the object keeps nothing of it.
static void malformed_packages_are_dropped(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	static const char *const paths[] = {
		"\\NVD0.ODD", "\\NVD0.BUFP", "\\NVD0.WUID",
		"\\NVD0.NNAM", "\\NVD0.THRE", "\\NVD0.SUID",
	};

	for (const char *path : paths) {
		struct acpi_device *adev = acpi_test_adev(path);
		const union acpi_object *obj;

		KTEST_EXPECT_MSG(t, adev && !adev->data.pointer && !adev->data.properties,
				 "%s kept its _DSD", path);
		if (adev)
			KTEST_EXPECT_EQ(t, acpi_dev_prop_get(adev, "x", &obj), -ENODATA);
	}
}

// ---- "compatible" ------------------------------------------------------------------------------

static const struct of_device_id dsd_of_ids[] = {
	{ "", "", "norvo,dsd-two", NULL }, { "", "", "norvo,dsd-one", NULL }, { "", "", "", NULL },
};
static const struct acpi_device_id dsd_acpi_ids[] = { { "NVOT0101", 0 }, { "", 0 } };

static struct acpi_driver dsd_driver = {
	.name = "nvo_dsd_test",
	.ids = dsd_acpi_ids,
	.drv = { .of_match_table = dsd_of_ids },
};

static struct platform_driver dsd_platform_driver = {
	.driver = { .name = "nvo_dsd_platform", .of_match_table = dsd_of_ids },
};

static void compatible_matching(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *prp1 = acpi_test_adev("\\NVD0.PRP1"), *prp2 = acpi_test_adev("\\NVD0.PRP2"),
			   *prp3 = acpi_test_adev("\\NVD0.PRP3"), *prp4 = acpi_test_adev("\\NVD0.PRP4"),
			   *prop = acpi_test_adev("\\NVD0.PROP"), *rf1 = acpi_test_adev("\\NVD0.RF1");
	KTEST_ASSERT(t, prp1 && prp2 && prp3 && prp4 && prop && rf1);

	// The value kept: a string, or the package of strings.
	KTEST_EXPECT(t, prp1->data.of_compatible &&
				prp1->data.of_compatible->type == ACPI_TYPE_STRING);
	KTEST_EXPECT(t, prp2->data.of_compatible &&
				prp2->data.of_compatible->type == ACPI_TYPE_PACKAGE);
	// Without "compatible" the other properties stay; nothing else looks for one.
	KTEST_EXPECT(t, !prp3->data.of_compatible && prp3->data.properties);
	u32 v = 0;
	KTEST_EXPECT_EQ(t, acpi_dev_prop_read(prp3, "val", DEV_PROP_U32, &v, 1), 0);
	KTEST_EXPECT_EQ(t, v, 3u);
	KTEST_EXPECT(t, !prop->data.of_compatible);

	// On the bus "acpi": an ACPI id, "compatible" ignoring case in any position of either
	// list, and a "compatible" id only counting when the node asks for that match.
	struct {
		struct acpi_device *adev;
		bool match;
	} cases[] = {
		{ rf1, true }, { prp1, true }, { prp2, true }, { prp4, true },
		{ prp3, false }, { prop, false },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, !!acpi_bus_type.match(&c.adev->dev, &dsd_driver.drv) == c.match,
				 "%s", dev_name(&c.adev->dev));
	KTEST_EXPECT(t, acpi_of_match_device(prp2, dsd_of_ids));
	KTEST_EXPECT(t, !acpi_of_match_device(prp2, NULL));

	// Platform devices are made for the "compatible" nodes, and a driver with only an OF table
	// fits them through their companion.
	struct platform_device *pdev = NULL;
	struct acpi_device_physical_node *pn;
	mutex_lock(&prp1->physical_node_lock);
	list_for_each_entry(pn, &prp1->physical_node_list, node)
		if (pn->dev->bus == &platform_bus_type)
			pdev = to_platform_device(pn->dev);
	mutex_unlock(&prp1->physical_node_lock);
	KTEST_ASSERT(t, pdev);
	KTEST_EXPECT(t, !prp3->physical_node_count);
	KTEST_EXPECT(t, platform_bus_type.match(&pdev->dev, &dsd_platform_driver.driver));
	KTEST_EXPECT(t, acpi_driver_match_device(&pdev->dev, &dsd_platform_driver.driver));

	// Aliases: "of:" with the node's name, after the "acpi:" one when there are other ids.
	KTEST_EXPECT_STREQ(t, modalias_of(prp1), "of:Nprp1TCnorvo,dsd-one\n");
	KTEST_EXPECT_STREQ(t, modalias_of(prp2), "of:Nprp2TCnorvo,dsd-aCNorvo,DSD-Two\n");
	KTEST_EXPECT_STREQ(t, modalias_of(prp4), "acpi:NVOT0103:\nof:Nprp4TCnorvo,dsd-one\n");
	KTEST_EXPECT_STREQ(t, modalias_of(prp3), "");
	char small[16];
	KTEST_EXPECT_EQ(t, __acpi_device_modalias(prp4, small, sizeof(small)), -ENOMEM);
	// In a uevent each alias is a variable of its own.
	struct kobj_uevent_env *env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	KTEST_ASSERT(t, env);
	KTEST_EXPECT_EQ(t, __acpi_device_uevent_modalias(prp4, env), 0);
	KTEST_EXPECT_EQ(t, env->envp_idx, 2);
	if (env->envp_idx == 2) {
		KTEST_EXPECT_STREQ(t, env->envp[0], "MODALIAS=acpi:NVOT0103:");
		KTEST_EXPECT_STREQ(t, env->envp[1], "MODALIAS=of:Nprp4TCnorvo,dsd-one");
	}
	kfree(env);
}

static void fixture_unload(struct ktest *t)
{
	KTEST_ASSERT(t, setup_fixture(t));
	struct acpi_device *prop = acpi_test_adev("\\NVD0.PROP");
	KTEST_ASSERT(t, prop);
	acpi_handle h;
	char name[16];

	strlcpy(name, dev_name(&prop->dev), sizeof(name));
	static const char *const compatible_nodes[] = { "\\NVD0.PRP1", "\\NVD0.PRP2",
							"\\NVD0.PRP4" };

	// The platform devices of the "compatible" nodes go before their table.
	for (const char *path : compatible_nodes) {
		struct acpi_device *adev = acpi_test_adev(path);

		while (adev && adev->physical_node_count) {
			struct acpi_device_physical_node *pn = list_first_entry(
				&adev->physical_node_list, struct acpi_device_physical_node, node);

			platform_device_unregister(to_platform_device(pn->dev));
		}
	}
	KTEST_EXPECT(t, acpi_get_handle(NULL, "\\NVD0", &h) == AE_OK && !acpi_unload_parent_table(h));
	acpi_scan_flush_removals();
	fixture_ready = false;
	KTEST_EXPECT(t, bus_find_device_by_name(&acpi_bus_type, NULL, name) == NULL);
}

KTEST_SUITE(acpi_property, KTEST_CASE(typed_lookups), KTEST_CASE(single_values),
	    KTEST_CASE(arrays_through_the_device), KTEST_CASE(reference_groups),
	    KTEST_CASE(malformed_packages_are_dropped), KTEST_CASE(compatible_matching),
	    KTEST_CASE(fixture_unload));
