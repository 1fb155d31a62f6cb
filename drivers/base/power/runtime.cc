// Run-time power management of single devices. The idle check, suspend and resume of one
// device run under its power.lock; callbacks run with the lock released, and a transition in
// progress is marked by the RESUMING or SUSPENDING status, which other callers wait out, spin
// on (interrupt-safe devices) or answer -EINPROGRESS to.
#include <norvo/pm_runtime.h>
#include <norvo/pm_qos.h>
#include <norvo/device.h>
#include <norvo/sched.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/wait.h>
#include <norvo/mutex.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <acpi/acpi_bus.h>
#include <trace/events/rpm.h>
#include "rpm_sysfs.h"

// The location of the statement, for the records that say where an operation returned.
#define RPM_THIS_IP ({ __label__ __here; __here: (unsigned long)&&__here; })

typedef int (*pm_callback_t)(struct device *);
typedef int (*dev_pm_ops::*pm_slot_t)(struct device *);

static int rpm_resume(struct device *dev, int rpmflags);
static int rpm_suspend(struct device *dev, int rpmflags);

// The first table present among domain, type, class and bus decides; only when it lacks the
// slot (or none exists) does the driver's own table count.
static pm_callback_t rpm_get_callback(struct device *dev, pm_slot_t slot)
{
	const struct dev_pm_ops *ops = NULL;
	pm_callback_t cb = NULL;

	if (dev->pm_domain)
		ops = &dev->pm_domain->ops;
	else if (dev->type && dev->type->pm)
		ops = dev->type->pm;
	else if (dev->class_ && dev->class_->pm)
		ops = dev->class_->pm;
	else if (dev->bus && dev->bus->pm)
		ops = dev->bus->pm;
	if (ops)
		cb = ops->*slot;
	if (!cb && dev->driver && dev->driver->pm)
		cb = dev->driver->pm->*slot;
	return cb;
}

#define RPM_GET_CALLBACK(dev, name) rpm_get_callback(dev, &dev_pm_ops::name)

// Time spent resuming or suspending counts as active; nothing counts while disabled.
void update_pm_runtime_accounting(struct device *dev)
{
	unsigned long now = jiffies;
	unsigned long delta = now - dev->power.accounting_timestamp;

	dev->power.accounting_timestamp = now;
	if (dev->power.disable_depth > 0)
		return;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		dev->power.suspended_jiffies += delta;
	else
		dev->power.active_jiffies += delta;
}

static void __update_runtime_status(struct device *dev, enum rpm_status status)
{
	update_pm_runtime_accounting(dev);
	dev->power.runtime_status = status;
}

static void pm_runtime_deactivate_timer(struct device *dev)
{
	if (dev->power.timer_expires > 0) {
		del_timer(&dev->power.suspend_timer);
		dev->power.timer_expires = 0;
	}
}

static void pm_runtime_cancel_pending(struct device *dev)
{
	pm_runtime_deactivate_timer(dev);
	// The work item may still run; with no request it does nothing.
	dev->power.request = RPM_REQ_NONE;
}

static void rpm_queue_request(struct device *dev, enum rpm_request req)
{
	dev->power.request = req;
	// Before the queue exists nothing asynchronous can be promised; the request stays recorded
	// and the next synchronous call or barrier deals with it.
	if (!dev->power.request_pending && pm_wq) {
		dev->power.request_pending = true;
		queue_work(pm_wq, &dev->power.work);
	}
}

// Sleeps with the lock released until cond() is false; the lock is held with interrupts off.
template <typename Cond>
static void rpm_wait_while(struct device *dev, Cond cond)
{
	DEFINE_WAIT(wait);

	for (;;) {
		prepare_to_wait(&dev->power.wait_queue, &wait, TASK_UNINTERRUPTIBLE);
		if (!cond())
			break;
		spin_unlock_irq(&dev->power.lock);
		schedule();
		spin_lock_irq(&dev->power.lock);
	}
	finish_wait(&dev->power.wait_queue, &wait);
}

