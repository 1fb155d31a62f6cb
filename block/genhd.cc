// Disks: block major numbers, device numbers of disks and their partitions (extended ones from
// major 259), the number map, the partition table and its walkers, the "block" class, and the
// listings /proc/partitions and /proc/diskstats.
//
// block_class_lock (mutex) guards major_names and bdev_map; ext_devt_lock (spinlock, bottom
// halves off, since partitions are looked up from completion paths) guards the extended-number
// map. The partition table is read under RCU and replaced whole.
#include <norvo/genhd.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/idr.h>
#include <norvo/kobj_map.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/module.h>
#include <norvo/umh.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/jiffies.h>
#include <norvo/export.h>
#include <norvo/sysfs.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/blkdev.h>
#include <norvo/backing-dev.h>
#include "genhd_internal.h"

static DEFINE_MUTEX(block_class_lock);
struct kobject *block_depr;

static DEFINE_SPINLOCK(ext_devt_lock);
static DEFINE_IDR(ext_devt_idr);

static struct blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];
static struct kobj_map *bdev_map;

static inline int major_to_index(unsigned major)
{
	return major % BLKDEV_MAJOR_HASH_SIZE;
}

// ---- major numbers ------------------------------------------------------------------------------

void blkdev_show(struct seq_file *seqf, loff_t offset)
{
	struct blk_major_name *dp;

	if (offset < 0 || offset >= BLKDEV_MAJOR_HASH_SIZE)
		return;
	mutex_lock(&block_class_lock);
	for (dp = major_names[offset]; dp; dp = dp->next)
		seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
	mutex_unlock(&block_class_lock);
}

int register_blkdev(unsigned int major, const char *name)
{
	struct blk_major_name **n, *p;
	int index, ret = 0;

	mutex_lock(&block_class_lock);
	if (major == 0) {
		// A bucket holding only a major of 255 or more counts as taken: its lookups would
		// mix two numbers.
		for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
			if (!major_names[index])
				break;
		if (index == 0) {
			printk("register_blkdev: failed to get major for %s\n", name);
			ret = -EBUSY;
			goto out;
		}
		major = index;
		ret = major;
	}

	p = (struct blk_major_name *)kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p) {
		ret = -ENOMEM;
		goto out;
	}
	p->major = major;
	strlcpy(p->name, name, sizeof(p->name));
	p->next = NULL;
	index = major_to_index(major);

	for (n = &major_names[index]; *n; n = &(*n)->next)
		if ((*n)->major == (int)major)
			break;
	if (!*n) {
		*n = p;
	} else {
		printk("register_blkdev: cannot get major %d for %s\n", major, name);
		kfree(p);
		ret = -EBUSY;
	}
out:
	mutex_unlock(&block_class_lock);
	return ret;
}
EXPORT_SYMBOL(register_blkdev);

void unregister_blkdev(unsigned int major, const char *name)
{
	struct blk_major_name **n, *p = NULL;
	int index = major_to_index(major);

	mutex_lock(&block_class_lock);
	for (n = &major_names[index]; *n; n = &(*n)->next)
		if ((*n)->major == (int)major)
			break;
	// The entry keeps the name cut to its 15 characters; the caller's is compared the same
	// way, or a driver with a longer name could never give its major back.
	if (!*n || strncmp((*n)->name, name, sizeof((*n)->name) - 1) ||
	    strlen(name) < strlen((*n)->name)) {
		WARN_ON(1);
	} else {
		p = *n;
		*n = p->next;
	}
	mutex_unlock(&block_class_lock);
	kfree(p);
}
EXPORT_SYMBOL(unregister_blkdev);

// ---- the number map -----------------------------------------------------------------------------

void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			 struct kobject *(*probe)(dev_t, int *, void *),
			 int (*lock)(dev_t, void *), void *data)
{
	kobj_map(bdev_map, devt, range, module, probe, lock, data);
}
EXPORT_SYMBOL(blk_register_region);

