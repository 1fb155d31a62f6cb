// Freezing the file system on a block device with a nesting count, and the "holders"/"slaves"
// links a stacked disk makes to a device it holds, with their reference count and the undo of a
// half-made pair.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/fs.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/mount.h>
#include <norvo/sysfs.h>
#include <norvo/stat.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>

#define SYS "/kt-bdm-sys"

namespace {
struct kt_fs_state {
	int freezes, unfreezes;
	int freeze_err, unfreeze_err;
	struct block_device *bdev; // what the next mount sits on
};
} // namespace

static struct kt_fs_state kt_fs;

static int kt_freeze_fs(struct super_block *)
{
	kt_fs.freezes++;
	return kt_fs.freeze_err;
}

static int kt_unfreeze_fs(struct super_block *)
{
	kt_fs.unfreezes++;
	return kt_fs.unfreeze_err;
}

static const struct super_operations kt_sops = {
	.freeze_fs = kt_freeze_fs,
	.unfreeze_fs = kt_unfreeze_fs,
};

static int kt_fill(struct super_block *sb, void *, int)
{
	static const struct tree_descr none[] = { { "", NULL, 0 } };
	int err = simple_fill_super(sb, 0x6b746264, none);

	if (err)
		return err;
	sb->s_op = &kt_sops;
	// A disk file system's instance as get_active_super finds it.
	sb->s_bdev = kt_fs.bdev;
	return 0;
}

static struct dentry *kt_mount(struct file_system_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, kt_fill);
}

static void kt_kill(struct super_block *sb)
{
	sb->s_bdev = NULL;
	kill_anon_super(sb);
}

static struct file_system_type kt_bdev_fs = {
	.name = "kt_bdevfs",
	.mount = kt_mount,
	.kill_sb = kt_kill,
};

static struct gendisk *kt_bdm_disk(int major, const char *name, int first_minor)
{
	static const struct block_device_operations fops = {};
	struct gendisk *disk = alloc_disk(1);

	if (!disk)
		return NULL;
	disk->major = major;
	disk->first_minor = first_minor;
	disk->fops = &fops;
	strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
	set_capacity(disk, 2048);
	add_disk(disk);
	return disk;
}

// The nesting count: only 0 -> 1 freezes and 1 -> 0 thaws, a thaw of an unfrozen device is
// refused, and failures of the file system restore the count.
static void freeze_and_thaw(struct ktest *t)
{
	enum { FREEZE, THAW, THAW_NO_SB };
	static const struct {
		int op;
		int fs_err;		// the file system's answer to its freeze or thaw
		long want;		// 1: the instance itself, 0: NULL, else the error
		int want_count;
		int want_freezes, want_unfreezes;
	} steps[] = {
		{ THAW, 0, -EINVAL, 0, 0, 0 },
		{ FREEZE, -EIO, -EIO, 0, 1, 0 },
		{ FREEZE, 0, 1, 1, 2, 0 },
		{ FREEZE, 0, 1, 2, 2, 0 },	// nested: found, not frozen again
		{ THAW, 0, 0, 1, 2, 0 },	// still frozen
		{ THAW, -EIO, -EIO, 1, 2, 1 },	// the thaw failed: still counted
		{ THAW, 0, 0, 0, 2, 2 },
		{ THAW, 0, -EINVAL, 0, 2, 2 },
		{ FREEZE, 0, 1, 1, 3, 2 },
		{ THAW_NO_SB, 0, 0, 0, 3, 2 },	// no instance named: nothing thawed
	};
	int major = register_blkdev(0, "kt-bdm");

	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = kt_bdm_disk(major, "kt-bdm0", 0);
	KTEST_ASSERT(t, disk);
	struct block_device *bdev = blkdev_get_by_dev(disk_devt(disk), FM_READ, NULL);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	KTEST_ASSERT(t, register_filesystem(&kt_bdev_fs) == 0);

	// Without a file system on it the count moves alone.
	KTEST_EXPECT(t, freeze_bdev(bdev) == NULL);
	KTEST_EXPECT(t, freeze_bdev(bdev) == NULL);
	KTEST_EXPECT_EQ(t, bdev->bd_fsfreeze_count, 2);
	KTEST_EXPECT_EQ(t, thaw_bdev(bdev, NULL), 0);
	KTEST_EXPECT_EQ(t, thaw_bdev(bdev, NULL), 0);
	KTEST_EXPECT_EQ(t, thaw_bdev(bdev, NULL), -EINVAL);

	memset(&kt_fs, 0, sizeof(kt_fs));
	kt_fs.bdev = bdev;
	struct vfsmount *mnt = vfs_kern_mount(&kt_bdev_fs, 0, "kt", NULL);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;

	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		const auto &s = steps[i];
		long got;

		if (s.op == FREEZE) {
			kt_fs.freeze_err = s.fs_err;
			struct super_block *r = freeze_bdev(bdev);
			got = IS_ERR(r) ? PTR_ERR(r) : r == sb ? 1 : r ? 2 : 0;
		} else {
			kt_fs.unfreeze_err = s.fs_err;
			got = thaw_bdev(bdev, s.op == THAW ? sb : NULL);
		}
		KTEST_EXPECT_MSG(t, got == s.want, "step %u: %ld, want %ld", i, got, s.want);
		KTEST_EXPECT_MSG(t, bdev->bd_fsfreeze_count == s.want_count, "step %u: count %d", i,
				 bdev->bd_fsfreeze_count);
		KTEST_EXPECT_MSG(t, kt_fs.freezes == s.want_freezes &&
				 kt_fs.unfreezes == s.want_unfreezes,
				 "step %u: %d freezes, %d thaws", i, kt_fs.freezes, kt_fs.unfreezes);
	}
	// The last step left the instance frozen with the device's count at 0.
	KTEST_EXPECT_EQ(t, thaw_super(sb), 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_UNFROZEN);

	kern_unmount(mnt);
	unregister_filesystem(&kt_bdev_fs);
	blkdev_put(bdev, FM_READ);
	del_gendisk(disk);
	put_disk(disk);
	unregister_blkdev(major, "kt-bdm");
}

