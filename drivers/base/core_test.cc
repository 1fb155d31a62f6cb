// The device model through /sys: CPU directories and sets, bus-generated names and their links,
// class devices in their glue directories with dev files, /sys/dev links and uevent files, driver
// binding, and the online switch with its refusals.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/device.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/cpumask.h>
#include <norvo/fs.h>
#include <norvo/syscalls.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>

#define MNT "/kt-dev"

static char buf[4096];

#define U(s) ktest_user_str(s)

static bool mounted(struct ktest *t)
{
	static bool done;

	if (!done) {
		sys_mkdir(U(MNT), 0755);
		KTEST_EXPECT_EQ(t, sys_mount(U("sysfs"), U(MNT), U("sysfs"), 0, nullptr), 0);
		done = true;
	}
	return true;
}

static long read_file(const char *path)
{
	return ktest_read_file(path, buf, sizeof(buf));
}

static long write_file(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

static long link_of(const char *path)
{
	long n = sys_readlink(U(path), ktest_user_ptr(buf), sizeof(buf) - 1);

	buf[n > 0 ? n : 0] = '\0';
	return n;
}

static void cpu_directories(struct ktest *t)
{
	char path[64], want[64];
	int cpu;

	KTEST_ASSERT(t, mounted(t));
	snprintf(want, sizeof(want), "%*pbl\n", nr_cpu_ids, cpumask_bits(cpu_online_mask));
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, want);
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/possible"), 0);
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/kernel_max"), 0);
	KTEST_EXPECT_STREQ(t, buf, "31\n");
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/offline"), 0);
	KTEST_EXPECT_EQ(t, buf[strlen(buf) - 1], '\n');
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/modalias"), 0);
	KTEST_EXPECT_EQ(t, strncmp(buf, "cpu:type:x86,ven", 16), 0);
	for_each_present_cpu(cpu) {
		snprintf(path, sizeof(path), MNT "/devices/system/cpu/cpu%d", cpu);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path), (u32)(S_IFDIR | 0755));
		snprintf(path, sizeof(path), MNT "/bus/cpu/devices/cpu%d", cpu);
		KTEST_EXPECT_GT(t, link_of(path), 0);
		snprintf(want, sizeof(want), "../../../devices/system/cpu/cpu%d", cpu);
		KTEST_EXPECT_STREQ(t, buf, want);
		KTEST_EXPECT(t, get_cpu_device((unsigned)cpu) != NULL);
		KTEST_EXPECT_EQ(t, cpu_is_hotpluggable((unsigned)cpu), cpu != 0);
		snprintf(path, sizeof(path), MNT "/devices/system/cpu/cpu%d/topology/core_id", cpu);
		KTEST_EXPECT_GT(t, read_file(path), 0);
		snprintf(want, sizeof(want), "%d\n", cpu_data(cpu).cpu_core_id);
		KTEST_EXPECT_STREQ(t, buf, want);
		snprintf(path, sizeof(path),
			 MNT "/devices/system/cpu/cpu%d/topology/thread_siblings_list", cpu);
		KTEST_EXPECT_GT(t, read_file(path), 0);
		snprintf(want, sizeof(want), "%*pbl\n", nr_cpu_ids,
			 cpumask_bits(cpu_sibling_mask(cpu)));
		KTEST_EXPECT_STREQ(t, buf, want);
	}
	// The boot CPU is not hot-pluggable: no switch, and the core refuses.
	KTEST_EXPECT_EQ(t, device_offline(get_cpu_device(0)), -EPERM);
	KTEST_EXPECT(t, get_cpu_device((unsigned)nr_cpu_ids) == NULL);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu0/online"), 0u);
	KTEST_EXPECT_GT(t, link_of(MNT "/devices/system/cpu/cpu0/subsystem"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../../../bus/cpu");
}

// ---- a test bus with an online switch and a driver ------------------------------------------

static int kb_online_calls, kb_offline_calls, kb_probes;

static int kb_online(struct device *)
{
	kb_online_calls++;
	return 0;
}

static int kb_offline(struct device *)
{
	kb_offline_calls++;
	return 0;
}

static int kb_match(struct device *dev, struct device_driver *)
{
	return dev->id == 3;
}

static int kb_probe(struct device *)
{
	kb_probes++;
	return 0;
}

static struct bus_type kb_bus = {
	.name = "ktbus",
	.dev_name = "kb",
	.match = kb_match,
	.online = kb_online,
	.offline = kb_offline,
};

static struct device_driver kb_driver = {
	.name = "ktdrv",
	.bus = &kb_bus,
	.probe = kb_probe,
};

static void kb_release(struct device *dev)
{
	kfree(dev);
}

static struct device *kb_device(unsigned int id, bool named)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return NULL;
	device_initialize(dev);
	dev->bus = named ? &kb_bus : NULL;
	dev->id = id;
	dev->release = kb_release;
	return dev;
}