void blk_unregister_region(dev_t devt, unsigned long range)
{
	kobj_unmap(bdev_map, devt, range);
}
EXPORT_SYMBOL(blk_unregister_region);

static struct kobject *base_probe(dev_t devt, int *, void *)
{
	if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
		request_module("block-major-%d", MAJOR(devt));
	return NULL;
}

static struct kobject *exact_match(dev_t, int *, void *data)
{
	struct gendisk *p = (struct gendisk *)data;

	return &disk_to_dev(p)->kobj;
}

static int exact_lock(dev_t, void *data)
{
	struct gendisk *p = (struct gendisk *)data;

	if (!get_disk(p))
		return -1;
	return 0;
}

// ---- extended numbers ---------------------------------------------------------------------------

#define NR_EXT_DEVT (1 << MINORBITS)

int blk_alloc_devt(struct hd_struct *part, dev_t *devt)
{
	struct gendisk *disk = part_to_disk(part);
	int idx;

	if (part->partno < disk->minors) {
		*devt = MKDEV(disk->major, disk->first_minor + part->partno);
		return 0;
	}

	idr_preload(GFP_KERNEL);
	spin_lock_bh(&ext_devt_lock);
	idx = idr_alloc(&ext_devt_idr, part, 0, NR_EXT_DEVT, GFP_NOWAIT);
	spin_unlock_bh(&ext_devt_lock);
	idr_preload_end();
	if (idx < 0)
		return idx == -ENOSPC ? -EBUSY : idx;

	*devt = MKDEV(BLOCK_EXT_MAJOR, idx);
	return 0;
}

void blk_free_devt(dev_t devt)
{
	if (devt == MKDEV(0, 0))
		return;
	if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
		spin_lock_bh(&ext_devt_lock);
		idr_remove(&ext_devt_idr, MINOR(devt));
		spin_unlock_bh(&ext_devt_lock);
	}
}

// ---- the partition table ------------------------------------------------------------------------

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
	struct hd_struct *part = NULL;
	struct disk_part_tbl *ptbl;

	if (unlikely(partno < 0))
		return NULL;

	rcu_read_lock();
	ptbl = rcu_dereference(disk->part_tbl);
	if (likely(partno < ptbl->len)) {
		part = rcu_dereference(ptbl->part[partno]);
		if (part)
			get_device(part_to_dev(part));
	}
	rcu_read_unlock();
	return part;
}
EXPORT_SYMBOL_GPL(disk_get_part);

void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags)
{
	struct disk_part_tbl *ptbl;

	rcu_read_lock();
	ptbl = rcu_dereference(disk->part_tbl);
	piter->disk = disk;
	piter->part = NULL;
	if (flags & PART_WALK_REVERSE)
		piter->idx = ptbl->len - 1;
	else if (flags & (PART_WALK_WHOLE | PART_WALK_EMPTY_WHOLE))
		piter->idx = 0;
	else
		piter->idx = 1;
	piter->flags = flags;
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(disk_part_iter_init);

struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter)
{
	struct disk_part_tbl *ptbl;
	int inc, end;

	disk_part_iter_exit(piter);

	rcu_read_lock();
	ptbl = rcu_dereference(piter->disk->part_tbl);
	if (piter->flags & PART_WALK_REVERSE) {
		inc = -1;
		if (piter->flags & (PART_WALK_WHOLE | PART_WALK_EMPTY_WHOLE))
			end = -1;
		else
			end = 0;
	} else {
		inc = 1;
		end = ptbl->len;
	}

	for (; piter->idx != end; piter->idx += inc) {
		struct hd_struct *part;

		// A table replaced during the walk may be shorter.
		if (piter->idx >= ptbl->len)
			break;
		part = rcu_dereference(ptbl->part[piter->idx]);
		if (!part)
			continue;
		if (!part_nr_sects_read(part) && !(piter->flags & PART_WALK_EMPTY) &&
		    !(piter->flags & PART_WALK_EMPTY_WHOLE && piter->idx == 0))
			continue;

		get_device(part_to_dev(part));
		piter->part = part;
		piter->idx += inc;
		break;
	}
	rcu_read_unlock();
	return piter->part;
}
EXPORT_SYMBOL_GPL(disk_part_iter_next);

