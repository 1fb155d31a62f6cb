// The attributes of /sys/class/rtc/rtcN: name, date and time, seconds since 1970, the periodic
// frequency limit for unprivileged users, whether the system time came from this clock, and
// "wakealarm" for clocks whose parent can wake the system.
#include "rtc-core.h"
#include <norvo/pm_wakeup.h>
#include <norvo/sysfs.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/printk.h>

static ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_rtc_device(dev)->name);
}
static DEVICE_ATTR_RO(name);

static ssize_t date_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	int retval = rtc_read_time(to_rtc_device(dev), &tm);

	if (retval)
		return retval;
	return sprintf(buf, "%04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}
static DEVICE_ATTR_RO(date);

static ssize_t time_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	int retval = rtc_read_time(to_rtc_device(dev), &tm);

	if (retval)
		return retval;
	return sprintf(buf, "%02d:%02d:%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
}
static DEVICE_ATTR_RO(time);

static ssize_t since_epoch_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	int retval = rtc_read_time(to_rtc_device(dev), &tm);

	if (retval)
		return retval;
	return sprintf(buf, "%lu\n", (unsigned long)rtc_tm_to_time64(&tm));
}
static DEVICE_ATTR_RO(since_epoch);

static ssize_t max_user_freq_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_rtc_device(dev)->max_user_freq);
}

#define RTC_MAX_USER_FREQ 4095

static ssize_t max_user_freq_store(struct device *dev, struct device_attribute *, const char *buf,
				   size_t n)
{
	// Parsed wide, so that a number past 32 bits is refused rather than wrapped into range.
	unsigned long long val = simple_strtoull(buf, NULL, 0);

	if (val >= RTC_MAX_USER_FREQ + 1 || val == 0)
		return -EINVAL;
	to_rtc_device(dev)->max_user_freq = (int)val;
	return (ssize_t)n;
}
static DEVICE_ATTR_RW(max_user_freq);

static ssize_t hctosys_show(struct device *dev, struct device_attribute *, char *buf)
{
	if (rtc_hctosys_ret == 0 && strcmp(dev_name(&to_rtc_device(dev)->dev), "rtc0") == 0)
		return sprintf(buf, "1\n");
	return sprintf(buf, "0\n");
}
static DEVICE_ATTR_RO(hctosys);

static struct attribute *rtc_attrs[] = {
	&dev_attr_name.attr,	      &dev_attr_date.attr,	&dev_attr_time.attr,
	&dev_attr_since_epoch.attr, &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr,
	NULL,
};

static const struct attribute_group rtc_attr_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = rtc_attrs,
};

static const struct attribute_group *rtc_groups[] = { &rtc_attr_group, NULL };

// ---- wakealarm ----

// An empty read means no alarm is armed.
static ssize_t wakealarm_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_wkalrm alm;
	int retval = rtc_read_alarm(to_rtc_device(dev), &alm);

	if (retval)
		return retval;
	if (!alm.enabled)
		return 0;
	return sprintf(buf, "%lu\n", (unsigned long)rtc_tm_to_time64(&alm.time));
}

// Seconds since 1970 (32 bits): "N" sets, "+N" sets relative to now, "+=N" extends an armed
// alarm. A time not after now disarms (the stored time moves 5 minutes ahead so that it stays a
// valid future time).
static ssize_t wakealarm_store(struct device *dev, struct device_attribute *, const char *buf,
			       size_t n)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_wkalrm alm;
	struct rtc_time tm;
	unsigned long now, alarm, push = 0;
	unsigned long long wide;
	int retval, adjust = 0;

	retval = rtc_read_time(rtc, &tm);
	if (retval < 0)
		return retval;
	now = (unsigned long)rtc_tm_to_time64(&tm);

	if (*buf == '+') {
		buf++;
		if (*buf == '=') {
			buf++;
			push = 1;
		} else {
			adjust = 1;
		}
	}
	// Seconds are 32 bits here: a number or a sum beyond them is refused, not wrapped into
	// a time that would pass for "not after now" and silently disarm.
	wide = simple_strtoull(buf, NULL, 0);
	if (adjust)
		wide += now;
	if (wide > ULONG_MAX)
		return -EINVAL;
	alarm = (unsigned long)wide;

	if (alarm > now || push) {
		retval = rtc_read_alarm(rtc, &alm);
		if (retval < 0)
			return retval;
		if (alm.enabled) {
			if (push) {
				push = (unsigned long)rtc_tm_to_time64(&alm.time);
				if (alarm > ULONG_MAX - push)
					return -EINVAL;
				alarm += push;
			} else {
				return -EBUSY;
			}
		} else if (push) {
			return -EINVAL;
		}
		alm.enabled = 1;
	} else {
		alm.enabled = 0;
		alarm = now + 300;
	}
	rtc_time64_to_tm(alarm, &alm.time);

	retval = rtc_set_alarm(rtc, &alm);
	return retval < 0 ? retval : (ssize_t)n;
}
static DEVICE_ATTR_RW(wakealarm);

static bool rtc_does_wakealarm(struct rtc_device *rtc)
{
	if (!device_can_wakeup(rtc->dev.parent))
		return false;
	return rtc->ops && rtc->ops->set_alarm != NULL;
}

void rtc_sysfs_add_device(struct rtc_device *rtc)
{
	int err;

	if (!rtc_does_wakealarm(rtc))
		return;
	err = device_create_file(&rtc->dev, &dev_attr_wakealarm);
	if (err)
		dev_err(rtc->dev.parent, "failed to create alarm attribute, %d\n", err);
}

void rtc_sysfs_del_device(struct rtc_device *rtc)
{
	if (rtc_does_wakealarm(rtc))
		device_remove_file(&rtc->dev, &dev_attr_wakealarm);
}

void rtc_sysfs_init(struct class_ *rtc)
{
	rtc->dev_groups = rtc_groups;
}
