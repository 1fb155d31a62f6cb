// The device node file system as user space sees it through a mount of its own: nodes with the
// type, number, mode and owner their devnode gives, directories made for names with '/' and
// removed again once empty, nodes and directories that user space made itself left alone, class
// devices named with '!', and the root-mount code's call with and without devtmpfs.mount=.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/device.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/uidgid.h>
#include <norvo/syscalls.h>

#define MNT "/kt-devtmpfs"
#define U(s) ktest_user_str(s)

// Majors 240 to 254 are kept for local use: nothing registered in the image takes them.
#define KT_MAJOR 240

static bool mount_devtmpfs(struct ktest *t)
{
	static bool done;

	if (!done) {
		KTEST_EXPECT_EQ(t, ktest_mount_devtmpfs(MNT), 0);
		done = !t->failed;
	}
	return done;
}

static struct stat64 st;

// lstat of a path below the mount: 0 or the error.
static long node(const char *rel)
{
	char path[128];

	snprintf(path, sizeof(path), MNT "/%s", rel);
	return sys_lstat64(U(path), ktest_user_ptr(&st));
}

// A test device whose devnode answers from its own fields, as a driver's device type would.
struct kt_dev {
	struct device dev;
	const char *nodename;
	umode_t mode;
	u32 uid, gid;
};

static char *kt_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
	struct kt_dev *d = container_of(dev, struct kt_dev, dev);

	if (mode && d->mode)
		*mode = d->mode;
	if (uid && d->uid)
		*uid = KUIDT_INIT(d->uid);
	if (gid && d->gid)
		*gid = KGIDT_INIT(d->gid);
	return d->nodename ? kstrdup(d->nodename, GFP_KERNEL) : NULL;
}

static void kt_release(struct device *dev)
{
	kfree(container_of(dev, struct kt_dev, dev));
}

static const struct device_type kt_type = {
	.name = "kt_devtmpfs",
	.devnode = kt_devnode,
	.release = kt_release,
};

static struct kt_dev *kt_add(struct ktest *t, const char *name, const char *nodename,
			     unsigned int minor, umode_t mode = 0, u32 uid = 0, u32 gid = 0)
{
	struct kt_dev *d = (struct kt_dev *)kzalloc(sizeof(*d), GFP_KERNEL);

	if (!d)
		return NULL;
	device_initialize(&d->dev);
	d->dev.type = &kt_type;
	d->dev.devt = MKDEV(KT_MAJOR, minor);
	d->nodename = nodename;
	d->mode = mode;
	d->uid = uid;
	d->gid = gid;
	dev_set_name(&d->dev, "%s", name);
	if (device_add(&d->dev)) {
		KTEST_EXPECT(t, false);
		put_device(&d->dev);
		return NULL;
	}
	return d;
}

static void kt_del(struct kt_dev *d)
{
	device_unregister(&d->dev);
}

static void nodes_follow_devnode(struct ktest *t)
{
	static const struct {
		const char *name, *nodename;
		umode_t mode;
		u32 uid, gid;
		const char *path;
		u32 want_mode;
	} cases[] = {
		// No devnode answer: the device's name and the default mode.
		{ "ktdt-plain", NULL, 0, 0, 0, "ktdt-plain", S_IFCHR | 0600 },
		{ "ktdt-mode", NULL, 0666, 0, 0, "ktdt-mode", S_IFCHR | 0666 },
		{ "ktdt-owned", NULL, 0640, 12, 34, "ktdt-owned", S_IFCHR | 0640 },
		// The devnode's name wins over the device's.
		{ "ktdt-renamed", "ktdt-other", 0, 0, 0, "ktdt-other", S_IFCHR | 0600 },
		// '!' in a device name stands for a directory level.
		{ "ktdt-dir!leaf", NULL, 0, 0, 0, "ktdt-dir/leaf", S_IFCHR | 0600 },
	};

	if (!mount_devtmpfs(t))
		return;
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct kt_dev *d = kt_add(t, cases[i].name, cases[i].nodename, i, cases[i].mode,
					  cases[i].uid, cases[i].gid);

		KTEST_ASSERT(t, d);
		KTEST_EXPECT_EQ(t, node(cases[i].path), 0);
		KTEST_EXPECT_EQ(t, st.st_mode, cases[i].want_mode);
		KTEST_EXPECT_EQ(t, st.st_rdev, (u64)new_encode_dev(MKDEV(KT_MAJOR, i)));
		KTEST_EXPECT_EQ(t, st.st_uid, cases[i].uid);
		KTEST_EXPECT_EQ(t, st.st_gid, cases[i].gid);
		kt_del(d);
		KTEST_EXPECT_EQ(t, node(cases[i].path), -ENOENT);
	}
	KTEST_EXPECT_EQ(t, node("ktdt-dir"), -ENOENT);
}

// Directories are made with mode 0755 on the way down and removed from the innermost outwards
// while empty: a directory still holding another device's node stops the walk.
static void nested_directories(struct ktest *t)
{
	struct kt_dev *a, *b;

	if (!mount_devtmpfs(t))
		return;
	a = kt_add(t, "ktdt-usb-a", "ktbus/usb/001/002", 10);
	KTEST_ASSERT(t, a);
	static const char *const dirs[] = { "ktbus", "ktbus/usb", "ktbus/usb/001" };

	for (const char *dir : dirs) {
		KTEST_EXPECT_EQ(t, node(dir), 0);
		KTEST_EXPECT_EQ(t, st.st_mode, (u32)(S_IFDIR | 0755));
	}
	KTEST_EXPECT_EQ(t, node("ktbus/usb/001/002"), 0);
	b = kt_add(t, "ktdt-usb-b", "ktbus/usb/002/001", 11);
	KTEST_ASSERT(t, b);

	kt_del(a);
	KTEST_EXPECT_EQ(t, node("ktbus/usb/001"), -ENOENT);
	KTEST_EXPECT_EQ(t, node("ktbus/usb/002/001"), 0);
	KTEST_EXPECT_EQ(t, node("ktbus/usb"), 0);
	kt_del(b);
	KTEST_EXPECT_EQ(t, node("ktbus"), -ENOENT);
}

