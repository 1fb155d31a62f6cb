// STAND-IN: what the disks' code (genhd, partitions, queue sysfs, multi-queue) provides to the
// request path, in its simplest form, until that code lands: device names, the partition of a
// sector (always the whole disk here), in-flight counts, the queue's sysfs object type, the
// multi-queue part of a plug, and the start-up that creates kblockd. Delete this file when the
// disks' code is merged.
#include "blk.h"
#include <norvo/genhd.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/init.h>
#include <norvo/export.h>

char *disk_name(struct gendisk *hd, int partno, char *buf)
{
	size_t len = strlen(hd->disk_name);

	if (!partno)
		snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
	else if (len && isdigit(hd->disk_name[len - 1]))
		snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
	else
		snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
	return buf;
}

const char *bdevname(struct block_device *bdev, char *buf)
{
	if (!bdev->bd_disk) {
		snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", bdev->bd_dev >> 20,
			 bdev->bd_dev & 0xfffff);
		return buf;
	}
	return disk_name(bdev->bd_disk, bdev->bd_part ? bdev->bd_part->partno : 0, buf);
}
EXPORT_SYMBOL(bdevname);

struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector)
{
	(void)sector;
	return &disk->part0;
}

void part_inc_in_flight(struct hd_struct *part, int rw)
{
	atomic_inc(&part->in_flight[rw]);
	if (part->partno)
		atomic_inc(&part_to_disk(part)->part0.in_flight[rw]);
}

void part_dec_in_flight(struct hd_struct *part, int rw)
{
	atomic_dec(&part->in_flight[rw]);
	if (part->partno)
		atomic_dec(&part_to_disk(part)->part0.in_flight[rw]);
}

void __delete_partition(struct hd_struct *part)
{
	(void)part;
}

static void blk_release_queue(struct kobject *kobj)
{
	blk_queue_release_fields(container_of(kobj, struct request_queue, kobj));
}

struct kobj_type blk_queue_ktype = {
	.release = blk_release_queue,
	.sysfs_ops = nullptr,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	(void)from_schedule;
	WARN_ON_ONCE(!list_empty(&plug->mq_list));
}

static int __init genhd_standin_init(void)
{
	return blk_dev_init();
}
subsys_initcall(genhd_standin_init);
