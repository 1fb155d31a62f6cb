// The RTC core's operations: time and alarm through the driver, the timer queue multiplexed onto
// the clock's single hardware alarm, and the interrupt reports handed to readers.
//
// ops_lock (a mutex) serialises every driver call and every change of the timer queue; callers
// from user space take it interruptibly. The hardware alarm is always programmed for the queue's
// head. Timers expire in irqwork (system work queue): drivers' interrupt handlers only queue it,
// and the work reads the clock to decide what expired. irq_lock guards irq_data; irq_task_lock
// guards irq_task, irq_freq changes and pie_timer. Both are taken with interrupts saved.
#include "rtc-core.h"
#include <norvo/pm_wakeup.h>
#include <norvo/signal.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <norvo/fs.h>
#include <norvo/poll.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>

static int rtc_timer_enqueue(struct rtc_device *rtc, struct rtc_timer *timer);
static void rtc_timer_remove(struct rtc_device *rtc, struct rtc_timer *timer);

// ---- time ----

static int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err;

	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	err = rtc->ops->read_time(rtc->dev.parent, tm);
	if (err < 0) {
		rtc_dbg(&rtc->dev, "read_time: fail to read: %d\n", err);
		return err;
	}
	err = rtc_valid_tm(tm);
	if (err < 0)
		rtc_dbg(&rtc->dev, "read_time: rtc_time isn't valid\n");
	return err;
}

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	err = __rtc_read_time(rtc, tm);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// Timers that the change of time made due fire from the work item.
static void rtc_time_changed(struct rtc_device *rtc)
{
	pm_stay_awake(rtc->dev.parent);
	mutex_unlock(&rtc->ops_lock);
	queue_work(system_wq, &rtc->irqwork);
}

int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = rtc_valid_tm(tm);

	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;

	if (!rtc->ops)
		err = -ENODEV;
	else if (rtc->ops->set_time)
		err = rtc->ops->set_time(rtc->dev.parent, tm);
	else if (rtc->ops->set_mmss64)
		err = rtc->ops->set_mmss64(rtc->dev.parent, rtc_tm_to_time64(tm));
	else if (rtc->ops->set_mmss)
		err = rtc->ops->set_mmss(rtc->dev.parent, (unsigned long)rtc_tm_to_time64(tm));
	else
		err = -EINVAL;

	rtc_time_changed(rtc);
	return err;
}

int rtc_set_mmss(struct rtc_device *rtc, unsigned long secs)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;

	if (!rtc->ops) {
		err = -ENODEV;
	} else if (rtc->ops->set_mmss64) {
		err = rtc->ops->set_mmss64(rtc->dev.parent, secs);
	} else if (rtc->ops->set_mmss) {
		err = rtc->ops->set_mmss(rtc->dev.parent, secs);
	} else if (rtc->ops->read_time && rtc->ops->set_time) {
		struct rtc_time new_tm, old_tm;
		struct device *dev = rtc->dev.parent;

		err = rtc->ops->read_time(dev, &old_tm);
		if (err == 0) {
			rtc_time64_to_tm(secs, &new_tm);
			// Around midnight the minute may roll the date under us: leave the
			// clock alone for that minute.
			if (!((old_tm.tm_hour == 23 && old_tm.tm_min == 59) ||
			      (new_tm.tm_hour == 23 && new_tm.tm_min == 59)))
				err = rtc->ops->set_time(dev, &new_tm);
		}
	} else {
		err = -EINVAL;
	}

	rtc_time_changed(rtc);
	return err;
}

// ---- alarm ----