// What user space put in place of the kernel's node or around it is not the kernel's to remove.
static void user_made_entries_stay(struct ktest *t)
{
	struct kt_dev *d;

	if (!mount_devtmpfs(t))
		return;

	// The same name, type and number as the device's, but made by user space.
	d = kt_add(t, "ktdt-replaced", NULL, 20);
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, sys_unlink(U(MNT "/ktdt-replaced")) == 0);
	KTEST_ASSERT(t, sys_mknod(U(MNT "/ktdt-replaced"), S_IFCHR | 0644,
				  new_encode_dev(MKDEV(KT_MAJOR, 20))) == 0);
	KTEST_EXPECT_EQ(t, devtmpfs_delete_node(&d->dev), 0);
	kt_del(d);
	KTEST_EXPECT_EQ(t, node("ktdt-replaced"), 0);
	KTEST_EXPECT_EQ(t, st.st_mode, (u32)(S_IFCHR | 0644));
	sys_unlink(U(MNT "/ktdt-replaced"));

	// A node of another number under the device's name.
	d = kt_add(t, "ktdt-renumbered", NULL, 21);
	KTEST_ASSERT(t, d);
	sys_unlink(U(MNT "/ktdt-renumbered"));
	KTEST_ASSERT(t, sys_mknod(U(MNT "/ktdt-renumbered"), S_IFCHR | 0600,
				  new_encode_dev(MKDEV(KT_MAJOR, 99))) == 0);
	kt_del(d);
	KTEST_EXPECT_EQ(t, node("ktdt-renumbered"), 0);
	sys_unlink(U(MNT "/ktdt-renumbered"));

	// A directory user space made: the node in it goes, the directory stays.
	KTEST_ASSERT(t, sys_mkdir(U(MNT "/ktdt-userdir"), 0700) == 0);
	d = kt_add(t, "ktdt-in-userdir", "ktdt-userdir/node", 22);
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, node("ktdt-userdir/node"), 0);
	kt_del(d);
	KTEST_EXPECT_EQ(t, node("ktdt-userdir/node"), -ENOENT);
	KTEST_EXPECT_EQ(t, node("ktdt-userdir"), 0);
	KTEST_EXPECT_EQ(t, st.st_mode, (u32)(S_IFDIR | 0700));
	sys_rmdir(U(MNT "/ktdt-userdir"));

	// Removing a node that is already gone reports it.
	d = kt_add(t, "ktdt-gone", NULL, 23);
	KTEST_ASSERT(t, d);
	sys_unlink(U(MNT "/ktdt-gone"));
	KTEST_EXPECT_EQ(t, devtmpfs_delete_node(&d->dev), -ENOENT);
	kt_del(d);
}

// A device without a number gets no node, and one of a class gets its node like any other.
static void class_device_with_bang(struct ktest *t)
{
	struct class_ *cls;
	struct device *dev, *plain;

	if (!mount_devtmpfs(t))
		return;
	cls = class_create(NULL, "ktdt-class");
	KTEST_ASSERT(t, !IS_ERR(cls));
	dev = device_create(cls, NULL, MKDEV(KT_MAJOR, 30), NULL, "ktdt-cls!node%d", 0);
	plain = device_create(cls, NULL, MKDEV(0, 0), NULL, "ktdt-nonumber");
	KTEST_EXPECT(t, !IS_ERR(dev));
	KTEST_EXPECT(t, !IS_ERR(plain));
	KTEST_EXPECT_EQ(t, node("ktdt-cls/node0"), 0);
	KTEST_EXPECT_EQ(t, st.st_mode, (u32)(S_IFCHR | 0600));
	KTEST_EXPECT_EQ(t, node("ktdt-nonumber"), -ENOENT);
	device_destroy(cls, MKDEV(KT_MAJOR, 30));
	KTEST_EXPECT_EQ(t, node("ktdt-cls/node0"), -ENOENT);
	KTEST_EXPECT_EQ(t, node("ktdt-cls"), -ENOENT);
	if (!IS_ERR(plain))
		device_unregister(plain);
	class_destroy(cls);
}

// The root-mount code's call mounts only when the boot option asked for it. The boot test that
// gives devtmpfs.mount=1 runs this case too.
static void mount_on_request(struct ktest *t)
{
	static const char dir[] = "/kt-devtmpfs-root";
	bool asked = strstr(saved_command_line, "devtmpfs.mount=1");
	struct ktest_log log;

	sys_mkdir(U(dir), 0755);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, devtmpfs_mount(dir), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "devtmpfs: mounted"), asked ? 1 : 0);
	KTEST_EXPECT_EQ(t, sys_lstat64(U("/kt-devtmpfs-root/null"), ktest_user_ptr(&st)),
			asked ? 0 : -ENOENT);
	if (asked) {
		KTEST_EXPECT_EQ(t, st.st_mode, (u32)(S_IFCHR | 0666));
		KTEST_EXPECT_EQ(t, sys_umount(U(dir), 0), 0);
	}
	sys_rmdir(U(dir));
}

KTEST_SUITE(devtmpfs, KTEST_CASE(nodes_follow_devnode), KTEST_CASE(nested_directories),
	    KTEST_CASE(user_made_entries_stay), KTEST_CASE(class_device_with_bang),
	    KTEST_CASE(mount_on_request));
