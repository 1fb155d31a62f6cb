// The "queue" directory of a disk: the queue's limits, and the knobs an administrator may turn
// (request pool, read-ahead, request size, merging, completion affinity, statistics), and the
// release of the queue when its last reference goes.
//
// sysfs_lock serialises the files with elevator switches and the queue's teardown; flags and
// max_sectors change under the queue lock, which the I/O path reads them under.
#include <norvo/blkdev.h>
#include <norvo/blk-mq.h>
#include <norvo/genhd.h>
#include <norvo/elevator.h>
#include <norvo/backing-dev.h>
#include <norvo/kobject.h>
#include <norvo/sysfs.h>
#include <norvo/kstrtox.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include "blk.h"
#include "genhd_internal.h"
#include <norvo/blktrace_api.h>

struct queue_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct request_queue *q, char *page);
	ssize_t (*store)(struct request_queue *q, const char *page, size_t count);
};

static ssize_t queue_var_show(unsigned long var, char *page)
{
	return sprintf(page, "%lu\n", var);
}

// An unsigned decimal, a trailing newline allowed.
static ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
	int err = kstrtoul(page, 10, var);

	if (err)
		return -EINVAL;
	return (ssize_t)count;
}

static ssize_t queue_requests_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->nr_requests, page);
}

static ssize_t queue_requests_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long nr;
	int err;
	ssize_t ret;

	if (!q->request_fn && !q->mq_ops)
		return -EINVAL;
	ret = queue_var_store(&nr, page, count);
	if (ret < 0)
		return ret;
	if (nr < BLKDEV_MIN_RQ)
		nr = BLKDEV_MIN_RQ;
	if (q->request_fn)
		err = blk_update_nr_requests(q, nr);
	else
		err = blk_mq_update_nr_requests(q, nr);
	return err ? err : ret;
}

static ssize_t queue_ra_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->backing_dev_info.ra_pages << (PAGE_SHIFT - 10), page);
}

static ssize_t queue_ra_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long ra_kb;
	ssize_t ret = queue_var_store(&ra_kb, page, count);

	if (ret < 0)
		return ret;
	q->backing_dev_info.ra_pages = ra_kb >> (PAGE_SHIFT - 10);
	return ret;
}

static ssize_t queue_max_sectors_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.max_sectors >> 1, page);
}

static ssize_t queue_max_sectors_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long max_sectors_kb, max_hw_sectors_kb = q->limits.max_hw_sectors >> 1;
	ssize_t ret = queue_var_store(&max_sectors_kb, page, count);

	if (ret < 0)
		return ret;
	if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < (PAGE_SIZE >> 10))
		return -EINVAL;
	spin_lock_irq(q->queue_lock);
	q->limits.max_sectors = max_sectors_kb << 1;
	spin_unlock_irq(q->queue_lock);
	return ret;
}

static ssize_t queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.max_hw_sectors >> 1, page);
}

static ssize_t queue_max_segments_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.max_segments, page);
}

static ssize_t queue_max_integrity_segments_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.max_integrity_segments, page);
}

static ssize_t queue_max_segment_size_show(struct request_queue *q, char *page)
{
	if (q->limits.cluster)
		return queue_var_show(q->limits.max_segment_size, page);
	return queue_var_show(PAGE_SIZE, page);
}

static unsigned long queue_lbs(struct request_queue *q)
{
	return q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}

static ssize_t queue_logical_block_size_show(struct request_queue *q, char *page)
{
	return queue_var_show(queue_lbs(q), page);
}

static ssize_t queue_physical_block_size_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.physical_block_size, page);
}

static ssize_t queue_io_min_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.io_min, page);
}

static ssize_t queue_io_opt_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.io_opt, page);
}

static ssize_t queue_discard_granularity_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.discard_granularity, page);
}

// In 64 bits: 0x800000 sectors are 4 GiB.
static ssize_t queue_discard_max_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_discard_sectors << 9);
}

static ssize_t queue_discard_zeroes_data_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->limits.max_discard_sectors && q->limits.discard_zeroes_data == 1,
			      page);
}

static ssize_t queue_write_same_max_show(struct request_queue *q, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_write_same_sectors << 9);
}