static int rtc_read_alarm_internal(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if (!rtc->ops) {
		err = -ENODEV;
	} else if (!rtc->ops->read_alarm) {
		err = -EINVAL;
	} else {
		memset(alarm, 0, sizeof(*alarm));
		err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// Reads the hardware alarm and completes the fields the chip cannot hold from the current time,
// rolling the result over by the smallest missing unit when it would lie in the past.
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time before, now;
	int first_time = 1;
	time64_t t_now, t_alm;
	enum { none, day, month, year } missing = none;
	unsigned int days;
	int err;

	err = rtc_read_time(rtc, &before);
	if (err < 0)
		return err;
	do {
		if (!first_time)
			memcpy(&before, &now, sizeof(struct rtc_time));
		first_time = 0;

		err = rtc_read_alarm_internal(rtc, alarm);
		if (err)
			return err;
		if (rtc_valid_tm(&alarm->time) == 0)
			return 0;

		err = rtc_read_time(rtc, &now);
		if (err < 0)
			return err;
		// Seconds may differ between the readings; a changed minute may have moved
		// the date the missing fields are taken from.
	} while (before.tm_min != now.tm_min || before.tm_hour != now.tm_hour ||
		 before.tm_mon != now.tm_mon || before.tm_year != now.tm_year);

	if (alarm->time.tm_sec == -1)
		alarm->time.tm_sec = now.tm_sec;
	if (alarm->time.tm_min == -1)
		alarm->time.tm_min = now.tm_min;
	if (alarm->time.tm_hour == -1)
		alarm->time.tm_hour = now.tm_hour;

	if (alarm->time.tm_mday < 1 || alarm->time.tm_mday > 31) {
		alarm->time.tm_mday = now.tm_mday;
		missing = day;
	}
	if ((unsigned int)alarm->time.tm_mon >= 12) {
		alarm->time.tm_mon = now.tm_mon;
		if (missing == none)
			missing = month;
	}
	if (alarm->time.tm_year == -1) {
		alarm->time.tm_year = now.tm_year;
		if (missing == none)
			missing = year;
	}

	t_now = rtc_tm_to_time64(&now);
	t_alm = rtc_tm_to_time64(&alarm->time);
	if (t_alm > t_now)
		goto done;

	switch (missing) {
	case day:
		rtc_dbg(&rtc->dev, "alarm rollover: %s\n", "day");
		t_alm += 24 * 60 * 60;
		rtc_time64_to_tm(t_alm, &alarm->time);
		break;
	case month:
		rtc_dbg(&rtc->dev, "alarm rollover: %s\n", "month");
		do {
			if (alarm->time.tm_mon < 11) {
				alarm->time.tm_mon++;
			} else {
				alarm->time.tm_mon = 0;
				alarm->time.tm_year++;
			}
			days = rtc_month_days(alarm->time.tm_mon, alarm->time.tm_year + 1900);
		} while (days < (unsigned int)alarm->time.tm_mday);
		break;
	case year:
		rtc_dbg(&rtc->dev, "alarm rollover: %s\n", "year");
		do {
			alarm->time.tm_year++;
		} while (!((alarm->time.tm_year + 1900) % 4 == 0 &&
			   ((alarm->time.tm_year + 1900) % 100 != 0 ||
			    (alarm->time.tm_year + 1900) % 400 == 0)) &&
			 rtc_valid_tm(&alarm->time) != 0);
		break;
	default:
		dev_warn(&rtc->dev, "alarm rollover not handled\n");
	}

done:
	err = rtc_valid_tm(&alarm->time);
	if (err)
		dev_warn(&rtc->dev, "invalid alarm value: %d-%d-%d %d:%d:%d\n",
			 alarm->time.tm_year + 1900, alarm->time.tm_mon + 1, alarm->time.tm_mday,
			 alarm->time.tm_hour, alarm->time.tm_min, alarm->time.tm_sec);
	return err;
}

int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if (!rtc->ops) {
		err = -ENODEV;
	} else if (!rtc->ops->read_alarm) {
		err = -EINVAL;
	} else {
		// The alarm user space set is the alarm timer, whatever the chip holds now.
		alarm->enabled = (unsigned char)rtc->aie_timer.enabled;
		alarm->pending = 0;
		alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

static int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time tm;
	time64_t now, scheduled;
	int err;

	err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	scheduled = rtc_tm_to_time64(&alarm->time);

	err = __rtc_read_time(rtc, &tm);
	if (err)
		return err;
	now = rtc_tm_to_time64(&tm);
	// A chip alarm matches a future second only: one in the past would never fire.
	if (scheduled <= now)
		return -ETIME;

	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_alarm)
		return -EINVAL;
	return rtc->ops->set_alarm(rtc->dev.parent, alarm);
}

int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = rtc_valid_tm(&alarm->time);

	if (err != 0)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (rtc->aie_timer.enabled)
		rtc_timer_remove(rtc, &rtc->aie_timer);
	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	if (alarm->enabled)
		err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time now;
	int err;

	err = rtc_valid_tm(&alarm->time);
	if (err != 0)
		return err;
	err = rtc_read_time(rtc, &now);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;

	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	// Only a future alarm is taken over, and the chip already holds it.
	if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->aie_timer.node.expires) {
		rtc->aie_timer.enabled = 1;
		timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;

	if (rtc->aie_timer.enabled != (int)!!enabled) {
		if (enabled)
			err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
		else
			rtc_timer_remove(rtc, &rtc->aie_timer);
	}
	if (err)
		; // the queueing error is the answer
	else if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->alarm_irq_enable)
		err = -EINVAL;
	else
		err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);

	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;

	if (rtc->uie_rtctimer.enabled == (int)!!enabled)
		goto out;
	if (rtc->uie_unsupported) {
		err = -EINVAL;
		goto out;
	}
	if (enabled) {
		struct rtc_time tm;
		ktime_t now, onesec;

		// A failed read leaves the zeroed time: the timer is then due at once and
		// the work reads the clock again.
		__rtc_read_time(rtc, &tm);
		onesec = ktime_set(1, 0);
		now = rtc_tm_to_ktime(tm);
		rtc->uie_rtctimer.node.expires = ktime_add(now, onesec);
		rtc->uie_rtctimer.period = ktime_set(1, 0);
		err = rtc_timer_enqueue(rtc, &rtc->uie_rtctimer);
	} else {
		rtc_timer_remove(rtc, &rtc->uie_rtctimer);
	}
out:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// ---- interrupt reports ----

void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc->irq_lock, flags);
	rtc->irq_data = (rtc->irq_data + ((unsigned long)num << 8)) | (RTC_IRQF | mode);
	spin_unlock_irqrestore(&rtc->irq_lock, flags);

	spin_lock_irqsave(&rtc->irq_task_lock, flags);
	if (rtc->irq_task)
		rtc->irq_task->func(rtc->irq_task->private_data);
	spin_unlock_irqrestore(&rtc->irq_task_lock, flags);

	wake_up_interruptible(&rtc->irq_queue);
	kill_fasync(&rtc->async_queue, SIGIO, POLL_IN);
}

void rtc_aie_update_irq(void *private_data)
{
	rtc_handle_legacy_irq((struct rtc_device *)private_data, 1, RTC_AF);
}

void rtc_uie_update_irq(void *private_data)
{
	rtc_handle_legacy_irq((struct rtc_device *)private_data, 1, RTC_UF);
}

enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer)
{
	struct rtc_device *rtc = container_of(timer, struct rtc_device, pie_timer);
	ktime_t period = ktime_set(0, NSEC_PER_SEC / rtc->irq_freq);
	int count = (int)hrtimer_forward_now(timer, period);

	rtc_handle_legacy_irq(rtc, count, RTC_PF);
	return HRTIMER_RESTART;
}

// The arguments are unused: the work reads the clock and fires whatever is due.
void rtc_update_irq(struct rtc_device *rtc, unsigned long, unsigned long)
{
	if (!rtc || IS_ERR(rtc))
		return;
	pm_stay_awake(rtc->dev.parent);
	schedule_work(&rtc->irqwork);
}

// ---- kernel tasks and the periodic interrupt ----

int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task)
{
	int retval = -EBUSY;

	if (task == NULL || task->func == NULL)
		return -EINVAL;
	// An open character device owns the interrupts meanwhile.
	if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;

	spin_lock_irq(&rtc->irq_task_lock);
	if (rtc->irq_task == NULL) {
		rtc->irq_task = task;
		retval = 0;
	}
	spin_unlock_irq(&rtc->irq_task_lock);

	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return retval;
}

void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task)
{
	spin_lock_irq(&rtc->irq_task_lock);
	if (rtc->irq_task == task)
		rtc->irq_task = NULL;
	spin_unlock_irq(&rtc->irq_task_lock);
}

// Under irq_task_lock. A callback running right now cannot be cancelled: the caller drops the
// lock, waits a little and tries again.
static int rtc_update_hrtimer(struct rtc_device *rtc, int enabled)
{
	if (hrtimer_try_to_cancel(&rtc->pie_timer) < 0)
		return -1;
	if (enabled) {
		ktime_t period = ktime_set(0, NSEC_PER_SEC / rtc->irq_freq);

		hrtimer_start(&rtc->pie_timer, period, HRTIMER_MODE_REL);
	}
	return 0;
}

// -EBUSY when a task is registered and the caller has none; -EACCES when the caller's task is
// not the registered one.
static int rtc_irq_task_check(struct rtc_device *rtc, struct rtc_task *task)
{
	if (rtc->irq_task != NULL && task == NULL)
		return -EBUSY;
	if (rtc->irq_task != task)
		return -EACCES;
	return 0;
}

int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled)
{
	unsigned long flags;
	int err;

retry:
	spin_lock_irqsave(&rtc->irq_task_lock, flags);
	err = rtc_irq_task_check(rtc, task);
	if (err == 0) {
		if (rtc_update_hrtimer(rtc, enabled) < 0) {
			spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
			cpu_relax();
			goto retry;
		}
		rtc->pie_enabled = enabled;
	}
	spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
	return err;
}

int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq)
{
	unsigned long flags;
	int err;

	if (freq <= 0 || freq > RTC_MAX_FREQ)
		return -EINVAL;
retry:
	spin_lock_irqsave(&rtc->irq_task_lock, flags);
	err = rtc_irq_task_check(rtc, task);
	if (err == 0) {
		rtc->irq_freq = freq;
		if (rtc->pie_enabled && rtc_update_hrtimer(rtc, 1) < 0) {
			spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
			cpu_relax();
			goto retry;
		}
	}
	spin_unlock_irqrestore(&rtc->irq_task_lock, flags);
	return err;
}

// ---- the timer queue ----

