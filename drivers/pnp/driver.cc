// The pnp bus: drivers bind by identifier tables, probing activates or disables a device as the
// driver's flags ask, and power management stops and restarts devices through their protocol.
#include <norvo/pnp.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/console.h>
#include "base.h"

// Characters 4 to 7 are hexadecimal digits: either side's 'X' is a wildcard, otherwise case
// does not count. The vendor letters must match exactly.
static int compare_func(const char *a, const char *b)
{
	for (int i = 3; i < 7; i++) {
		if (a[i] != 'X' && b[i] != 'X' && toupper(a[i]) != toupper(b[i]))
			return 0;
	}
	return 1;
}

// Walks the whole identifier chain from pos, so a compatible identifier matches as well as the
// first one. An id that is not exactly seven characters long matches nothing. "ANYDEVS" matches
// any device that has at least one identifier; an empty chain is refused before that test.
int compare_pnp_id(struct pnp_id *pos, const char *id)
{
	if (!pos || !id || strlen(id) != 7)
		return 0;
	if (memcmp(id, "ANYDEVS", 7) == 0)
		return 1;
	while (pos) {
		if (memcmp(pos->id, id, 3) == 0 && compare_func(pos->id, id))
			return 1;
		pos = pos->next;
	}
	return 0;
}
EXPORT_SYMBOL(compare_pnp_id);

int pnp_match_device_table(struct pnp_dev *dev, const struct pnp_device_id **match,
			   const struct pnp_device_id *table)
{
	const struct pnp_device_id *drv_id = table;

	if (!drv_id)
		return 0;
	// An entry with an empty id ends the table. The first matching entry wins, so the order of a
	// driver's table decides which entry its probe receives.
	while (*drv_id->id) {
		if (compare_pnp_id(dev->id, (const char *)drv_id->id)) {
			// Written only on a hit; pnp_bus_match passes NULL because it needs just the yes or
			// no.
			if (match)
				*match = drv_id;
			return 1;
		}
		drv_id++;
	}
	return 0;
}

int pnp_device_attach(struct pnp_dev *pnp_dev)
{
	// Test and change happen under one hold of pnp_lock, so of two callers claiming the same
	// device one gets -EBUSY.
	mutex_lock(&pnp_lock);
	if (pnp_dev->status != PNP_READY) {
		mutex_unlock(&pnp_lock);
		return -EBUSY;
	}
	pnp_dev->status = PNP_ATTACHED;
	mutex_unlock(&pnp_lock);
	return 0;
}
EXPORT_SYMBOL(pnp_device_attach);

void pnp_device_detach(struct pnp_dev *pnp_dev)
{
	mutex_lock(&pnp_lock);
	if (pnp_dev->status == PNP_ATTACHED)
		pnp_dev->status = PNP_READY;
	mutex_unlock(&pnp_lock);
	// Runs after pnp_lock is released, and whether or not the status was PNP_ATTACHED.
	pnp_disable_dev(pnp_dev);
}
EXPORT_SYMBOL(pnp_device_detach);

static int pnp_device_probe(struct device *dev)
{
	struct pnp_driver *pnp_drv = to_pnp_driver(dev->driver);
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	const struct pnp_device_id *dev_id = NULL;
	int error;

	error = pnp_device_attach(pnp_dev);
	if (error < 0)
		return error;

	if (pnp_dev->active == 0) {
		if (!(pnp_drv->flags & PNP_DRIVER_RES_DO_NOT_CHANGE)) {
			error = pnp_activate_dev(pnp_dev);
			if (error < 0)
				return error;
		}
	} else if ((pnp_drv->flags & PNP_DRIVER_RES_DISABLE) == PNP_DRIVER_RES_DISABLE) {
		error = pnp_disable_dev(pnp_dev);
		if (error < 0)
			return error;
	}
	error = 0;
	if (pnp_drv->probe) {
		// The bus match did not keep its table entry, so it is looked up again for the driver's
		// probe.
		if (pnp_match_device_table(pnp_dev, &dev_id, pnp_drv->id_table))
			error = pnp_drv->probe(pnp_dev, dev_id);
	}
	// Only negative values are failures; a positive return from probe still binds the driver.
	if (error < 0) {
		pnp_device_detach(pnp_dev);
		return error;
	}
	pnp_dev->driver = pnp_drv;
	return 0;
}

static int pnp_device_remove(struct device *dev)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *drv = pnp_dev->driver;

	// The driver's remove runs before the detach, while the device has not yet been disabled by
	// it.
	if (drv) {
		if (drv->remove)
			drv->remove(pnp_dev);
		pnp_dev->driver = NULL;
	}
	pnp_device_detach(pnp_dev);
	return 0;
}

