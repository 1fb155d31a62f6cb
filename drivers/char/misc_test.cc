// Miscellaneous devices: dynamic minors from 63 down and their reuse, the limit of 64, fixed
// minors that collide or that sit in the dynamic range, opening through major 10, the /proc/misc
// lines, a second deregistration, the class device each registration makes and its node.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_file.h>
#include <norvo/miscdevice.h>
#include <norvo/fs.h>
#include <norvo/seq_file.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/device.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/uidgid.h>

// Devices made at start-up (the quality-of-service classes') hold the top of the dynamic range,
// taken from 63 down and never given back: the highest minor still free, -1 if none is.
static int free_top(void)
{
	struct miscdevice probe = { MISC_DYNAMIC_MINOR, "dyn-probe" };
	int top;

	if (misc_register(&probe))
		return -1;
	top = probe.minor;
	misc_deregister(&probe);
	return top;
}

static void dynamic_minors_count_down(struct ktest *t)
{
	struct miscdevice a = { MISC_DYNAMIC_MINOR, "dyn-a" }, b = { MISC_DYNAMIC_MINOR, "dyn-b" },
			  c = { MISC_DYNAMIC_MINOR, "dyn-c" };
	int top = free_top();

	KTEST_ASSERT(t, top > 0 && top <= 63);
	KTEST_ASSERT(t, misc_register(&a) == 0);
	KTEST_ASSERT(t, misc_register(&b) == 0);
	KTEST_EXPECT_EQ(t, a.minor, top);
	KTEST_EXPECT_EQ(t, b.minor, top - 1);
	misc_deregister(&a);
	KTEST_ASSERT(t, misc_register(&c) == 0);
	KTEST_EXPECT_EQ(t, c.minor, top);
	misc_deregister(&b);
	misc_deregister(&c);
}

static struct miscdevice many[65];
static char many_names[65][8];	// class device names are unique within the class

static void dynamic_minors_run_out(struct ktest *t)
{
	int n = 0;
	unsigned long long seen = 0;
	bool distinct = true;
	int top = free_top();

	KTEST_ASSERT(t, top >= 0);
	for (; n < 65; n++) {
		snprintf(many_names[n], sizeof(many_names[n]), "many%d", n);
		many[n] = { MISC_DYNAMIC_MINOR, many_names[n] };
		if (misc_register(&many[n]))
			break;
		if (many[n].minor < 0 || many[n].minor > 63 || (seen >> many[n].minor) & 1)
			distinct = false;
		seen |= 1ULL << many[n].minor;
	}
	KTEST_EXPECT(t, distinct);
	// The 64 minors of the range, less those held since start-up.
	KTEST_EXPECT_EQ(t, n, top + 1);
	if (top < 63)
		KTEST_EXPECT_EQ(t, seen >> (top + 1), 0ULL);
	KTEST_EXPECT_EQ(t, many[n].minor, MISC_DYNAMIC_MINOR);
	while (n--)
		misc_deregister(&many[n]);
}

// A fixed minor in the dynamic range keeps dynamic registrations off it.
static void fixed_minors(struct ktest *t)
{
	int top = free_top();
	struct miscdevice fixed = { top, "fixed-top" }, dyn = { MISC_DYNAMIC_MINOR, "dyn" },
			  first = { 200, "first" }, second = { 200, "second" };

	KTEST_ASSERT(t, top > 0);
	KTEST_ASSERT(t, misc_register(&fixed) == 0);
	KTEST_ASSERT(t, misc_register(&dyn) == 0);
	KTEST_EXPECT_EQ(t, dyn.minor, top - 1);
	misc_deregister(&dyn);
	misc_deregister(&fixed);

	KTEST_ASSERT(t, misc_register(&first) == 0);
	KTEST_EXPECT_EQ(t, misc_register(&second), -EBUSY);
	KTEST_EXPECT(t, list_empty(&second.list));
	KTEST_EXPECT_EQ(t, first.minor, 200);
	misc_deregister(&first);
}

static struct miscdevice *opened_with;

static int misc_test_open(struct inode *, struct file *file)
{
	opened_with = (struct miscdevice *)file->private_data;
	return 0;
}

static const struct file_operations misc_test_fops = {
	.open = misc_test_open,
};

static void open_finds_the_record(struct ktest *t)
{
	static const char node[] = "/misc-node";
	struct miscdevice dev = { MISC_DYNAMIC_MINOR, "opened", &misc_test_fops };
	long fd;

	KTEST_ASSERT(t, misc_register(&dev) == 0);
	KTEST_ASSERT(t, sys_mknod(ktest_user_ptr(node), S_IFCHR | 0600,
				  new_encode_dev(MKDEV(MISC_MAJOR, dev.minor))) == 0);
	opened_with = nullptr;
	fd = sys_open(ktest_user_ptr(node), O_RDONLY, 0);
	KTEST_EXPECT_GE(t, fd, 0);
	KTEST_EXPECT(t, opened_with == &dev);
	if (fd >= 0)
		sys_close((unsigned)fd);
	flush_delayed_fput();
	misc_deregister(&dev);
	KTEST_EXPECT_EQ(t, sys_open(ktest_user_ptr(node), O_RDONLY, 0), -ENODEV);
	sys_unlink(ktest_user_ptr(node));
}

