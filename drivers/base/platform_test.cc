// The platform bus: names from ids (automatic ones given back and reused), the modalias and
// driver_override files, matching by override, id table and name, resource claiming with its
// unwinding, one-shot probing, and the registration helpers' copies and failures.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/platform_device.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bitops.h>
#include <norvo/bootmem.h>
#include <norvo/syscalls.h>

// Runs the platform bus against the real device core and checks the results in the records, in a
// sysfs mounted here and in the log. Most cases add devices through add_device, register static
// drivers that count their probes, and compare counts, names and links after each step. The file
// helpers share one buffer, and several counters live on between cases. Each case removes its
// devices and drivers at the end, because a leftover name would clash with or bind to something in
// a later one.
#define MNT "/kt-plat"

// Holds the last file read; the next read_file overwrites it, so a test checks it straight after
// the read.
static char buf[4096];

static long read_file(const char *fmt, const char *name)
{
	char path[128];

	// `fmt` is a path with one %s for the device or driver name.
	snprintf(path, sizeof(path), fmt, name);
	return ktest_read_file(path, buf, sizeof(buf));
}

static long write_file(const char *name, const char *text)
{
	char path[128];

	snprintf(path, sizeof(path), MNT "/devices/platform/%s/driver_override", name);
	// The result is the file's own return value, so a full success equals the length of `text`,
	// newline included.
	return ktest_write_file(path, text, strlen(text));
}

static bool dir_exists(const char *fmt, const char *name)
{
	char path[128];

	snprintf(path, sizeof(path), fmt, name);
	// True only for a directory of mode 0755. A missing path gives false, which the tests use to
	// show that a name is gone.
	return ktest_mode_of(path) == (u32)(S_IFDIR | 0755);
}

// An allocated device added with its id, or NULL.
static struct platform_device *add_device(const char *name, int id)
{
	struct platform_device *pdev = platform_device_alloc(name, id);

	if (pdev && platform_device_add(pdev)) {
		// A put, not a kfree: the failed record still has its reference, and its release frees the
		// copies as well.
		platform_device_put(pdev);
		return NULL;
	}
	return pdev;
}

static void names_from_ids(struct ktest *t)
{
	// Id 0 is an ordinary number and must show up in the name, unlike PLATFORM_ID_NONE, which adds
	// no suffix.
	static const struct {
		const char *name;
		int id;
		const char *want;
	} cases[] = {
		{ "ktp-single", PLATFORM_ID_NONE, "ktp-single" },
		{ "ktp-num", 3, "ktp-num.3" },
		{ "ktp-num", 0, "ktp-num.0" },
	};
	struct platform_device *first, *second, *third;
	char want[32];
	int base;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	for (const auto &c : cases) {
		struct platform_device *pdev = add_device(c.name, c.id);

		KTEST_ASSERT(t, pdev != NULL);
		KTEST_EXPECT_STREQ(t, dev_name(&pdev->dev), c.want);
		KTEST_EXPECT(t, !pdev->id_auto);
		KTEST_EXPECT(t, dir_exists(MNT "/devices/platform/%s", c.want));
		platform_device_unregister(pdev);
		// The string wanted is a constant of the table, so it can be used after the device and its
		// name are gone.
		KTEST_EXPECT(t, !dir_exists(MNT "/devices/platform/%s", c.want));
	}

	// Automatic ids come from one allocator, lowest free first, with ".auto" in the name.
	first = add_device("ktp-uart", PLATFORM_ID_AUTO);
	second = add_device("ktp-uart", PLATFORM_ID_AUTO);
	KTEST_ASSERT(t, first && second);
	KTEST_EXPECT(t, first->id_auto && second->id_auto);
	// The first number is not taken to be 0, as other automatic devices on the machine may hold
	// some already. The checks below are relative to it.
	base = first->id;
	KTEST_EXPECT_GE(t, base, 0);
	KTEST_EXPECT_EQ(t, second->id, base + 1);
	snprintf(want, sizeof(want), "ktp-uart.%d.auto", base);
	KTEST_EXPECT_STREQ(t, dev_name(&first->dev), want);
	KTEST_EXPECT(t, dir_exists(MNT "/devices/platform/%s", want));
	snprintf(want, sizeof(want), "ktp-uart.%d.auto", base + 1);
	KTEST_EXPECT_STREQ(t, dev_name(&second->dev), want);

	// Deleting gives the number back, and the record asks for a new one if added again.
	platform_device_del(first);
	KTEST_EXPECT_EQ(t, first->id, PLATFORM_ID_AUTO);
	KTEST_EXPECT(t, !first->id_auto);
	platform_device_put(first);
	// The second device still holds base + 1, so the lowest free number is base, and getting it
	// again shows that the deletion gave it back.
	third = add_device("ktp-uart", PLATFORM_ID_AUTO);
	KTEST_ASSERT(t, third != NULL);
	KTEST_EXPECT_EQ(t, third->id, base);
	platform_device_unregister(second);
	platform_device_unregister(third);
}

