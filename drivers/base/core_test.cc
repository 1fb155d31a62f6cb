// The device model through /sys: CPU directories and sets, bus-generated names and their links,
// class devices in their glue directories with dev files, /sys/dev links and uevent files, driver
// binding, the online switch with its refusals, renames and moves, class walks and interfaces,
// and device messages with their dictionaries as /dev/kmsg shows them.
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
#include <norvo/ktest_log.h>
#include <norvo/platform_device.h>
#include <norvo/kobject.h>
#include <norvo/fwnode.h>
#include <norvo/notifier.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/netdevice.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>

// Every sysfs path below is built by pasting this literal in front of a string, so it has to stay
// a plain string macro. Cases that look at files first call ktest_sysfs_at with it and stop if
// that fails.
#define MNT "/kt-dev"

// Shared by read_file, link_of and variable_attributes, and overwritten by the next call. A check
// on its contents must therefore come directly after the call that filled it, before another file
// is read or link resolved.
static char buf[4096];

#define U(s) ktest_user_str(s)

static long read_file(const char *path)
{
	return ktest_read_file(path, buf, sizeof(buf));
}

// The terminating zero is not written, so a complete write of "0" returns 1 and one of "change\n"
// returns 7; the expectations on written counts rest on this.
static long write_file(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

// readlink does not terminate its result, hence the byte kept free and the zero stored here. On
// failure buf becomes the empty string, so a target left over from an earlier call cannot satisfy
// a comparison, and the negative result still reaches the caller.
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

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	// %*pbl prints a bitmap as a list of ranges, with the number of bits passed as the width: with
	// CPUs 0 to 3 online the text is "0-3\n". The sibling list further down is built in the same
	// way.
	snprintf(want, sizeof(want), "%*pbl\n", nr_cpu_ids, cpumask_bits(cpu_online_mask));
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, want);
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/possible"), 0);
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/kernel_max"), 0);
	// This text is a constant, unlike the online list above, so it does not follow the number of
	// CPUs the machine has.
	KTEST_EXPECT_STREQ(t, buf, "31\n");
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/offline"), 0);
	// The set may be empty, which leaves a lone newline in the file, so only the ending is checked
	// and not the numbers.
	KTEST_EXPECT_EQ(t, buf[strlen(buf) - 1], '\n');
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/modalias"), 0);
	// Sixteen characters cover exactly the prefix up to "ven"; what follows depends on the
	// processor the test runs on and is left unchecked.
	KTEST_EXPECT_EQ(t, strncmp(buf, "cpu:type:x86,ven", 16), 0);
	for_each_present_cpu(cpu) {
		snprintf(path, sizeof(path), MNT "/devices/system/cpu/cpu%d", cpu);
		KTEST_EXPECT_EQ(t, ktest_mode_of(path), (u32)(S_IFDIR | 0755));
		snprintf(path, sizeof(path), MNT "/bus/cpu/devices/cpu%d", cpu);
		KTEST_EXPECT_GT(t, link_of(path), 0);
		// Link targets are relative to the directory holding the link. From bus/cpu/devices three
		// steps up lead to the sysfs root, and the path goes down again from there. The same count
		// explains the other expected targets in this file.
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
	// Valid CPU numbers end at nr_cpu_ids - 1, so this is the first one out of range, and the
	// lookup answers NULL.
	KTEST_EXPECT(t, get_cpu_device((unsigned)nr_cpu_ids) == NULL);
	// A mode of 0 from ktest_mode_of stands for a path that does not exist. The later cases use
	// the same test to show that a removal took effect.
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

// Only id 3 matches, so ktdrv would not bind the devices with other ids that later cases put on
// the same bus.
static int kb_match(struct device *dev, struct device_driver *)
{
	return dev->id == 3;
}

static int kb_probe(struct device *)
{
	kb_probes++;
	return 0;
}

// dev_name is the stem for devices added without a name of their own: "kb" and id 3 give "kb3".
// The online and offline callbacks are what give a device on this bus its online file.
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

// Counts releases over all cases, so a case has to compare against a value taken beforehand, as
// failed_add_unwinds does.
static int kb_released;

// Runs when the last reference is dropped and frees the kzalloc memory from kb_device. A device
// pointer must not be used after the device_unregister or put_device that gives up the caller's
// reference.
static void kb_release(struct device *dev)
{
	kb_released++;
	kfree(dev);
}

// Returns an initialized device that is not yet added, or NULL without memory. The caller owns the
// first reference: after a successful device_add it ends with device_unregister, after a failed
// one with put_device. With named false the device gets no bus, and so no generated name; the
// caller must then set one before adding it.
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

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	KTEST_ASSERT(t, bus_register(&kb_bus) == 0);
	// The driver is registered before the device exists, so the match and the probe happen within
	// device_add and kb_probes can be checked as soon as that returns.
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
	// Asked directly, the core returns 1 for a device that is already in the wanted state and 0
	// for a real change. The 1 from the writes around this line is something else, namely the
	// number of bytes consumed.
	KTEST_EXPECT_EQ(t, device_offline(dev), 1);
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/kb3/online", "1"), 1);
	KTEST_EXPECT_EQ(t, kb_online_calls, 1);
	// Text that is not a boolean is refused before the state changes, so the device is still
	// online for the next step.
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/kb3/online", "maybe"), -EINVAL);
	// Hot-plug work in progress: the writer backs off and has its call restarted instead of
	// sleeping on the lock.
	lock_device_hotplug();
	// The test task holds the hotplug lock itself, so a write that waited for it would never
	// return. The error asks for the system call to be restarted, and the pending-signal flag
	// checked next is what sends a task through the signal path where restarts are handled.
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/kb3/online", "0"), -ERESTARTNOINTR);
	KTEST_EXPECT(t, test_tsk_thread_flag(current, THREAD_SIGNAL_PENDING));
	unlock_device_hotplug();
	// No real signal is waiting, so recalculating clears the flag. Left set, it could cut short
	// interruptible waits later in the test task.
	recalc_sigpending();
	KTEST_EXPECT(t, !test_tsk_thread_flag(current, THREAD_SIGNAL_PENDING));
	// Still the count from the first write of "0": neither the refused value nor the write under
	// the lock reached the bus.
	KTEST_EXPECT_EQ(t, kb_offline_calls, 1);

	// No name and no bus to make one: refused, nothing in sysfs.
	nameless = kb_device(4, false);
	KTEST_ASSERT(t, nameless != NULL);
	KTEST_EXPECT_EQ(t, device_add(nameless), -EINVAL);
	// The failed add did not take over the caller's reference, so it is given back here, which
	// lets kb_release free the memory.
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

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	cls = class_create(NULL, "ktclass");
	KTEST_ASSERT(t, !IS_ERR(cls));
	a = device_create(cls, NULL, MKDEV(250, 1), NULL, "kta");
	b = device_create(cls, NULL, MKDEV(0, 0), NULL, "input!ev%d", 0);
	// A '!' in a device name stands for a '/', which a directory name cannot hold. Sysfs keeps
	// "sub!dir" as it is, while DEVNAME in the uevent file turns it into "sub/dir".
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
	// An exact comparison, so it also shows that a device without a driver or a device type has no
	// lines for them.
	KTEST_EXPECT_STREQ(t, buf, "MAJOR=250\nMINOR=1\nDEVNAME=kta\n");
	KTEST_EXPECT_GT(t, read_file(MNT "/class/ktclass/sub!dir/uevent"), 0);
	KTEST_EXPECT(t, strstr(buf, "DEVNAME=sub/dir\n") != NULL);
	// Major 0: no dev file, no link, no numbers.
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/virtual/ktclass/input!ev0/dev"), 0u);
	KTEST_EXPECT_EQ(t, read_file(MNT "/devices/virtual/ktclass/input!ev0/uevent"), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/dev/char/0:0"), 0u);
	// A written action sends that event; the whole count is consumed.
	KTEST_EXPECT_EQ(t, write_file(MNT "/class/ktclass/kta/uevent", "change\n"), 7);

	device_destroy(cls, MKDEV(250, 1));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktclass/kta"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/dev/char/250:1"), 0u);
	// device_destroy finds its device by number, and this one was created with 0:0, so it is
	// unregistered through its pointer. The glue directory must outlast it because plain still
	// lives there.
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

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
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
	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	// With one CPU, or with CPU 1 down already, there is no switch to try out. The case then
	// checks only that the boot CPU has none and ends as passed.
	if (num_online_cpus() < 2 || !cpu_online(1)) {
		KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu0/online"), 0u);
		return;
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu1/online"),
			(u32)(S_IFREG | 0644));
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/cpu1/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/system/cpu/cpu1/online", "x"), -EINVAL);

	// An assertion and not an expectation, because all that follows up to the switch back on
	// presumes that the CPU really went down.
	KTEST_ASSERT(t, write_file(MNT "/devices/system/cpu/cpu1/online", "0") == 1);
	KTEST_EXPECT(t, !cpu_online(1));
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/cpu1/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/offline"), 0);
	// CPU 0 cannot go offline, so CPU 1 is the lowest number possible and the list starts with it,
	// whether it reads "1", "1-3" or "1,3".
	KTEST_EXPECT(t, strncmp(buf, "1", 1) == 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu1/topology"), 0u);
	// Offline again is no change.
	KTEST_EXPECT_EQ(t, write_file(MNT "/devices/system/cpu/cpu1/online", "0"), 1);

	// Besides testing the way up, this restores the CPU for the cases that run afterwards.
	KTEST_ASSERT(t, write_file(MNT "/devices/system/cpu/cpu1/online", "1") == 1);
	KTEST_EXPECT(t, cpu_online(1));
	KTEST_EXPECT_GT(t, read_file(MNT "/devices/system/cpu/cpu1/online"), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/system/cpu/cpu1/topology"),
			(u32)(S_IFDIR | 0755));
}