void disk_part_iter_exit(struct disk_part_iter *piter)
{
	if (piter->part)
		put_device(part_to_dev(piter->part));
	piter->part = NULL;
}
EXPORT_SYMBOL_GPL(disk_part_iter_exit);

static inline bool sector_in_part(struct hd_struct *part, sector_t sector)
{
	return part->start_sect <= sector && sector < part->start_sect + part_nr_sects_read(part);
}

struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector)
{
	struct disk_part_tbl *ptbl;
	struct hd_struct *part;
	int i;

	ptbl = rcu_dereference(disk->part_tbl);
	part = rcu_dereference(ptbl->last_lookup);
	if (part && sector_in_part(part, sector))
		return part;

	for (i = 1; i < ptbl->len; i++) {
		part = rcu_dereference(ptbl->part[i]);
		if (part && sector_in_part(part, sector)) {
			rcu_assign_pointer(ptbl->last_lookup, part);
			return part;
		}
	}
	return &disk->part0;
}
EXPORT_SYMBOL_GPL(disk_map_sector_rcu);

static void disk_replace_part_tbl(struct gendisk *disk, struct disk_part_tbl *new_ptbl)
{
	struct disk_part_tbl *old_ptbl = rcu_dereference_protected(disk->part_tbl, 1);

	rcu_assign_pointer(disk->part_tbl, new_ptbl);
	if (old_ptbl) {
		rcu_assign_pointer(old_ptbl->last_lookup, NULL);
		kfree_rcu(old_ptbl, callback_head);
	}
}

int disk_expand_part_tbl(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *old_ptbl = rcu_dereference_protected(disk->part_tbl, 1);
	struct disk_part_tbl *new_ptbl;
	int len = old_ptbl ? old_ptbl->len : 0;
	int i, target;
	size_t size;

	if (partno < 0)
		return -EINVAL;
	// A maximum of 0 is the allocation's own call, before minors is known to matter.
	if (disk_max_parts(disk) && partno >= disk_max_parts(disk))
		return -EINVAL;
	target = partno + 1;
	if (target <= len)
		return 0;

	size = sizeof(*new_ptbl) + target * sizeof(new_ptbl->part[0]);
	new_ptbl = (struct disk_part_tbl *)kzalloc_node(size, GFP_KERNEL, disk->node_id);
	if (!new_ptbl)
		return -ENOMEM;
	new_ptbl->len = target;
	for (i = 0; i < len; i++)
		rcu_assign_pointer(new_ptbl->part[i], old_ptbl->part[i]);
	disk_replace_part_tbl(disk, new_ptbl);
	return 0;
}

// ---- disk attributes ----------------------------------------------------------------------------

static ssize_t disk_range_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}

static ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}

static ssize_t disk_removable_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_disk(dev)->flags & DISK_FL_REMOVABLE ? 1 : 0);
}

static ssize_t disk_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}

static ssize_t disk_capability_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%x\n", dev_to_disk(dev)->flags);
}

static ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", disk_queue_alignment_offset(dev_to_disk(dev)));
}

static ssize_t disk_discard_alignment_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", disk_queue_discard_alignment(dev_to_disk(dev)));
}

static struct device_attribute dev_attr_range = __ATTR(range, 0444, disk_range_show, NULL);
static struct device_attribute dev_attr_ext_range =
	__ATTR(ext_range, 0444, disk_ext_range_show, NULL);
static struct device_attribute dev_attr_removable =
	__ATTR(removable, 0444, disk_removable_show, NULL);
