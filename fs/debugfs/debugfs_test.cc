// Debugfs and tracefs through real mounts on their /sys/kernel mount points: typed files read
// and written, links, duplicates refused with NULL, NULL and error pointers accepted, recursive
// removal, mount options; the tracing instances directory's mkdir and rmdir; /sys/kernel files.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/debugfs.h>
#include <norvo/slab.h>
#include <asm/irqflags.h>
#include <norvo/tracefs.h>
#include <norvo/kobject.h>
#include <norvo/rcupdate.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/dcache.h>
#include <norvo/file.h>
#include <norvo/syscalls.h>
#include <norvo/mount.h>
#include <norvo/fs.h>

static char buf[512];

#define U(s) ktest_user_str(s)

static long read_file(const char *path)
{
	return ktest_read_file(path, buf, sizeof(buf));
}

// sysfs with its mount points for the two file systems.
static bool sys_mounted(struct ktest *t)
{
	static bool done;

	if (!done) {
		sys_mkdir(U("/kt-s"), 0755);
		KTEST_EXPECT_EQ(t, sys_mount(U("sysfs"), U("/kt-s"), U("sysfs"), 0, nullptr), 0);
		done = true;
	}
	return true;
}

static void debugfs_files(struct ktest *t)
{
	static u32 number = 42;
	static u8 small = 7;
	static u32 flag = 1;
	struct dentry *dir, *f, *l;

	KTEST_ASSERT(t, sys_mounted(t));
	KTEST_EXPECT(t, debugfs_initialized());
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/debug"), (u32)(S_IFDIR | 0555));
	dir = debugfs_create_dir("kt", NULL);
	KTEST_ASSERT(t, dir != NULL);
	KTEST_EXPECT(t, debugfs_create_u32("number", 0644, dir, &number) != NULL);
	KTEST_EXPECT(t, debugfs_create_u8("small", 0444, dir, &small) != NULL);
	KTEST_EXPECT(t, debugfs_create_bool("flag", 0644, dir, &flag) != NULL);
	f = debugfs_create_file("plain", 0600, dir, NULL, NULL);
	KTEST_EXPECT(t, f != NULL);
	l = debugfs_create_symlink("link", dir, "number");
	KTEST_EXPECT(t, l != NULL);
	// A duplicate, an error-pointer parent: NULL, never an error pointer.
	KTEST_EXPECT(t, debugfs_create_dir("kt", NULL) == NULL);
	KTEST_EXPECT(t, debugfs_create_file("x", 0600, (struct dentry *)ERR_PTR(-ENOMEM), NULL,
					    NULL) == NULL);
	debugfs_remove(NULL);
	debugfs_remove((struct dentry *)ERR_PTR(-ENODEV));

	KTEST_EXPECT_EQ(t, sys_mount(U("debugfs"), U("/kt-s/kernel/debug"), U("debugfs"), 0,
				     ktest_user_ptr((char *)"mode=0750")),
			0);
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/debug"), (u32)(S_IFDIR | 0750));
	KTEST_EXPECT_EQ(t, read_file("/kt-s/kernel/debug/kt/number"), 3);
	KTEST_EXPECT_STREQ(t, buf, "42\n");
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/debug/kt/number", "0x10", 4), 4);
	KTEST_EXPECT_EQ(t, number, 16u);
	KTEST_EXPECT_EQ(t, read_file("/kt-s/kernel/debug/kt/small"), 2);
	KTEST_EXPECT_STREQ(t, buf, "7\n");
	// Read-only by its mode: even an open that the mode check lets through cannot write.
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/debug/kt/small", "9", 1), -EACCES);
	KTEST_EXPECT_EQ(t, small, 7);
	KTEST_EXPECT_EQ(t, read_file("/kt-s/kernel/debug/kt/flag"), 2);
	KTEST_EXPECT_STREQ(t, buf, "Y\n");
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/debug/kt/flag", "n", 1), 1);
	KTEST_EXPECT_EQ(t, flag, 0u);
	KTEST_EXPECT_EQ(t, read_file("/kt-s/kernel/debug/kt/plain"), 0);
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/debug/kt/plain", "abc", 3), 3);
	KTEST_EXPECT_EQ(t, sys_readlink(U("/kt-s/kernel/debug/kt/link"), ktest_user_ptr(buf), 64),
			6);
	KTEST_EXPECT_EQ(t, sys_umount(U("/kt-s/kernel/debug"), 0), 0);

	debugfs_remove_recursive(dir);
	KTEST_EXPECT_EQ(t, sys_mount(U("debugfs"), U("/kt-s/kernel/debug"), U("debugfs"), 0,
				     nullptr),
			0);
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/debug/kt"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/debug"), (u32)(S_IFDIR | 0700));
	KTEST_EXPECT_EQ(t, sys_umount(U("/kt-s/kernel/debug"), 0), 0);
}