// ---- uevent file, offline refusals ----------------------------------------------------------

static void uevent_actions(struct ktest *t)
{
	// The write returns its whole length for unknown words too, so the result alone does not tell
	// a sent event from an ignored one. The number of events and the logged complaint make the
	// difference visible.
	static const struct {
		const char *word;
		int events; // uevents the write sends
		bool logged; // the unknown-action complaint
	} cases[] = {
		{ "change\n", 1, false },
		{ "online", 1, false },
		{ "bogus\n", 0, true },
		{ "chang", 0, true }, // a prefix is not the word
		{ "\n", 0, true },
	};
	struct class_ *cls;
	struct device *dev;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	cls = class_create(NULL, "ktuev");
	KTEST_ASSERT(t, !IS_ERR(cls));
	dev = device_create(cls, NULL, MKDEV(250, 9), NULL, "ktu");
	KTEST_ASSERT(t, !IS_ERR(dev));
	for (const auto &c : cases) {
		struct ktest_log log;
		// uevent_seqnum is a system-wide counter, so only its growth across the write is
		// meaningful. For "change\n" the difference is 1, for "chang" it is 0.
		u64 seq = uevent_seqnum;

		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, write_file(MNT "/class/ktuev/ktu/uevent", c.word),
				(long)strlen(c.word));
		KTEST_EXPECT_EQ(t, (int)(uevent_seqnum - seq), c.events);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ktuev ktu: uevent: unknown action-string"),
				c.logged ? 1 : 0);
	}
	device_unregister(dev);
	class_destroy(cls);
}

