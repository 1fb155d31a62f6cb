// Ready-made callbacks for buses and power domains with nothing of their own to do in a phase:
// each forwards to the bound driver's slot, and a missing driver or slot is success.
#include <norvo/pm_runtime.h>
#include <norvo/device.h>
#include <norvo/export.h>

// Each int-returning wrapper picks one dev_pm_ops slot at compile time as a pointer to member and
// lets a shared helper find the driver's table at call time, so nothing is cached between calls.
// The driver's return value goes back to the caller unchanged. Completion is handled apart: it has
// no result to return, and it ends with an idle request.
typedef int (*dev_pm_ops::*pm_slot_t)(struct device *);

// With no driver bound, no table or an empty slot this yields 0; if the slot's function returns
// -EBUSY, the caller gets -EBUSY.
static int forward(struct device *dev, pm_slot_t slot)
{
	const struct dev_pm_ops *pm = dev->driver ? dev->driver->pm : NULL;

	// The table is tested before the slot is read through it. The parentheses around pm->*slot are
	// required, since a call binds tighter than ->*.
	return pm && pm->*slot ? (pm->*slot)(dev) : 0;
}

int pm_generic_runtime_suspend(struct device *dev)
{
	return forward(dev, &dev_pm_ops::runtime_suspend);
}
EXPORT_SYMBOL_GPL(pm_generic_runtime_suspend);

int pm_generic_runtime_resume(struct device *dev)
{
	return forward(dev, &dev_pm_ops::runtime_resume);
}
EXPORT_SYMBOL_GPL(pm_generic_runtime_resume);

// Positive results pass through as well as errors, since nothing here reduces the value to success
// or failure.
int pm_generic_prepare(struct device *dev)
{
	return forward(dev, &dev_pm_ops::prepare);
}

int pm_generic_suspend_noirq(struct device *dev)
{
	return forward(dev, &dev_pm_ops::suspend_noirq);
}
EXPORT_SYMBOL_GPL(pm_generic_suspend_noirq);

int pm_generic_suspend_late(struct device *dev)
{
	return forward(dev, &dev_pm_ops::suspend_late);
}
EXPORT_SYMBOL_GPL(pm_generic_suspend_late);

int pm_generic_suspend(struct device *dev)
{
	return forward(dev, &dev_pm_ops::suspend);
}
EXPORT_SYMBOL_GPL(pm_generic_suspend);

int pm_generic_freeze_noirq(struct device *dev)
{
	return forward(dev, &dev_pm_ops::freeze_noirq);
}
EXPORT_SYMBOL_GPL(pm_generic_freeze_noirq);

int pm_generic_freeze_late(struct device *dev)
{
	return forward(dev, &dev_pm_ops::freeze_late);
}
EXPORT_SYMBOL_GPL(pm_generic_freeze_late);

// No slot stands in for another: a driver that fills only suspend gets 0 here and its suspend is
// not run.
int pm_generic_freeze(struct device *dev)
{
	return forward(dev, &dev_pm_ops::freeze);
}
EXPORT_SYMBOL_GPL(pm_generic_freeze);

int pm_generic_poweroff_noirq(struct device *dev)
{
	return forward(dev, &dev_pm_ops::poweroff_noirq);
}
EXPORT_SYMBOL_GPL(pm_generic_poweroff_noirq);

int pm_generic_poweroff_late(struct device *dev)
{
	return forward(dev, &dev_pm_ops::poweroff_late);
}
EXPORT_SYMBOL_GPL(pm_generic_poweroff_late);

int pm_generic_poweroff(struct device *dev)
{
	return forward(dev, &dev_pm_ops::poweroff);
}
EXPORT_SYMBOL_GPL(pm_generic_poweroff);

int pm_generic_thaw_noirq(struct device *dev)
{
	return forward(dev, &dev_pm_ops::thaw_noirq);
}
EXPORT_SYMBOL_GPL(pm_generic_thaw_noirq);

int pm_generic_thaw_early(struct device *dev)
{
	return forward(dev, &dev_pm_ops::thaw_early);
}
EXPORT_SYMBOL_GPL(pm_generic_thaw_early);

int pm_generic_thaw(struct device *dev)
{
	return forward(dev, &dev_pm_ops::thaw);
}
EXPORT_SYMBOL_GPL(pm_generic_thaw);

int pm_generic_resume_noirq(struct device *dev)
{
	return forward(dev, &dev_pm_ops::resume_noirq);
}
EXPORT_SYMBOL_GPL(pm_generic_resume_noirq);

int pm_generic_resume_early(struct device *dev)
{
	return forward(dev, &dev_pm_ops::resume_early);
}
EXPORT_SYMBOL_GPL(pm_generic_resume_early);

int pm_generic_resume(struct device *dev)
{
	return forward(dev, &dev_pm_ops::resume);
}
EXPORT_SYMBOL_GPL(pm_generic_resume);

int pm_generic_restore_noirq(struct device *dev)
{
	return forward(dev, &dev_pm_ops::restore_noirq);
}
EXPORT_SYMBOL_GPL(pm_generic_restore_noirq);

int pm_generic_restore_early(struct device *dev)
{
	return forward(dev, &dev_pm_ops::restore_early);
}
EXPORT_SYMBOL_GPL(pm_generic_restore_early);

// Likewise, a driver that wants its resume work done on restore must fill this slot too.
int pm_generic_restore(struct device *dev)
{
	return forward(dev, &dev_pm_ops::restore);
}
EXPORT_SYMBOL_GPL(pm_generic_restore);


// Devices left unused since before the transition may suspend now.
void pm_generic_complete(struct device *dev)
{
	// The lookup is repeated here because complete returns void and so does not fit pm_slot_t.
	const struct dev_pm_ops *pm = dev->driver ? dev->driver->pm : NULL;

	if (pm && pm->complete)
		pm->complete(dev);
	// Reached even without a driver callback, and placed after it so the driver's completion work
	// has run before idling is requested.
	pm_request_idle(dev);
}
