// Docks, bays and containers on the suite's namespace (tools/aml_vectors.py, table "dock"): the
// stations the scan makes with their files, the order in which dependents hear of a dock and an
// undock, the busy second after a dock, a bay that leaves the undock to user space, and a
// container that must go offline as a whole before it is ejected. The table stays loaded: the
// stations live as long as the machine, as firmware's would.
#include "internal.h"
#include "acpi_test.h"
#include "../../platform/acpica/aml_kit.h"
#include <acpi/acpi_drivers.h>
#include <norvo/acpi.h>
#include <norvo/container.h>
#include <norvo/delay.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/platform_device.h>
#include <norvo/string.h>

AML_TEST_TABLE(dock);

static bool dock_fixture_ready;

static bool dock_fixture(struct ktest *t)
{
	if (!acpi_test_mounted(t))
		return false;
	if (dock_fixture_ready)
		return true;
	if (acpi_scan_init() == -ENODEV)
		return false;
	if (!aml_kit_load(t, (const u8 *)aml_dock))
		return false;
	acpi_handle h;
	KTEST_EXPECT_EQ(t, acpi_get_handle(NULL, "\\NVK0", &h), AE_OK);
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();
	dock_fixture_ready = true;
	return true;
}

static u64 read_int(const char *path)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	u64 v = ~0ull;

	if (!acpi_evaluate_object(NULL, path, NULL, &b) && b.pointer &&
	    ((union acpi_object *)b.pointer)->type == ACPI_TYPE_INTEGER)
		v = ((union acpi_object *)b.pointer)->integer.value;
	kfree(b.pointer);
	return v;
}

static void call_int(const char *path, u64 arg)
{
	acpi_execute_simple_method(NULL, path, arg);
}

static int match_station(struct device *dev, void *data)
{
	return dev->fwnode == acpi_fwnode_handle((struct acpi_device *)data) &&
	       !strncmp(dev_name(dev), "dock.", 5);
}

// The text of a file of adev's dock platform device, "" when it has none or it cannot be read.
static const char *station_file(struct acpi_device *adev, const char *file)
{
	static char buf[64];
	struct device *dev = bus_find_device(&platform_bus_type, NULL, adev, match_station);

	buf[0] = '\0';
	if (!dev)
		return buf;
	char path[96];
	snprintf(path, sizeof(path), SYS "/bus/platform/devices/%s/%s", dev_name(dev), file);
	if (ktest_read_file(path, buf, sizeof(buf)) < 0)
		buf[0] = '\0';
	put_device(dev);
	return buf;
}

static long station_write(struct acpi_device *adev, const char *file, const char *text)
{
	struct device *dev = bus_find_device(&platform_bus_type, NULL, adev, match_station);
	char path[96];

	if (!dev)
		return -ENOENT;
	snprintf(path, sizeof(path), SYS "/bus/platform/devices/%s/%s", dev_name(dev), file);
	put_device(dev);
	return ktest_write_file(path, text, strlen(text));
}

// Runs one notification as the hot-plug queue would.
static void notify(struct acpi_device *adev, u32 event)
{
	acpi_device_hotplug(acpi_bus_get_acpi_device(adev->handle), event);
}

// What the dependents' hot-plug contexts were told, in order: "u1" uevent of DEP1, "f2" fix-up
// of DEP2, "n1:3" DEP1's handler with event 3.
static char cb_log[128];
static struct acpi_device *dep[2];
static struct acpi_hotplug_context dep_hp[2];

static int dep_index(struct acpi_device *adev)
{
	return adev == dep[0] ? 1 : adev == dep[1] ? 2 : 0;
}

static void log_cb(const char *fmt, int i, u32 event)
{
	size_t n = strlen(cb_log);

	snprintf(cb_log + n, sizeof(cb_log) - n, fmt, i, event);
}

static int dep_notify(struct acpi_device *adev, u32 event)
{
	log_cb("n%d:%u ", dep_index(adev), event);
	return 0;
}

static void dep_uevent(struct acpi_device *adev, u32)
{
	log_cb("u%d ", dep_index(adev), 0);
}

static void dep_fixup(struct acpi_device *adev)
{
	log_cb("f%d ", dep_index(adev), 0);
}

static bool setup_dependents(struct ktest *t)
{
	dep[0] = acpi_test_adev("\\NVK0.DEP1");
	dep[1] = acpi_test_adev("\\NVK0.DEP2");
	EXPECT_OR_FALSE(t, dep[0] && dep[1]);
	for (int i = 0; i < 2; i++) {
		acpi_initialize_hp_context(dep[i], &dep_hp[i], dep_notify, dep_uevent);
		dep_hp[i].fixup = dep_fixup;
	}
	cb_log[0] = '\0';
	return true;
}

static void drop_dependents(void)
{
	acpi_lock_hp_context();
	for (int i = 0; i < 2; i++)
		if (dep[i])
			dep[i]->hp = NULL;
	acpi_unlock_hp_context();
}