static void offline_refusals(struct ktest *t)
{
	// The chain is kb10, then ktmid, then kb12. Only the two ends are on the bus with its offline
	// callback, so refusing kb10 requires the check to look past its direct child.
	struct device *parent, *mid, *leaf;
	u64 seq;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	KTEST_ASSERT(t, bus_register(&kb_bus) == 0);
	parent = kb_device(10, true);
	mid = kb_device(11, false);
	leaf = kb_device(12, true);
	KTEST_ASSERT(t, parent && mid && leaf);
	KTEST_ASSERT(t, device_add(parent) == 0);
	// The middle device cannot go offline itself; its online child still holds the parent.
	mid->parent = parent;
	// Without a bus there is no stem to build a name from, so device_add would refuse this device
	// as it does the nameless one in bus_names_links_and_online.
	dev_set_name(mid, "ktmid");
	KTEST_ASSERT(t, device_add(mid) == 0);
	leaf->parent = mid;
	KTEST_ASSERT(t, device_add(leaf) == 0);

	KTEST_EXPECT_EQ(t, device_offline(parent), -EBUSY);
	KTEST_EXPECT(t, !parent->offline);
	// The refusal comes from the online leaf, although this device has no offline callback of its
	// own. Once the leaf is down the same call returns 0.
	KTEST_EXPECT_EQ(t, device_offline(mid), -EBUSY);

	seq = uevent_seqnum;
	KTEST_EXPECT_EQ(t, device_offline(leaf), 0);
	KTEST_EXPECT_EQ(t, (int)(uevent_seqnum - seq), 1);
	// Already offline: no bus call, no event.
	KTEST_EXPECT_EQ(t, device_offline(leaf), 1);
	KTEST_EXPECT_EQ(t, (int)(uevent_seqnum - seq), 1);
	KTEST_EXPECT_EQ(t, device_offline(mid), 0);
	KTEST_EXPECT_EQ(t, device_offline(parent), 0);
	KTEST_EXPECT_EQ(t, device_online(parent), 0);
	// Bringing a device online follows the same convention as taking it offline: 0 for a change, 1
	// when there was nothing to do.
	KTEST_EXPECT_EQ(t, device_online(parent), 1);

	// The parent is online and its leaf is offline, so this flag is the only thing left that can
	// cause the refusal. The error is the same as for the boot CPU in cpu_directories.
	parent->offline_disabled = true;
	KTEST_EXPECT_EQ(t, device_offline(parent), -EPERM);

	// Children go before their parents, so no directory or parent is taken away from under a
	// device still registered.
	device_unregister(leaf);
	device_unregister(mid);
	device_unregister(parent);
	bus_unregister(&kb_bus);
}

// ---- rename and move ------------------------------------------------------------------------

