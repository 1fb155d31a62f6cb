// What drivers, file systems and stacked disks ask of block-device records beyond open and close:
// reacting to a changed medium or disk size (old cached contents dropped, the partition table
// marked for re-reading), freezing the file system on a device with a nesting count, and the
// "holders"/"slaves" links that show a stacked disk holding a device.
//
// bd_fsfreeze_mutex serialises freeze and thaw and is independent of bd_mutex; size checks run
// under the whole disk's bd_mutex and holder links under the held device's.
#include <norvo/fs.h>
#include <norvo/blkdev.h>
#include <norvo/genhd.h>
#include <norvo/slab.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/printk.h>

// ---- media and size changes ---------------------------------------------------------------------

void flush_disk(struct block_device *bdev, bool kill_dirty)
{
	if (__invalidate_device(bdev, kill_dirty)) {
		printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n",
		       bdev->bd_disk ? bdev->bd_disk->disk_name : "");
	}
	if (!bdev->bd_disk)
		return;
	// The next whole-disk open re-reads the table of a disk that has one.
	if (disk_part_scan_enabled(bdev->bd_disk))
		bdev->bd_invalidated = 1;
}
EXPORT_SYMBOL(flush_disk);

void check_disk_size_change(struct gendisk *disk, struct block_device *bdev)
{
	loff_t disk_size, bdev_size;

	disk_size = (loff_t)get_capacity(disk) << 9;
	bdev_size = i_size_read(bdev->bd_inode);
	if (disk_size == bdev_size)
		return;
	printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk->disk_name,
	       (long long)bdev_size, (long long)disk_size);
	i_size_write(bdev->bd_inode, disk_size);
	flush_disk(bdev, false);
}
EXPORT_SYMBOL(check_disk_size_change);

int revalidate_disk(struct gendisk *disk)
{
	struct block_device *bdev;
	int ret = 0;

	if (disk->fops->revalidate_disk)
		ret = disk->fops->revalidate_disk(disk);
	bdev = bdget_disk(disk, 0);
	if (!bdev)
		return ret;
	mutex_lock(&bdev->bd_mutex);
	check_disk_size_change(disk, bdev);
	bdev->bd_invalidated = 0;
	mutex_unlock(&bdev->bd_mutex);
	bdput(bdev);
	return ret;
}
EXPORT_SYMBOL(revalidate_disk);

int check_disk_change(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	const struct block_device_operations *bdops = disk->fops;
	unsigned int events;

	events = disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
	if (!(events & DISK_EVENT_MEDIA_CHANGE))
		return 0;
	flush_disk(bdev, true);
	if (bdops->revalidate_disk)
		bdops->revalidate_disk(disk);
	return 1;
}
EXPORT_SYMBOL(check_disk_change);

// ---- freezing -----------------------------------------------------------------------------------

struct super_block *freeze_bdev(struct block_device *bdev)
{
	struct super_block *sb;
	int error = 0;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (++bdev->bd_fsfreeze_count > 1) {
		// Nested: the first freeze did the work; the caller gets what is mounted, unpinned.
		sb = get_active_super(bdev);
		if (sb)
			deactivate_super(sb);
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return sb;
	}
	sb = get_active_super(bdev);
	if (!sb)
		goto out;
	if (sb->s_op->freeze_super)
		error = sb->s_op->freeze_super(sb);
	else
		error = freeze_super(sb);
	deactivate_super(sb);
	if (error) {
		bdev->bd_fsfreeze_count--;
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return (struct super_block *)ERR_PTR(error);
	}
out:
	sync_blockdev(bdev);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return sb;
}
EXPORT_SYMBOL(freeze_bdev);

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	int error = -EINVAL;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	// Not frozen: the emergency thaw stops on this answer.
	if (!bdev->bd_fsfreeze_count)
		goto out;
	error = 0;
	if (--bdev->bd_fsfreeze_count > 0)
		goto out;
	if (!sb)
		goto out;
	if (sb->s_op->thaw_super)
		error = sb->s_op->thaw_super(sb);
	else
		error = thaw_super(sb);
	if (error)
		bdev->bd_fsfreeze_count++;
out:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}
EXPORT_SYMBOL(thaw_bdev);

// ---- holder links -------------------------------------------------------------------------------

// One per disk that holds the device, on bd_holder_disks (bd_mutex).
struct bd_holder_disk {
	struct list_head list;
	struct gendisk *disk;
	int refcnt;
};

static struct bd_holder_disk *bd_find_holder_disk(struct block_device *bdev,
						  struct gendisk *disk)
{
	struct bd_holder_disk *holder;

	list_for_each_entry(holder, &bdev->bd_holder_disks, list)
		if (holder->disk == disk)
			return holder;
	return NULL;
}

static int add_symlink(struct kobject *from, struct kobject *to)
{
	return sysfs_create_link(from, to, kobject_name(to));
}

static void del_symlink(struct kobject *from, struct kobject *to)
{
	sysfs_remove_link(from, kobject_name(to));
}

int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;
	int ret = 0;

	mutex_lock(&bdev->bd_mutex);
	// Only an exclusive holder may say which disk holds the device.
	WARN_ON_ONCE(!bdev->bd_holder);
	// Directories that failed to appear at add_disk leave nothing to link into.
	if (WARN_ON(!disk->slave_dir || !bdev->bd_part || !bdev->bd_part->holder_dir))
		goto out_unlock;

	holder = bd_find_holder_disk(bdev, disk);
	if (holder) {
		holder->refcnt++;
		goto out_unlock;
	}
	holder = (struct bd_holder_disk *)kzalloc(sizeof(*holder), GFP_KERNEL);
	if (!holder) {
		ret = -ENOMEM;
		goto out_unlock;
	}
	INIT_LIST_HEAD(&holder->list);
	holder->disk = disk;
	holder->refcnt = 1;

	ret = add_symlink(disk->slave_dir, &part_to_dev(bdev->bd_part)->kobj);
	if (ret)
		goto out_free;
	ret = add_symlink(bdev->bd_part->holder_dir, &disk_to_dev(disk)->kobj);
	if (ret)
		goto out_del;
	// The link's directory stays until the last holder goes, even if the partition does.
	kobject_get(bdev->bd_part->holder_dir);
	list_add(&holder->list, &bdev->bd_holder_disks);
	goto out_unlock;

out_del:
	del_symlink(disk->slave_dir, &part_to_dev(bdev->bd_part)->kobj);
out_free:
	kfree(holder);
out_unlock:
	mutex_unlock(&bdev->bd_mutex);
	return ret;
}
EXPORT_SYMBOL(bd_link_disk_holder);

void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;

	mutex_lock(&bdev->bd_mutex);
	holder = bd_find_holder_disk(bdev, disk);
	if (!WARN_ON_ONCE(holder == NULL) && !--holder->refcnt) {
		del_symlink(disk->slave_dir, &part_to_dev(bdev->bd_part)->kobj);
		del_symlink(bdev->bd_part->holder_dir, &disk_to_dev(disk)->kobj);
		kobject_put(bdev->bd_part->holder_dir);
		list_del_init(&holder->list);
		kfree(holder);
	}
	mutex_unlock(&bdev->bd_mutex);
}
EXPORT_SYMBOL(bd_unlink_disk_holder);