static void modalias_and_uevent(struct ktest *t)
{
	struct platform_device *pdev;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	pdev = add_device("ktp-alias", 7);
	KTEST_ASSERT(t, pdev != NULL);
	// The platform name, not the device's numbered name.
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/platform/%s/modalias", "ktp-alias.7"), 0);
	KTEST_EXPECT_STREQ(t, buf, "platform:ktp-alias\n");
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/platform/ktp-alias.7/modalias"),
			(u32)(S_IFREG | 0444));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/platform/ktp-alias.7/driver_override"),
			(u32)(S_IFREG | 0644));
	// The event file must carry the same alias, built by platform_uevent rather than
	// modalias_show.
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/platform/%s/uevent", "ktp-alias.7"), 0);
	KTEST_EXPECT(t, strstr(buf, "MODALIAS=platform:ktp-alias\n") != NULL);
	platform_device_unregister(pdev);
}

// ---- binding ---------------------------------------------------------------------------------

static int probes_a, probes_other, probes_table;
// Filled during the probe, which shows that platform_match_id had set id_entry before the driver
// was called.
static const struct platform_device_id *table_entry_seen;

static int probe_a(struct platform_device *)
{
	probes_a++;
	return 0;
}

static int probe_other(struct platform_device *)
{
	probes_other++;
	return 0;
}

static int probe_table(struct platform_device *pdev)
{
	probes_table++;
	table_entry_seen = pdev->id_entry;
	return 0;
}

static struct platform_driver drv_a = {
	.probe = probe_a,
	.driver = { .name = "ktp-a" },
};

static struct platform_driver drv_other = {
	.probe = probe_other,
	.driver = { .name = "ktp-other" },
};

// The empty name ends the table for platform_match_id. The numbers are only there to tell the
// entries apart.
static const struct platform_device_id table_ids[] = {
	{ "ktp-t1", 11 },
	{ "ktp-t2", 22 },
	{ "", 0 },
};

static struct platform_driver drv_table = {
	.probe = probe_table,
	.driver = { .name = "ktp-table" },
	.id_table = table_ids,
};

// A write to driver_override leaves the present binding alone. Letting go of the driver and
// attaching again runs platform_match anew with the override in place at that moment.
static void rebind(struct platform_device *pdev)
{
	device_release_driver(&pdev->dev);
	device_attach(&pdev->dev);
}

static void driver_override_decides(struct ktest *t)
{
	struct platform_device *pdev;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	KTEST_ASSERT(t, platform_driver_register(&drv_a) == 0);
	KTEST_ASSERT(t, platform_driver_register(&drv_other) == 0);
	// Both drivers are there already, so the addition itself binds the device, by name, to the
	// first one.
	pdev = add_device("ktp-a", PLATFORM_ID_NONE);
	KTEST_ASSERT(t, pdev != NULL);
	KTEST_EXPECT(t, pdev->dev.driver == &drv_a.driver);
	KTEST_EXPECT_EQ(t, probes_a, 1);

	// No override: the log formatter's text for a missing string.
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/platform/%s/driver_override", "ktp-a"), 0);
	KTEST_EXPECT_STREQ(t, buf, "(null)\n");

	// Takes effect at the next probe, and then only the named driver matches.
	KTEST_EXPECT_EQ(t, write_file("ktp-a", "ktp-other\n"), 10);
	KTEST_EXPECT(t, pdev->dev.driver == &drv_a.driver);
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/platform/%s/driver_override", "ktp-a"), 0);
	KTEST_EXPECT_STREQ(t, buf, "ktp-other\n");
	rebind(pdev);
	KTEST_EXPECT(t, pdev->dev.driver == &drv_other.driver);
	KTEST_EXPECT_EQ(t, probes_other, 1);

	// A name no driver has: nothing binds, not even the driver of the device's own name.
	KTEST_EXPECT_EQ(t, write_file("ktp-a", "nobody"), 6);
	rebind(pdev);
	KTEST_EXPECT(t, pdev->dev.driver == NULL);
	// Still 1: the device was released from the other driver, but its own name was not tried while
	// the override stood.
	KTEST_EXPECT_EQ(t, probes_a, 1);

	// An empty line clears it: matching by name again.
	KTEST_EXPECT_EQ(t, write_file("ktp-a", "\n"), 1);
	KTEST_EXPECT(t, pdev->driver_override == NULL);
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/platform/%s/driver_override", "ktp-a"), 0);
	KTEST_EXPECT_STREQ(t, buf, "(null)\n");
	rebind(pdev);
	KTEST_EXPECT(t, pdev->dev.driver == &drv_a.driver);
	// The second probe of this driver: one at the addition, one now that the override is gone.
	KTEST_EXPECT_EQ(t, probes_a, 2);

	// The device goes first, so that removing the drivers has no bound device to release.
	platform_device_unregister(pdev);
	platform_driver_unregister(&drv_other);
	platform_driver_unregister(&drv_a);
}

