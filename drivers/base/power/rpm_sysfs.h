// The per-device "power" directory, as the device core, run-time PM, wake-up and QoS code
// change it.
#pragma once

#include <norvo/device.h>

struct attribute_group;

extern "C" {
int dpm_sysfs_add(struct device *dev);
void dpm_sysfs_remove(struct device *dev);
void rpm_sysfs_remove(struct device *dev);
int wakeup_sysfs_add(struct device *dev);
void wakeup_sysfs_remove(struct device *dev);
int pm_qos_sysfs_add_resume_latency(struct device *dev);
void pm_qos_sysfs_remove_resume_latency(struct device *dev);
int pm_qos_sysfs_add_flags(struct device *dev);
void pm_qos_sysfs_remove_flags(struct device *dev);

// The wake-up files belong to the wake-up code, which fills this group.
extern const struct attribute_group pm_wakeup_attr_group;
}
