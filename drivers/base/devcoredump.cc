// Device coredumps: each dump is a device devcdN of the class "devcoredump" whose data file
// serves the image a driver handed over; a write to data, the five-minute timer, or switching
// dumps off deletes it, and the last reference frees the image.
//
// At most one dump per failing device exists. The deletion work is the only path that deletes
// a dump; once it has started (devcd_entry.deleted, under devcd_lock) nothing queues it again,
// so no work item is pending when the entry is freed.
#include <norvo/module.h>
#include <norvo/devcoredump.h>
#include <norvo/device.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/workqueue.h>
#include <norvo/mutex.h>
#include <norvo/atomic.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/sysfs.h>
#include <norvo/init.h>

// Five minutes: long enough for a helper to notice and read the dump, short enough that an
// unread one does not pin its memory for good.
#define DEVCD_TIMEOUT 75000
static_assert(DEVCD_TIMEOUT == 300 * HZ, "a dump lasts five minutes");

struct devcd_entry {
	struct device devcd_dev;
	const void *data;
	size_t datalen;
	struct module *owner;
	ssize_t (*read)(char *buffer, loff_t offset, size_t count, const void *data,
			size_t datalen);
	void (*free)(const void *data);
	struct delayed_work del_wk;
	struct device *failing_dev;
	bool deleted;			// (l) devcd_lock
};

static bool devcd_disabled;
static atomic_t devcd_count = ATOMIC_INIT(0);
// Orders requests to delete a dump against the deletion itself.
static DEFINE_MUTEX(devcd_lock);

// The reader and free functions may live in a module: it stays while the dump exists.
static inline bool devcd_module_get(struct module *owner) { return try_module_get(owner); }
static inline void devcd_module_put(struct module *owner) { module_put(owner); }

static struct devcd_entry *dev_to_devcd(struct device *dev)
{
	return container_of(dev, struct devcd_entry, devcd_dev);
}

static void devcd_dev_release(struct device *dev)
{
	struct devcd_entry *devcd = dev_to_devcd(dev);

	devcd->free(devcd->data);
	devcd_module_put(devcd->owner);
	// The failing device may have left sysfs before its dump; its link went with it then.
	if (devcd->failing_dev->kobj.sd)
		sysfs_delete_link(&devcd->failing_dev->kobj, &dev->kobj, "devcoredump");
	put_device(devcd->failing_dev);
	kfree(devcd);
}

static void devcd_del(struct work_struct *wk)
{
	struct devcd_entry *devcd = container_of(wk, struct devcd_entry, del_wk.work);

	mutex_lock(&devcd_lock);
	if (devcd->deleted) {
		mutex_unlock(&devcd_lock);
		return;
	}
	devcd->deleted = true;
	// A write that queued us again while we were waiting for the lock leaves a pending item
	// behind; drop it, the entry may be freed below.
	cancel_delayed_work(&devcd->del_wk);
	mutex_unlock(&devcd_lock);
	device_del(&devcd->devcd_dev);
	put_device(&devcd->devcd_dev);
}

// Queues the deletion to run now unless it has begun; false when it has.
static bool devcd_delete_now(struct devcd_entry *devcd)
{
	bool queued = false;

	mutex_lock(&devcd_lock);
	if (!devcd->deleted) {
		mod_delayed_work(system_wq, &devcd->del_wk, 0);
		queued = true;
	}
	mutex_unlock(&devcd_lock);
	return queued;
}

static ssize_t devcd_data_read(struct file *, struct kobject *kobj, struct bin_attribute *,
			       char *buffer, loff_t offset, size_t count)
{
	struct devcd_entry *devcd = dev_to_devcd(kobj_to_dev(kobj));

	return devcd->read(buffer, offset, count, devcd->data, devcd->datalen);
}

static ssize_t devcd_data_write(struct file *, struct kobject *kobj, struct bin_attribute *,
				char *, loff_t, size_t count)
{
	devcd_delete_now(dev_to_devcd(kobj_to_dev(kobj)));
	return (ssize_t)count;
}

static struct bin_attribute devcd_attr_data = {
	.attr = { .name = "data", .mode = 0600 },
	.size = 0,
	.private_ = NULL,
	.read = devcd_data_read,
	.write = devcd_data_write,
	.mmap = NULL,
};

static struct bin_attribute *devcd_dev_bin_attrs[] = {
	&devcd_attr_data,
	NULL,
};