// A flag shown as 0 or 1 and set by any non-zero number (or, inverted, cleared by it).
#define QUEUE_SYSFS_BIT_FNS(name, flag, neg)                                                     \
	static ssize_t queue_show_##name(struct request_queue *q, char *page)                   \
	{                                                                                        \
		int bit = blk_queue_flag(q, QF_##flag);                                          \
		return queue_var_show(neg ? !bit : bit, page);                                   \
	}                                                                                        \
	static ssize_t queue_store_##name(struct request_queue *q, const char *page,            \
					  size_t count)                                          \
	{                                                                                        \
		unsigned long val;                                                               \
		ssize_t ret = queue_var_store(&val, page, count);                                \
		if (ret < 0)                                                                     \
			return ret;                                                              \
		if (neg)                                                                         \
			val = !val;                                                              \
		spin_lock_irq(q->queue_lock);                                                    \
		if (val)                                                                         \
			queue_flag_set(QF_##flag, q);                                            \
		else                                                                             \
			queue_flag_clear(QF_##flag, q);                                          \
		spin_unlock_irq(q->queue_lock);                                                  \
		return ret;                                                                      \
	}

QUEUE_SYSFS_BIT_FNS(nonrot, NONROT, 1)
QUEUE_SYSFS_BIT_FNS(random, ADD_RANDOM, 0)
QUEUE_SYSFS_BIT_FNS(iostats, IO_STAT, 0)

static ssize_t queue_nomerges_show(struct request_queue *q, char *page)
{
	return queue_var_show((blk_queue_nomerges(q) << 1) | blk_queue_noxmerges(q), page);
}

static ssize_t queue_nomerges_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long nm;
	ssize_t ret = queue_var_store(&nm, page, count);

	if (ret < 0)
		return ret;
	spin_lock_irq(q->queue_lock);
	queue_flag_clear(QF_NOMERGES, q);
	queue_flag_clear(QF_NOXMERGES, q);
	if (nm == 2)
		queue_flag_set(QF_NOMERGES, q);
	else if (nm)
		queue_flag_set(QF_NOXMERGES, q);
	spin_unlock_irq(q->queue_lock);
	return ret;
}

static ssize_t queue_rq_affinity_show(struct request_queue *q, char *page)
{
	bool set = blk_queue_flag(q, QF_SAME_COMP);
	bool force = blk_queue_flag(q, QF_SAME_FORCE);

	return queue_var_show(set << force, page);
}

static ssize_t queue_rq_affinity_store(struct request_queue *q, const char *page, size_t count)
{
	unsigned long val;
	ssize_t ret = queue_var_store(&val, page, count);

	if (ret < 0)
		return ret;
	spin_lock_irq(q->queue_lock);
	if (val == 2) {
		queue_flag_set(QF_SAME_COMP, q);
		queue_flag_set(QF_SAME_FORCE, q);
	} else if (val == 1) {
		queue_flag_set(QF_SAME_COMP, q);
		queue_flag_clear(QF_SAME_FORCE, q);
	} else if (val == 0) {
		queue_flag_clear(QF_SAME_COMP, q);
		queue_flag_clear(QF_SAME_FORCE, q);
	}
	spin_unlock_irq(q->queue_lock);
	return ret;
}

#define QUEUE_ENTRY(var, fname, mode, sh, st)                                                    \
	static struct queue_sysfs_entry var = { { fname, mode }, sh, st }

QUEUE_ENTRY(queue_requests_entry, "nr_requests", 0644, queue_requests_show, queue_requests_store);
QUEUE_ENTRY(queue_ra_entry, "read_ahead_kb", 0644, queue_ra_show, queue_ra_store);
QUEUE_ENTRY(queue_max_hw_sectors_entry, "max_hw_sectors_kb", 0444, queue_max_hw_sectors_show,
	    NULL);
QUEUE_ENTRY(queue_max_sectors_entry, "max_sectors_kb", 0644, queue_max_sectors_show,
	    queue_max_sectors_store);
QUEUE_ENTRY(queue_max_segments_entry, "max_segments", 0444, queue_max_segments_show, NULL);
QUEUE_ENTRY(queue_max_integrity_segments_entry, "max_integrity_segments", 0444,
	    queue_max_integrity_segments_show, NULL);
QUEUE_ENTRY(queue_max_segment_size_entry, "max_segment_size", 0444, queue_max_segment_size_show,
	    NULL);
QUEUE_ENTRY(queue_iosched_entry, "scheduler", 0644, elv_iosched_show, elv_iosched_store);
QUEUE_ENTRY(queue_hw_sector_size_entry, "hw_sector_size", 0444, queue_logical_block_size_show,
	    NULL);
QUEUE_ENTRY(queue_logical_block_size_entry, "logical_block_size", 0444,
	    queue_logical_block_size_show, NULL);
QUEUE_ENTRY(queue_physical_block_size_entry, "physical_block_size", 0444,
	    queue_physical_block_size_show, NULL);
QUEUE_ENTRY(queue_io_min_entry, "minimum_io_size", 0444, queue_io_min_show, NULL);
QUEUE_ENTRY(queue_io_opt_entry, "optimal_io_size", 0444, queue_io_opt_show, NULL);
QUEUE_ENTRY(queue_discard_granularity_entry, "discard_granularity", 0444,
	    queue_discard_granularity_show, NULL);
QUEUE_ENTRY(queue_discard_max_entry, "discard_max_bytes", 0444, queue_discard_max_show, NULL);
QUEUE_ENTRY(queue_discard_zeroes_data_entry, "discard_zeroes_data", 0444,
	    queue_discard_zeroes_data_show, NULL);
QUEUE_ENTRY(queue_write_same_max_entry, "write_same_max_bytes", 0444, queue_write_same_max_show,
	    NULL);
QUEUE_ENTRY(queue_nonrot_entry, "rotational", 0644, queue_show_nonrot, queue_store_nonrot);
QUEUE_ENTRY(queue_nomerges_entry, "nomerges", 0644, queue_nomerges_show, queue_nomerges_store);
QUEUE_ENTRY(queue_rq_affinity_entry, "rq_affinity", 0644, queue_rq_affinity_show,
	    queue_rq_affinity_store);
QUEUE_ENTRY(queue_iostats_entry, "iostats", 0644, queue_show_iostats, queue_store_iostats);
QUEUE_ENTRY(queue_random_entry, "add_random", 0644, queue_show_random, queue_store_random);

static struct attribute *default_attrs[] = {
	&queue_requests_entry.attr,
	&queue_ra_entry.attr,
	&queue_max_hw_sectors_entry.attr,
	&queue_max_sectors_entry.attr,
	&queue_max_segments_entry.attr,
	&queue_max_integrity_segments_entry.attr,
	&queue_max_segment_size_entry.attr,
	&queue_iosched_entry.attr,
	&queue_hw_sector_size_entry.attr,
	&queue_logical_block_size_entry.attr,
	&queue_physical_block_size_entry.attr,
	&queue_io_min_entry.attr,
	&queue_io_opt_entry.attr,
	&queue_discard_granularity_entry.attr,
	&queue_discard_max_entry.attr,
	&queue_discard_zeroes_data_entry.attr,
	&queue_write_same_max_entry.attr,
	&queue_nonrot_entry.attr,
	&queue_nomerges_entry.attr,
	&queue_rq_affinity_entry.attr,
	&queue_iostats_entry.attr,
	&queue_random_entry.attr,
	NULL,
};

static ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);
	ssize_t res;

	if (!entry->show)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	if (blk_queue_dying(q)) {
		mutex_unlock(&q->sysfs_lock);
		return -ENOENT;
	}
	res = entry->show(q, page);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

static ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page,
				size_t length)
{
	struct queue_sysfs_entry *entry = container_of(attr, struct queue_sysfs_entry, attr);
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);
	ssize_t res;

	if (!entry->store)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	if (blk_queue_dying(q)) {
		mutex_unlock(&q->sysfs_lock);
		return -ENOENT;
	}
	res = entry->store(q, page, length);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

static const struct sysfs_ops queue_sysfs_ops = {
	.show = queue_attr_show,
	.store = queue_attr_store,
};

static void blk_release_queue(struct kobject *kobj)
{
	struct request_queue *q = container_of(kobj, struct request_queue, kobj);

	if (q->mq_ops)
		blk_mq_release(q);
	blk_queue_release_fields(q);
}

struct kobj_type blk_queue_ktype = {
	.release = blk_release_queue,
	.sysfs_ops = &queue_sysfs_ops,
	.default_attrs = default_attrs,
	.child_ns_type = NULL,
	.namespace_ = NULL,
};

int blk_register_queue(struct gendisk *disk)
{
	struct device *dev = disk_to_dev(disk);
	struct request_queue *q = disk->queue;
	int ret;

	if (WARN_ON(!q))
		return -ENXIO;

	// The first registration ends the cheap set-up state of a queue nobody has seen yet.
	if (!blk_queue_init_done(q)) {
		spin_lock_irq(q->queue_lock);
		queue_flag_set(QF_INIT_DONE, q);
		spin_unlock_irq(q->queue_lock);
		blk_queue_bypass_end(q);
		if (q->mq_ops)
			blk_mq_finish_init(q);
	}

	ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
	if (ret < 0) {
		kobject_put(&dev->kobj);
		return ret;
	}
	kobject_uevent(&q->kobj, KOBJ_ADD);
	// The trace controls are a convenience: a disk works without them.
	if (blk_trace_init_sysfs(dev))
		pr_warn("%s: no trace attributes\n", disk->disk_name);

	if (q->mq_ops)
		blk_mq_register_disk(disk);
	if (!q->request_fn)
		return 0;

	ret = elv_register_queue(q);
	if (ret) {
		blk_trace_remove_sysfs(dev);
		kobject_uevent(&q->kobj, KOBJ_REMOVE);
		kobject_del(&q->kobj);
		kobject_put(&dev->kobj);
	}
	return ret;
}

void blk_unregister_queue(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;

	if (WARN_ON(!q))
		return;
	if (q->mq_ops)
		blk_mq_unregister_disk(disk);
	if (q->request_fn)
		elv_unregister_queue(q);
	blk_trace_remove_sysfs(disk_to_dev(disk));
	kobject_uevent(&q->kobj, KOBJ_REMOVE);
	kobject_del(&q->kobj);
	kobject_put(&disk_to_dev(disk)->kobj);
}
