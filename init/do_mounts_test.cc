// The root file system's pieces: "root=" names as device numbers, and rootfs mounting only once.
#include <norvo/ktest.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/genhd.h>
#include <norvo/ktest_log.h>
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
		{ "/dev/sda1", 0 },             // no disk of that name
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

static const struct block_device_operations kt_fops = {};

static struct gendisk *kt_root_disk(int major, int first_minor, const char *name)
{
	struct gendisk *disk = alloc_disk(16);

	if (!disk)
		return NULL;
	disk->major = major;
	disk->first_minor = first_minor;
	disk->fops = &kt_fops;
	// Nothing to read a table from: the partitions are added by hand.
	disk->flags |= DISK_FL_NO_SCAN;
	strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
	set_capacity(disk, 1 << 16);
	add_disk(disk);
	return disk;
}

static void kt_add_part(struct ktest *t, struct gendisk *disk, int partno, const char *uuid)
{
	struct partition_meta_info info = {};

	if (uuid)
		strlcpy(info.uuid, uuid, sizeof(info.uuid));
	KTEST_EXPECT(t, !IS_ERR(add_partition(disk, partno, 2048 * partno, 1024, 0,
					      uuid ? &info : NULL)));
}

// Disks by name and partitions by name or UUID, and the listing a failed root mount prints.
static void root_names_of_disks(struct ktest *t)
{
	int major = register_blkdev(0, "kt-root");
	struct gendisk *sd, *num, *cc;
	struct ktest_log log;
	char want[96];

	KTEST_ASSERT(t, major > 0);
	sd = kt_root_disk(major, 0, "ktrsd");
	num = kt_root_disk(major, 16, "ktroot0");
	cc = kt_root_disk(major, 32, "ktcc!c0d0");
	KTEST_ASSERT(t, sd && num && cc);
	kt_add_part(t, sd, 1, "0000cafe-01");
	kt_add_part(t, sd, 2, "0000cafe-02");
	kt_add_part(t, num, 2, NULL);

	const struct {
		const char *name;
		dev_t dev;
	} cases[] = {
		{ "/dev/ktrsd", MKDEV(major, 0) },
		{ "/dev/ktrsd1", MKDEV(major, 1) },
		// Numbers below minors name the disk's own, whether or not the partition exists.
		{ "/dev/ktrsd7", MKDEV(major, 7) },
		{ "/dev/ktrsd0", 0 },			// a number starting with 0
		{ "/dev/ktroot0p2", MKDEV(major, 18) },	// the "p" after a trailing digit
		{ "/dev/ktroot02", 0 },
		{ "/dev/ktcc/c0d0", MKDEV(major, 32) },	// '/' stands for '!'
		{ "/dev/ktcc/c0d0p1", MKDEV(major, 33) },
		{ "/dev/ktnone1", 0 },
		{ "/dev/ktrsd-a-name-of-thirty-two-ch", 0 },
		{ "PARTUUID=0000CAFE-01", MKDEV(major, 1) },	// letter case aside
		{ "PARTUUID=0000cafe-02", MKDEV(major, 2) },
		{ "PARTUUID=0000cafe-01/PARTNROFF=1", MKDEV(major, 2) },
		{ "PARTUUID=0000cafe-02/PARTNROFF=-1", MKDEV(major, 1) },
		{ "PARTUUID=0000cafe-01/PARTNROFF=5", 0 },	// no partition 6
		{ "PARTUUID=0000cafe-03", 0 },
		{ "PARTUUID=/PARTNROFF=1", 0 },
	};
	for (const auto &c : cases) {
		dev_t dev = name_to_dev_t(c.name);
		if (dev != c.dev)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u:%u, expected %u:%u", c.name, MAJOR(dev),
				   MINOR(dev), MAJOR(c.dev), MINOR(c.dev));
		t->checks++;
	}

	// The listing: the whole disk without a driver, then its partitions with their UUIDs.
	ktest_log_start(&log);
	printk_all_partitions();
	snprintf(want, sizeof(want), "%02x00           32768 ktrsd  (driver?)", major);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	snprintf(want, sizeof(want), "  %02x01             512 ktrsd1 0000cafe-01", major);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	snprintf(want, sizeof(want), "  %02x12             512 ktroot0p2 ", major);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);

	del_gendisk(sd);
	del_gendisk(num);
	del_gendisk(cc);
	put_disk(sd);
	put_disk(num);
	put_disk(cc);
	unregister_blkdev(major, "kt-root");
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

KTEST_SUITE(do_mounts, KTEST_CASE(root_names_to_device_numbers), KTEST_CASE(root_names_of_disks),
	    KTEST_CASE(rootfs_mounts_once));