static struct device_attribute dev_attr_ro = __ATTR(ro, 0444, disk_ro_show, NULL);
static struct device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, NULL);
static struct device_attribute dev_attr_alignment_offset =
	__ATTR(alignment_offset, 0444, disk_alignment_offset_show, NULL);
static struct device_attribute dev_attr_discard_alignment =
	__ATTR(discard_alignment, 0444, disk_discard_alignment_show, NULL);
static struct device_attribute dev_attr_capability =
	__ATTR(capability, 0444, disk_capability_show, NULL);
static struct device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, NULL);
static struct device_attribute dev_attr_inflight =
	__ATTR(inflight, 0444, part_inflight_show, NULL);

static struct attribute *disk_attrs[] = {
	&dev_attr_range.attr,
	&dev_attr_ext_range.attr,
	&dev_attr_removable.attr,
	&dev_attr_ro.attr,
	&dev_attr_size.attr,
	&dev_attr_alignment_offset.attr,
	&dev_attr_discard_alignment.attr,
	&dev_attr_capability.attr,
	&dev_attr_stat.attr,
	&dev_attr_inflight.attr,
	NULL,
};

static struct attribute_group disk_attr_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = disk_attrs,
	.bin_attrs = NULL,
};

static const struct attribute_group *disk_attr_groups[] = {
	&disk_attr_group,
	NULL,
};

// ---- disk life ----------------------------------------------------------------------------------

static void disk_release(struct device *dev)
{
	struct gendisk *disk = dev_to_disk(dev);

	disk_release_events(disk);
	blk_free_devt(dev->devt);
	kfree(disk->random);
	disk_replace_part_tbl(disk, NULL);
	free_part_stats(&disk->part0);
	kfree(disk->part0.info);
	disk_put_queue(disk);
	kfree(disk);
}

static char *block_devnode(struct device *dev, umode_t *mode, kuid_t *, kgid_t *)
{
	struct gendisk *disk = dev_to_disk(dev);

	if (disk->devnode)
		return disk->devnode(disk, mode);
	return NULL;
}

struct class_ block_class = {
	.name = "block",
};

struct device_type disk_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.uevent = NULL,
	.devnode = block_devnode,
	.release = disk_release,
	.pm = NULL,
};

struct gendisk *alloc_disk(int minors)
{
	return alloc_disk_node(minors, NUMA_NO_NODE);
}
EXPORT_SYMBOL(alloc_disk);

struct gendisk *alloc_disk_node(int minors, int node_id)
{
	struct gendisk *disk;

	disk = (struct gendisk *)kzalloc_node(sizeof(*disk), GFP_KERNEL, node_id);
	if (!disk)
		return NULL;
	disk->node_id = node_id;
	if (!init_part_stats(&disk->part0)) {
		kfree(disk);
		return NULL;
	}
	seqcount_init(&disk->part0.nr_sects_seq);
	if (disk_expand_part_tbl(disk, 0)) {
		free_part_stats(&disk->part0);
		kfree(disk);
		return NULL;
	}
	disk->part_tbl->part[0] = &disk->part0;
	hd_ref_init(&disk->part0);
	disk->minors = minors;
	disk_to_dev(disk)->class_ = &block_class;
	disk_to_dev(disk)->type = &disk_type;
	device_initialize(disk_to_dev(disk));
	return disk;
}
EXPORT_SYMBOL(alloc_disk_node);

struct kobject *get_disk(struct gendisk *disk)
{
	struct module *owner;
	struct kobject *kobj;

	if (!disk->fops)
		return NULL;
	owner = disk->fops->owner;
	if (owner && !try_module_get(owner))
		return NULL;
	kobj = kobject_get(&disk_to_dev(disk)->kobj);
	if (kobj == NULL) {
		module_put(owner);
		return NULL;
	}
	return kobj;
}
EXPORT_SYMBOL(get_disk);