static const struct attribute_group devcd_dev_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = NULL,
	.bin_attrs = devcd_dev_bin_attrs,
};

static const struct attribute_group *devcd_dev_groups[] = {
	&devcd_dev_group,
	NULL,
};

static int devcd_free(struct device *dev, void *)
{
	struct devcd_entry *devcd = dev_to_devcd(dev);

	devcd_delete_now(devcd);
	flush_delayed_work(&devcd->del_wk);
	return 0;
}

static ssize_t disabled_show(struct class_ *, struct class_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", devcd_disabled);
}

static ssize_t disabled_store(struct class_ *, struct class_attribute *, const char *buf,
			      size_t count);

static struct class_attribute devcd_class_attrs[] = {
	__ATTR_RW(disabled),
	{ .attr = { .name = NULL, .mode = 0 }, .show = NULL, .store = NULL },
};

static struct class_ devcd_class = {
	.name = "devcoredump",
	.owner = NULL,
	.class_attrs = devcd_class_attrs,
	.dev_groups = devcd_dev_groups,
	.dev_kobj = NULL,
	.dev_uevent = NULL,
	.devnode = NULL,
	.class_release = NULL,
	.dev_release = devcd_dev_release,
};

static ssize_t disabled_store(struct class_ *, struct class_attribute *, const char *buf,
			      size_t count)
{
	long tmp = simple_strtol(buf, NULL, 10);

	// Switching dumps off is for good: their data may hold what must not leave the machine.
	if (tmp != 1)
		return -EINVAL;
	devcd_disabled = true;
	class_for_each_device(&devcd_class, NULL, NULL, devcd_free);
	return (ssize_t)count;
}

static ssize_t devcd_readv(char *buffer, loff_t offset, size_t count, const void *data, size_t datalen)
{
	if (offset < 0 || (unsigned long long)offset > datalen)
		return -EINVAL;
	count = min_t(size_t, count, datalen - (size_t)offset);
	memcpy(buffer, (const char *)data + offset, count);
	return (ssize_t)count;
}

static void devcd_freev(const void *data)
{
	vfree(data);
}

static int devcd_match_failing(struct device *dev, const void *failing)
{
	return dev_to_devcd(dev)->failing_dev == failing;
}

void dev_coredumpm(struct device *dev, struct module *owner, const void *data, size_t datalen,
		   gfp_t gfp,
		   ssize_t (*read)(char *buffer, loff_t offset, size_t count, const void *data,
				   size_t datalen),
		   void (*free)(const void *data))
{
	struct device *existing;
	struct devcd_entry *devcd;

	if (devcd_disabled)
		goto free;
	existing = class_find_device(&devcd_class, NULL, dev, devcd_match_failing);
	if (existing) {
		put_device(existing);
		goto free;
	}
	if (!devcd_module_get(owner))
		goto free;

	devcd = (struct devcd_entry *)kzalloc(sizeof(*devcd), gfp);
	if (!devcd)
		goto put_module;
	devcd->owner = owner;
	devcd->data = data;
	devcd->datalen = datalen;
	devcd->read = read;
	devcd->free = free;
	devcd->failing_dev = get_device(dev);

	device_initialize(&devcd->devcd_dev);
	dev_set_name(&devcd->devcd_dev, "devcd%d", atomic_inc_return(&devcd_count));
	devcd->devcd_dev.class_ = &devcd_class;
	INIT_DELAYED_WORK(&devcd->del_wk, devcd_del);
	if (device_add(&devcd->devcd_dev)) {
		// The release gives back the data and both references.
		put_device(&devcd->devcd_dev);
		return;
	}
	// A missing link loses only a convenience: the dump itself is complete.
	(void)sysfs_create_link(&devcd->devcd_dev.kobj, &dev->kobj, "failing_device");
	(void)sysfs_create_link(&dev->kobj, &devcd->devcd_dev.kobj, "devcoredump");
	schedule_delayed_work(&devcd->del_wk, DEVCD_TIMEOUT);
	return;

put_module:
	devcd_module_put(owner);
free:
	free(data);
}

void dev_coredumpv(struct device *dev, const void *data, size_t datalen, gfp_t gfp)
{
	dev_coredumpm(dev, NULL, data, datalen, gfp, devcd_readv, devcd_freev);
}

static int __init devcoredump_init(void)
{
	return class_register(&devcd_class);
}
device_initcall(devcoredump_init);
