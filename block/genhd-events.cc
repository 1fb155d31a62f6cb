// Media events of removable disks: the per-disk event state, polling the driver's check_events
// from a freezable work queue, events kept pending until the block-device layer clears them on
// open or check, "change" uevents for new ones, and the events* attributes of the disk.
//
// ev->lock (interrupts off) guards block, pending and clearing; block_mutex serialises blockers
// with the synchronous cancel of the work, so a blocker returns only once no check runs.
// disk_events_mutex guards the list of event-capable disks. Lock order: disk_events_mutex, then
// block_mutex, then lock. check_events is never called with the spinlock held.
#include <norvo/genhd.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/sysfs.h>
#include <norvo/string.h>
#include <norvo/bug.h>
#include <norvo/export.h>
#include <norvo/moduleparam.h>
#include "genhd_internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "block."

struct disk_events {
	struct list_head node;		// disk_events_mutex
	struct gendisk *disk;
	spinlock_t lock;
	struct mutex block_mutex;
	int block;			// (lock) blockers; no work is queued while positive
	unsigned int pending;		// (lock) seen and not cleared since
	unsigned int clearing;		// (lock) to be reset by the next check
	long poll_msecs;		// -1: the default interval
	struct delayed_work dwork;
};

static const char *const disk_events_strs[] = {
	[0] = "media_change",	// DISK_EVENT_MEDIA_CHANGE
	[1] = "eject_request",	// DISK_EVENT_EJECT_REQUEST
};

static char disk_uevent_media_change[] = "DISK_MEDIA_CHANGE=1";
static char disk_uevent_eject_request[] = "DISK_EJECT_REQUEST=1";
static char *const disk_uevents[] = {
	disk_uevent_media_change,
	disk_uevent_eject_request,
};

static DEFINE_MUTEX(disk_events_mutex);
static LIST_HEAD(disk_events);

static unsigned long disk_events_dfl_poll_msecs;

static unsigned long disk_events_poll_jiffies(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	long intv_msecs = 0;

	// Only events the driver cannot signal by itself need polling.
	if (ev->poll_msecs >= 0)
		intv_msecs = ev->poll_msecs;
	else if (disk->events & ~disk->async_events)
		intv_msecs = (long)disk_events_dfl_poll_msecs;
	return msecs_to_jiffies((unsigned int)intv_msecs);
}

void disk_block_events(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	unsigned long flags;
	bool cancel;

	if (!ev)
		return;
	// The mutex makes a second blocker wait until the first one's cancel finished.
	mutex_lock(&ev->block_mutex);
	spin_lock_irqsave(&ev->lock, flags);
	cancel = !ev->block++;
	spin_unlock_irqrestore(&ev->lock, flags);
	if (cancel)
		cancel_delayed_work_sync(&disk->ev->dwork);
	mutex_unlock(&ev->block_mutex);
}
EXPORT_SYMBOL(disk_block_events);

static void __disk_unblock_events(struct gendisk *disk, bool check_now)
{
	struct disk_events *ev = disk->ev;
	unsigned long intv;
	unsigned long flags;

	spin_lock_irqsave(&ev->lock, flags);
	if (WARN_ON_ONCE(ev->block <= 0))
		goto out_unlock;
	if (--ev->block)
		goto out_unlock;
	intv = disk_events_poll_jiffies(disk);
	set_timer_slack(&ev->dwork.timer, (int)(intv / 4));
	if (check_now)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	else if (intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
out_unlock:
	spin_unlock_irqrestore(&ev->lock, flags);
}

void disk_unblock_events(struct gendisk *disk)
{
	if (disk->ev)
		__disk_unblock_events(disk, false);
}
EXPORT_SYMBOL(disk_unblock_events);

void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
	struct disk_events *ev = disk->ev;

	if (!ev)
		return;
	spin_lock_irq(&ev->lock);
	ev->clearing |= mask;
	if (!ev->block)
		mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	spin_unlock_irq(&ev->lock);
}
EXPORT_SYMBOL(disk_flush_events);