static void id_table_match(struct ktest *t)
{
	struct platform_device *pdev, *stranger;

	KTEST_ASSERT(t, platform_driver_register(&drv_table) == 0);
	// The device is called "ktp-t2.1" in sysfs, but the table is compared with the platform name
	// "ktp-t2", so the id does not get in the way.
	pdev = add_device("ktp-t2", 1);
	stranger = add_device("ktp-table-not", PLATFORM_ID_NONE);
	KTEST_ASSERT(t, pdev && stranger);
	KTEST_EXPECT(t, pdev->dev.driver == &drv_table.driver);
	// The second entry of the static table itself, not a copy, so the pointers can be compared.
	KTEST_EXPECT(t, table_entry_seen == &table_ids[1]);
	KTEST_EXPECT_EQ(t, (long)pdev->id_entry->driver_data, 22);
	// With a table the driver's own name does not count.
	KTEST_EXPECT(t, stranger->dev.driver == NULL);
	KTEST_EXPECT_EQ(t, probes_table, 1);
	platform_device_unregister(stranger);
	platform_device_unregister(pdev);
	platform_driver_unregister(&drv_table);
}

// ---- resources -------------------------------------------------------------------------------

static void resources_claimed_and_unwound(struct ktest *t)
{
	// A private window with one busy range: claims go under it, not into the machine's trees.
	struct resource window = { .start = 0x1000, .end = 0x1fff, .name = "kt-window",
				   .flags = RES_FLAG_MEM };
	struct resource busy = { .start = 0x1800, .end = 0x18ff, .name = "kt-busy",
				 .flags = RES_FLAG_MEM | RES_FLAG_BUSY };
	// Memory, interrupt, memory: the mixed order shows that lookups count within one type. The
	// parent given here makes platform_resource_root choose the window, and the unnamed first
	// range shows the default name.
	const struct resource good[] = {
		{ .start = 0x1000, .end = 0x10ff, .name = NULL, .flags = RES_FLAG_MEM,
		  .parent = &window },
		{ .start = 9, .end = 9, .name = "ktp-irq", .flags = RES_FLAG_IRQ },
		{ .start = 0x1200, .end = 0x12ff, .name = "regs", .flags = RES_FLAG_MEM,
		  .parent = &window },
	};
	// The second range, 0x1780 to 0x187f, overlaps only the start of the busy one at 0x1800. A
	// range that enclosed the busy one could be inserted around it, but a partial overlap has to
	// fail.
	struct resource clash[] = {
		good[0],
		{ .start = 0x1780, .end = 0x187f, .name = NULL, .flags = RES_FLAG_MEM,
		  .parent = &window },
	};
	struct platform_device *pdev;
	struct ktest_log log;
	int id;

	KTEST_ASSERT(t, request_resource(&window, &busy) == 0);

	pdev = platform_device_alloc("ktp-res", PLATFORM_ID_NONE);
	KTEST_ASSERT(t, pdev != NULL);
	KTEST_ASSERT(t, platform_device_add_resources(pdev, good, ARRAY_SIZE(good)) == 0);
	KTEST_ASSERT(t, platform_device_add(pdev) == 0);
	// Unnamed ones take the device's name; interrupts are in no tree.
	KTEST_EXPECT_STREQ(t, pdev->resource[0].name, "ktp-res");
	// The checks use the device's own entries, as platform_device_add_resources copied the array
	// and `good` itself was not put in any tree.
	KTEST_EXPECT(t, pdev->resource[0].parent == &window);
	KTEST_EXPECT(t, pdev->resource[1].parent == NULL);
	// Memory number 1 is array entry 2, since the interrupt between them is not counted. Number 2
	// does not exist and gives null.
	KTEST_EXPECT(t, platform_get_resource(pdev, RES_FLAG_MEM, 1) == &pdev->resource[2]);
	KTEST_EXPECT(t, platform_get_resource(pdev, RES_FLAG_MEM, 2) == NULL);
	KTEST_EXPECT(t, platform_get_resource(pdev, RES_FLAG_IO, 0) == NULL);
	KTEST_EXPECT(t, platform_get_resource_byname(pdev, RES_FLAG_MEM, "regs") ==
				&pdev->resource[2]);
	// The name exists but belongs to a memory range, so the type has to fit as well.
	KTEST_EXPECT(t, platform_get_resource_byname(pdev, RES_FLAG_IRQ, "regs") == NULL);
	KTEST_EXPECT_EQ(t, platform_get_irq(pdev, 0), 9);
	KTEST_EXPECT_EQ(t, platform_get_irq(pdev, 1), -ENXIO);
	KTEST_EXPECT_EQ(t, platform_get_irq_byname(pdev, "ktp-irq"), 9);
	KTEST_EXPECT_EQ(t, platform_get_irq_byname(pdev, "none"), -ENXIO);
	platform_device_unregister(pdev);
	// With the busy range as the only child left, both memory ranges are out of the window again.
	KTEST_EXPECT(t, window.child == &busy && busy.sibling == NULL);

	// The second range runs into the busy one: the first is given back, and so is the id.
	pdev = platform_device_alloc("ktp-res", PLATFORM_ID_AUTO);
	KTEST_ASSERT(t, pdev != NULL);
	KTEST_ASSERT(t, platform_device_add_resources(pdev, clash, ARRAY_SIZE(clash)) == 0);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, platform_device_add(pdev), -EBUSY);
	// The number in the message is the index in the array, here the second entry.
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "failed to claim resource 1"), 1);
	// The record can still be read, because a failed addition leaves the caller's reference in
	// place.
	KTEST_EXPECT(t, pdev->resource[0].parent == NULL);
	KTEST_EXPECT(t, window.child == &busy && busy.sibling == NULL);
	KTEST_EXPECT_EQ(t, pdev->id, PLATFORM_ID_AUTO);
	KTEST_EXPECT(t, !pdev->id_auto);
	id = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
	KTEST_EXPECT_GE(t, id, 0);
	ida_simple_remove(&platform_devid_ida, (unsigned int)id);
	platform_device_put(pdev);
	// The lowest free number is free again: the same one the failed addition took.
	pdev = add_device("ktp-res2", PLATFORM_ID_AUTO);
	KTEST_ASSERT(t, pdev != NULL);
	KTEST_EXPECT_EQ(t, pdev->id, id);
	platform_device_unregister(pdev);

	// Both ranges live on this function's stack, so the link between them is undone before it
	// returns.
	release_resource(&busy);
}

