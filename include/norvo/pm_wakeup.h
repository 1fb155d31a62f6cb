// Wake-up sources: named objects whose activity keeps the system from suspending, and each
// device's own source, which exists while the device's wake-up is enabled.
#pragma once

#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/timer_types.h>
#include <norvo/ktime.h>
#include <norvo/device.h>

// Members under `lock`, taken with interrupts saved; `entry` changes under the global
// events_lock and is read under RCU.
struct wakeup_source {
	const char *name;
	struct list_head entry;
	spinlock_t lock;
	struct timer_list timer;
	unsigned long timer_expires;
	ktime_t total_time;
	ktime_t max_time;
	ktime_t last_time;
	ktime_t start_prevent_time;
	ktime_t prevent_sleep_time;
	unsigned long event_count;
	unsigned long active_count;
	unsigned long relax_count;
	unsigned long expire_count;
	unsigned long wakeup_count;
	bool active : 1;
	bool autosleep_enabled : 1;
};

extern "C" {
void wakeup_source_prepare(struct wakeup_source *ws, const char *name);
struct wakeup_source *wakeup_source_create(const char *name);
void wakeup_source_drop(struct wakeup_source *ws);
void wakeup_source_destroy(struct wakeup_source *ws);
void wakeup_source_add(struct wakeup_source *ws);
void wakeup_source_remove(struct wakeup_source *ws);
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
void device_set_wakeup_capable(struct device *dev, bool capable);
int device_init_wakeup(struct device *dev, bool val);
int device_set_wakeup_enable(struct device *dev, bool enable);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec);
// A device's own wake-up activity: it keeps the system awake between an event and its handling.
void pm_stay_awake(struct device *dev);
void pm_relax(struct device *dev);
void pm_wakeup_event(struct device *dev, unsigned int msec);
}

static inline bool device_can_wakeup(struct device *dev)
{
	return dev->power.can_wakeup;
}

static inline bool device_may_wakeup(struct device *dev)
{
	return dev->power.can_wakeup && !!dev->power.wakeup;
}