void put_disk(struct gendisk *disk)
{
	if (disk)
		kobject_put(&disk_to_dev(disk)->kobj);
}
EXPORT_SYMBOL(put_disk);

static void register_disk(struct gendisk *disk)
{
	struct device *ddev = disk_to_dev(disk);
	struct disk_part_iter piter;
	struct hd_struct *part;
	int err;

	ddev->parent = disk->driverfs_dev;
	dev_set_name(ddev, "%s", disk->disk_name);
	// The disk announces itself and its partitions once the table is read.
	ddev->kobj.uevent_suppress = 1;

	if (device_add(ddev))
		return;
	err = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
	if (err) {
		device_del(ddev);
		return;
	}
	disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
	disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);

	if (disk_part_scan_enabled(disk) && get_capacity(disk))
		disk_scan_partitions(disk);

	ddev->kobj.uevent_suppress = 0;
	kobject_uevent(&ddev->kobj, KOBJ_ADD);

	disk_part_iter_init(&piter, disk, 0);
	while ((part = disk_part_iter_next(&piter)))
		kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
	disk_part_iter_exit(&piter);
}

void add_disk(struct gendisk *disk)
{
	dev_t devt;
	int retval;

	WARN_ON(disk->minors && !(disk->major || disk->first_minor));
	WARN_ON(!disk->minors && !(disk->flags & DISK_FL_EXT_NUMBERS));

	disk->flags |= DISK_FL_UP;

	retval = blk_alloc_devt(&disk->part0, &devt);
	if (retval) {
		WARN_ON(1);
		return;
	}
	disk_to_dev(disk)->devt = devt;
	disk->major = MAJOR(devt);
	disk->first_minor = MINOR(devt);

	disk_alloc_events(disk);
	disk_queue_register_bdi(disk);
	blk_register_region(disk_devt(disk), disk->minors, NULL, exact_match, exact_lock, disk);
	register_disk(disk);
	disk_queue_register(disk);
	disk_add_events(disk);
}
EXPORT_SYMBOL(add_disk);

void del_gendisk(struct gendisk *disk)
{
	struct disk_part_iter piter;
	struct hd_struct *part;

	disk_del_events(disk);

	disk_part_iter_init(&piter, disk, PART_WALK_EMPTY | PART_WALK_REVERSE);
	while ((part = disk_part_iter_next(&piter))) {
		invalidate_partition(disk, part->partno);
		delete_partition(disk, part->partno);
	}
	disk_part_iter_exit(&piter);

	invalidate_partition(disk, 0);
	set_capacity(disk, 0);
	disk->flags &= ~DISK_FL_UP;

	disk_queue_unregister(disk);
	blk_unregister_region(disk_devt(disk), disk->minors);

	part_stat_set_all(&disk->part0, 0);
	disk->part0.stamp = 0;

	kobject_put(disk->part0.holder_dir);
	kobject_put(disk->slave_dir);
	disk->part0.holder_dir = NULL;
	disk->slave_dir = NULL;
	disk->driverfs_dev = NULL;
	sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
	device_del(disk_to_dev(disk));
}
EXPORT_SYMBOL(del_gendisk);

struct gendisk *get_gendisk(dev_t devt, int *partno)
{
	struct gendisk *disk = NULL;

	if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
		struct kobject *kobj;

		// The map takes block_class_lock itself.
		kobj = kobj_lookup(bdev_map, devt, partno);
		if (kobj)
			disk = dev_to_disk(kobj_to_dev(kobj));
	} else {
		struct hd_struct *part;

		spin_lock_bh(&ext_devt_lock);
		part = (struct hd_struct *)idr_find(&ext_devt_idr, MINOR(devt));
		if (part && get_disk(part_to_disk(part))) {
			*partno = part->partno;
			disk = part_to_disk(part);
		}
		spin_unlock_bh(&ext_devt_lock);
	}
	return disk;
}
EXPORT_SYMBOL(get_gendisk);