// ---- registration helpers --------------------------------------------------------------------

struct kt_pdata {
	int a, b;
};

// Checks that a full registration works on copies, by comparing pointers as well as contents, and
// that an error comes back as an error pointer.
static void register_full_copies(struct ktest *t)
{
	static const struct kt_pdata pdata = { 5, 6 };
	const struct resource irq = { .start = 4, .end = 4, .name = NULL, .flags = RES_FLAG_IRQ };
	struct platform_device_info info = {
		.parent = NULL,
		.fwnode = NULL,
		.name = "ktp-full",
		.id = 2,
		.res = &irq,
		.num_res = 1,
		.data = &pdata,
		.size_data = sizeof(pdata),
		.dma_mask = 0xffffffffULL,
	};
	struct platform_device *pdev = platform_device_register_full(&info);
	struct platform_device *again;

	KTEST_ASSERT(t, !IS_ERR(pdev));
	KTEST_EXPECT_STREQ(t, dev_name(&pdev->dev), "ktp-full.2");
	// No parent was given, so platform_device_add put the device below the platform bus device.
	KTEST_EXPECT(t, pdev->dev.parent == &platform_bus);
	KTEST_EXPECT(t, pdev->dev.platform_data != &pdata);
	KTEST_EXPECT_MEMEQ(t, pdev->dev.platform_data, &pdata, sizeof(pdata));
	KTEST_EXPECT(t, pdev->resource != &irq);
	KTEST_EXPECT_EQ(t, platform_get_irq(pdev, 0), 4);
	KTEST_ASSERT(t, pdev->dev.dma_mask != NULL);
	KTEST_EXPECT_EQ(t, *pdev->dev.dma_mask, 0xffffffffULL);
	KTEST_EXPECT_EQ(t, pdev->dev.coherent_dma_mask, 0xffffffffULL);

	// The same name and id again: the addition's error as an error pointer (sysfs warns).
	KTEST_FAULT_BEGIN(t);
	// Gets as far as device_add, which refuses the name "ktp-full.2". The error path then frees
	// the second record's own copies and leaves the first device untouched.
	again = platform_device_register_full(&info);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, IS_ERR(again));
	KTEST_EXPECT_EQ(t, PTR_ERR(again), -EEXIST);

	// The record's release does not free the mask, so it is freed here, before the unregister may
	// free the record that points to it.
	kfree(pdev->dev.dma_mask);
	platform_device_unregister(pdev);

	// No data, no resources: none are made.
	pdev = platform_device_register_simple("ktp-simple", PLATFORM_ID_NONE, NULL, 0);
	KTEST_ASSERT(t, !IS_ERR(pdev));
	KTEST_EXPECT(t, pdev->resource == NULL && pdev->num_resources == 0);
	KTEST_EXPECT(t, pdev->dev.platform_data == NULL);
	KTEST_EXPECT(t, pdev->dev.dma_mask == NULL);
	platform_device_unregister(pdev);
}

