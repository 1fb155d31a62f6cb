// Wake-up sources: named objects whose activity keeps the system from suspending.
#pragma once

#include <norvo/types.h>
#include <norvo/spinlock.h>
#include <norvo/device.h>

struct wakeup_source {
	const char *name;
	spinlock_t lock;
	bool active;
	unsigned long event_count;
	unsigned long relax_count;
};

extern "C" {
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec);
// A device's own wake-up activity: it keeps the system awake between an event and its handling.
void pm_stay_awake(struct device *dev);
void pm_relax(struct device *dev);
void pm_wakeup_event(struct device *dev, unsigned int msec);
}

// Whether the device can wake the system, and whether it is allowed to.
static inline bool device_can_wakeup(struct device *dev)
{
	return dev->power.can_wakeup;
}

static inline bool device_may_wakeup(struct device *dev)
{
	return dev->power.can_wakeup && dev->power.should_wakeup;
}

static inline void device_set_wakeup_capable(struct device *dev, bool capable)
{
	dev->power.can_wakeup = capable;
}

static inline int device_init_wakeup(struct device *dev, bool val)
{
	dev->power.can_wakeup = val;
	dev->power.should_wakeup = val;
	return 0;
}
