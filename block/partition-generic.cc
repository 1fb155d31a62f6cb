// Partition devices: their names, creation and deletion, the re-reading of a disk's table, and
// their sysfs attributes.
#include <norvo/genhd.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/ctype.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <norvo/rcupdate.h>
#include <norvo/blkdev.h>
#include <norvo/fs.h>
#include <norvo/pagemap.h>
#include <norvo/mm.h>
#include "genhd_internal.h"
#include "partitions/check.h"

// Manages a disk's partitions from table entry to sysfs device and back. rescan_partitions drops
// the old ones, refreshes the size and parses the table, and add_parsed_partitions passes the
// usable entries to add_partition, which builds each device and enters it in part_tbl.
// delete_partition empties the slot and drops a reference; the memory goes in part_release, with
// the last device reference. The writers here use part_tbl without a read lock, so their callers
// must keep other writers out. Partition numbers start at 1, and 0 means the whole disk.
char *disk_name(struct gendisk *hd, int partno, char *buf)
{
	// The p keeps a disk name that ends in a digit apart from the number: sda and 1 give sda1,
	// nvme0n1 and 1 give nvme0n1p1. add_partition names its device by the same rule.
	if (!partno)
		snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
	else if (isdigit(hd->disk_name[strlen(hd->disk_name) - 1]))
		snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
	else
		snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
	return buf;
}

const char *bdevname(struct block_device *bdev, char *buf)
{
	return disk_name(bdev->bd_disk, bdev->bd_part ? bdev->bd_part->partno : 0, buf);
}
EXPORT_SYMBOL(bdevname);

// Needs the device number alone, so it also serves where there is no gendisk to take a name from.
const char *__bdevname(dev_t dev, char *buf)
{
	snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buf;
}
EXPORT_SYMBOL(__bdevname);

// ---- attributes ---------------------------------------------------------------------------------

static ssize_t part_partition_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}

static ssize_t part_start_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}

ssize_t part_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)part_nr_sects_read(dev_to_part(dev)));
}

static ssize_t part_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}

static ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->alignment_offset);
}

static ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}

ssize_t part_stat_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct hd_struct *p = dev_to_part(dev);

	// Comes before the reads so that the time counters printed below run up to this moment.
	part_round_stats_now(p);
	// User space reads this line by position, so the order is fixed: four read counters, four
	// write counters, then requests in flight, busy time and time in queue. Ticks are turned into
	// milliseconds.
	return sprintf(buf,
		       "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n",
		       part_stat_read(p, ios[0]), part_stat_read(p, merges[0]),
		       (unsigned long long)part_stat_read(p, sectors[0]),
		       jiffies_to_msecs(part_stat_read(p, ticks[0])), part_stat_read(p, ios[1]),
		       part_stat_read(p, merges[1]),
		       (unsigned long long)part_stat_read(p, sectors[1]),
		       jiffies_to_msecs(part_stat_read(p, ticks[1])), part_in_flight(p),
		       jiffies_to_msecs(part_stat_read(p, io_ticks)),
		       jiffies_to_msecs(part_stat_read(p, time_in_queue)));
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct hd_struct *p = dev_to_part(dev);

	return sprintf(buf, "%8u %8u\n", atomic_read(&p->in_flight[0]),
		       atomic_read(&p->in_flight[1]));
}

static ssize_t whole_disk_show(struct device *, struct device_attribute *, char *)
{
	return 0;
}

static struct device_attribute dev_attr_partition =
	__ATTR(partition, 0444, part_partition_show, NULL);
static struct device_attribute dev_attr_start = __ATTR(start, 0444, part_start_show, NULL);
static struct device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, NULL);
static struct device_attribute dev_attr_ro = __ATTR(ro, 0444, part_ro_show, NULL);
static struct device_attribute dev_attr_alignment_offset =
	__ATTR(alignment_offset, 0444, part_alignment_offset_show, NULL);
static struct device_attribute dev_attr_discard_alignment =
	__ATTR(discard_alignment, 0444, part_discard_alignment_show, NULL);