dev_t blk_lookup_devt(const char *name, int partno)
{
	dev_t devt = MKDEV(0, 0);
	struct class_dev_iter iter;
	struct device *dev;

	class_dev_iter_init(&iter, &block_class, NULL, &disk_type);
	while ((dev = class_dev_iter_next(&iter))) {
		struct gendisk *disk = dev_to_disk(dev);
		struct hd_struct *part;

		if (strcmp(dev_name(dev), name))
			continue;
		if (partno < disk->minors) {
			// Whether or not such a partition exists: the number is the disk's.
			devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + partno);
			break;
		}
		part = disk_get_part(disk, partno);
		if (part) {
			devt = part_devt(part);
			put_device(part_to_dev(part));
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return devt;
}
EXPORT_SYMBOL(blk_lookup_devt);

void set_disk_ro(struct gendisk *disk, int flag)
{
	struct disk_part_iter piter;
	struct hd_struct *part;

	if (disk->part0.policy != flag) {
		char event[] = "DISK_RO=1";
		char *envp[] = { event, NULL };

		if (!flag)
			event[8] = '0';
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
	}
	disk_part_iter_init(&piter, disk, PART_WALK_EMPTY_WHOLE | PART_WALK_EMPTY);
	while ((part = disk_part_iter_next(&piter)))
		part->policy = flag;
	disk_part_iter_exit(&piter);
}
EXPORT_SYMBOL(set_disk_ro);

void set_device_ro(struct block_device *bdev, int flag)
{
	bdev->bd_part->policy = flag;
}
EXPORT_SYMBOL(set_device_ro);

int bdev_read_only(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	return bdev->bd_part->policy;
}
EXPORT_SYMBOL(bdev_read_only);

void dm_kobject_release(struct kobject *kobj)
{
	complete(&container_of(kobj, struct dm_kobject_holder, kobj)->completion);
}
EXPORT_SYMBOL_GPL(dm_kobject_release);

// ---- listings -----------------------------------------------------------------------------------

// Both listings walk the disks of the class in registration order.
static void *disk_seqf_start(struct seq_file *seqf, loff_t *pos)
{
	struct class_dev_iter *iter;
	struct device *dev;
	loff_t skip = *pos;

	iter = (struct class_dev_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
	if (!iter)
		return ERR_PTR(-ENOMEM);
	seqf->private_ = iter;
	class_dev_iter_init(iter, &block_class, NULL, &disk_type);
	do {
		dev = class_dev_iter_next(iter);
		if (!dev)
			return NULL;
	} while (skip--);
	return dev_to_disk(dev);
}

static void *disk_seqf_next(struct seq_file *seqf, void *, loff_t *pos)
{
	struct device *dev;

	(*pos)++;
	dev = class_dev_iter_next((struct class_dev_iter *)seqf->private_);
	return dev ? dev_to_disk(dev) : NULL;
}

static void disk_seqf_stop(struct seq_file *seqf, void *)
{
	struct class_dev_iter *iter = (struct class_dev_iter *)seqf->private_;

	if (iter) {
		class_dev_iter_exit(iter);
		kfree(iter);
		seqf->private_ = NULL;
	}
}

static void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
	void *p = disk_seqf_start(seqf, pos);

	if (!IS_ERR_OR_NULL(p) && !*pos)
		seq_puts(seqf, "major minor  #blocks  name\n\n");
	return p;
}

static int show_partition(struct seq_file *seqf, void *v)
{
	struct gendisk *sgp = (struct gendisk *)v;
	struct disk_part_iter piter;
	struct hd_struct *part;
	char buf[BDEVNAME_SIZE];

	if (!get_capacity(sgp) || (!disk_max_parts(sgp) && (sgp->flags & DISK_FL_REMOVABLE)))
		return 0;
	if (sgp->flags & DISK_FL_HIDE_PARTITION_INFO)
		return 0;

	disk_part_iter_init(&piter, sgp, PART_WALK_WHOLE);
	while ((part = disk_part_iter_next(&piter)))
		seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)),
			   MINOR(part_devt(part)),
			   (unsigned long long)part_nr_sects_read(part) >> 1,
			   disk_name(sgp, part->partno, buf));
	disk_part_iter_exit(&piter);
	return 0;
}