static int static_releases;

// Only counts, because the devices below are static and there is no memory to free. The count
// shows when each device's last reference goes.
static void static_release(struct device *)
{
	static_releases++;
}

static void add_devices_unwinds(struct ktest *t)
{
	static struct platform_device one = { .name = "ktp-batch", .id = 1 };
	static struct platform_device two = { .name = "ktp-batch", .id = 2 };
	// Name and id give "ktp-batch.1" once more, so the third registration fails after two have
	// succeeded.
	static struct platform_device dup = { .name = "ktp-batch", .id = 1 };
	struct platform_device *devs[] = { &one, &two, &dup };

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	one.dev.release = two.dev.release = dup.dev.release = static_release;
	static_releases = 0;
	// The third has the first one's name (sysfs warns).
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, platform_add_devices(devs, 3), -EEXIST);
	KTEST_FAULT_END(t);
	// The two registered first are gone again, last first.
	KTEST_EXPECT(t, !dir_exists(MNT "/devices/platform/%s", "ktp-batch.1"));
	KTEST_EXPECT(t, !dir_exists(MNT "/devices/platform/%s", "ktp-batch.2"));
	// Two releases for the two devices that were unregistered. The third still has the reference
	// from its own device_initialize, so the put below brings the count to 3.
	KTEST_EXPECT_EQ(t, static_releases, 2);
	put_device(&dup.dev);
	KTEST_EXPECT_EQ(t, static_releases, 3);
}

// ---- one-shot probing ------------------------------------------------------------------------

static int defer_probe(struct platform_device *)
{
	return -EPROBE_DEFER;
}

// Also raised by bundle_made_and_bound through once_probe. The check for exactly 1 in
// one_shot_probing needs that case to run later, as the suite lists it.
static int once_probes;

static int once_probe(struct platform_device *)
{
	once_probes++;
	return 0;
}