static void rename_and_move(struct ktest *t)
{
	struct class_ *cls;
	struct device *a, *b, *dev;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	KTEST_ASSERT(t, bus_register(&kb_bus) == 0);
	a = kb_device(20, true);
	b = kb_device(21, true);
	KTEST_ASSERT(t, a && b);
	KTEST_ASSERT(t, device_add(a) == 0 && device_add(b) == 0);
	cls = class_create(NULL, "ktmv");
	KTEST_ASSERT(t, !IS_ERR(cls));
	// A class device below a parent from a bus gets a glue directory named after the class in
	// between, which makes the path kb20/ktmv/old and not kb20/old.
	dev = device_create(cls, a, MKDEV(250, 20), NULL, "old");
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/kb20/ktmv/old"), (u32)(S_IFDIR | 0755));

	KTEST_EXPECT_EQ(t, device_rename(dev, "new"), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/kb20/ktmv/old"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktmv/old"), 0u);
	KTEST_EXPECT_GT(t, link_of(MNT "/class/ktmv/new"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../devices/kb20/ktmv/new");

	// To the other bus device: a glue directory there, none left behind, links follow.
	KTEST_EXPECT_EQ(t, device_move(dev, b, DPM_ORDER_DEV_AFTER_PARENT), 0);
	KTEST_EXPECT(t, dev->parent == b);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/kb21/ktmv/new"), (u32)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/kb20/ktmv"), 0u);
	KTEST_EXPECT_GT(t, link_of(MNT "/devices/kb21/ktmv/new/device"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../../kb21");
	KTEST_EXPECT_GT(t, link_of(MNT "/class/ktmv/new"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../devices/kb21/ktmv/new");
	// A callback that returns nonzero ends the walk, and its value becomes the result. A result of
	// 0 thus means that the callback was not called and the device has no children; 1 means that
	// there is at least one.
	KTEST_EXPECT_EQ(t, device_for_each_child(a, NULL, [](struct device *, void *) { return 1; }),
			0);
	KTEST_EXPECT_EQ(t, device_for_each_child(b, NULL, [](struct device *, void *) { return 1; }),
			1);

	// Without a parent: below virtual, and no device link.
	KTEST_EXPECT_EQ(t, device_move(dev, NULL, DPM_ORDER_NONE), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/virtual/ktmv/new"), (u32)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/kb21/ktmv"), 0u);
	KTEST_EXPECT_LT(t, link_of(MNT "/devices/virtual/ktmv/new/device"), 0);
	KTEST_EXPECT_EQ(t, device_move(NULL, b, DPM_ORDER_NONE), -EINVAL);

	device_unregister(dev);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/virtual/ktmv"), 0u);
	class_destroy(cls);
	device_unregister(a);
	device_unregister(b);
	bus_unregister(&kb_bus);
}

// ---- class walks, interfaces, attributes ----------------------------------------------------

static char intf_seen[64];

static int intf_add(struct device *dev, struct class_interface *)
{
	strlcat(intf_seen, "+", sizeof(intf_seen));
	strlcat(intf_seen, dev_name(dev), sizeof(intf_seen));
	return 0;
}

static void intf_remove(struct device *dev, struct class_interface *)
{
	strlcat(intf_seen, "-", sizeof(intf_seen));
	strlcat(intf_seen, dev_name(dev), sizeof(intf_seen));
}

// Returning 0 keeps the walk going, so the counter ends up as the number of devices visited.
static int count_dev(struct device *, void *data)
{
	++*(int *)data;
	return 0;
}

// Nonzero means found, the opposite of strcmp, hence the negation.
static int name_is(struct device *dev, const void *name)
{
	return !strcmp(dev_name(dev), (const char *)name);
}

static ssize_t attr_ok_show(struct class_ *, struct class_attribute *, char *b)
{
	return sprintf(b, "ok\n");
}

static void class_walks_and_interfaces(struct ktest *t)
{
	static const struct device_type odd_type = { .name = "odd" };
	static struct class_ never = { .name = "ktnever" };
	// The empty last entry ends the array. The two before it differ in nothing, so the first file
	// can be created and the second must collide with it.
	static struct class_attribute dup_attrs[] = {
		__ATTR(first, 0444, attr_ok_show, NULL),
		__ATTR(first, 0444, attr_ok_show, NULL), // the same name again: its creation fails
		{},
	};
	static struct class_ dup_class = { .name = "ktdup", .class_attrs = dup_attrs };
	static CLASS_ATTR_STRING(version, 0444, (char *)"1.2");
	struct class_interface intf = { .add_dev = intf_add, .remove_dev = intf_remove };
	struct class_dev_iter iter;
	struct ktest_log log;
	struct class_ *cls;
	struct device *d[3], *dev;
	int n = 0;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	cls = class_create(NULL, "ktwalk");
	KTEST_ASSERT(t, !IS_ERR(cls));
	for (int i = 0; i < 3; i++) {
		d[i] = device_create(cls, NULL, MKDEV(0, 0), NULL, "w%d", i);
		KTEST_ASSERT(t, !IS_ERR(d[i]));
	}
	// Only this one of the three devices gets the type, so the iterator further down that filters
	// by it has exactly one device to return.
	d[1]->type = &odd_type;

	// An interface registered late hears of every present device, in order, then of each
	// one that leaves.
	intf.class_ = cls;
	intf_seen[0] = 0;
	KTEST_EXPECT_EQ(t, class_interface_register(&intf), 0);
	KTEST_EXPECT_STREQ(t, intf_seen, "+w0+w1+w2");
	device_unregister(d[2]);
	KTEST_EXPECT_STREQ(t, intf_seen, "+w0+w1+w2-w2");
	// Unregistering the interface reports the devices still present as removed, though they stay
	// in the class: the walk below still counts two.
	class_interface_unregister(&intf);
	KTEST_EXPECT_STREQ(t, intf_seen, "+w0+w1+w2-w2-w0-w1");
	intf.class_ = NULL;
	KTEST_EXPECT_EQ(t, class_interface_register(&intf), -ENODEV);
	KTEST_EXPECT_EQ(t, class_interface_register(NULL), -ENODEV);

	KTEST_EXPECT_EQ(t, class_for_each_device(cls, NULL, &n, count_dev), 0);
	KTEST_EXPECT_EQ(t, n, 2);
	n = 0;
	// The start device itself is not visited. Starting from w0 leaves only w1, because w2 is
	// already unregistered.
	KTEST_EXPECT_EQ(t, class_for_each_device(cls, d[0], &n, count_dev), 0);
	KTEST_EXPECT_EQ(t, n, 1);
	class_dev_iter_init(&iter, cls, NULL, &odd_type);
	KTEST_EXPECT(t, class_dev_iter_next(&iter) == d[1]);
	KTEST_EXPECT(t, class_dev_iter_next(&iter) == NULL);
	// An iterator has to be closed with this call even after it has returned NULL.
	class_dev_iter_exit(&iter);
	dev = class_find_device(cls, NULL, "w1", name_is);
	KTEST_EXPECT(t, dev == d[1]);
	// The lookup returned the device with a reference held for the caller, which has to be
	// dropped, or w1 would not be released when it is unregistered below.
	put_device(dev);

	KTEST_EXPECT_EQ(t, class_create_file(cls, &class_attr_version.attr), 0);
	KTEST_EXPECT_GT(t, read_file(MNT "/class/ktwalk/version"), 0);
	KTEST_EXPECT_STREQ(t, buf, "1.2\n");
	class_remove_file(cls, &class_attr_version.attr);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktwalk/version"), 0u);

	// A class never registered: refused with a warning naming the function and the class.
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, class_for_each_device(&never, NULL, &n, count_dev), -EINVAL);
	// The match function may be NULL here only because the class is refused before any device is
	// looked at.
	KTEST_EXPECT(t, class_find_device(&never, NULL, NULL, NULL) == NULL);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "class_for_each_device called for class "
						      "'ktnever' before it was initialized"),
			1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "class_find_device called for class 'ktnever' "
						 "before it was initialized"),
			1);
	KTEST_EXPECT_EQ(t, class_for_each_device(NULL, NULL, &n, count_dev), -EINVAL);

	// The second attribute fails: no attribute stays, and the class is gone again.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_LT(t, class_register(&dup_class), 0);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktdup"), 0u);
	// The failed registration also clears the class's private pointer, so there is nothing left to
	// unregister.
	KTEST_EXPECT(t, dup_class.p == NULL);

	// Error pointers and NULL are accepted and ignored, so the result of a failed class_create can
	// be passed on as it is.
	class_destroy((struct class_ *)ERR_PTR(-ENOMEM));
	class_destroy(NULL);
	device_unregister(d[0]);
	device_unregister(d[1]);
	class_destroy(cls);
}