static struct device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, NULL);
static struct device_attribute dev_attr_inflight =
	__ATTR(inflight, 0444, part_inflight_show, NULL);
// Its presence is the message; reading it gives nothing. It stays out of part_attrs because
// add_partition creates it just for entries flagged PART_FLAG_WHOLE_DISK.
static struct device_attribute dev_attr_whole_disk =
	__ATTR(whole_disk, 0444, whole_disk_show, NULL);

static struct attribute *part_attrs[] = {
	&dev_attr_partition.attr,
	&dev_attr_start.attr,
	&dev_attr_size.attr,
	&dev_attr_ro.attr,
	&dev_attr_alignment_offset.attr,
	&dev_attr_discard_alignment.attr,
	&dev_attr_stat.attr,
	&dev_attr_inflight.attr,
	NULL,
};

static struct attribute_group part_attr_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = part_attrs,
	.bin_attrs = NULL,
};

static const struct attribute_group *part_attr_groups[] = {
	&part_attr_group,
	NULL,
};

static void part_release(struct device *dev)
{
	struct hd_struct *p = dev_to_part(dev);

	blk_free_devt(dev->devt);
	free_part_stats(p);
	// NULL for a partition added without metadata, which kfree accepts.
	kfree(p->info);
	kfree(p);
}

struct device_type part_type = {
	.name = "partition",
	.groups = part_attr_groups,
	.uevent = NULL,
	.devnode = NULL,
	.release = part_release,
	.pm = NULL,
};

// ---- creation and deletion ----------------------------------------------------------------------

static void delete_partition_rcu_cb(struct callback_head *head)
{
	struct hd_struct *part = container_of(head, struct hd_struct, callback_head);

	// Whoever still holds a device reference from here on sees an empty partition.
	part->start_sect = 0;
	part->nr_sects = 0;
	part_stat_set_all(part, 0);
	put_device(part_to_dev(part));
}

void __delete_partition(struct hd_struct *part)
{
	// A reader may have loaded the pointer from part_tbl just before the slot was cleared, so a
	// grace period has to pass before the device reference is dropped.
	call_rcu_sched(&part->callback_head, delete_partition_rcu_cb);
}

void delete_partition(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *ptbl = rcu_dereference_protected(disk->part_tbl, 1);
	struct hd_struct *part;

	// A number past the table's end is ignored, like an empty slot below.
	if (partno >= ptbl->len)
		return;
	part = rcu_dereference_protected(ptbl->part[partno], 1);
	if (!part)
		return;

	// Both pointers are cleared before the device goes. last_lookup caches a partition and could
	// otherwise still lead a new lookup to this one.
	rcu_assign_pointer(ptbl->part[partno], NULL);
	rcu_assign_pointer(ptbl->last_lookup, NULL);
	kobject_put(part->holder_dir);
	device_del(part_to_dev(part));
	// Gives up a reference instead of freeing, since others may still hold the partition.
	hd_struct_put(part);
}

// G is the larger of the physical block and the minimum I/O; the offset says how far into a G
// block the partition's start lands, counted the way the queue's own offset is.
sector_t part_alignment_offset(unsigned int granularity, unsigned int queue_offset, sector_t start)
{
	unsigned int g_sectors;

	// A smaller granularity would make g_sectors 0 and the modulus below a division by zero.
	if (granularity < 512)
		return queue_offset;
	g_sectors = granularity / 512;
	// With granularity 4096, queue offset 0 and start 63, 63 % 8 is 7 sectors or 3584 bytes, and
	// the result is 512: the bytes from the start to the next boundary. Start 64 gives 0. Adding
	// the granularity first keeps the unsigned subtraction from wrapping.
	return (granularity + queue_offset - (unsigned int)(start % g_sectors) * 512) % granularity;
}