static const struct seq_operations partitions_op = {
	.start = show_partition_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = show_partition,
};

static int partitions_open(struct inode *, struct file *file)
{
	return seq_open(file, &partitions_op);
}

static const struct file_operations proc_partitions_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = partitions_open,
	.release = seq_release,
};

static int diskstats_show(struct seq_file *seqf, void *v)
{
	struct gendisk *gp = (struct gendisk *)v;
	struct disk_part_iter piter;
	struct hd_struct *hd;
	char buf[BDEVNAME_SIZE];

	disk_part_iter_init(&piter, gp, PART_WALK_EMPTY_WHOLE);
	while ((hd = disk_part_iter_next(&piter))) {
		part_round_stats_now(hd);
		seq_printf(seqf,
			   "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n",
			   MAJOR(part_devt(hd)), MINOR(part_devt(hd)),
			   disk_name(gp, hd->partno, buf),
			   part_stat_read(hd, ios[0]), part_stat_read(hd, merges[0]),
			   part_stat_read(hd, sectors[0]),
			   jiffies_to_msecs(part_stat_read(hd, ticks[0])),
			   part_stat_read(hd, ios[1]), part_stat_read(hd, merges[1]),
			   part_stat_read(hd, sectors[1]),
			   jiffies_to_msecs(part_stat_read(hd, ticks[1])), part_in_flight(hd),
			   jiffies_to_msecs(part_stat_read(hd, io_ticks)),
			   jiffies_to_msecs(part_stat_read(hd, time_in_queue)));
	}
	disk_part_iter_exit(&piter);
	return 0;
}

static const struct seq_operations diskstats_op = {
	.start = disk_seqf_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = diskstats_show,
};

static int diskstats_open(struct inode *, struct file *file)
{
	return seq_open(file, &diskstats_op);
}

static const struct file_operations proc_diskstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = diskstats_open,
	.release = seq_release,
};

void printk_all_partitions(void)
{
	struct class_dev_iter iter;
	struct device *dev;

	class_dev_iter_init(&iter, &block_class, NULL, &disk_type);
	while ((dev = class_dev_iter_next(&iter))) {
		struct gendisk *disk = dev_to_disk(dev);
		struct disk_part_iter piter;
		struct hd_struct *part;
		char name_buf[BDEVNAME_SIZE];
		char devt_buf[BDEVT_SIZE];

		if (get_capacity(disk) == 0 || (disk->flags & DISK_FL_HIDE_PARTITION_INFO))
			continue;

		disk_part_iter_init(&piter, disk, PART_WALK_WHOLE);
		while ((part = disk_part_iter_next(&piter))) {
			bool is_part0 = part == &disk->part0;

			format_devt(devt_buf, part_devt(part));
			printk("%s%s %10llu %s %s", is_part0 ? "" : "  ", devt_buf,
			       (unsigned long long)part_nr_sects_read(part) >> 1,
			       disk_name(disk, part->partno, name_buf),
			       part->info ? part->info->uuid : "");
			if (is_part0) {
				if (disk->driverfs_dev != NULL && disk->driverfs_dev->driver != NULL)
					printk(KERN_CONT " driver: %s\n",
					       disk->driverfs_dev->driver->name);
				else
					printk(KERN_CONT " (driver?)\n");
			} else {
				printk(KERN_CONT "\n");
			}
		}
		disk_part_iter_exit(&piter);
	}
	class_dev_iter_exit(&iter);
}