// A link's target is freed once when its inode goes: freed twice, the object would sit twice on
// this CPU's free stack and the next two allocations of its size would get the same memory.
static void symlink_target_freed_once(struct ktest *t)
{
	unsigned long flags;
	struct dentry *l;
	void *a, *b;

	l = debugfs_create_symlink("kt-once", NULL, "target-of-11");
	KTEST_ASSERT(t, l != NULL);
	local_irq_save(flags);
	debugfs_remove(l);
	a = kmalloc(sizeof("target-of-11"), GFP_ATOMIC);
	b = kmalloc(sizeof("target-of-11"), GFP_ATOMIC);
	local_irq_restore(flags);
	KTEST_EXPECT(t, a != NULL && b != NULL);
	KTEST_EXPECT(t, a != b);
	kfree(a);
	if (b != a)
		kfree(b);
}

// Never called: a second instances directory is refused before its operations are kept.
static int kt_instance_op(const char *)
{
	return -EINVAL;
}

// The instances directory is the tracing core's, made at start-up: a second one is refused, and
// mkdir and rmdir through the mount reach the core's operations, which make and remove the
// instance's directory under it.
static void tracefs_instances(struct ktest *t)
{
	KTEST_ASSERT(t, sys_mounted(t));
	KTEST_EXPECT(t, tracefs_initialized());
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/tracing"), (u32)(S_IFDIR | 0555));
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT(t, tracefs_create_instance_dir("again", NULL, kt_instance_op, kt_instance_op) ==
				NULL);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, sys_mount(U("tracefs"), U("/kt-s/kernel/tracing"), U("tracefs"), 0,
				     nullptr),
			0);
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/tracing/again"), 0u);
	KTEST_ASSERT(t, ktest_mode_of("/kt-s/kernel/tracing/instances") == (u32)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/kt-s/kernel/tracing/instances/kt-foo"), 0755), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/tracing/instances/kt-foo"),
			(u32)(S_IFDIR | 0755));
	// The instance's own files came with it.
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/tracing/instances/kt-foo/trace"),
			(u32)(S_IFREG | 0644));
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/kt-s/kernel/tracing/instances/kt-foo"), 0755), -EEXIST);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/kt-s/kernel/tracing/instances/kt-foo")), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/tracing/instances/kt-foo"), 0u);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/kt-s/kernel/tracing/instances/kt-foo")), -ENOENT);
	KTEST_EXPECT_EQ(t, sys_umount(U("/kt-s/kernel/tracing"), 0), 0);
}

