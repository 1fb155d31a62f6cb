// What the pieces of the RTC core share: the character device, the sysfs attributes and the
// /proc/driver/rtc file that every registered clock gets.
#pragma once
#include <norvo/rtc.h>

extern "C" {
void rtc_dev_init(void);
void rtc_dev_prepare(struct rtc_device *rtc);
void rtc_dev_add_device(struct rtc_device *rtc);
void rtc_dev_del_device(struct rtc_device *rtc);

void rtc_sysfs_init(struct class_ *rtc);
void rtc_sysfs_add_device(struct rtc_device *rtc);
void rtc_sysfs_del_device(struct rtc_device *rtc);

void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);

int rtc_suspend(struct device *dev);
int rtc_resume(struct device *dev);

// The built-in timers' callbacks and the expiry work.
void rtc_aie_update_irq(void *private_data);
void rtc_uie_update_irq(void *private_data);
enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer);
void rtc_timer_do_work(struct work_struct *work);
}

// Debug messages of the clocks: checked, not printed.
#define rtc_dbg(dev, fmt, ...)                                                                 \
	do {                                                                                   \
		if (0)                                                                         \
			dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__);                       \
	} while (0)