static void compat_links(struct ktest *t)
{
	struct class_compat *compat;
	struct device *a, *b;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	KTEST_ASSERT(t, bus_register(&kb_bus) == 0);
	a = kb_device(50, true);
	b = kb_device(51, true);
	KTEST_ASSERT(t, a && b);
	KTEST_ASSERT(t, device_add(a) == 0 && device_add(b) == 0);
	compat = class_compat_register("ktcompat");
	KTEST_ASSERT(t, compat != NULL);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktcompat"), (u32)(S_IFDIR | 0755));

	// The first device gets a link in the compatibility directory, and the second becomes the
	// target of the first one's "device" link. A NULL second device, used further down, leaves
	// that link out.
	KTEST_EXPECT_EQ(t, class_compat_create_link(compat, a, b), 0);
	KTEST_EXPECT_GT(t, link_of(MNT "/class/ktcompat/kb50"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../devices/kb50");
	KTEST_EXPECT_GT(t, link_of(MNT "/devices/kb50/device"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../kb51");
	// With the device link left in place, a new one fails: the compatibility link made just
	// before it is taken back.
	class_compat_remove_link(compat, a, NULL);
	KTEST_EXPECT_LT(t, link_of(MNT "/class/ktcompat/kb50"), 0);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, class_compat_create_link(compat, a, b), -EEXIST);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_LT(t, link_of(MNT "/class/ktcompat/kb50"), 0);
	KTEST_EXPECT_GT(t, link_of(MNT "/devices/kb50/device"), 0);
	// The core left this link alone, since it belonged to the earlier call, so the test has to
	// remove it by hand.
	sysfs_remove_link(&a->kobj, "device");
	KTEST_EXPECT_LT(t, link_of(MNT "/class/ktcompat/kb50"), 0);
	KTEST_EXPECT_LT(t, link_of(MNT "/devices/kb50/device"), 0);
	KTEST_EXPECT_EQ(t, class_compat_create_link(compat, b, NULL), 0);
	KTEST_EXPECT_LT(t, link_of(MNT "/devices/kb51/device"), 0);
	class_compat_remove_link(compat, b, NULL);
	KTEST_EXPECT_LT(t, link_of(MNT "/class/ktcompat/kb51"), 0);

	class_compat_unregister(compat);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/class/ktcompat"), 0u);
	device_unregister(a);
	device_unregister(b);
	bus_unregister(&kb_bus);
}

// ---- device messages and their dictionaries in /dev/kmsg -------------------------------------

static const char kmsg_node[] = "/kt-dev-kmsg";
static char record[1024];

// Makes a temporary node for 1:11, the number of /dev/kmsg, and unlinks it at once, as the open
// descriptor stays usable without a name. Non-blocking mode lets kmsg_find give up instead of
// waiting for a record, and seeking to the end skips messages logged earlier. The caller closes
// the descriptor; a negative result means failure.
static long kmsg_open_at_end(void)
{
	long fd;

	if (sys_mknod(ktest_user_ptr(kmsg_node), S_IFCHR | 0600, new_encode_dev(MKDEV(1, 11))))
		return -EEXIST;
	fd = sys_open(ktest_user_ptr(kmsg_node), O_RDONLY | O_NONBLOCK, 0);
	sys_unlink(ktest_user_ptr(kmsg_node));
	if (fd >= 0)
		sys_lseek((unsigned)fd, 0, SEEK_END);
	return fd;
}

// The next record whose text starts with want, as the reader gets it: from the ';' on (the
// text, then one line per dictionary entry); NULL when none comes.
static const char *kmsg_find(long fd, const char *want, int *level)
{
	for (;;) {
		long n = sys_read((unsigned)fd, ktest_user_ptr(record), sizeof(record) - 1);
		char *semi;

		// The record next in line was overwritten before it was read. The reader has been moved on
		// to the oldest one still there, so reading again makes progress.
		if (n == -EPIPE)
			continue;
		// An empty log ends up here too, because a non-blocking read then returns an error instead
		// of sleeping.
		if (n <= 0)
			return nullptr;
		record[n] = 0;
		semi = strchr(record, ';');
		// The header before the ';' begins with a number whose low three bits are the level: 30 &
		// 7 gives 6, and the higher bits hold the facility. Records that do not match are
		// consumed, so messages must be looked up in the order they were sent. The returned text
		// lies in record and lasts until the next call.
		if (semi && !strncmp(semi + 1, want, strlen(want))) {
			*level = (int)simple_strtoul(record, NULL, 10) & 7;
			return semi + 1;
		}
	}
}

// The devices using this are static, so there is no memory to free.
static void kt_static_release(struct device *)
{
}

static void device_messages_in_kmsg(struct ktest *t)
{
	// Room for 130 characters and the terminating zero, which static storage already provides when
	// the name is filled in below.
	static char long_name[131];
	static struct class_ block_class = { .name = "block" };
	static struct class_ char_class = { .name = "ktmsg" };
	static struct class_ long_class = { .name = long_name };
	static struct class_ net_class = { .name = "net" };
	static struct platform_device pdev = { .name = "ktdict", .id = 0 };
	static struct device blk, chr, lone, longdev;
	static struct net_device ndev;
	// DEVICE takes one of four forms: b and the numbers for a device of the block class, c and the
	// numbers for another one with a device number, n and the index for a network interface, and
	// otherwise + with subsystem and name. In the output, dictionary lines start with a space,
	// which sets them apart from the text.
	static const struct {
		struct device *dev;
		struct class_ *cls;
		const char *name;
		dev_t devt;
		int level;
		const char *want; // the text and the dictionary lines, as a reader gets them
	} cases[] = {
		{ &pdev.dev, NULL, NULL, 0, 6,
		  "platform ktdict.0: kt says\n SUBSYSTEM=platform\n DEVICE=+platform:ktdict.0\n" },
		{ &blk, &block_class, "ktsda1", MKDEV(8, 1), 3,
		  "block ktsda1: kt says\n SUBSYSTEM=block\n DEVICE=b8:1\n" },
		{ &chr, &char_class, "ktc", MKDEV(250, 30), 5,
		  "ktmsg ktc: kt says\n SUBSYSTEM=ktmsg\n DEVICE=c250:30\n" },
		// An interface is named by its index, which outlives a rename.
		{ &ndev.dev, &net_class, "ktnet0", 0, 6,
		  "net ktnet0: kt says\n SUBSYSTEM=net\n DEVICE=n7\n" },
		// Neither class nor bus: no dictionary.
		{ &lone, NULL, "ktlone", 0, 4, " ktlone: kt says\n" },
	};
	struct ktest_log log;
	char want[160];
	const char *got;
	int level;
	long fd;

	ndev.ifindex = 7;
	pdev.dev.release = kt_static_release;
	KTEST_ASSERT(t, platform_device_register(&pdev) == 0);
	fd = kmsg_open_at_end();
	KTEST_ASSERT(t, fd >= 0);
	for (const auto &c : cases) {
		// An entry without a name is the platform device, which is really registered and must not
		// be wiped. The others are only filled in as far as messages need them. The memset covers
		// just the embedded device, so the ifindex set above survives.
		if (c.name) {
			memset(c.dev, 0, sizeof(*c.dev));
			c.dev->init_name = c.name;
			c.dev->class_ = c.cls;
			c.dev->devt = c.devt;
		}
		// dev_driver_string falls back to the bus or class name when no driver is bound, and to an
		// empty string with neither, which is why the text expected for ktlone starts with a
		// space.
		dev_printk_emit(c.level, c.dev, "%s %s: kt says\n", dev_driver_string(c.dev),
				dev_name(c.dev));
		got = kmsg_find(fd, c.want, &level);
		KTEST_ASSERT(t, got != nullptr);
		// kmsg_find compares only the beginning, so the full comparison is what catches extra
		// dictionary lines after the expected ones.
		KTEST_EXPECT_STREQ(t, got, c.want);
		KTEST_EXPECT_EQ(t, level, c.level);
	}

	// The family fixes the level and adds the prefix itself.
	dev_err(&pdev.dev, "kt family %d\n", 3);
	got = kmsg_find(fd, "platform ktdict.0: kt family", &level);
	KTEST_ASSERT(t, got != nullptr);
	KTEST_EXPECT_STREQ(t, got,
			   "platform ktdict.0: kt family 3\n SUBSYSTEM=platform\n "
			   "DEVICE=+platform:ktdict.0\n");
	KTEST_EXPECT_EQ(t, level, 3);
	// With no device there is neither a name nor a dictionary: a placeholder takes the place of
	// the prefix, and the record ends after its text.
	dev_printk(KERN_NOTICE, NULL, "kt nobody\n");
	got = kmsg_find(fd, "(NULL device *): kt nobody", &level);
	KTEST_ASSERT(t, got != nullptr);
	KTEST_EXPECT_STREQ(t, got, "(NULL device *): kt nobody\n");
	KTEST_EXPECT_EQ(t, level, 5);

	// A name that does not fit the dictionary: a warning, and the message without one.
	memset(long_name, 'k', 130);
	longdev.init_name = "ktlong";
	longdev.class_ = &long_class;
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	_dev_info(&longdev, "kt long\n");
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ktlong: device/subsystem name too long"), 1);
	// The text itself still carries the full name: 130 characters and 17 for the rest make 147,
	// which fits in want together with its zero.
	snprintf(want, sizeof(want), "%s ktlong: kt long\n", long_name);
	got = kmsg_find(fd, want, &level);
	KTEST_ASSERT(t, got != nullptr);
	KTEST_EXPECT_STREQ(t, got, want);

	sys_close((unsigned)fd);
	platform_device_unregister(&pdev);
}

// ---- generic variable attributes and firmware nodes ------------------------------------------

static void variable_attributes(struct ktest *t)
{
	// These values index the array ea below, so the order here and there must stay the same.
	enum kind { UL, INT, BOOL };
	static const struct {
		enum kind kind;
		const char *in;
		long ret; // 0: the whole count
		const char *shown; // after the store; NULL when it was refused
	} cases[] = {
		{ UL, "0x1f\n", 0, "1f\n" },
		{ UL, "17", 0, "11\n" },
		{ UL, "zz", -EINVAL, NULL },
		{ INT, "-12", 0, "-12\n" },
		{ INT, "010", 0, "8\n" }, // the base comes from the prefix
		{ INT, "", -EINVAL, NULL },
		{ BOOL, "y\n", 0, "1\n" },
		{ BOOL, "0", 0, "0\n" },
		{ BOOL, "maybe", -EINVAL, NULL },
	};
	static unsigned long ul = 5;
	static int i = 5;
	static bool b = true;
	// The show and store functions receive only the embedded attribute and reach the variable
	// through the structure around it. That is why the attribute has to sit inside a
	// dev_ext_attribute, and why a NULL device is enough in the calls below.
	struct dev_ext_attribute ea[] = {
		{ __ATTR(ul, 0644, device_show_ulong, device_store_ulong), &ul },
		{ __ATTR(i, 0644, device_show_int, device_store_int), &i },
		{ __ATTR(b, 0644, device_show_bool, device_store_bool), &b },
	};
	char out[32];

	for (const auto &c : cases) {
		struct device_attribute *a = &ea[c.kind].attr;
		size_t n = strlen(c.in);
		long want = c.ret ? c.ret : (long)n;

		// Keeps the text from before the store. The variables carry over from one entry to the
		// next, so after "17" the refused "zz" must still show "11".
		a->show(NULL, a, out);
		KTEST_EXPECT_EQ(t, (long)a->store(NULL, a, c.in, n), want);
		if (c.shown) {
			KTEST_EXPECT_EQ(t, (long)a->show(NULL, a, buf), (long)strlen(c.shown));
			KTEST_EXPECT_STREQ(t, buf, c.shown);
		} else {
			// A refused store leaves the variable alone.
			a->show(NULL, a, buf);
			KTEST_EXPECT_STREQ(t, buf, out);
		}
	}
}

static void firmware_nodes(struct ktest *t)
{
	// Cleared to zero, so at the start the device has no node and no handle has a secondary.
	struct fwnode_handle p1 = {}, p2 = {}, s1 = {}, s2 = {};
	struct device dev = {};

	// A lone secondary stands as the device's node, marked as secondary.
	set_secondary_fwnode(&dev, &s1);
	KTEST_EXPECT(t, dev.fwnode == &s1);
	// The error pointer in secondary is what tells a lone secondary node from a primary one.
	// Without it, the next set_primary_fwnode could not know that s1 has to be kept.
	KTEST_EXPECT(t, IS_ERR(s1.secondary));
	// A primary set over it keeps it as its secondary, and so does the next primary.
	set_primary_fwnode(&dev, &p1);
	KTEST_EXPECT(t, dev.fwnode == &p1 && p1.secondary == &s1);
	set_primary_fwnode(&dev, &p2);
	KTEST_EXPECT(t, dev.fwnode == &p2 && p2.secondary == &s1);
	// Clearing the primary leaves the secondary.
	set_primary_fwnode(&dev, NULL);
	KTEST_EXPECT(t, dev.fwnode == &s1);
	// A secondary set under a primary hangs off it.
	set_primary_fwnode(&dev, &p1);
	// p1 picked up s1 again in the call before, so this also shows that a new secondary replaces
	// the old one.
	set_secondary_fwnode(&dev, &s2);
	KTEST_EXPECT(t, dev.fwnode == &p1 && p1.secondary == &s2 && IS_ERR(s2.secondary));
	set_secondary_fwnode(&dev, NULL);
	KTEST_EXPECT(t, dev.fwnode == &p1 && p1.secondary == NULL);
	// No secondary is left to step in, so this time the device ends up without a node.
	set_primary_fwnode(&dev, NULL);
	KTEST_EXPECT(t, dev.fwnode == NULL);
}

// ---- a failed add leaves nothing behind; root devices -----------------------------------------

static void failed_add_unwinds(struct ktest *t)
{
	struct class_ *cls;
	struct device *a, *b, *first, *second, *root;
	int released;
	u64 seq;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	KTEST_ASSERT(t, bus_register(&kb_bus) == 0);
	a = kb_device(30, true);
	b = kb_device(31, true);
	KTEST_ASSERT(t, a && b);
	KTEST_ASSERT(t, device_add(a) == 0 && device_add(b) == 0);
	cls = class_create(NULL, "ktunw");
	KTEST_ASSERT(t, !IS_ERR(cls));
	// Takes the name "same" in the class directory. The directories themselves would not clash, as
	// this one is below kb30 and the next below kb31.
	first = device_create(cls, a, MKDEV(250, 40), NULL, "same");
	KTEST_ASSERT(t, !IS_ERR(first));

	// The second "same" gets its own directory under b, but its link in the class directory
	// collides: everything made up to then is undone and only the remove event goes out.
	seq = uevent_seqnum;
	KTEST_FAULT_BEGIN(t);
	second = device_create(cls, b, MKDEV(250, 41), NULL, "same");
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, second == ERR_PTR(-EEXIST));
	KTEST_EXPECT_EQ(t, (int)(uevent_seqnum - seq), 1);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/kb31/ktunw"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/dev/char/250:41"), 0u);
	// The undo must take away only what the failed device made: the link with the same name
	// belongs to the first device and still leads to it.
	KTEST_EXPECT_GT(t, link_of(MNT "/class/ktunw/same"), 0);
	KTEST_EXPECT_STREQ(t, buf, "../../devices/kb30/ktunw/same");
	// The failed child let go of its parent: b goes as soon as it is unregistered.
	released = kb_released;
	device_unregister(b);
	KTEST_EXPECT_EQ(t, kb_released, released + 1);

	device_unregister(first);
	class_destroy(cls);
	device_unregister(a);
	bus_unregister(&kb_bus);

	root = root_device_register("ktroot");
	KTEST_ASSERT(t, !IS_ERR(root));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/ktroot/uevent"), (u32)(S_IFREG | 0644));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/ktroot"), (u32)(S_IFDIR | 0755));
	KTEST_FAULT_BEGIN(t);
	// The refused second registration must leave the first one intact, as root is still used and
	// unregistered afterwards.
	KTEST_EXPECT(t, root_device_register("ktroot") == ERR_PTR(-EEXIST));
	KTEST_FAULT_END(t);
	root_device_unregister(root);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/ktroot"), 0u);
}