unsigned long pm_runtime_autosuspend_expiration(struct device *dev)
{
	int delay;
	unsigned long last_busy, expires;

	if (!dev->power.use_autosuspend)
		return 0;
	delay = READ_ONCE(dev->power.autosuspend_delay);
	if (delay < 0)
		return 0;
	last_busy = READ_ONCE(dev->power.last_busy);
	if (time_after(last_busy, jiffies))
		return 0;
	expires = last_busy + msecs_to_jiffies(delay);
	// Long delays need no precision: a whole second lets timers of many devices fire together.
	if (delay >= 1000)
		expires = round_jiffies(expires);
	expires += !expires;
	if (jiffies - last_busy >= expires - last_busy)
		return 0;
	return expires;
}
EXPORT_SYMBOL_GPL(pm_runtime_autosuspend_expiration);

static int rpm_check_suspend_allowed(struct device *dev)
{
	if (dev->power.runtime_error)
		return -EINVAL;
	if (dev->power.disable_depth > 0)
		return -EACCES;
	if (atomic_read(&dev->power.usage_count) > 0)
		return -EAGAIN;
	if (!dev->power.ignore_children && atomic_read(&dev->power.child_count))
		return -EBUSY;
	if ((dev->power.deferred_resume && dev->power.runtime_status == RPM_SUSPENDING) ||
	    (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME))
		return -EAGAIN;
	if (__dev_pm_qos_read_value(dev) < 0)
		return -EPERM;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		return 1;
	return 0;
}

// An interrupt-safe device keeps interrupts off across its callbacks: they may be called from
// atomic context.
static int __rpm_callback(pm_callback_t cb, struct device *dev)
{
	int retval;

	if (dev->power.irq_safe)
		spin_unlock(&dev->power.lock);
	else
		spin_unlock_irq(&dev->power.lock);
	retval = cb(dev);
	if (dev->power.irq_safe)
		spin_lock(&dev->power.lock);
	else
		spin_lock_irq(&dev->power.lock);
	return retval;
}

// The error sticks in runtime_error; -EACCES means "disabled" to callers, so a callback's own
// -EACCES is reported as -EIO.
static int rpm_callback(pm_callback_t cb, struct device *dev)
{
	int retval;

	if (!cb)
		return -ENOSYS;
	if (dev->power.memalloc_noio) {
		unsigned int noio_flag = memalloc_noio_save();

		retval = __rpm_callback(cb, dev);
		memalloc_noio_restore(noio_flag);
	} else {
		retval = __rpm_callback(cb, dev);
	}
	dev->power.runtime_error = retval;
	return retval != -EACCES ? retval : -EIO;
}

static int rpm_idle(struct device *dev, int rpmflags)
{
	pm_callback_t callback;
	int retval;

	trace_rpm_idle(dev, rpmflags);
	retval = rpm_check_suspend_allowed(dev);
	if (retval < 0)
		goto out;
	if (dev->power.runtime_status != RPM_ACTIVE)
		retval = -EAGAIN;
	else if (dev->power.request_pending && dev->power.request > RPM_REQ_IDLE)
		retval = -EAGAIN;
	else if (dev->power.idle_notification)
		retval = -EINPROGRESS;
	if (retval)
		goto out;

	dev->power.request = RPM_REQ_NONE;
	if (dev->power.no_callbacks)
		goto out;
	if (rpmflags & RPM_FLAG_ASYNC) {
		rpm_queue_request(dev, RPM_REQ_IDLE);
		trace_rpm_return_int(dev, RPM_THIS_IP, 0);
		return 0;
	}

	dev->power.idle_notification = true;
	callback = RPM_GET_CALLBACK(dev, runtime_idle);
	if (callback)
		retval = __rpm_callback(callback, dev);
	dev->power.idle_notification = false;
	wake_up_all(&dev->power.wait_queue);
out:
	trace_rpm_return_int(dev, RPM_THIS_IP, retval);
	return retval ? retval : rpm_suspend(dev, rpmflags | RPM_FLAG_AUTO);
}

