// Run-time power management of single devices: a device is put into a low-power state while the
// rest of the system runs, and brought back when it is needed. Operations answer 1 when the
// device already is in the requested state, 0 on success, a negative error otherwise.
#pragma once

#include <norvo/device.h>
#include <norvo/jiffies.h>
#include <norvo/atomic.h>

struct workqueue_struct;

// Request flags of the three core operations.
#define RPM_FLAG_ASYNC 0x01	// queue the work on pm_wq instead of doing it now
#define RPM_FLAG_NOWAIT 0x02	// do not wait for a transition in progress
#define RPM_FLAG_GET_PUT 0x04	// change usage_count first
#define RPM_FLAG_AUTO 0x08	// suspend honours the autosuspend delay

extern "C" {
extern struct workqueue_struct *pm_wq;

int __pm_runtime_idle(struct device *dev, int rpmflags);
int __pm_runtime_suspend(struct device *dev, int rpmflags);
int __pm_runtime_resume(struct device *dev, int rpmflags);
int pm_schedule_suspend(struct device *dev, unsigned int delay);
int __pm_runtime_set_status(struct device *dev, unsigned int status);
int pm_runtime_barrier(struct device *dev);
void __pm_runtime_disable(struct device *dev, bool check_resume);
void pm_runtime_enable(struct device *dev);
void pm_runtime_forbid(struct device *dev);
void pm_runtime_allow(struct device *dev);
void pm_runtime_no_callbacks(struct device *dev);
void pm_runtime_irq_safe(struct device *dev);
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay);
void __pm_runtime_use_autosuspend(struct device *dev, bool use);
unsigned long pm_runtime_autosuspend_expiration(struct device *dev);
void pm_runtime_set_memalloc_noio(struct device *dev, bool enable);
int pm_runtime_force_suspend(struct device *dev);
int pm_runtime_force_resume(struct device *dev);
void pm_runtime_init(struct device *dev);
void pm_runtime_remove(struct device *dev);
void update_pm_runtime_accounting(struct device *dev);
int pm_generic_runtime_suspend(struct device *dev);
int pm_generic_runtime_resume(struct device *dev);
// Forwarders to the bound driver's slot of each system-sleep phase.
int pm_generic_prepare(struct device *dev);
int pm_generic_suspend_noirq(struct device *dev);
int pm_generic_suspend_late(struct device *dev);
int pm_generic_suspend(struct device *dev);
int pm_generic_freeze_noirq(struct device *dev);
int pm_generic_freeze_late(struct device *dev);
int pm_generic_freeze(struct device *dev);
int pm_generic_poweroff_noirq(struct device *dev);
int pm_generic_poweroff_late(struct device *dev);
int pm_generic_poweroff(struct device *dev);
int pm_generic_thaw_noirq(struct device *dev);
int pm_generic_thaw_early(struct device *dev);
int pm_generic_thaw(struct device *dev);
int pm_generic_resume_noirq(struct device *dev);
int pm_generic_resume_early(struct device *dev);
int pm_generic_resume(struct device *dev);
int pm_generic_restore_noirq(struct device *dev);
int pm_generic_restore_early(struct device *dev);
int pm_generic_restore(struct device *dev);
void pm_generic_complete(struct device *dev);
int dev_pm_domain_attach(struct device *dev, bool power_on);
void dev_pm_domain_detach(struct device *dev, bool power_off);
}

// The power record's locking and run-time state, once per record: an early platform device
// gets it before registration, and device_initialize must not reset it then.
static inline void pm_runtime_early_init(struct device *dev)
{
	if (!dev->power.early_init) {
		spin_lock_init(&dev->power.lock);
		pm_runtime_init(dev);
		dev->power.early_init = true;
	}
}

static inline void pm_runtime_get_noresume(struct device *dev)
{
	atomic_inc(&dev->power.usage_count);
}

// Never below 0: a put without a get must not let a later get count for nothing.
static inline void pm_runtime_put_noidle(struct device *dev)
{
	atomic_add_unless(&dev->power.usage_count, -1, 0);
}

static inline bool pm_runtime_suspended(struct device *dev)
{
	return dev->power.runtime_status == RPM_SUSPENDED && !dev->power.disable_depth;
}

static inline bool pm_runtime_active(struct device *dev)
{
	return dev->power.runtime_status == RPM_ACTIVE || dev->power.disable_depth;
}

static inline bool pm_runtime_status_suspended(struct device *dev)
{
	return dev->power.runtime_status == RPM_SUSPENDED;
}

static inline bool pm_runtime_enabled(struct device *dev)
{
	return !dev->power.disable_depth;
}

static inline bool pm_runtime_callbacks_present(struct device *dev)
{
	return !dev->power.no_callbacks;
}

static inline bool pm_runtime_is_irq_safe(struct device *dev)
{
	return dev->power.irq_safe;
}

static inline void pm_suspend_ignore_children(struct device *dev, bool enable)
{
	dev->power.ignore_children = enable;
}

static inline void pm_runtime_mark_last_busy(struct device *dev)
{
	WRITE_ONCE(dev->power.last_busy, jiffies);
}

static inline int pm_runtime_idle(struct device *dev)
{
	return __pm_runtime_idle(dev, 0);
}

static inline int pm_runtime_suspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, 0);
}

static inline int pm_runtime_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPM_FLAG_AUTO);
}

static inline int pm_runtime_resume(struct device *dev)
{
	return __pm_runtime_resume(dev, 0);
}

static inline int pm_request_idle(struct device *dev)
{
	return __pm_runtime_idle(dev, RPM_FLAG_ASYNC);
}

static inline int pm_request_resume(struct device *dev)
{
	return __pm_runtime_resume(dev, RPM_FLAG_ASYNC);
}

static inline int pm_request_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPM_FLAG_ASYNC | RPM_FLAG_AUTO);
}

static inline int pm_runtime_get(struct device *dev)
{
	return __pm_runtime_resume(dev, RPM_FLAG_GET_PUT | RPM_FLAG_ASYNC);
}

static inline int pm_runtime_get_sync(struct device *dev)
{
	return __pm_runtime_resume(dev, RPM_FLAG_GET_PUT);
}

static inline int pm_runtime_put(struct device *dev)
{
	return __pm_runtime_idle(dev, RPM_FLAG_GET_PUT | RPM_FLAG_ASYNC);
}

static inline int pm_runtime_put_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPM_FLAG_GET_PUT | RPM_FLAG_ASYNC | RPM_FLAG_AUTO);
}

static inline int pm_runtime_put_sync(struct device *dev)
{
	return __pm_runtime_idle(dev, RPM_FLAG_GET_PUT);
}

static inline int pm_runtime_put_sync_suspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPM_FLAG_GET_PUT);
}

static inline int pm_runtime_put_sync_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPM_FLAG_GET_PUT | RPM_FLAG_AUTO);
}

static inline int pm_runtime_set_active(struct device *dev)
{
	return __pm_runtime_set_status(dev, RPM_ACTIVE);
}

static inline int pm_runtime_set_suspended(struct device *dev)
{
	return __pm_runtime_set_status(dev, RPM_SUSPENDED);
}

static inline void pm_runtime_disable(struct device *dev)
{
	__pm_runtime_disable(dev, true);
}

static inline void pm_runtime_use_autosuspend(struct device *dev)
{
	__pm_runtime_use_autosuspend(dev, true);
}

static inline void pm_runtime_dont_use_autosuspend(struct device *dev)
{
	__pm_runtime_use_autosuspend(dev, false);
}