static void proc_misc_lines(struct ktest *t)
{
	// A one-digit and a three-digit minor that no driver of the image takes.
	struct miscdevice one = { 1, "misc-one" }, wide = { 229, "misc-wide" };
	static char buf[512];
	static struct seq_file m;
	loff_t pos = 0;
	void *v;

	KTEST_ASSERT(t, misc_register(&one) == 0);
	KTEST_ASSERT(t, misc_register(&wide) == 0);
	memset(&m, 0, sizeof(m));
	m.buf = buf;
	m.size = sizeof(buf);
	// Newest first: the two lines lead the list.
	v = misc_seq_ops.start(&m, &pos);
	for (int i = 0; v && i < 2; i++) {
		misc_seq_ops.show(&m, v);
		v = misc_seq_ops.next(&m, v, &pos);
	}
	misc_seq_ops.stop(&m, v);
	buf[m.count] = 0;
	KTEST_EXPECT_STREQ(t, buf, "229 misc-wide\n  1 misc-one\n");
	misc_deregister(&wide);
	misc_deregister(&one);
}

static void second_deregistration_is_refused(struct ktest *t)
{
	struct miscdevice dev = { MISC_DYNAMIC_MINOR, "twice" };

	KTEST_ASSERT(t, misc_register(&dev) == 0);
	KTEST_EXPECT_EQ(t, misc_deregister(&dev), 0);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, misc_deregister(&dev), -EINVAL);
	KTEST_FAULT_END(t);
}

// Registration makes the class device the node is made from, with the record's mode and node
// name; a name already in the class refuses the registration and gives its minor back;
// deregistration removes the device.
static void class_device_follows_the_record(struct ktest *t)
{
	static const struct {
		umode_t mode;
		const char *nodename, *node;
		umode_t node_mode;
	} cases[] = {
		{ 0, nullptr, "misc-cls", 0600 },
		{ 0660, nullptr, "misc-cls", 0660 },
		{ 0, "test/misc-node", "test/misc-node", 0600 },
	};

	for (const auto &c : cases) {
		struct miscdevice dev = { MISC_DYNAMIC_MINOR, "misc-cls" };
		const char *tmp;
		umode_t mode = 0600;
		kuid_t uid = GLOBAL_ROOT_UID;
		kgid_t gid = GLOBAL_ROOT_GID;

		dev.mode = c.mode;
		dev.nodename = c.nodename;
		KTEST_ASSERT(t, misc_register(&dev) == 0);
		KTEST_ASSERT(t, dev.this_device && !IS_ERR(dev.this_device));
		KTEST_EXPECT_EQ(t, dev.this_device->devt, MKDEV(MISC_MAJOR, dev.minor));
		KTEST_EXPECT_STREQ(t, dev_name(dev.this_device), "misc-cls");
		KTEST_EXPECT(t, dev_get_drvdata(dev.this_device) == &dev);
		const char *node = device_get_devnode(dev.this_device, &mode, &uid, &gid, &tmp);
		KTEST_EXPECT_STREQ(t, node ? node : "(none)", c.node);
		KTEST_EXPECT_EQ(t, mode, c.node_mode);
		kfree(tmp);

		struct miscdevice twin = { MISC_DYNAMIC_MINOR, "misc-cls" },
				  next = { MISC_DYNAMIC_MINOR, "misc-next" };
		KTEST_FAULT_BEGIN(t);	// the duplicate name is reported
		KTEST_EXPECT_EQ(t, misc_register(&twin), -EEXIST);
		KTEST_FAULT_END(t);
		KTEST_EXPECT(t, list_empty(&twin.list));
		KTEST_ASSERT(t, misc_register(&next) == 0);
		KTEST_EXPECT_EQ(t, next.minor, dev.minor - 1);
		misc_deregister(&next);

		misc_deregister(&dev);
		// The name is free again: the class device went with the record.
		KTEST_EXPECT_EQ(t, misc_register(&twin), 0);
		misc_deregister(&twin);
	}
}

// The node devtmpfs makes for a record: at its nodename (directories included) with its mode,
// gone with the record.
static void node_follows_the_record(struct ktest *t)
{
	static struct stat64 st;
	struct miscdevice dev = { MISC_DYNAMIC_MINOR, "misc-node" };

	dev.mode = 0640;
	dev.nodename = "misc-test/node";
	KTEST_ASSERT(t, ktest_mount_devtmpfs("/misc-devtmpfs") == 0);
	KTEST_ASSERT(t, misc_register(&dev) == 0);
	KTEST_EXPECT_EQ(t, sys_lstat64(ktest_user_str("/misc-devtmpfs/misc-test/node"),
				       ktest_user_ptr(&st)), 0);
	KTEST_EXPECT_EQ(t, st.st_mode, (u32)(S_IFCHR | 0640));
	KTEST_EXPECT_EQ(t, st.st_rdev, (u64)new_encode_dev(MKDEV(MISC_MAJOR, dev.minor)));
	misc_deregister(&dev);
	KTEST_EXPECT_EQ(t, sys_lstat64(ktest_user_str("/misc-devtmpfs/misc-test"),
				       ktest_user_ptr(&st)), -ENOENT);
	KTEST_EXPECT_EQ(t, sys_umount(ktest_user_str("/misc-devtmpfs"), 0), 0);
	sys_rmdir(ktest_user_str("/misc-devtmpfs"));
}

KTEST_SUITE(misc_devices,
	    KTEST_CASE(dynamic_minors_count_down),
	    KTEST_CASE(dynamic_minors_run_out),
	    KTEST_CASE(fixed_minors),
	    KTEST_CASE(open_finds_the_record),
	    KTEST_CASE(proc_misc_lines),
	    KTEST_CASE(second_deregistration_is_refused),
	    KTEST_CASE(class_device_follows_the_record),
	    KTEST_CASE(node_follows_the_record));