static void stations_and_files(struct ktest *t)
{
	KTEST_ASSERT(t, dock_fixture(t));
	struct acpi_device *dck = acpi_test_adev("\\NVK0.DCK0"), *bay = acpi_test_adev("\\NVK0.BAY0"),
			   *cdk = acpi_test_adev("\\NVK0.CDK0");
	KTEST_ASSERT(t, dck && bay && cdk);

	static const struct {
		const char *path;
		const char *type, *flags, *uid, *docked;
	} stations[] = {
		{ "\\NVK0.DCK0", "dock_station\n", "16\n", "2a\n", "1\n" },
		{ "\\NVK0.BAY0", "ata_bay\n", "32\n", "", "1\n" },
		{ "\\NVK0.CDK0", "dock_station\n", "16\n", "", "1\n" },
	};
	for (const auto &s : stations) {
		struct acpi_device *adev = acpi_test_adev(s.path);

		KTEST_EXPECT_MSG(t, adev && adev->flags.is_dock_station, "%s: no station", s.path);
		if (!adev)
			continue;
		KTEST_EXPECT_STREQ(t, station_file(adev, "type"), s.type);
		KTEST_EXPECT_STREQ(t, station_file(adev, "flags"), s.flags);
		KTEST_EXPECT_STREQ(t, station_file(adev, "uid"), s.uid);
		KTEST_EXPECT_STREQ(t, station_file(adev, "docked"), s.docked);
	}

	// Stations, their dependents by _EJD; not a plain child of a station, nor a bystander.
	static const struct {
		const char *path;
		bool dock;
	} members[] = {
		{ "\\NVK0.DCK0", true },	{ "\\NVK0.DEP1", true }, { "\\NVK0.DEP2", true },
		{ "\\NVK0.DCK0.CH1", false }, { "\\NVK0.LONE", false }, { "\\NVK0.CNT0", false },
	};
	for (const auto &m : members) {
		struct acpi_device *adev = acpi_test_adev(m.path);

		KTEST_EXPECT_MSG(t, adev && is_dock_device(adev) == m.dock, "%s", m.path);
	}
	// A second scan makes no second dependent record: the undock case's callback log shows
	// each dependent told once.
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(dck->handle), 0);
	acpi_scan_lock_release();
}

static void dock_and_undock(struct ktest *t)
{
	KTEST_ASSERT(t, dock_fixture(t));
	struct acpi_device *dck = acpi_test_adev("\\NVK0.DCK0");
	KTEST_ASSERT(t, dck && setup_dependents(t));
	KTEST_EXPECT(t, acpi_device_enumerated(dep[0]) && acpi_device_enumerated(dep[1]));

	// An eject request undocks at once: the undock event reaches the dependents first, their
	// handlers run newest first, then everything is trimmed and _DCK(0), _LCK(0), _EJ0 run.
	notify(dck, ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT_STREQ(t, cb_log, "u1 u2 n2:3 n1:3 ");
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.DCK0.DCKA"), 0u);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.DCK0.LCKA"), 0u);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.DCK0.EJC"), 1u);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.DCK0.OSTC"), 0u);
	KTEST_EXPECT(t, !acpi_device_enumerated(dep[0]) && !acpi_device_enumerated(dep[1]) &&
				!acpi_device_enumerated(dck));
	KTEST_EXPECT_STREQ(t, station_file(dck, "docked"), "0\n");
	KTEST_EXPECT_STREQ(t, station_file(dck, "flags"), "16\n");

	// A bus check docks: fix-ups, handlers with the event, then the dock event after them;
	// what no handler brought back is scanned.
	cb_log[0] = '\0';
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	KTEST_EXPECT_STREQ(t, cb_log, "f1 f2 n1:0 n2:0 u1 u2 ");
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.DCK0.DCKA"), 1u);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.DCK0.LCKA"), 1u);
	KTEST_EXPECT(t, acpi_device_enumerated(dep[0]) && acpi_device_enumerated(dep[1]) &&
				acpi_device_enumerated(dck));
	KTEST_EXPECT_STREQ(t, station_file(dck, "docked"), "1\n");

	// Within a second of that dock the station is busy: neither a dock nor an undock happens.
	cb_log[0] = '\0';
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	notify(dck, ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT_STREQ(t, cb_log, "");
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.DCK0.EJC"), 1u);
	KTEST_EXPECT(t, acpi_device_enumerated(dep[0]));

	// Once it has settled, a device check on a station with _DCK is an undock.
	msleep(1100);
	notify(dck, ACPI_NOTIFY_DEVICE_CHECK);
	KTEST_EXPECT_STREQ(t, cb_log, "u1 u2 n2:3 n1:3 ");
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.DCK0.EJC"), 2u);
	KTEST_EXPECT(t, !acpi_device_enumerated(dep[0]));

	// _DCK(1) that leaves the station absent: "Unable to dock!", nobody is told or scanned.
	call_int("\\NVK0.DCK0.SDOK", 0);
	cb_log[0] = '\0';
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	KTEST_EXPECT_STREQ(t, cb_log, "");
	KTEST_EXPECT(t, !acpi_device_enumerated(dep[0]) && !acpi_device_enumerated(dck));
	KTEST_EXPECT_STREQ(t, station_file(dck, "docked"), "0\n");

	// Docked again for whoever comes next (after the busy second the failure stamped).
	call_int("\\NVK0.DCK0.SDOK", 0x0F);
	msleep(1100);
	notify(dck, ACPI_NOTIFY_BUS_CHECK);
	KTEST_EXPECT(t, acpi_device_enumerated(dep[0]) && acpi_device_enumerated(dck));
	drop_dependents();
}

