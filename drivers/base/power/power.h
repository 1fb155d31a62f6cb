// What the device core and the power-management files of this folder share: the sleep list's
// hooks and the wake-up files.
#pragma once

#include <norvo/device.h>
#include <norvo/pm.h>
#include <norvo/spinlock.h>
#include <norvo/pm_runtime.h>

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