static int rpm_suspend(struct device *dev, int rpmflags)
{
	pm_callback_t callback;
	struct device *parent = NULL;
	int retval;

	trace_rpm_suspend(dev, rpmflags);
repeat:
	retval = rpm_check_suspend_allowed(dev);
	if (retval < 0)
		goto out;
	if (dev->power.runtime_status == RPM_RESUMING && !(rpmflags & RPM_FLAG_ASYNC)) {
		retval = -EAGAIN;
		goto out;
	}
	if (retval)
		goto out;

	if ((rpmflags & RPM_FLAG_AUTO) && dev->power.runtime_status != RPM_SUSPENDING) {
		unsigned long expires = pm_runtime_autosuspend_expiration(dev);

		if (expires != 0) {
			dev->power.request = RPM_REQ_NONE;
			// An armed timer that fires earlier stays: its expiry checks again.
			if (!(dev->power.timer_expires &&
			      time_before_eq(dev->power.timer_expires, expires))) {
				dev->power.timer_expires = expires;
				mod_timer(&dev->power.suspend_timer, expires);
			}
			dev->power.timer_autosuspends = 1;
			goto out;
		}
	}

	pm_runtime_cancel_pending(dev);

	if (dev->power.runtime_status == RPM_SUSPENDING) {
		if (rpmflags & (RPM_FLAG_ASYNC | RPM_FLAG_NOWAIT)) {
			retval = -EINPROGRESS;
			goto out;
		}
		if (dev->power.irq_safe) {
			spin_unlock(&dev->power.lock);
			cpu_relax();
			spin_lock(&dev->power.lock);
			goto repeat;
		}
		rpm_wait_while(dev, [dev] { return dev->power.runtime_status == RPM_SUSPENDING; });
		goto repeat;
	}

	if (dev->power.no_callbacks)
		goto no_callback;

	if (rpmflags & RPM_FLAG_ASYNC) {
		rpm_queue_request(dev, (rpmflags & RPM_FLAG_AUTO) ? RPM_REQ_AUTOSUSPEND
								  : RPM_REQ_SUSPEND);
		goto out;
	}

	__update_runtime_status(dev, RPM_SUSPENDING);
	callback = RPM_GET_CALLBACK(dev, runtime_suspend);
	retval = rpm_callback(callback, dev);
	if (retval)
		goto fail;

no_callback:
	__update_runtime_status(dev, RPM_SUSPENDED);
	pm_runtime_deactivate_timer(dev);
	if (dev->parent) {
		parent = dev->parent;
		atomic_add_unless(&parent->power.child_count, -1, 0);
	}
	wake_up_all(&dev->power.wait_queue);

	if (dev->power.deferred_resume) {
		dev->power.deferred_resume = false;
		rpm_resume(dev, 0);
		retval = -EAGAIN;
		goto out;
	}

	// An interrupt-safe device holds its parent active for good: no point in asking.
	if (parent && !parent->power.ignore_children && !dev->power.irq_safe) {
		spin_unlock(&dev->power.lock);
		spin_lock(&parent->power.lock);
		rpm_idle(parent, RPM_FLAG_ASYNC);
		spin_unlock(&parent->power.lock);
		spin_lock(&dev->power.lock);
	}
out:
	trace_rpm_return_int(dev, RPM_THIS_IP, retval);
	return retval;

fail:
	__update_runtime_status(dev, RPM_ACTIVE);
	dev->power.deferred_resume = false;
	wake_up_all(&dev->power.wait_queue);
	if (retval == -EAGAIN || retval == -EBUSY) {
		// Busy is no error: the device just stays active.
		dev->power.runtime_error = 0;
		// Marked busy meanwhile: the new expiry re-arms the timer.
		if ((rpmflags & RPM_FLAG_AUTO) && pm_runtime_autosuspend_expiration(dev) != 0)
			goto repeat;
	} else {
		pm_runtime_cancel_pending(dev);
	}
	goto out;
}