void format_devt(char *buf, dev_t devt)
{
	char tmp[BDEVT_SIZE];

	if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
		snprintf(tmp, sizeof(tmp), "%02x%02x", MAJOR(devt), MINOR(devt));
		snprintf(buf, BDEVT_SIZE, "%-9s", tmp);
	} else {
		snprintf(buf, BDEVT_SIZE, "%03x:%05x", MAJOR(devt), MINOR(devt));
	}
}

// ---- start-up -----------------------------------------------------------------------------------

static int __init genhd_device_init(void)
{
	int error;

	block_class.dev_kobj = sysfs_dev_block_kobj;
	error = class_register(&block_class);
	if (unlikely(error))
		return error;
	bdev_map = kobj_map_init(base_probe, &block_class_lock);
	blk_dev_init();

	register_blkdev(BLOCK_EXT_MAJOR, "blkext");
	block_depr = kobject_create_and_add("block", NULL);
	return 0;
}
subsys_initcall(genhd_device_init);

static int __init proc_genhd_init(void)
{
	proc_create("diskstats", 0, NULL, &proc_diskstats_operations);
	proc_create("partitions", 0, NULL, &proc_partitions_operations);
	return 0;
}
module_init(proc_genhd_init);

// ---- the request queue's side -------------------------------------------------------------------

int disk_queue_alignment_offset(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	if (!q)
		return 0;
	return q->limits.misaligned ? -1 : (int)q->limits.alignment_offset;
}

int disk_queue_discard_alignment(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	if (!q)
		return 0;
	return q->limits.discard_misaligned ? -1 : (int)q->limits.discard_alignment;
}

void disk_queue_register_bdi(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	if (q)
		bdi_register_dev(&q->backing_dev_info, disk_devt(disk));
}

// The queue's directory, one more queue reference (dropped by the disk's release) and the
// "bdi" link.
void disk_queue_register(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	int err;

	if (!q)
		return;
	blk_register_queue(disk);
	WARN_ON_ONCE(!blk_get_queue(q));
	err = sysfs_create_link(&disk_to_dev(disk)->kobj, &q->backing_dev_info.dev->kobj, "bdi");
	WARN_ON(err);
}

void disk_queue_unregister(struct gendisk *disk)
{
	if (!disk->queue)
		return;
	sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
	blk_unregister_queue(disk);
}

void disk_put_queue(struct gendisk *disk)
{
	if (disk->queue)
		blk_put_queue(disk->queue);
}

void part_round_stats_now(struct hd_struct *part)
{
	int cpu = part_stat_lock();

	part_round_stats(cpu, part);
	part_stat_unlock();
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

// ---- the block-device side ----------------------------------------------------------------------

// Opening partition 0 of a device marked invalidated reads the table.
void disk_scan_partitions(struct gendisk *disk)
{
	struct block_device *bdev = bdget_disk(disk, 0);

	if (!bdev)
		return;
	bdev->bd_invalidated = 1;
	// A failed open has dropped the reference.
	if (blkdev_get(bdev, FM_READ, NULL) < 0)
		return;
	blkdev_put(bdev, FM_READ);
}

struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
	struct hd_struct *part = disk_get_part(disk, partno);
	struct block_device *bdev = NULL;

	if (part)
		bdev = bdget(part_devt(part));
	disk_put_part(part);
	return bdev;
}
EXPORT_SYMBOL(bdget_disk);

int invalidate_partition(struct gendisk *disk, int partno)
{
	struct block_device *bdev = bdget_disk(disk, partno);
	int res = 0;

	if (bdev) {
		fsync_bdev(bdev);
		res = __invalidate_device(bdev, true);
		bdput(bdev);
	}
	return res;
}
EXPORT_SYMBOL(invalidate_partition);

// 0 when the disk has no queue to report one.
unsigned int disk_logical_block_size(struct gendisk *disk)
{
	return disk->queue ? disk->queue->limits.logical_block_size : 0;
}