// ---- where the bus chain hears of a device --------------------------------------------------

// What was true when each event arrived.
static struct bus_event_seen {
	bool dir, uevent_file, bus_link;
	u64 seq;
} seen[BUS_EVENT_UNBOUND_DRIVER + 1];

// Called from within device_add and device_unregister, so the paths show the state at that very
// moment. They name kb40 outright, which ties this function to the id used in bus_events_in_order.
// Larger event numbers are skipped, as they would land outside the array, and returning 0 lets the
// chain go on.
static int note_bus_event(struct notifier_block *, unsigned long action, void *)
{
	if (action <= BUS_EVENT_UNBOUND_DRIVER)
		seen[action] = {
			.dir = ktest_mode_of(MNT "/devices/kb40") != 0,
			.uevent_file = ktest_mode_of(MNT "/devices/kb40/uevent") != 0,
			.bus_link = ktest_mode_of(MNT "/bus/ktbus/devices/kb40") != 0,
			.seq = uevent_seqnum,
		};
	return 0;
}

static void bus_events_in_order(struct ktest *t)
{
	static const struct {
		int event;
		bool dir, uevent_file, bus_link;
		int seq; // events sent before it, counted from before the add
	} cases[] = {
		// In sysfs and on the bus, before its add event.
		{ BUS_EVENT_ADD_DEVICE, true, true, true, 0 },
		// Deletion starts with the chain: everything still in place.
		{ BUS_EVENT_DEL_DEVICE, true, true, true, 1 },
		// Off the bus, files gone, directory and remove event still to go.
		{ BUS_EVENT_REMOVED_DEVICE, true, false, false, 1 },
	};
	struct notifier_block nb = { .notifier_call = note_bus_event };
	struct device *dev;
	u64 seq;

	KTEST_ASSERT(t, ktest_sysfs_at(t, MNT));
	KTEST_ASSERT(t, bus_register(&kb_bus) == 0);
	// Registered before the device is added, so that its add event is not missed.
	KTEST_ASSERT(t, bus_register_notifier(&kb_bus, &nb) == 0);
	// An event that does not arrive leaves its entry all zero, which fails the check that the
	// directory was there.
	memset(seen, 0, sizeof(seen));
	dev = kb_device(40, true);
	KTEST_ASSERT(t, dev != NULL);
	seq = uevent_seqnum;
	KTEST_ASSERT(t, device_add(dev) == 0);
	KTEST_EXPECT_EQ(t, (int)(uevent_seqnum - seq), 1);
	device_unregister(dev);
	KTEST_EXPECT_EQ(t, (int)(uevent_seqnum - seq), 2);
	for (const auto &c : cases) {
		const struct bus_event_seen &s = seen[c.event];

		KTEST_EXPECT_EQ(t, s.dir, c.dir);
		KTEST_EXPECT_EQ(t, s.uevent_file, c.uevent_file);
		KTEST_EXPECT_EQ(t, s.bus_link, c.bus_link);
		// The difference counts the events sent before the callback ran: 0 at the add notice, then
		// 1 during deletion, since the add event is out and the remove event is not.
		KTEST_EXPECT_EQ(t, (int)(s.seq - seq), c.seq);
	}
	// The block lives on this function's stack, so it has to leave the chain before the function
	// returns.
	bus_unregister_notifier(&kb_bus, &nb);
	bus_unregister(&kb_bus);
}

// bus_names_links_and_online is listed ahead of the other cases that use kb_bus because it expects
// the shared call counters to start from zero.
KTEST_SUITE(device_core, KTEST_CASE(cpu_directories), KTEST_CASE(cpu_online_switch), KTEST_CASE(bus_names_links_and_online),
	    KTEST_CASE(class_devices), KTEST_CASE(top_level_directories), KTEST_CASE(uevent_actions),
	    KTEST_CASE(offline_refusals), KTEST_CASE(rename_and_move),
	    KTEST_CASE(class_walks_and_interfaces), KTEST_CASE(device_messages_in_kmsg),
	    KTEST_CASE(variable_attributes), KTEST_CASE(firmware_nodes),
	    KTEST_CASE(failed_add_unwinds), KTEST_CASE(bus_events_in_order),
	    KTEST_CASE(compat_links));