// One check of the driver; *clearing names the events this check resets and loses them.
static void disk_check_events(struct disk_events *ev, unsigned int *clearing_ptr)
{
	struct gendisk *disk = ev->disk;
	char *envp[ARRAY_SIZE(disk_uevents) + 1] = { };
	unsigned int clearing = *clearing_ptr;
	unsigned int events;
	unsigned long intv;
	int nr_events = 0;

	events = disk->fops->check_events(disk, clearing);

	spin_lock_irq(&ev->lock);
	// An event already pending was reported once; a repeat of it is not news.
	events &= ~ev->pending;
	ev->pending |= events;
	*clearing_ptr &= ~clearing;
	intv = disk_events_poll_jiffies(disk);
	if (!ev->block && intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
	spin_unlock_irq(&ev->lock);

	// Events the disk does not declare are tracked but kept from user space.
	for (unsigned int i = 0; i < ARRAY_SIZE(disk_uevents); i++)
		if (events & disk->events & (1U << i))
			envp[nr_events++] = disk_uevents[i];
	if (nr_events)
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

static void disk_events_workfn(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct disk_events *ev = container_of(dwork, struct disk_events, dwork);

	disk_check_events(ev, &ev->clearing);
}

unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask)
{
	const struct block_device_operations *bdops = disk->fops;
	struct disk_events *ev = disk->ev;
	unsigned int pending;
	unsigned int clearing = mask;

	if (!ev) {
		// A driver without event state may still know of a changed medium.
		if ((mask & DISK_EVENT_MEDIA_CHANGE) && bdops->media_changed &&
		    bdops->media_changed(disk))
			return DISK_EVENT_MEDIA_CHANGE;
		return 0;
	}

	disk_block_events(disk);

	// Clear requests queued for the work are honoured by this synchronous check instead.
	spin_lock_irq(&ev->lock);
	clearing |= ev->clearing;
	ev->clearing = 0;
	spin_unlock_irq(&ev->lock);

	disk_check_events(ev, &clearing);
	// A clear that arrived meanwhile wants a check of its own at once.
	__disk_unblock_events(disk, ev->clearing ? true : false);

	spin_lock_irq(&ev->lock);
	pending = ev->pending & mask;
	ev->pending &= ~mask;
	spin_unlock_irq(&ev->lock);
	WARN_ON_ONCE(clearing & mask);

	return pending;
}

// ---- attributes ---------------------------------------------------------------------------------

static ssize_t __disk_events_show(unsigned int events, char *buf)
{
	const char *delim = "";
	ssize_t pos = 0;

	for (unsigned int i = 0; i < ARRAY_SIZE(disk_events_strs); i++)
		if (events & (1U << i)) {
			pos += sprintf(buf + pos, "%s%s", delim, disk_events_strs[i]);
			delim = " ";
		}
	if (pos)
		pos += sprintf(buf + pos, "\n");
	return pos;
}

static ssize_t disk_events_show(struct device *dev, struct device_attribute *, char *buf)
{
	return __disk_events_show(dev_to_disk(dev)->events, buf);
}

static ssize_t disk_events_async_show(struct device *dev, struct device_attribute *, char *buf)
{
	return __disk_events_show(dev_to_disk(dev)->async_events, buf);
}

static ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *,
					   char *buf)
{
	return sprintf(buf, "%ld\n", dev_to_disk(dev)->ev->poll_msecs);
}

// Outside input: the text written to the attribute.
static ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *,
					    const char *buf, size_t count)
{
	struct gendisk *disk = dev_to_disk(dev);
	long intv;

	// A text with no number in it (an empty line) must not leave intv unset.
	if (!count || sscanf(buf, "%ld", &intv) != 1)
		return -EINVAL;
	if (intv < 0 && intv != -1)
		return -EINVAL;

	disk_block_events(disk);
	disk->ev->poll_msecs = intv;
	__disk_unblock_events(disk, true);
	return (ssize_t)count;
}

static struct device_attribute dev_attr_events = __ATTR(events, 0444, disk_events_show, NULL);
static struct device_attribute dev_attr_events_async =
	__ATTR(events_async, 0444, disk_events_async_show, NULL);
static struct device_attribute dev_attr_events_poll_msecs =
	__ATTR(events_poll_msecs, 0644, disk_events_poll_msecs_show, disk_events_poll_msecs_store);

static const struct attribute *disk_events_attrs[] = {
	&dev_attr_events.attr,
	&dev_attr_events_async.attr,
	&dev_attr_events_poll_msecs.attr,
	NULL,
};

// ---- the default interval -----------------------------------------------------------------------

static int disk_events_set_dfl_poll_msecs(const char *val, const struct kernel_param *kp)
{
	struct disk_events *ev;
	int ret;

	ret = param_set_ulong(val, kp);
	if (ret < 0)
		return ret;
	// The new interval applies at once, not after each disk's current one runs out.
	mutex_lock(&disk_events_mutex);
	list_for_each_entry(ev, &disk_events, node)
		disk_flush_events(ev->disk, 0);
	mutex_unlock(&disk_events_mutex);
	return 0;
}

static const struct kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
	.flags = 0,
	.set = disk_events_set_dfl_poll_msecs,
	.get = param_get_ulong,
	.free = NULL,
};

module_param_cb(events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops,
		&disk_events_dfl_poll_msecs, 0644);

// ---- life with the disk -------------------------------------------------------------------------

void disk_alloc_events(struct gendisk *disk)
{
	struct disk_events *ev;

	if (!disk->fops->check_events)
		return;
	ev = (struct disk_events *)kzalloc(sizeof(*ev), GFP_KERNEL);
	if (!ev) {
		pr_warn("%s: failed to initialize events\n", disk->disk_name);
		return;
	}
	INIT_LIST_HEAD(&ev->node);
	ev->disk = disk;
	spin_lock_init(&ev->lock);
	mutex_init(&ev->block_mutex);
	// Blocked until the disk is fully added.
	ev->block = 1;
	ev->poll_msecs = -1;
	INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
	disk->ev = ev;
}

void disk_add_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	if (sysfs_create_files(&disk_to_dev(disk)->kobj, disk_events_attrs) < 0)
		pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
	mutex_lock(&disk_events_mutex);
	list_add_tail(&disk->ev->node, &disk_events);
	mutex_unlock(&disk_events_mutex);
	// The initial unblock checks at once: the medium may have been there before the disk.
	__disk_unblock_events(disk, true);
}

void disk_del_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	disk_block_events(disk);
	mutex_lock(&disk_events_mutex);
	list_del_init(&disk->ev->node);
	mutex_unlock(&disk_events_mutex);
	sysfs_remove_files(&disk_to_dev(disk)->kobj, disk_events_attrs);
}

void disk_release_events(struct gendisk *disk)
{
	// Deletion blocked the events once; any other count means a blocker leaked or unblocked
	// twice.
	WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
	kfree(disk->ev);
	disk->ev = NULL;
}

// For the suites: what the state holds, without taking part in it.
void disk_events_peek(struct gendisk *disk, int *block, unsigned int *pending)
{
	struct disk_events *ev = disk->ev;

	if (!ev)
		return;
	spin_lock_irq(&ev->lock);
	*block = ev->block;
	*pending = ev->pending;
	spin_unlock_irq(&ev->lock);
}