static int rpm_resume(struct device *dev, int rpmflags)
{
	pm_callback_t callback;
	struct device *parent = NULL;
	int retval = 0;

	trace_rpm_resume(dev, rpmflags);
repeat:
	if (dev->power.runtime_error)
		retval = -EINVAL;
	// The system-sleep phases disable run-time PM of a suspended device once; an active one
	// answers as active so that its drivers' resumes do not fail meanwhile.
	else if (dev->power.disable_depth == 1 && dev->power.is_suspended &&
		 dev->power.runtime_status == RPM_ACTIVE)
		retval = 1;
	else if (dev->power.disable_depth > 0)
		retval = -EACCES;
	if (retval)
		goto out;

	dev->power.request = RPM_REQ_NONE;
	// A running autosuspend timer stays armed: it checks the last-busy time when it fires.
	if (!dev->power.timer_autosuspends)
		pm_runtime_deactivate_timer(dev);

	if (dev->power.runtime_status == RPM_ACTIVE) {
		retval = 1;
		goto out;
	}

	if (dev->power.runtime_status == RPM_RESUMING ||
	    dev->power.runtime_status == RPM_SUSPENDING) {
		if (rpmflags & (RPM_FLAG_ASYNC | RPM_FLAG_NOWAIT)) {
			if (dev->power.runtime_status == RPM_SUSPENDING)
				dev->power.deferred_resume = true;
			else
				retval = -EINPROGRESS;
			goto out;
		}
		if (dev->power.irq_safe) {
			spin_unlock(&dev->power.lock);
			cpu_relax();
			spin_lock(&dev->power.lock);
			goto repeat;
		}
		rpm_wait_while(dev, [dev] {
			return dev->power.runtime_status == RPM_RESUMING ||
			       dev->power.runtime_status == RPM_SUSPENDING;
		});
		goto repeat;
	}

	// Without callbacks nothing needs the parent powered: being counted is enough, when the
	// parent's state allows it.
	if (dev->power.no_callbacks && !parent && dev->parent) {
		spin_lock(&dev->parent->power.lock);
		if (dev->parent->power.disable_depth > 0 || dev->parent->power.ignore_children ||
		    dev->parent->power.runtime_status == RPM_ACTIVE) {
			atomic_inc(&dev->parent->power.child_count);
			spin_unlock(&dev->parent->power.lock);
			retval = 1;
			goto no_callback;
		}
		spin_unlock(&dev->parent->power.lock);
	}

	if (rpmflags & RPM_FLAG_ASYNC) {
		rpm_queue_request(dev, RPM_REQ_RESUME);
		retval = 0;
		goto out;
	}

	if (!parent && dev->parent) {
		parent = dev->parent;
		// An interrupt-safe device's parent is held active by pm_runtime_irq_safe.
		if (dev->power.irq_safe)
			goto skip_parent;
		spin_unlock(&dev->power.lock);
		pm_runtime_get_noresume(parent);
		spin_lock(&parent->power.lock);
		if (!parent->power.disable_depth && !parent->power.ignore_children) {
			rpm_resume(parent, 0);
			if (parent->power.runtime_status != RPM_ACTIVE)
				retval = -EBUSY;
		}
		spin_unlock(&parent->power.lock);
		spin_lock(&dev->power.lock);
		if (retval)
			goto out;
		goto repeat;
	}
skip_parent:
	if (dev->power.no_callbacks)
		goto no_callback;

	__update_runtime_status(dev, RPM_RESUMING);
	callback = RPM_GET_CALLBACK(dev, runtime_resume);
	retval = rpm_callback(callback, dev);
	if (retval) {
		__update_runtime_status(dev, RPM_SUSPENDED);
		pm_runtime_cancel_pending(dev);
		wake_up_all(&dev->power.wait_queue);
		if (retval > 0)
			rpm_idle(dev, RPM_FLAG_ASYNC);
		goto out;
	}
no_callback:
	__update_runtime_status(dev, RPM_ACTIVE);
	if (parent)
		atomic_inc(&parent->power.child_count);
	wake_up_all(&dev->power.wait_queue);
	rpm_idle(dev, RPM_FLAG_ASYNC);
out:
	if (parent && !dev->power.irq_safe) {
		spin_unlock_irq(&dev->power.lock);
		pm_runtime_put(parent);
		spin_lock_irq(&dev->power.lock);
	}
	trace_rpm_return_int(dev, RPM_THIS_IP, retval);
	return retval;
}

