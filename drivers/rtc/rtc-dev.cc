// /dev/rtcN: reads deliver the clock's interrupt reports, requests read and set time and alarm
// and switch the interrupts. One opener at a time (bit RTC_DEV_BUSY of the clock's flags, which
// also keeps kernel tasks from registering meanwhile).
//
// The trust boundary is here: every request's argument is user memory or a user value.
#include "rtc-core.h"
#include <norvo/fs.h>
#include <norvo/poll.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/fcntl.h>
#include <norvo/bitops.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/printk.h>

// Open stores the clock in the file's private_data, where the other file operations find it again.
// Interrupt reports arrive in irq_data under irq_lock: open clears the word, read takes and zeroes
// it, poll only looks. The ioctl checks privileges under ops_lock, then keeps the lock or drops
// it, depending on the request. Setup has an order: rtc_dev_init obtains the device numbers,
// rtc_dev_prepare gives a clock its own, and rtc_dev_add_device makes it openable.
#define RTC_DEV_MAX 16

// Zero means that no numbers were obtained; rtc_dev_prepare then leaves the clock without a
// character device.
static dev_t rtc_devt;

static int rtc_dev_open(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = container_of(inode->i_cdev, struct rtc_device, char_dev);
	const struct rtc_class_ops *ops = rtc->ops;
	int err;

	// Test and set are one atomic step, so two simultaneous openers cannot both get through. Once
	// set, the bit must be cleared again if the driver's open fails.
	if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;

	file->private_data = rtc;
	err = ops && ops->open ? ops->open(rtc->dev.parent) : 0;
	if (err == 0) {
		spin_lock_irq(&rtc->irq_lock);
		// Drops reports from before this open, so that the first read does not return them.
		rtc->irq_data = 0;
		spin_unlock_irq(&rtc->irq_lock);
		return 0;
	}
	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return err;
}

static ssize_t rtc_dev_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	DECLARE_WAITQUEUE(wait, current);
	unsigned long data;
	ssize_t ret;

	// A read delivers one unsigned int, however large the buffer is.
	if (count < sizeof(unsigned int))
		return -EINVAL;

	add_wait_queue(&rtc->irq_queue, &wait);
	do {
		// Marked sleeping before the look, so that a report in between wakes us.
		__set_current_state(TASK_INTERRUPTIBLE);

		spin_lock_irq(&rtc->irq_lock);
		// Taken and zeroed under one hold of the lock; a report landing between the two steps
		// would otherwise be wiped unread.
		data = rtc->irq_data;
		rtc->irq_data = 0;
		spin_unlock_irq(&rtc->irq_lock);

		// Looked at before O_NONBLOCK and signals, so a report that is already there is delivered
		// in either case.
		if (data != 0) {
			ret = 0;
			break;
		}
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	} while (1);
	// Each break leaves the task marked as sleeping. That must be undone before put_user below,
	// which may fault and sleep.
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&rtc->irq_queue, &wait);

	if (ret == 0) {
		const struct rtc_class_ops *ops = rtc->ops;
		unsigned int word;

		if (ops && ops->read_callback)
			data = (unsigned long)ops->read_callback(rtc->dev.parent, (int)data);
		word = (unsigned int)data;
		ret = put_user(word, (unsigned int __user *)buf);
		if (ret == 0)
			ret = sizeof(unsigned int);
	}
	return ret;
}

static unsigned int rtc_dev_poll(struct file *file, poll_table *wait)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	unsigned long data;

	poll_wait(file, &rtc->irq_queue, wait);
	// Queued before the look, so a report arriving in between still wakes the poller. The word is
	// left in place for read to take.
	data = READ_ONCE(rtc->irq_data);
	return data != 0 ? POLLIN | POLLRDNORM : 0;
}

// Reads the time and picks the date of an alarm given as a time of day: today, or tomorrow when
// that time has passed today.
static int rtc_dev_alm_set(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time tm;
	time64_t now, then;
	int err;

	// RTC_ALM_SET only stores the time; RTC_AIE_ON arms it separately.
	alarm->enabled = 0;
	alarm->pending = 0;
	alarm->time.tm_wday = -1;
	alarm->time.tm_yday = -1;
	alarm->time.tm_isdst = -1;

	err = rtc_read_time(rtc, &tm);
	if (err < 0)
		return err;
	now = rtc_tm_to_time64(&tm);

	alarm->time.tm_mday = tm.tm_mday;
	alarm->time.tm_mon = tm.tm_mon;
	alarm->time.tm_year = tm.tm_year;
	// Hour, minute and second are still the user's raw values, so they are checked before the
	// conversion relies on them.
	err = rtc_valid_tm(&alarm->time);
	if (err < 0)
		return err;
	then = rtc_tm_to_time64(&alarm->time);

	// At 10:00 on 31 January an alarm for 09:00 lies 3600 s back; now plus 86400 s converts to 1
	// February, so month and year roll over too. An alarm equal to now keeps today's date.
	if (then < now) {
		rtc_time64_to_tm(now + 24 * 60 * 60, &tm);
		alarm->time.tm_mday = tm.tm_mday;
		alarm->time.tm_mon = tm.tm_mon;
		alarm->time.tm_year = tm.tm_year;
	}
	return rtc_set_alarm(rtc, alarm);
}