static void kernel_files(struct ktest *t)
{
	static char path[300];
	char want[32];
	u64 seq = uevent_seqnum;

	KTEST_ASSERT(t, sys_mounted(t));
	snprintf(want, sizeof(want), "%llu\n", (unsigned long long)seq);
	KTEST_EXPECT_GT(t, read_file("/kt-s/kernel/uevent_seqnum"), 0);
	KTEST_EXPECT_STREQ(t, buf, want);
	KTEST_EXPECT_GT(t, read_file("/kt-s/kernel/fscaps"), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");

	// The helper path: 255 bytes fit, 256 do not; one newline is dropped.
	memset(path, 'h', 256);
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/uevent_helper", path, 256), -ENOENT);
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/uevent_helper", path, 255), 255);
	KTEST_EXPECT_EQ(t, strlen(uevent_helper), 255u);
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/uevent_helper", "/sbin/x\n", 8), 8);
	KTEST_EXPECT_STREQ(t, uevent_helper, "/sbin/x");
	KTEST_EXPECT_GT(t, read_file("/kt-s/kernel/uevent_helper"), 0);
	KTEST_EXPECT_STREQ(t, buf, "/sbin/x\n");
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/uevent_helper", "", 0), 0);
	uevent_helper[0] = '\0';

	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/rcu_expedited", "1", 1), 1);
	KTEST_EXPECT_EQ(t, rcu_expedited, 1);
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/rcu_expedited", "x", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, ktest_write_file("/kt-s/kernel/rcu_expedited", "0", 1), 1);
	KTEST_EXPECT_EQ(t, rcu_expedited, 0);

	KTEST_EXPECT_GT(t, read_file("/kt-s/kernel/boot_params/version"), 0);
	KTEST_EXPECT_EQ(t, strncmp(buf, "0x", 2), 0);
	KTEST_EXPECT_EQ(t, read_file("/kt-s/kernel/boot_params/data"), (long)sizeof(buf) - 1);
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/mm"), (u32)(S_IFDIR | 0755));
}

// Automount points: a walk that enters one mounts what its function returns there, once; a
// plain stat of the point does not; the function's errors reach the walk.
static int automounts;

static struct vfsmount *kt_automount(void *data)
{
	long err = (long)data;

	automounts++;
	if (err)
		return (struct vfsmount *)ERR_PTR(err);
	struct file_system_type *type = get_fs_type("ramfs");
	if (!type)
		return NULL;
	struct vfsmount *mnt = vfs_kern_mount(type, 0, "kt-auto", NULL);
	put_filesystem(type);
	return IS_ERR(mnt) ? NULL : mntget(mnt);
}

static void automount_points(struct ktest *t)
{
	static struct stat64 st;

	KTEST_ASSERT(t, sys_mounted(t));
	struct dentry *ok = debugfs_create_automount("kt-auto", NULL, kt_automount, NULL);
	struct dentry *bad = debugfs_create_automount("kt-nomem", NULL, kt_automount, (void *)-ENOMEM);
	struct dentry *nothing = debugfs_create_automount("kt-isdir", NULL, kt_automount, (void *)-EISDIR);
	KTEST_ASSERT(t, ok && bad && nothing);
	KTEST_ASSERT(t, sys_mount(U("debugfs"), U("/kt-s/kernel/debug"), U("debugfs"), 0, nullptr) == 0);
	automounts = 0;

	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/debug/kt-auto"), (u32)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, automounts, 0);
	// Only the mounted ramfs takes a new file.
	long fd = sys_open(U("/kt-s/kernel/debug/kt-auto/f"), O_CREAT | O_WRONLY, 0600);
	KTEST_EXPECT_GE(t, fd, 0);
	if (fd >= 0)
		ktest_close_now(fd);
	KTEST_EXPECT_EQ(t, automounts, 1);
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/debug/kt-auto/f"), (u32)(S_IFREG | 0600));
	KTEST_EXPECT_EQ(t, automounts, 1);

	static const struct {
		const char *path;
		long want;
	} errors[] = {
		{ "/kt-s/kernel/debug/kt-nomem/x", -ENOMEM },
		{ "/kt-s/kernel/debug/kt-isdir/x", -EREMOTE },
		{ "/kt-s/kernel/debug/kt-nomem/", -ENOMEM },
	};
	for (const auto &e : errors)
		KTEST_EXPECT_MSG(t, sys_stat64(U(e.path), ktest_user_ptr(&st)) == e.want, "%s: %ld, want %ld", e.path,
				 sys_stat64(U(e.path), ktest_user_ptr(&st)), e.want);

	KTEST_EXPECT_EQ(t, automounts, 4);

	// Unmounted, the point mounts afresh (an empty ramfs) on the next entry.
	KTEST_EXPECT_EQ(t, sys_umount(U("/kt-s/kernel/debug/kt-auto"), 0), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of("/kt-s/kernel/debug/kt-auto/f"), 0u);
	KTEST_EXPECT_EQ(t, automounts, 5);
	KTEST_EXPECT_EQ(t, sys_umount(U("/kt-s/kernel/debug/kt-auto"), 0), 0);
	KTEST_EXPECT_EQ(t, sys_umount(U("/kt-s/kernel/debug"), 0), 0);
	debugfs_remove(ok);
	debugfs_remove(bad);
	debugfs_remove(nothing);
}

// The internal pin both file systems stand on: one mount however many pins, gone with the last.
static void internal_pin(struct ktest *t)
{
	struct file_system_type *type = get_fs_type("ramfs");
	struct vfsmount *mount = NULL, *first;
	int count = 0;

	KTEST_ASSERT(t, type != NULL);
	KTEST_ASSERT(t, simple_pin_fs(type, &mount, &count) == 0);
	first = mount;
	KTEST_ASSERT(t, first != NULL);
	KTEST_EXPECT_EQ(t, simple_pin_fs(type, &mount, &count), 0);
	KTEST_EXPECT_EQ(t, mount, first);
	KTEST_EXPECT_EQ(t, count, 2);
	simple_release_fs(&mount, &count);
	KTEST_EXPECT_EQ(t, mount, first);
	simple_release_fs(&mount, &count);
	KTEST_EXPECT(t, mount == NULL);
	KTEST_EXPECT_EQ(t, count, 0);
	put_filesystem(type);
}

KTEST_SUITE(debugfs, KTEST_CASE(debugfs_files), KTEST_CASE(symlink_target_freed_once), KTEST_CASE(tracefs_instances), KTEST_CASE(automount_points),
	    KTEST_CASE(kernel_files), KTEST_CASE(internal_pin));