static void pm_runtime_work(struct work_struct *work)
{
	struct device *dev = container_of(work, struct device, power.work);
	enum rpm_request req;

	spin_lock_irq(&dev->power.lock);
	if (!dev->power.request_pending)
		goto out;
	req = dev->power.request;
	dev->power.request = RPM_REQ_NONE;
	dev->power.request_pending = false;
	switch (req) {
	case RPM_REQ_NONE:
		break;
	case RPM_REQ_IDLE:
		rpm_idle(dev, RPM_FLAG_NOWAIT);
		break;
	case RPM_REQ_SUSPEND:
		rpm_suspend(dev, RPM_FLAG_NOWAIT);
		break;
	case RPM_REQ_AUTOSUSPEND:
		rpm_suspend(dev, RPM_FLAG_NOWAIT | RPM_FLAG_AUTO);
		break;
	case RPM_REQ_RESUME:
		rpm_resume(dev, RPM_FLAG_NOWAIT);
		break;
	}
out:
	spin_unlock_irq(&dev->power.lock);
}

static void pm_suspend_timer_fn(unsigned long data)
{
	struct device *dev = (struct device *)data;
	unsigned long flags;
	unsigned long expires;

	spin_lock_irqsave(&dev->power.lock, flags);
	expires = dev->power.timer_expires;
	// A cancelled or re-armed timer may still fire once: only a due expiry counts.
	if (expires > 0 && !time_after(expires, jiffies)) {
		dev->power.timer_expires = 0;
		rpm_suspend(dev, dev->power.timer_autosuspends ? (RPM_FLAG_ASYNC | RPM_FLAG_AUTO)
							       : RPM_FLAG_ASYNC);
	}
	spin_unlock_irqrestore(&dev->power.lock, flags);
}

int pm_schedule_suspend(struct device *dev, unsigned int delay)
{
	unsigned long flags;
	int retval;

	spin_lock_irqsave(&dev->power.lock, flags);
	if (!delay) {
		retval = rpm_suspend(dev, RPM_FLAG_ASYNC);
		goto out;
	}
	retval = rpm_check_suspend_allowed(dev);
	if (retval)
		goto out;
	pm_runtime_cancel_pending(dev);
	dev->power.timer_expires = jiffies + msecs_to_jiffies(delay);
	dev->power.timer_expires += !dev->power.timer_expires;
	dev->power.timer_autosuspends = 0;
	mod_timer(&dev->power.suspend_timer, dev->power.timer_expires);
out:
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return retval;
}
EXPORT_SYMBOL_GPL(pm_schedule_suspend);

// Synchronous calls may sleep in the callbacks or waiting for a transition: a due reschedule
// is taken first.
static void rpm_might_sleep(struct device *dev, int rpmflags)
{
	if (!(rpmflags & RPM_FLAG_ASYNC) && !dev->power.irq_safe)
		cond_resched();
}

// The idle and suspend entries: with RPM_FLAG_GET_PUT only the last reference's drop acts.
static int rpm_put_and(struct device *dev, int rpmflags, int (*step)(struct device *, int))
{
	unsigned long flags;
	int retval;

	rpm_might_sleep(dev, rpmflags);
	if (rpmflags & RPM_FLAG_GET_PUT) {
		if (!atomic_dec_and_test(&dev->power.usage_count))
			return 0;
	}
	spin_lock_irqsave(&dev->power.lock, flags);
	retval = step(dev, rpmflags);
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return retval;
}