static void pnp_device_shutdown(struct device *dev)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *drv = pnp_dev->driver;

	if (drv && drv->shutdown)
		drv->shutdown(pnp_dev);
}

static int pnp_bus_match(struct device *dev, struct device_driver *drv)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *pnp_drv = to_pnp_driver(drv);

	return pnp_match_device_table(pnp_dev, NULL, pnp_drv->id_table);
}

static bool pnp_keeps_running(struct pnp_dev *dev)
{
	// A console device stays powered when console suspend is turned off, so that messages still
	// get out during the transition.
	return (dev->capabilities & PNP_CONSOLE) && !console_suspend_enabled;
}

// Works from the driver down to the hardware: both driver callbacks run while the device still
// operates, then the device is stopped, then the protocol is told. The first error from a driver
// callback or from pnp_stop_dev ends the sequence, and the later steps do not run. A device
// without a bound driver is left as it is.
int __pnp_bus_suspend(struct device *dev, int event)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *pnp_drv = pnp_dev->driver;
	pm_message_t state = { .event = event };
	int error;

	if (!pnp_drv)
		return 0;

	if (pnp_drv->driver.pm && pnp_drv->driver.pm->suspend) {
		error = pnp_drv->driver.pm->suspend(dev);
		suspend_report_result(pnp_drv->driver.pm->suspend, error);
		if (error)
			return error;
	}
	if (pnp_drv->suspend) {
		error = pnp_drv->suspend(pnp_dev, state);
		if (error)
			return error;
	}
	if (pnp_dev->protocol->disable && (pnp_dev->capabilities & PNP_DISABLE) &&
	    !pnp_keeps_running(pnp_dev)) {
		error = pnp_stop_dev(pnp_dev);
		if (error)
			return error;
	}
	if (pnp_dev->protocol->suspend && !pnp_keeps_running(pnp_dev))
		pnp_dev->protocol->suspend(pnp_dev, state);
	return 0;
}

static int pnp_bus_suspend(struct device *dev)
{
	return __pnp_bus_suspend(dev, PM_EVENT_SUSPEND);
}

static int pnp_bus_freeze(struct device *dev)
{
	return __pnp_bus_suspend(dev, PM_EVENT_FREEZE);
}

static int pnp_bus_poweroff(struct device *dev)
{
	return __pnp_bus_suspend(dev, PM_EVENT_HIBERNATE);
}

// Undoes __pnp_bus_suspend in reverse: the protocol first, then the device's resources through
// pnp_start_dev, and the driver callbacks last, since they may touch registers that answer only
// once the device is started.
int pnp_bus_resume(struct device *dev)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *pnp_drv = pnp_dev->driver;
	int error;

	if (!pnp_drv)
		return 0;
	if (pnp_dev->protocol->resume) {
		error = pnp_dev->protocol->resume(pnp_dev);
		if (error)
			return error;
	}
	if (pnp_can_write(pnp_dev)) {
		error = pnp_start_dev(pnp_dev);
		if (error)
			return error;
	}
	if (pnp_drv->driver.pm && pnp_drv->driver.pm->resume) {
		error = pnp_drv->driver.pm->resume(dev);
		if (error)
			return error;
	}
	if (pnp_drv->resume)
		return pnp_drv->resume(pnp_dev);
	return 0;
}

// The three ways down differ only in the event a driver's suspend receives; the three ways back
// share one path.
static const struct dev_pm_ops pnp_bus_dev_pm_ops = {
	.suspend = pnp_bus_suspend,
	.resume = pnp_bus_resume,
	.freeze = pnp_bus_freeze,
	.thaw = pnp_bus_resume,
	.poweroff = pnp_bus_poweroff,
	.restore = pnp_bus_resume,
};

struct bus_type pnp_bus_type = {
	.name = "pnp",
	.match = pnp_bus_match,
	.probe = pnp_device_probe,
	.remove = pnp_device_remove,
	.shutdown = pnp_device_shutdown,
	.pm = &pnp_bus_dev_pm_ops,
};
EXPORT_SYMBOL(pnp_bus_type);

int pnp_register_driver(struct pnp_driver *drv)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pnp_bus_type;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(pnp_register_driver);

void pnp_unregister_driver(struct pnp_driver *drv)
{
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(pnp_unregister_driver);

static int __init pnp_init(void)
{
	// Set before the bus is registered so that every device added later gets the files. The
	// core_initcall level runs ahead of device_initcall, at which the ISA scan starts adding
	// devices.
	pnp_bus_type.dev_groups = pnp_dev_groups;
	return bus_register(&pnp_bus_type);
}
core_initcall(pnp_init);