unsigned int part_discard_alignment(unsigned int max_discard, unsigned int granularity,
				    unsigned int alignment, sector_t start)
{
	unsigned int g, a;

	// Without discard there is nothing to align, and a granularity below one sector would make g
	// zero.
	if (!max_discard || granularity < 512)
		return 0;
	g = granularity / 512;
	a = alignment / 512;
	// For a granularity of 1 MiB, alignment 0 and start 63, g is 2048 and the result is 1985
	// sectors, or 1016320 bytes.
	return (unsigned int)(((g + a - start % g) % g) * 512);
}

struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
				int flags, struct partition_meta_info *info)
{
	struct hd_struct *p;
	dev_t devt = MKDEV(0, 0);
	struct device *ddev = disk_to_dev(disk);
	struct device *pdev;
	struct disk_part_tbl *ptbl;
	const char *dname;
	struct disk_queue_geometry geo;
	int err;

	err = disk_expand_part_tbl(disk, partno);
	if (err)
		return (struct hd_struct *)ERR_PTR(err);
	// Loaded after the expansion, which may have put a larger table in place of the old one.
	ptbl = rcu_dereference_protected(disk->part_tbl, 1);
	if (ptbl->part[partno])
		return (struct hd_struct *)ERR_PTR(-EBUSY);

	p = (struct hd_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return (struct hd_struct *)ERR_PTR(-ENOMEM);
	if (!init_part_stats(p)) {
		err = -ENOMEM;
		goto out_free;
	}
	seqcount_init(&p->nr_sects_seq);
	pdev = part_to_dev(p);

	disk_queue_geometry(disk, &geo);
	p->start_sect = start;
	p->alignment_offset = part_alignment_offset(geo.alignment_granularity, geo.alignment_offset,
						    start);
	p->discard_alignment = part_discard_alignment(geo.max_discard_sectors,
						      geo.discard_granularity,
						      geo.discard_alignment, start);
	p->nr_sects = len;
	p->partno = partno;
	p->policy = get_disk_ro(disk);

	// The caller's copy belongs to the parsed state, which rescan_partitions frees, so the
	// partition needs its own.
	if (info) {
		struct partition_meta_info *pinfo =
			(struct partition_meta_info *)kmalloc(sizeof(*pinfo), GFP_KERNEL);

		if (!pinfo) {
			err = -ENOMEM;
			goto out_free_stats;
		}
		memcpy(pinfo, info, sizeof(*info));
		p->info = pinfo;
	}

	dname = dev_name(ddev);
	if (isdigit(dname[strlen(dname) - 1]))
		dev_set_name(pdev, "%sp%d", dname, partno);
	else
		dev_set_name(pdev, "%s%d", dname, partno);

	// From here the device's reference count owns p. Failures before this point free the pieces by
	// hand; later ones must go through put_device.
	device_initialize(pdev);
	pdev->class_ = &block_class;
	pdev->type = &part_type;
	pdev->parent = ddev;

	err = blk_alloc_devt(p, &devt);
	if (err)
		goto out_put;
	pdev->devt = devt;

	// Announced below, once it is in its table.
	pdev->kobj.uevent_suppress = 1;
	err = device_add(pdev);
	if (err)
		goto out_put;

	// Set ahead because kobject_create_and_add reports failure as a bare NULL.
	err = -ENOMEM;
	p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
	if (!p->holder_dir)
		goto out_del;

	pdev->kobj.uevent_suppress = 0;
	if (flags & PART_FLAG_WHOLE_DISK) {
		err = device_create_file(pdev, &dev_attr_whole_disk);
		if (err)
			goto out_del;
	}

	rcu_assign_pointer(ptbl->part[partno], p);

	if (!ddev->kobj.uevent_suppress)
		kobject_uevent(&pdev->kobj, KOBJ_ADD);

	hd_ref_init(p);
	return p;

out_free_stats:
	free_part_stats(p);
out_free:
	kfree(p);
	return (struct hd_struct *)ERR_PTR(err);
out_del:
	// NULL when creating the directory was what failed; kobject_put accepts that.
	kobject_put(p->holder_dir);
	device_del(pdev);
out_put:
	// The device's release frees the number, the statistics, the information and the partition.
	put_device(pdev);
	return (struct hd_struct *)ERR_PTR(err);
}

// ---- re-reading the table -----------------------------------------------------------------------

bool disk_unlock_native_capacity(struct gendisk *disk)
{
	const struct block_device_operations *bdops = disk->fops;

	// The flag lets this succeed once per disk. Callers start over on true, so without it a table
	// that still reaches too far would keep them looping.
	if (bdops && bdops->unlock_native_capacity &&
	    !(disk->flags & DISK_FL_NATIVE_UNLOCKED)) {
		// Finishes the line the caller began, which is why those messages end in a comma.
		printk(KERN_CONT "enabling native capacity\n");
		bdops->unlock_native_capacity(disk);
		disk->flags |= DISK_FL_NATIVE_UNLOCKED;
		return true;
	}
	printk(KERN_CONT "truncated\n");
	return false;
}

static void drop_partitions(struct gendisk *disk)
{
	struct disk_part_iter piter;
	struct hd_struct *part;

	// Empty partitions are included, or those of size zero would survive the drop and keep their
	// slots.
	disk_part_iter_init(&piter, disk, PART_WALK_EMPTY);
	while ((part = disk_part_iter_next(&piter)))
		delete_partition(disk, part->partno);
	disk_part_iter_exit(&piter);
}

// The table's entries become partitions: -EAGAIN asks the caller to start again (the native
// capacity was unlocked).
static int add_parsed_partitions(struct gendisk *disk, struct parsed_partitions *state)
{
	sector_t capacity = get_capacity(disk);
	int highest = 0;
	int p;

	// Searched from the top, so the first used entry found is the highest: with 1, 2 and 5 in use
	// the table grows once, for 5. A failure to grow shows up again in add_partition, which
	// expands for itself.
	for (p = state->limit - 1; p > 0 && highest == 0; p--)
		if (state->parts[p].size)
			highest = p;
	disk_expand_part_tbl(disk, highest);

	for (p = 1; p < state->limit; p++) {
		sector_t size = state->parts[p].size;
		sector_t from = state->parts[p].from;
		struct hd_struct *part;

		if (!size)
			continue;
		// A start equal to the capacity is already outside: a disk of 1000 sectors ends at 999.
		// Passing this test also keeps capacity - from above zero.
		if (from >= capacity) {
			printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
			       (unsigned long long)from);
			if (disk_unlock_native_capacity(disk))
				return -EAGAIN;
			continue;
		}
		// Compared as capacity - from, so a size near the top of its range cannot wrap the
		// sum and slip through.
		if (size > capacity - from) {
			printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ",
			       disk->disk_name, p, (unsigned long long)size);
			if (disk_unlock_native_capacity(disk))
				return -EAGAIN;
			// When no more capacity can be unlocked, the entry is cut to fit: 200 sectors from 900
			// on a disk of 1000 become 100.
			size = capacity - from;
		}
		part = add_partition(disk, p, from, size, state->parts[p].flags,
				     state->parts[p].has_info ? &state->parts[p].info : NULL);
		// One entry that fails is reported and the rest are still added.
		if (IS_ERR(part))
			printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p,
			       -PTR_ERR(part));
	}
	return 0;
}