int __pm_runtime_idle(struct device *dev, int rpmflags)
{
	return rpm_put_and(dev, rpmflags, rpm_idle);
}
EXPORT_SYMBOL_GPL(__pm_runtime_idle);

int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
	return rpm_put_and(dev, rpmflags, rpm_suspend);
}
EXPORT_SYMBOL_GPL(__pm_runtime_suspend);

int __pm_runtime_resume(struct device *dev, int rpmflags)
{
	unsigned long flags;
	int retval;

	rpm_might_sleep(dev, rpmflags);
	if (rpmflags & RPM_FLAG_GET_PUT)
		atomic_inc(&dev->power.usage_count);
	spin_lock_irqsave(&dev->power.lock, flags);
	retval = rpm_resume(dev, rpmflags);
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return retval;
}
EXPORT_SYMBOL_GPL(__pm_runtime_resume);

int __pm_runtime_set_status(struct device *dev, unsigned int status)
{
	struct device *parent = dev->parent;
	unsigned long flags;
	bool notify_parent = false;
	int error = 0;

	if (status != RPM_ACTIVE && status != RPM_SUSPENDED)
		return -EINVAL;

	spin_lock_irqsave(&dev->power.lock, flags);
	// Forcing the status of a working, enabled device would lie to its users.
	if (!dev->power.runtime_error && !dev->power.disable_depth) {
		error = -EAGAIN;
		goto out;
	}
	if (dev->power.runtime_status == status)
		goto out_set;
	if (status == RPM_SUSPENDED) {
		if (parent) {
			atomic_add_unless(&parent->power.child_count, -1, 0);
			notify_parent = !parent->power.ignore_children;
		}
		goto out_set;
	}
	if (parent) {
		spin_lock(&parent->power.lock);
		// An active child under a suspended parent that could resume is impossible.
		if (!parent->power.disable_depth && !parent->power.ignore_children &&
		    parent->power.runtime_status != RPM_ACTIVE)
			error = -EBUSY;
		else if (dev->power.runtime_status == RPM_SUSPENDED)
			atomic_inc(&parent->power.child_count);
		spin_unlock(&parent->power.lock);
		if (error)
			goto out;
	}
out_set:
	__update_runtime_status(dev, (enum rpm_status)status);
	dev->power.runtime_error = 0;
out:
	spin_unlock_irqrestore(&dev->power.lock, flags);
	if (notify_parent)
		pm_request_idle(parent);
	return error;
}
EXPORT_SYMBOL_GPL(__pm_runtime_set_status);

// Lock held with interrupts off; returns with nothing of the device's run-time PM in flight.
static void __pm_runtime_barrier(struct device *dev)
{
	pm_runtime_deactivate_timer(dev);
	if (dev->power.request_pending) {
		dev->power.request = RPM_REQ_NONE;
		spin_unlock_irq(&dev->power.lock);
		cancel_work_sync(&dev->power.work);
		spin_lock_irq(&dev->power.lock);
		dev->power.request_pending = false;
	}
	rpm_wait_while(dev, [dev] {
		return dev->power.runtime_status == RPM_RESUMING ||
		       dev->power.runtime_status == RPM_SUSPENDING || dev->power.idle_notification;
	});
}

int pm_runtime_barrier(struct device *dev)
{
	int retval = 0;

	pm_runtime_get_noresume(dev);
	spin_lock_irq(&dev->power.lock);
	if (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
		rpm_resume(dev, 0);
		retval = 1;
	}
	__pm_runtime_barrier(dev);
	spin_unlock_irq(&dev->power.lock);
	pm_runtime_put_noidle(dev);
	return retval;
}
EXPORT_SYMBOL_GPL(pm_runtime_barrier);