static bool kt_is_link(const char *path)
{
	return S_ISLNK(ktest_mode_of(path));
}

// A holder disk's links come with the first link call and go with the last unlink; a pair whose
// second link cannot be made leaves neither.
static void holder_links(struct ktest *t)
{
	static const char slave[] = SYS "/block/kt-dm/slaves/kt-held";
	static const char holder[] = SYS "/block/kt-held/holders/kt-dm";
	static char token;
	struct ktest_log log;
	int major = register_blkdev(0, "kt-bdm");

	KTEST_ASSERT(t, major > 0);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	struct gendisk *held = kt_bdm_disk(major, "kt-held", 0);
	struct gendisk *dm = kt_bdm_disk(major, "kt-dm", 1);
	KTEST_ASSERT(t, held && dm);
	struct block_device *bdev =
		blkdev_get_by_dev(disk_devt(held), FM_READ | FM_EXCL, &token);
	KTEST_ASSERT(t, !IS_ERR(bdev));

	static const struct {
		bool link;	// else unlink
		bool want_links;
	} steps[] = {
		{ true, true }, { true, true }, { false, true }, { false, false },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(steps); i++) {
		if (steps[i].link)
			KTEST_EXPECT_EQ(t, bd_link_disk_holder(bdev, dm), 0);
		else
			bd_unlink_disk_holder(bdev, dm);
		KTEST_EXPECT_MSG(t, kt_is_link(slave) == steps[i].want_links &&
				 kt_is_link(holder) == steps[i].want_links, "step %u", i);
	}
	KTEST_EXPECT(t, list_empty(&bdev->bd_holder_disks));

	// Unlinking a disk that holds nothing only warns.
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	bd_unlink_disk_holder(bdev, dm);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "WARNING"), 1);

	// Something of the holder's name already in "holders": the slave link is taken back.
	KTEST_ASSERT(t, sysfs_create_link(held->part0.holder_dir, &disk_to_dev(held)->kobj,
					  "kt-dm") == 0);
	KTEST_FAULT_BEGIN(t);
	int err = bd_link_disk_holder(bdev, dm);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, err, -EEXIST);
	KTEST_EXPECT(t, !kt_is_link(slave));
	KTEST_EXPECT(t, list_empty(&bdev->bd_holder_disks));
	sysfs_remove_link(held->part0.holder_dir, "kt-dm");

	blkdev_put(bdev, FM_READ | FM_EXCL);
	del_gendisk(dm);
	put_disk(dm);
	del_gendisk(held);
	put_disk(held);
	unregister_blkdev(major, "kt-bdm");
}

KTEST_SUITE(block_dev_media, KTEST_CASE(freeze_and_thaw), KTEST_CASE(holder_links));