int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
	struct parsed_partitions *state;
	int res;

rescan:
	// Tested before anything is dropped, so a disk with partitions in use keeps them all.
	if (bdev_partitions_open(bdev))
		return -EBUSY;
	res = invalidate_partition(disk, 0);
	if (res)
		return res;
	drop_partitions(disk);

	if (disk->fops && disk->fops->revalidate_disk)
		disk->fops->revalidate_disk(disk);
	// Follows revalidate_disk, which may change the capacity, and comes before the table is read
	// through bdev.
	bdev_size_changed(disk, bdev);

	// A disk of no size has no table to read; having dropped the old partitions counts as success.
	if (!get_capacity(disk))
		return 0;
	state = check_partition(disk, bdev);
	if (!state)
		return 0;
	if (IS_ERR(state)) {
		// -ENOSPC means that the parsers ran past the end of the disk, so more capacity may help.
		// There is no state to free before going back, as the pointer holds an error.
		if (PTR_ERR(state) == -ENOSPC) {
			printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
			if (disk_unlock_native_capacity(disk))
				goto rescan;
		}
		return -EIO;
	}
	// A table was recognised, but part of it lies past the end. After unlocking, this state is out
	// of date and is freed, since the next pass parses anew.
	if (state->access_beyond_eod) {
		printk(KERN_WARNING "%s: partition table partially beyond EOD, ",
		       disk->disk_name);
		if (disk_unlock_native_capacity(disk)) {
			free_partitions(state);
			goto rescan;
		}
	}

	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
	res = add_parsed_partitions(disk, state);
	// Freed before the result is looked at, so the way back to rescan does not leak it. Partitions
	// already added in this pass are dropped again there.
	free_partitions(state);
	if (res == -EAGAIN)
		goto rescan;
	return 0;
}

