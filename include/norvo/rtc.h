// Real-time clocks: the broken-down time and its conversions, the device a clock driver registers
// with the RTC core, the software timers the core multiplexes onto the clock's one hardware
// alarm, and the requests of /dev/rtcN.
//
// A clock's ops_lock serialises every driver call and its timer queue; irq_lock guards the
// interrupt report word, irq_task_lock the kernel task, the periodic frequency and pie_timer.
#pragma once
#include <norvo/types.h>
#include <stddef.h>
#include <norvo/device.h>
#include <norvo/cdev.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>
#include <norvo/hrtimer.h>
#include <norvo/timerqueue.h>
#include <norvo/ktime.h>
#include <norvo/time64.h>

// The user's record too (/dev/rtcN requests): nine ints.
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};
static_assert(sizeof(struct rtc_time) == 36, "rtc_time is the user record");

struct rtc_wkalrm {
	unsigned char enabled;
	unsigned char pending;
	struct rtc_time time;
};
static_assert(sizeof(struct rtc_wkalrm) == 40 && offsetof(struct rtc_wkalrm, time) == 4,
	      "rtc_wkalrm is the user record");

// Requests of /dev/rtcN.
#define RTC_AIE_ON 0x7001u
#define RTC_AIE_OFF 0x7002u
#define RTC_UIE_ON 0x7003u
#define RTC_UIE_OFF 0x7004u
#define RTC_PIE_ON 0x7005u
#define RTC_PIE_OFF 0x7006u
#define RTC_ALM_SET 0x40247007u
#define RTC_ALM_READ 0x80247008u
#define RTC_RD_TIME 0x80247009u
#define RTC_SET_TIME 0x4024700au
#define RTC_IRQP_READ 0x8004700bu
#define RTC_IRQP_SET 0x4004700cu
#define RTC_EPOCH_SET 0x4004700eu
#define RTC_WKALM_SET 0x4028700fu
#define RTC_WKALM_RD 0x80287010u

// The interrupt report word: count in the bits above 8, kinds in the low byte.
#define RTC_IRQF 0x80
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10

#define RTC_MAX_FREQ 8192
#define RTC_DEV_BUSY 0

struct rtc_task {
	void (*func)(void *private_data);
	void *private_data;
};

struct rtc_timer {
	struct rtc_task task;
	struct timerqueue_node node;
	ktime_t period;
	int enabled;
};

struct seq_file;
struct fasync_struct;
struct module;

struct rtc_class_ops {
	int (*open)(struct device *dev);
	void (*release)(struct device *dev);
	int (*ioctl)(struct device *dev, unsigned int cmd, unsigned long arg);
	int (*read_time)(struct device *dev, struct rtc_time *tm);
	int (*set_time)(struct device *dev, struct rtc_time *tm);
	int (*read_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
	int (*set_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
	int (*proc)(struct device *dev, struct seq_file *seq);
	int (*set_mmss64)(struct device *dev, time64_t secs);
	int (*set_mmss)(struct device *dev, unsigned long secs);
	int (*read_callback)(struct device *dev, int data);
	int (*alarm_irq_enable)(struct device *dev, unsigned int enabled);
};

#define RTC_DEVICE_NAME_SIZE 20

struct rtc_device {
	struct device dev;
	struct module *owner;
	int id;
	char name[RTC_DEVICE_NAME_SIZE];
	const struct rtc_class_ops *ops;
	struct mutex ops_lock;
	struct cdev char_dev;
	unsigned long flags;
	unsigned long irq_data;
	spinlock_t irq_lock;
	wait_queue_head_t irq_queue;
	struct fasync_struct *async_queue;
	struct rtc_task *irq_task;
	spinlock_t irq_task_lock;
	int irq_freq;
	int max_user_freq;
	struct timerqueue_head timerqueue;
	struct rtc_timer aie_timer;
	struct rtc_timer uie_rtctimer;
	struct hrtimer pie_timer;
	int pie_enabled;
	struct work_struct irqwork;
	int uie_unsupported;
};

static inline struct rtc_device *to_rtc_device(struct device *d)
{
	return container_of(d, struct rtc_device, dev);
}

extern "C" {
// ---- conversions ----
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
int rtc_valid_tm(struct rtc_time *tm);
time64_t rtc_tm_to_time64(struct rtc_time *tm);
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
struct rtc_time rtc_ktime_to_tm(ktime_t kt);

// ---- registration ----
extern struct class_ *rtc_class;
struct rtc_device *rtc_device_register(const char *name, struct device *dev,
				       const struct rtc_class_ops *ops, struct module *owner);
void rtc_device_unregister(struct rtc_device *rtc);
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);

// ---- time, alarm and interrupts ----
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_mmss(struct rtc_device *rtc, unsigned long secs);
int rtc_set_ntp_time(struct timespec64 now);
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events);
void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode);
int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task);
void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task);
int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled);
int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq);

// ---- software timers on a clock ----
void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data);
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires,
		    ktime_t period);
int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);

// 0 when the system time was last set from rtc0, else a negative error.
extern int rtc_hctosys_ret;
}