// Under ops_lock. An alarm time that has passed already fires from the work item.
static int rtc_timer_enqueue(struct rtc_device *rtc, struct rtc_timer *timer)
{
	timer->enabled = 1;
	timerqueue_add(&rtc->timerqueue, &timer->node);
	if (timerqueue_getnext(&rtc->timerqueue) == &timer->node) {
		struct rtc_wkalrm alarm;
		int err;

		alarm.time = rtc_ktime_to_tm(timer->node.expires);
		alarm.enabled = 1;
		err = __rtc_set_alarm(rtc, &alarm);
		if (err == -ETIME) {
			pm_stay_awake(rtc->dev.parent);
			schedule_work(&rtc->irqwork);
		} else if (err) {
			timerqueue_del(&rtc->timerqueue, &timer->node);
			timer->enabled = 0;
			return err;
		}
	}
	return 0;
}

static void rtc_alarm_disable(struct rtc_device *rtc)
{
	if (!rtc->ops || !rtc->ops->alarm_irq_enable)
		return;
	rtc->ops->alarm_irq_enable(rtc->dev.parent, false);
}

// Under ops_lock.
static void rtc_timer_remove(struct rtc_device *rtc, struct rtc_timer *timer)
{
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);

	timerqueue_del(&rtc->timerqueue, &timer->node);
	timer->enabled = 0;
	if (next == &timer->node) {
		struct rtc_wkalrm alarm;
		int err;

		next = timerqueue_getnext(&rtc->timerqueue);
		if (!next) {
			rtc_alarm_disable(rtc);
			return;
		}
		alarm.time = rtc_ktime_to_tm(next->expires);
		alarm.enabled = 1;
		err = __rtc_set_alarm(rtc, &alarm);
		if (err == -ETIME) {
			pm_stay_awake(rtc->dev.parent);
			schedule_work(&rtc->irqwork);
		}
	}
}

#define RTC_SET_ALARM_ATTEMPTS 4

void rtc_timer_do_work(struct work_struct *work)
{
	struct rtc_device *rtc = container_of(work, struct rtc_device, irqwork);
	struct timerqueue_node *next;
	struct rtc_timer *timer;
	struct rtc_time tm;
	ktime_t now;
	int err, retry;

	mutex_lock(&rtc->ops_lock);
again:
	__rtc_read_time(rtc, &tm);
	now = rtc_tm_to_ktime(tm);
	while ((next = timerqueue_getnext(&rtc->timerqueue))) {
		if (next->expires > now)
			break;
		timer = container_of(next, struct rtc_timer, node);
		timerqueue_del(&rtc->timerqueue, &timer->node);
		timer->enabled = 0;
		if (timer->task.func)
			timer->task.func(timer->task.private_data);
		if (timer->period) {
			timer->node.expires = ktime_add(timer->node.expires, timer->period);
			timer->enabled = 1;
			timerqueue_add(&rtc->timerqueue, &timer->node);
		}
	}

	if (next) {
		struct rtc_wkalrm alarm;

		retry = RTC_SET_ALARM_ATTEMPTS;
		for (;;) {
			alarm.time = rtc_ktime_to_tm(next->expires);
			alarm.enabled = 1;
			err = __rtc_set_alarm(rtc, &alarm);
			if (err == -ETIME)
				goto again;
			if (!err)
				break;
			if (--retry == 0) {
				timer = container_of(next, struct rtc_timer, node);
				timerqueue_del(&rtc->timerqueue, &timer->node);
				timer->enabled = 0;
				dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
				goto again;
			}
		}
	} else {
		rtc_alarm_disable(rtc);
	}

	pm_relax(rtc->dev.parent);
	mutex_unlock(&rtc->ops_lock);
}

void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data)
{
	timerqueue_init(&timer->node);
	timer->enabled = 0;
	timer->task.func = f;
	timer->task.private_data = data;
}

int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires,
		    ktime_t period)
{
	int ret;

	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove(rtc, timer);
	timer->node.expires = expires;
	timer->period = period;
	ret = rtc_timer_enqueue(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
	return ret;
}

int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
	return 0;
}

// ---- the NTP write-back ----

int rtc_set_ntp_time(struct timespec64 now)
{
	struct rtc_device *rtc;
	struct rtc_time tm;
	int err = -ENODEV;

	// The nearest whole second: the clock cannot hold a part of one.
	if (now.tv_nsec < (long)(NSEC_PER_SEC >> 1))
		rtc_time64_to_tm(now.tv_sec, &tm);
	else
		rtc_time64_to_tm(now.tv_sec + 1, &tm);

	rtc = rtc_class_open("rtc0");
	if (rtc) {
		if (rtc->ops &&
		    (rtc->ops->set_time || rtc->ops->set_mmss64 || rtc->ops->set_mmss))
			err = rtc_set_time(rtc, &tm);
		rtc_class_close(rtc);
	}
	return err;
}