int invalidate_partitions(struct gendisk *disk, struct block_device *bdev)
{
	int res;

	if (!bdev_invalidated(bdev))
		return 0;
	if (bdev_partitions_open(bdev))
		return -EBUSY;
	res = invalidate_partition(disk, 0);
	if (res)
		return res;
	drop_partitions(disk);
	// Set before bdev_size_changed so that the block device's size comes down to zero as well.
	set_capacity(disk, 0);
	bdev_size_changed(disk, bdev);
	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
	return 0;
}

// ---- the block-device side ----------------------------------------------------------------------

bool bdev_partitions_open(struct block_device *bdev)
{
	// No block device counts as no open partitions, so callers may pass NULL.
	return bdev && bdev->bd_part_count;
}

// The device's size follows the disk's capacity; the re-read is done.
void bdev_size_changed(struct gendisk *disk, struct block_device *bdev)
{
	if (!bdev || !bdev->bd_inode)
		return;
	check_disk_size_change(disk, bdev);
	bdev->bd_invalidated = 0;
}

bool bdev_invalidated(struct block_device *bdev)
{
	return bdev && bdev->bd_invalidated;
}

// On success the page reference passes to p and the caller returns it with put_dev_sector. On
// failure p->v is NULL and no page is held.
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	struct page *page;

	// The page cache is indexed by page, not by sector. With 4096-byte pages sector 13 lies in
	// page 1, and the return below adds 5 * 512 = 2560 bytes to its address.
	page = read_mapping_page(mapping, (unsigned long)(n >> (PAGE_SHIFT - 9)), NULL);
	if (!IS_ERR(page)) {
		if (PageError(page))
			goto fail;
		p->v = page;
		return (unsigned char *)page_address(page) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
fail:
		put_page(page);
	}
	p->v = NULL;
	return NULL;
}
EXPORT_SYMBOL(read_dev_sector);

void disk_queue_geometry(struct gendisk *disk, struct disk_queue_geometry *geo)
{
	struct request_queue *q = disk->queue;

	// These values stand for a disk without a queue: an alignment offset that depends on 512-byte
	// sectors alone, and a zero discard limit, for which part_discard_alignment returns 0.
	geo->alignment_granularity = 512;
	geo->alignment_offset = 0;
	geo->max_discard_sectors = 0;
	geo->discard_granularity = 0;
	geo->discard_alignment = 0;
	if (!q)
		return;
	geo->alignment_granularity = max(q->limits.physical_block_size, q->limits.io_min);
	// Kept at one sector or more, the least that part_alignment_offset can divide by.
	if (geo->alignment_granularity < 512)
		geo->alignment_granularity = 512;
	geo->alignment_offset = q->limits.alignment_offset;
	geo->max_discard_sectors = q->limits.max_discard_sectors;
	geo->discard_granularity = q->limits.discard_granularity;
	geo->discard_alignment = q->limits.discard_alignment;
}
