// The root file system's pieces: "root=" names as device numbers, and rootfs mounting only once.
#include <norvo/ktest.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include "do_mounts.h"

static void root_names_to_device_numbers(struct ktest *t)
{
	static const struct {
		const char *name;
		dev_t dev;
	} cases[] = {
		{ "08:01", MKDEV(8, 1) },       // major:minor, decimal
		{ "8:1:7", MKDEV(8, 1) },       // a third number is read and ignored
		{ "801", MKDEV(8, 1) },         // the old hexadecimal form
		{ "12345678", MKDEV(0x456, 0x12378) }, // minor bits above bit 20 too
		{ "4095:1048575", MKDEV(4095U, 1048575U) },
		{ "4096:1", 0 },                // major beyond 12 bits
		{ "1:1048576", 0 },             // minor beyond 20 bits
		{ "8:1x", 0 },                  // trailing text
		{ "80g", 0 },
		{ "/dev/nfs", MKDEV(0, 255) },
		{ "/dev/ram", MKDEV(1, 0) },
		{ "/dev/sda1", 0 },             // no disks without the block layer
		{ "PARTUUID=0123-45/PARTNROFF=1", 0 }, // no partitions to match
		{ "PARTUUID=0123-45/PARTNROFF=x", 0 }, // malformed: reported
	};

	for (const auto &c : cases) {
		dev_t dev = name_to_dev_t(c.name);
		if (dev != c.dev)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u:%u, expected %u:%u", c.name, MAJOR(dev),
				   MINOR(dev), MAJOR(c.dev), MINOR(c.dev));
		t->checks++;
	}
}

// The root is mounted at start-up; any later mount of the type is refused.
static void rootfs_mounts_once(struct ktest *t)
{
	struct file_system_type *type = get_fs_type("rootfs");

	KTEST_ASSERT(t, type);
	struct vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", NULL);
	KTEST_EXPECT(t, IS_ERR(mnt) && PTR_ERR(mnt) == -ENODEV);
	if (!IS_ERR(mnt))
		mntput(mnt);
	put_filesystem(type);
}

KTEST_SUITE(do_mounts, KTEST_CASE(root_names_to_device_numbers), KTEST_CASE(rootfs_mounts_once));