// The depth is a full counter: nested disables from the sleep phases, drivers and buses add up,
// and a narrow one would wrap to "enabled" under them.
void __pm_runtime_disable(struct device *dev, bool check_resume)
{
	spin_lock_irq(&dev->power.lock);
	if (dev->power.disable_depth > 0) {
		dev->power.disable_depth++;
		goto out;
	}
	// A resume asked for must happen before the device is frozen in its state.
	if (check_resume && dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
		pm_runtime_get_noresume(dev);
		rpm_resume(dev, 0);
		pm_runtime_put_noidle(dev);
	}
	if (!dev->power.disable_depth++)
		__pm_runtime_barrier(dev);
out:
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(__pm_runtime_disable);

void pm_runtime_enable(struct device *dev)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->power.lock, flags);
	if (dev->power.disable_depth > 0)
		dev->power.disable_depth--;
	else
		dev_warn(dev, "Unbalanced %s!\n", __func__);
	spin_unlock_irqrestore(&dev->power.lock, flags);
}
EXPORT_SYMBOL_GPL(pm_runtime_enable);

void pm_runtime_forbid(struct device *dev)
{
	spin_lock_irq(&dev->power.lock);
	if (!dev->power.runtime_auto)
		goto out;
	dev->power.runtime_auto = false;
	atomic_inc(&dev->power.usage_count);
	rpm_resume(dev, 0);
out:
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(pm_runtime_forbid);

void pm_runtime_allow(struct device *dev)
{
	spin_lock_irq(&dev->power.lock);
	if (dev->power.runtime_auto)
		goto out;
	dev->power.runtime_auto = true;
	if (atomic_dec_and_test(&dev->power.usage_count))
		rpm_idle(dev, RPM_FLAG_AUTO);
out:
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(pm_runtime_allow);

void pm_runtime_no_callbacks(struct device *dev)
{
	spin_lock_irq(&dev->power.lock);
	dev->power.no_callbacks = 1;
	spin_unlock_irq(&dev->power.lock);
	if (dev->kobj.state_in_sysfs)
		rpm_sysfs_remove(dev);
}
EXPORT_SYMBOL_GPL(pm_runtime_no_callbacks);

void pm_runtime_irq_safe(struct device *dev)
{
	if (dev->parent)
		pm_runtime_get_sync(dev->parent);
	spin_lock_irq(&dev->power.lock);
	dev->power.irq_safe = 1;
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(pm_runtime_irq_safe);

// A negative delay with autosuspend in use holds the device active through a usage reference,
// taken once and dropped once when that condition ends.
static void update_autosuspend(struct device *dev, int old_delay, int old_use)
{
	int delay = dev->power.autosuspend_delay;

	if (dev->power.use_autosuspend && delay < 0) {
		if (!old_use || old_delay >= 0) {
			atomic_inc(&dev->power.usage_count);
			rpm_resume(dev, 0);
		}
	} else {
		if (old_use && old_delay < 0)
			atomic_dec(&dev->power.usage_count);
		rpm_idle(dev, RPM_FLAG_AUTO);
	}
}

void pm_runtime_set_autosuspend_delay(struct device *dev, int delay)
{
	int old_delay, old_use;

	spin_lock_irq(&dev->power.lock);
	old_delay = dev->power.autosuspend_delay;
	old_use = dev->power.use_autosuspend;
	dev->power.autosuspend_delay = delay;
	update_autosuspend(dev, old_delay, old_use);
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(pm_runtime_set_autosuspend_delay);

void __pm_runtime_use_autosuspend(struct device *dev, bool use)
{
	int old_delay, old_use;

	spin_lock_irq(&dev->power.lock);
	old_delay = dev->power.autosuspend_delay;
	old_use = dev->power.use_autosuspend;
	dev->power.use_autosuspend = use;
	update_autosuspend(dev, old_delay, old_use);
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(__pm_runtime_use_autosuspend);

static DEFINE_MUTEX(dev_hotplug_mutex);

static int dev_memalloc_noio(struct device *dev, void *)
{
	return dev->power.memalloc_noio;
}

// A device whose resume I/O depends on (a disk's controller, say) must not do I/O in its
// callbacks' allocations, nor may any device above it.
void pm_runtime_set_memalloc_noio(struct device *dev, bool enable)
{
	mutex_lock(&dev_hotplug_mutex);
	for (;;) {
		bool enabled;

		spin_lock_irq(&dev->power.lock);
		enabled = dev->power.memalloc_noio;
		dev->power.memalloc_noio = enable;
		spin_unlock_irq(&dev->power.lock);
		// Already set: the ancestors have it too.
		if (enabled && enable)
			break;
		dev = dev->parent;
		// A parent keeps it while another child still needs it.
		if (!dev || (!enable && device_for_each_child(dev, NULL, dev_memalloc_noio)))
			break;
	}
	mutex_unlock(&dev_hotplug_mutex);
}
EXPORT_SYMBOL_GPL(pm_runtime_set_memalloc_noio);

int pm_runtime_force_suspend(struct device *dev)
{
	pm_callback_t callback;
	int ret;

	pm_runtime_disable(dev);
	if (pm_runtime_status_suspended(dev))
		return 0;
	callback = RPM_GET_CALLBACK(dev, runtime_suspend);
	if (!callback) {
		ret = -ENOSYS;
		goto err;
	}
	ret = callback(dev);
	if (ret)
		goto err;
	pm_runtime_set_suspended(dev);
	return 0;
err:
	pm_runtime_enable(dev);
	return ret;
}
EXPORT_SYMBOL_GPL(pm_runtime_force_suspend);

int pm_runtime_force_resume(struct device *dev)
{
	pm_callback_t callback;
	int ret;

	callback = RPM_GET_CALLBACK(dev, runtime_resume);
	if (!callback) {
		ret = -ENOSYS;
		goto out;
	}
	ret = callback(dev);
	if (ret)
		goto out;
	pm_runtime_set_active(dev);
	pm_runtime_mark_last_busy(dev);
out:
	pm_runtime_enable(dev);
	return ret;
}
EXPORT_SYMBOL_GPL(pm_runtime_force_resume);

// A new device is disabled and suspended until its bus or driver says otherwise.
void pm_runtime_init(struct device *dev)
{
	dev->power.runtime_status = RPM_SUSPENDED;
	dev->power.ignore_children = false;
	atomic_set(&dev->power.usage_count, 0);
	dev->power.runtime_error = 0;
	atomic_set(&dev->power.child_count, 0);
	dev->power.disable_depth = 1;
	dev->power.runtime_auto = true;
	dev->power.request_pending = false;
	dev->power.request = RPM_REQ_NONE;
	dev->power.deferred_resume = false;
	dev->power.idle_notification = false;
	dev->power.accounting_timestamp = jiffies;
	INIT_WORK(&dev->power.work, pm_runtime_work);
	dev->power.timer_expires = 0;
	setup_timer(&dev->power.suspend_timer, pm_suspend_timer_fn, (unsigned long)dev);
	init_waitqueue_head(&dev->power.wait_queue);
}

void pm_runtime_remove(struct device *dev)
{
	__pm_runtime_disable(dev, false);
	// The barrier's del_timer leaves a callback already running on another CPU, waiting for the
	// lock; the device may be freed once we return, so wait for it here. Disabled runtime PM
	// never arms the timer again.
	del_timer_sync(&dev->power.suspend_timer);
	if (dev->power.runtime_status == RPM_ACTIVE)
		pm_runtime_set_suspended(dev);
	if (dev->power.irq_safe && dev->parent)
		pm_runtime_put(dev->parent);
}

int dev_pm_domain_attach(struct device *dev, bool power_on)
{
	return acpi_dev_pm_attach(dev, power_on) ? -ENODEV : 0;
}
EXPORT_SYMBOL_GPL(dev_pm_domain_attach);

void dev_pm_domain_detach(struct device *dev, bool power_off)
{
	if (dev->pm_domain && dev->pm_domain->detach)
		dev->pm_domain->detach(dev, power_off);
}
EXPORT_SYMBOL_GPL(dev_pm_domain_detach);