static long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	const struct rtc_class_ops *ops = rtc->ops;
	void __user *uarg = (void __user *)arg;
	struct rtc_wkalrm alarm;
	struct rtc_time tm;
	int err;

	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;

	// Privileges first, before anything else is looked at.
	switch (cmd) {
	case RTC_EPOCH_SET:
	case RTC_SET_TIME:
		if (!capable(CAP_SYS_TIME))
			err = -EACCES;
		break;
	case RTC_IRQP_SET:
		if (arg > (unsigned long)rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	case RTC_PIE_ON:
		// The rate need not have passed the RTC_IRQP_SET check: the CMOS probe sets 1024 itself.
		// Hence the second check here.
		if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	}
	if (err)
		goto done;

	// The requests that call into the core drop ops_lock first: the core takes it itself.
	switch (cmd) {
	case RTC_ALM_READ:
		// With the lock dropped, these cases return directly; going through done would unlock it
		// twice.
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		if (copy_to_user(uarg, &alarm.time, sizeof(tm)))
			err = -EFAULT;
		return err;

	case RTC_ALM_SET:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&alarm.time, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_dev_alm_set(rtc, &alarm);

	case RTC_RD_TIME:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_time(rtc, &tm);
		if (err < 0)
			return err;
		if (copy_to_user(uarg, &tm, sizeof(tm)))
			err = -EFAULT;
		return err;

	case RTC_SET_TIME:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_set_time(rtc, &tm);

	case RTC_PIE_ON:
		// Runs with ops_lock still held, which is released at done.
		err = rtc_irq_set_state(rtc, NULL, 1);
		break;

	case RTC_PIE_OFF:
		err = rtc_irq_set_state(rtc, NULL, 0);
		break;

	case RTC_AIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 1);

	case RTC_AIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 0);

	case RTC_UIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 1);

	case RTC_UIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 0);

	case RTC_IRQP_SET:
		// The range is checked on the full unsigned long, before the cast: with 64-bit longs,
		// 0x100000400 would otherwise shrink to 1024.
		err = arg > RTC_MAX_FREQ ? -EINVAL : rtc_irq_set_freq(rtc, NULL, (int)arg);
		break;

	case RTC_IRQP_READ:
		err = put_user((unsigned long)rtc->irq_freq, (unsigned long __user *)uarg);
		break;

	case RTC_WKALM_SET:
		mutex_unlock(&rtc->ops_lock);
		// The caller supplies the full date and the enabled flag, so no day is picked as for
		// RTC_ALM_SET.
		if (copy_from_user(&alarm, uarg, sizeof(alarm)))
			return -EFAULT;
		return rtc_set_alarm(rtc, &alarm);

	case RTC_WKALM_RD:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		if (copy_to_user(uarg, &alarm, sizeof(alarm)))
			err = -EFAULT;
		return err;

	default:
		// The driver's own requests (the epoch among them, when it has one).
		err = -ENOIOCTLCMD;
		if (ops && ops->ioctl)
			err = ops->ioctl(rtc->dev.parent, cmd, arg);
		// ENOIOCTLCMD is internal to the kernel; user space expects ENOTTY for an unknown request.
		if (err == -ENOIOCTLCMD)
			err = -ENOTTY;
		break;
	}

done:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

static int rtc_dev_fasync(int fd, struct file *file, int on)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	return fasync_helper(fd, file, on, &rtc->async_queue);
}

// What user space may have left running stops with the last close; an armed alarm stays armed.
static int rtc_dev_release(struct inode *, struct file *file)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	// The ioctl gives up without switching anything if a signal interrupts its wait for ops_lock;
	// the direct call after it makes the request again.
	rtc_dev_ioctl(file, RTC_UIE_OFF, 0);
	rtc_update_irq_enable(rtc, 0);
	rtc_irq_set_state(rtc, NULL, 0);

	if (rtc->ops && rtc->ops->release)
		rtc->ops->release(rtc->dev.parent);
	// Cleared last, so that no new opener gets in while the driver's release is still running.
	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return 0;
}

static const struct file_operations rtc_dev_fops = {
	.owner = NULL,
	.llseek = no_llseek,
	.read = rtc_dev_read,
	.poll = rtc_dev_poll,
	.unlocked_ioctl = rtc_dev_ioctl,
	.open = rtc_dev_open,
	.release = rtc_dev_release,
	.fasync = rtc_dev_fasync,
};

void rtc_dev_prepare(struct rtc_device *rtc)
{
	if (!rtc_devt)
		return;
	// Ids 0 to 15 fit the allocated range. A clock with id 16 keeps devt unset and gets no
	// character device.
	if (rtc->id >= RTC_DEV_MAX) {
		rtc_dbg(&rtc->dev, "%s: too many RTC devices\n", rtc->name);
		return;
	}
	// The range starts at minor 0, so the minor number is the clock's id.
	rtc->dev.devt = MKDEV(MAJOR(rtc_devt), (unsigned int)rtc->id);
	cdev_init(&rtc->char_dev, &rtc_dev_fops);
	rtc->char_dev.owner = rtc->owner;
}

void rtc_dev_add_device(struct rtc_device *rtc)
{
	// An unset devt means that rtc_dev_prepare gave up; rtc_dev_del_device makes the same test.
	if (!rtc->dev.devt)
		return;
	// A failure only warns, as the caller gets no result.
	if (cdev_add(&rtc->char_dev, rtc->dev.devt, 1))
		dev_warn(&rtc->dev, "%s: failed to add char device %d:%d\n", rtc->name,
			 MAJOR(rtc_devt), rtc->id);
	else
		rtc_dbg(&rtc->dev, "%s: dev (%d:%d)\n", rtc->name, MAJOR(rtc_devt), rtc->id);
}

void rtc_dev_del_device(struct rtc_device *rtc)
{
	if (rtc->dev.devt)
		cdev_del(&rtc->char_dev);
}

void rtc_dev_init(void)
{
	// Has to run before the first rtc_dev_prepare, which does nothing while rtc_devt is zero.
	int err = alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc");

	if (err < 0)
		pr_err("rtc_core: failed to allocate char dev region\n");
}
