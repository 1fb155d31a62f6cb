// The RTC class: registration of clocks (identity rtcN, character device, sysfs and proc files)
// and the bookkeeping that measures a suspend with rtc0.
//
// A clock's record lives as long as its class device: unregistration clears ops under ops_lock,
// so that an opener still holding the device gets -ENODEV, and the last reference frees the
// record and gives its number back.
#include "rtc-core.h"
#include <norvo/idr.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/timekeeping.h>

struct class_ *rtc_class;
static DEFINE_IDA(rtc_ida);

static void rtc_device_release(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);

	ida_simple_remove(&rtc_ida, rtc->id);
	kfree(rtc);
}

// ---- suspend bookkeeping ----
//
// Without a clock source that runs through suspend, the time asleep is the difference of two RTC
// readings. The RTC counts whole seconds, so each reading may be off by up to one: old_delta
// keeps the system/RTC offset of the previous suspend, and while the offset stays within 2 s of
// it the error is folded back into old_system instead of accumulating.
static struct timespec64 old_rtc, old_system, old_delta;

int rtc_hctosys_ret = -ENODEV;

int rtc_suspend(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_time tm;
	struct timespec64 delta, delta_delta;
	int err;

	if (timekeeping_rtc_skipsuspend())
		return 0;
	if (strcmp(dev_name(&rtc->dev), "rtc0") != 0)
		return 0;

	err = rtc_read_time(rtc, &tm);
	if (err < 0) {
		pr_debug("rtc_core: %s:  fail to read rtc time\n", dev_name(&rtc->dev));
		return 0;
	}
	getnstimeofday64(&old_system);
	old_rtc.tv_sec = rtc_tm_to_time64(&tm);
	old_rtc.tv_nsec = 0;

	delta = timespec64_sub(old_system, old_rtc);
	delta_delta = timespec64_sub(delta, old_delta);
	if (delta_delta.tv_sec < -2 || delta_delta.tv_sec >= 2)
		old_delta = delta;
	else
		old_system = timespec64_sub(old_system, delta_delta);
	return 0;
}

int rtc_resume(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_time tm;
	struct timespec64 new_system, new_rtc, sleep_time;
	int err;

	if (timekeeping_rtc_skipresume())
		return 0;

	rtc_hctosys_ret = -ENODEV;
	if (strcmp(dev_name(&rtc->dev), "rtc0") != 0)
		return 0;

	getnstimeofday64(&new_system);
	err = rtc_read_time(rtc, &tm);
	if (err < 0) {
		pr_debug("rtc_core: %s:  fail to read rtc time\n", dev_name(&rtc->dev));
		return 0;
	}
	new_rtc.tv_sec = rtc_tm_to_time64(&tm);
	new_rtc.tv_nsec = 0;

	if (new_rtc.tv_sec < old_rtc.tv_sec) {
		pr_debug("rtc_core: %s:  time travel!\n", dev_name(&rtc->dev));
		return 0;
	}
	sleep_time = timespec64_sub(timespec64_sub(new_rtc, old_rtc),
				    timespec64_sub(new_system, old_system));
	if (sleep_time.tv_sec >= 0)
		timekeeping_inject_sleeptime64(&sleep_time);
	rtc_hctosys_ret = 0;
	return 0;
}

static int rtc_class_suspend(struct device *dev, int)
{
	return rtc_suspend(dev);
}

// ---- registration ----

struct rtc_device *rtc_device_register(const char *name, struct device *dev,
				       const struct rtc_class_ops *ops, struct module *owner)
{
	struct rtc_device *rtc;
	struct rtc_wkalrm alrm;
	int id, err;

	id = ida_simple_get(&rtc_ida, 0, 0, GFP_KERNEL);
	if (id < 0) {
		err = id;
		goto exit;
	}

	rtc = (struct rtc_device *)kzalloc(sizeof(*rtc), GFP_KERNEL);
	if (!rtc) {
		err = -ENOMEM;
		goto exit_ida;
	}

	rtc->id = id;
	rtc->ops = ops;
	rtc->owner = owner;
	rtc->irq_freq = 1;
	rtc->max_user_freq = 64;
	rtc->dev.parent = dev;
	rtc->dev.class_ = rtc_class;
	rtc->dev.release = rtc_device_release;

	mutex_init(&rtc->ops_lock);
	spin_lock_init(&rtc->irq_lock);
	spin_lock_init(&rtc->irq_task_lock);
	init_waitqueue_head(&rtc->irq_queue);

	timerqueue_init_head(&rtc->timerqueue);
	INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
	rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
	rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
	hrtimer_init(&rtc->pie_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rtc->pie_timer.function = rtc_pie_update_irq;
	rtc->pie_enabled = 0;

	strlcpy(rtc->name, name, RTC_DEVICE_NAME_SIZE);
	device_initialize(&rtc->dev);
	dev_set_name(&rtc->dev, "rtc%d", id);

	// An alarm the firmware or a previous system left armed keeps its meaning.
	err = __rtc_read_alarm(rtc, &alrm);
	if (!err && !rtc_valid_tm(&alrm.time))
		rtc_initialize_alarm(rtc, &alrm);

	rtc_dev_prepare(rtc);

	err = device_add(&rtc->dev);
	if (err) {
		put_device(&rtc->dev);
		goto exit;
	}

	rtc_dev_add_device(rtc);
	rtc_sysfs_add_device(rtc);
	rtc_proc_add_device(rtc);

	dev_info(dev, "rtc core: registered %s as %s\n", rtc->name, dev_name(&rtc->dev));
	return rtc;

exit_ida:
	ida_simple_remove(&rtc_ida, id);
exit:
	dev_err(dev, "rtc core: unable to register %s, err = %d\n", name, err);
	return (struct rtc_device *)ERR_PTR(err);
}

void rtc_device_unregister(struct rtc_device *rtc)
{
	if (get_device(&rtc->dev) != NULL) {
		mutex_lock(&rtc->ops_lock);
		// Nothing may reach the driver once ops is clear; the files go first.
		rtc_sysfs_del_device(rtc);
		rtc_dev_del_device(rtc);
		rtc_proc_del_device(rtc);
		device_unregister(&rtc->dev);
		rtc->ops = NULL;
		mutex_unlock(&rtc->ops_lock);
		put_device(&rtc->dev);
	}
}

static int rtc_name_match(struct device *dev, const void *data)
{
	return strcmp(dev_name(dev), (const char *)data) == 0;
}

struct rtc_device *rtc_class_open(const char *name)
{
	struct device *dev = class_find_device(rtc_class, NULL, name, rtc_name_match);

	return dev ? to_rtc_device(dev) : NULL;
}

void rtc_class_close(struct rtc_device *rtc)
{
	put_device(&rtc->dev);
}

static int __init rtc_init(void)
{
	rtc_class = class_create(NULL, "rtc");
	if (IS_ERR(rtc_class)) {
		pr_err("rtc_core: couldn't create class\n");
		return (int)PTR_ERR(rtc_class);
	}
	rtc_class->suspend = rtc_class_suspend;
	rtc_class->resume = rtc_resume;
	rtc_dev_init();
	rtc_sysfs_init(rtc_class);
	return 0;
}
subsys_initcall(rtc_init);
