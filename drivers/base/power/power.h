// What the device core and the power-management files of this folder share: the sleep list's
// hooks and the run-time calls the sleep phases make.
#pragma once

#include <norvo/device.h>
#include <norvo/pm.h>
#include <norvo/spinlock.h>

extern "C" {
void device_pm_sleep_init(struct device *dev);
void device_pm_add(struct device *dev);
void device_pm_remove(struct device *dev);
void device_pm_move_before(struct device *deva, struct device *devb);
void device_pm_move_after(struct device *deva, struct device *devb);
void device_pm_move_last(struct device *dev);
void device_pm_lock(void);
void device_pm_unlock(void);

// The device's wake-up files, merged into its "power" directory while it is wake-up capable.
extern const struct attribute_group pm_wakeup_attr_group;
int wakeup_sysfs_add(struct device *dev);
void wakeup_sysfs_remove(struct device *dev);
}

// STAND-IN: the run-time core's own calls (pm_runtime_get_noresume, pm_runtime_put,
// pm_runtime_barrier, __pm_runtime_disable, pm_runtime_enable, pm_runtime_remove) take the place
// of these once it is part of the tree; until then they only keep the disable depth, so that a
// phase that disables a device's run-time PM and forgets to enable it again shows.
static inline void dpm_rpm_get_noresume(struct device *)
{
}

static inline void dpm_rpm_put(struct device *)
{
}

// Answers whether a pending resume was carried out: there is never one here.
static inline int dpm_rpm_barrier(struct device *)
{
	return 0;
}

static inline void dpm_rpm_disable(struct device *dev, bool)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->power.lock, flags);
	dev->power.disable_depth++;
	spin_unlock_irqrestore(&dev->power.lock, flags);
}

static inline void dpm_rpm_enable(struct device *dev)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->power.lock, flags);
	if (dev->power.disable_depth > 0)
		dev->power.disable_depth--;
	spin_unlock_irqrestore(&dev->power.lock, flags);
}

static inline void dpm_rpm_remove(struct device *)
{
}