static void bus_names_links_and_online(struct ktest *t)
{
	struct device *dev, *nameless;

	KTEST_ASSERT(t, mounted(t));
	KTEST_ASSERT(t, bus_register(&kb_bus) == 0);
	KTEST_EXPECT_EQ(t, driver_register(&kb_driver), 0);

	dev = kb_device(3, true);
	KTEST_ASSERT(t, dev != NULL);
	KTEST_EXPECT_EQ(t, device_add(dev), 0);
	KTEST_EXPECT_STREQ(t, dev_name(dev), "kb3");
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/kb3"), (u32)(S_IFDIR | 0755));
	KTEST_EXPECT_GT(t, link_of(MNT "/bus/ktbus/devices/kb3"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../../devices/kb3");
	// The driver matched and probed: links both ways.
	KTEST_EXPECT_EQ(t, kb_probes, 1);
	KTEST_EXPECT_GT(t, link_of(MNT "/devices/kb3/driver"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../bus/ktbus/drivers/ktdrv");
	KTEST_EXPECT_GT(t, link_of(MNT "/bus/ktbus/drivers/ktdrv/kb3"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../../../devices/kb3");
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/kb3/uevent"), 0);
	KTEST_EXPECT(t, strstr(buf, "DRIVER=ktdrv\n") != NULL);

	// The online switch: written through sysfs, answered by the bus.
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/kb3/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/kb3/online", "0"), 1);
	KTEST_EXPECT_EQ(t, kb_offline_calls, 1);
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/kb3/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, device_offline(dev), 1);
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/kb3/online", "1"), 1);
	KTEST_EXPECT_EQ(t, kb_online_calls, 1);
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/kb3/online", "maybe"), -EINVAL);

	// No name and no bus to make one: refused, nothing in sysfs.
	nameless = kb_device(4, false);
	KTEST_ASSERT(t, nameless != NULL);
	KTEST_EXPECT_EQ(t, device_add(nameless), -EINVAL);
	put_device(nameless);

	device_unregister(dev);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/kb3"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/ktbus/devices/kb3"), 0u);
	driver_unregister(&kb_driver);
	bus_unregister(&kb_bus);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/ktbus"), 0u);
}

static void class_devices(struct ktest *t)
{
	struct class_ *cls;
	struct device *a, *b, *plain;

	KTEST_ASSERT(t, mounted(t));
	cls = class_create(NULL, "ktclass");
	KTEST_ASSERT(t, !IS_ERR(cls));
	a = device_create(cls, NULL, MKDEV(250, 1), NULL, "kta");
	b = device_create(cls, NULL, MKDEV(0, 0), NULL, "input!ev%d", 0);
	plain = device_create(cls, NULL, MKDEV(250, 2), NULL, "sub!dir");
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(plain));

	// Without a parent: one shared glue directory below virtual.
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/virtual/ktclass/kta"), (u32)(S_IFDIR | 0755));
	KTEST_EXPECT_GT(t, link_of(MNT "/class/ktclass/kta"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../devices/virtual/ktclass/kta");
	KTEST_EXPECT_GT(t, link_of(MNT "/devices/virtual/ktclass/kta/subsystem"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../../../class/ktclass");
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/virtual/ktclass/kta/dev"), 0);
	KTEST_EXPECT_STREQ(t, buf, "250:1\n");
	KTEST_EXPECT_GT(t, link_of(MNT "/dev/char/250:1"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../devices/virtual/ktclass/kta");
	KTEST_EXPECT_GT(t, read_file(MNT "/class/ktclass/kta/uevent"), 0);
	KTEST_EXPECT_STREQ(t, buf, "MAJOR=250\nMINOR=1\nDEVNAME=kta\n");
	KTEST_EXPECT_GT(t, read_file(MNT "/class/ktclass/sub!dir/uevent"), 0);
	KTEST_EXPECT(t, strstr(buf, "DEVNAME=sub/dir\n") != NULL);
	// Major 0: no dev file, no link, no numbers.
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/virtual/ktclass/input!ev0/dev"), 0u);
	KTEST_EXPECT_EQ(t, read_file(MNT "/devices/virtual/ktclass/input!ev0/uevent"), 0);
	// A written action sends that event; the whole count is consumed.
	KTEST_EXPECT_EQ(t, write_file(MNT "/class/ktclass/kta/uevent", "change\n"), 7);

	device_destroy(cls, MKDEV(250, 1));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktclass/kta"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/dev/char/250:1"), 0u);
	device_unregister(b);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/virtual/ktclass"), (u32)(S_IFDIR | 0755));
	device_unregister(plain);
	// The glue directory goes with its last device.
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/virtual/ktclass"), 0u);
	class_destroy(cls);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktclass"), 0u);
}

static void top_level_directories(struct ktest *t)
{
	static const char *const dirs[] = {
		MNT "/devices", MNT "/devices/system", MNT "/devices/platform", MNT "/bus",
		MNT "/bus/platform", MNT "/bus/cpu", MNT "/class", MNT "/dev/char", MNT "/dev/block",
		MNT "/firmware", MNT "/devices/system/container",
	};

	KTEST_ASSERT(t, mounted(t));
	for (const char *d : dirs)
		KTEST_EXPECT_EQ(t, ktest_mode_of(d), (u32)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/cpu/drivers_autoprobe"), (u32)(S_IFREG | 0644));
	KTEST_EXPECT_GT(t, read_file(MNT "/bus/cpu/drivers_autoprobe"), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
}


// A hot-pluggable CPU's switch takes the CPU itself down and up again; its topology directory
// goes with it.
static void cpu_online_switch(struct ktest *t)
{
	KTEST_ASSERT(t, mounted(t));
	if (num_online_cpus() < 2 || !cpu_online(1)) {
		KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu0/online"), 0u);
		return;
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu1/online"),
			(u32)(S_IFREG | 0644));
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/cpu1/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/system/cpu/cpu1/online", "x"), -EINVAL);

	KTEST_ASSERT(t, write_file(MNT "/devices/system/cpu/cpu1/online", "0") == 1);
	KTEST_EXPECT(t, !cpu_online(1));
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/cpu1/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/offline"), 0);
	KTEST_EXPECT(t, strncmp(buf, "1", 1) == 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu1/topology"), 0u);
	// Offline again is no change.
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/system/cpu/cpu1/online", "0"), 1);

	KTEST_ASSERT(t, write_file(MNT "/devices/system/cpu/cpu1/online", "1") == 1);
	KTEST_EXPECT(t, cpu_online(1));
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/cpu1/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu1/topology"),
			(u32)(S_IFDIR | 0755));
}

KTEST_SUITE(device_core, KTEST_CASE(cpu_directories), KTEST_CASE(cpu_online_switch), KTEST_CASE(bus_names_links_and_online),
	    KTEST_CASE(class_devices), KTEST_CASE(top_level_directories));