static void one_shot_probing(struct ktest *t)
{
	static struct platform_driver nodev = { .driver = { .name = "ktp-nodev" } };
	static struct platform_driver deferring = { .driver = { .name = "ktp-defer" } };
	static struct platform_driver once = { .driver = { .name = "ktp-once" } };
	struct platform_device *pdev, *later;
	struct ktest_log log;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	// No device: -ENODEV, and the driver is gone again.
	KTEST_EXPECT_EQ(t, platform_driver_probe(&nodev, once_probe), -ENODEV);
	KTEST_EXPECT(t, !dir_exists(MNT "/bus/platform/drivers/%s", "ktp-nodev"));

	// A probe that asks to be deferred cannot be: the device stays unbound.
	pdev = add_device("ktp-defer", PLATFORM_ID_NONE);
	KTEST_ASSERT(t, pdev != NULL);
	ktest_log_start(&log);
	// The wrapper turns the deferral into -ENXIO, so nothing is bound, and the caller sees the
	// -ENODEV of an unused driver instead of the probe's own error.
	KTEST_EXPECT_EQ(t, platform_driver_probe(&deferring, defer_probe), -ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ktp-defer: probe deferral not supported"), 1);
	KTEST_EXPECT(t, pdev->dev.driver == NULL);
	platform_device_unregister(pdev);

	// Bound to what is there now; a later device of the same name is refused.
	pdev = add_device("ktp-once", 0);
	KTEST_ASSERT(t, pdev != NULL);
	KTEST_EXPECT_EQ(t, platform_driver_probe(&once, once_probe), 0);
	// The probe pointer is cleared once the call is over, while the driver stays registered for
	// the device it has.
	KTEST_EXPECT(t, once.probe == NULL);
	KTEST_EXPECT(t, pdev->dev.driver == &once.driver);
	KTEST_EXPECT(t, dir_exists(MNT "/bus/platform/drivers/%s", "ktp-once"));
	// The name matches and the core tries the driver, but platform_drv_probe_fail answers. The
	// addition still succeeds, the device stays unbound, and once_probe is not called again.
	later = add_device("ktp-once", 1);
	KTEST_ASSERT(t, later != NULL);
	KTEST_EXPECT(t, later->dev.driver == NULL);
	KTEST_EXPECT_EQ(t, once_probes, 1);
	platform_device_unregister(later);
	platform_device_unregister(pdev);
	platform_driver_unregister(&once);
}

static void bundle_made_and_bound(struct ktest *t)
{
	static struct platform_driver bundled = { .driver = { .name = "ktp-bundle" } };
	static struct platform_driver lonely = { .driver = { .name = "ktp-lonely" } };
	static const int data = 42;
	struct platform_device *pdev;

	pdev = platform_create_bundle(&bundled, once_probe, NULL, 0, &data, sizeof(data));
	KTEST_ASSERT(t, !IS_ERR(pdev));
	KTEST_EXPECT_STREQ(t, dev_name(&pdev->dev), "ktp-bundle");
	KTEST_EXPECT(t, pdev->dev.driver == &bundled.driver);
	// Read through the device: the bundle made its own copy of the value, as register_full does.
	KTEST_EXPECT_EQ(t, *(const int *)pdev->dev.platform_data, 42);
	platform_device_unregister(pdev);
	platform_driver_unregister(&bundled);

	// A probe that fails leaves neither the device nor the driver behind.
	pdev = platform_create_bundle(&lonely, defer_probe, NULL, 0, NULL, 0);
	KTEST_EXPECT(t, IS_ERR(pdev));
	// The deferral shows up as -ENODEV here too, passed on by __platform_create_bundle, which then
	// deletes and puts the device it had added.
	KTEST_EXPECT_EQ(t, PTR_ERR(pdev), -ENODEV);
	KTEST_EXPECT(t, !dir_exists(MNT "/devices/platform/%s", "ktp-lonely"));
	KTEST_EXPECT(t, !dir_exists(MNT "/bus/platform/drivers/%s", "ktp-lonely"));
}

// The smallest all-ones mask that covers the highest page frame's address.
static void required_mask_covers_memory(struct ktest *t)
{
	// Widened before the shift, so that addresses above 4 GiB are not cut off.
	u64 top = (u64)(max_pfn - 1) << PAGE_SHIFT;
	u64 mask = dma_get_required_mask();

	// Three checks pin the mask down. It reaches the highest page, one bit less would not, and
	// adding 1 clears all its bits, so it is all ones. For a top of 0xfffff000 the mask is
	// 0xffffffff, and half of it, 0x7fffffff, is below the top.
	KTEST_EXPECT_GE(t, mask, top);
	KTEST_EXPECT_LT(t, mask >> 1, top);
	KTEST_EXPECT_EQ(t, mask & (mask + 1), 0ULL);
}

KTEST_SUITE(platform, KTEST_CASE(names_from_ids), KTEST_CASE(modalias_and_uevent),
	    KTEST_CASE(driver_override_decides), KTEST_CASE(id_table_match),
	    KTEST_CASE(resources_claimed_and_unwound), KTEST_CASE(register_full_copies),
	    KTEST_CASE(add_devices_unwinds), KTEST_CASE(one_shot_probing),
	    KTEST_CASE(bundle_made_and_bound), KTEST_CASE(required_mask_covers_memory));