// An ATA bay is not undocked on the firmware's word alone: user space writes "undock".
static void bay_undock_file(struct ktest *t)
{
	KTEST_ASSERT(t, dock_fixture(t));
	struct acpi_device *bay = acpi_test_adev("\\NVK0.BAY0");
	KTEST_ASSERT(t, bay && immediate_undock);

	notify(bay, ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.BAY0.EJC"), 0u);
	KTEST_EXPECT(t, acpi_device_enumerated(bay));
	KTEST_EXPECT_STREQ(t, station_file(bay, "flags"), "34\n");

	KTEST_EXPECT_EQ(t, station_write(bay, "undock", "1"), 1L);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.BAY0.EJC"), 1u);
	KTEST_EXPECT(t, !acpi_device_enumerated(bay));
	KTEST_EXPECT_STREQ(t, station_file(bay, "flags"), "32\n");

	// An _EJ0 after which the bay still reports present: the undock failed, and says so.
	call_int("\\NVK0.BAY0.SSTA", 0x0F);
	call_int("\\NVK0.BAY0.SEJV", 0x0F);
	KTEST_EXPECT_EQ(t, station_write(bay, "undock", "1"), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.BAY0.EJC"), 2u);
	KTEST_EXPECT_STREQ(t, station_file(bay, "flags"), "34\n");
	call_int("\\NVK0.BAY0.SEJV", 0);
}

// A throw-away physical node on the container bus for an object of the container.
static struct device *physical_node(struct acpi_device *adev)
{
	struct container_dev *cdev = (struct container_dev *)kzalloc(sizeof(*cdev), GFP_KERNEL);

	if (!cdev)
		return NULL;
	device_initialize(&cdev->dev);
	cdev->dev.release = [](struct device *d) { kfree(to_container_dev(d)); };
	cdev->dev.bus = &container_subsys;
	cdev->dev.fwnode = acpi_fwnode_handle(adev);
	dev_set_name(&cdev->dev, "nvk-child");
	if (device_add(&cdev->dev)) {
		put_device(&cdev->dev);
		return NULL;
	}
	return &cdev->dev;
}

static void containers(struct ktest *t)
{
	KTEST_ASSERT(t, dock_fixture(t));
	struct acpi_device *cnt = acpi_test_adev("\\NVK0.CNT0"), *cc1 = acpi_test_adev("\\NVK0.CNT0.CC1"),
			   *cdk = acpi_test_adev("\\NVK0.CDK0");
	KTEST_ASSERT(t, cnt && cc1 && cdk);

	// The container is a device of the container bus named after its object; a dock that
	// carries a container's id is left to the dock code.
	struct device *dev = (struct device *)acpi_driver_data(cnt);
	KTEST_ASSERT(t, dev && dev->bus == &container_subsys);
	KTEST_EXPECT_STREQ(t, dev_name(dev), dev_name(&cnt->dev));
	KTEST_EXPECT_EQ(t, ACPI_COMPANION(dev), cnt);
	KTEST_EXPECT(t, !acpi_driver_data(cdk) && !cdk->handler);

	// It goes offline only when its children's devices are offline.
	struct device *child = physical_node(cc1);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT_EQ(t, to_container_dev(dev)->offline(to_container_dev(dev)), -EBUSY);
	KTEST_EXPECT_EQ(t, device_offline(dev), -EBUSY);
	KTEST_EXPECT_EQ(t, device_offline(child), 0);
	KTEST_EXPECT_EQ(t, to_container_dev(dev)->offline(to_container_dev(dev)), 0);

	// An eject while the container itself is online is refused; once it is offline the whole
	// container is ejected and its device goes.
	notify(cnt, ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.CNT0.EJC"), 0u);
	KTEST_EXPECT_NE(t, read_int("\\NVK0.CNT0.OSTC"), 0u);
	KTEST_EXPECT(t, acpi_driver_data(cnt) == dev);
	KTEST_EXPECT_EQ(t, device_offline(dev), 0);
	notify(cnt, ACPI_NOTIFY_EJECT_REQUEST);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.CNT0.EJC"), 1u);
	KTEST_EXPECT_EQ(t, read_int("\\NVK0.CNT0.OSTC"), 0u);
	KTEST_EXPECT(t, !acpi_driver_data(cnt) && !cnt->handler);
	device_unregister(child);
}

KTEST_SUITE(acpi_dock, KTEST_CASE(stations_and_files), KTEST_CASE(dock_and_undock),
	    KTEST_CASE(bay_undock_file), KTEST_CASE(containers));
