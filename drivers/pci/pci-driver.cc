// The "pci" bus type: matching a function against a driver (identifiers added at run time
// first, then the driver's table, with the administrator's override deciding before both),
// probe, remove and shutdown, the uevent variables, and the new_id/remove_id driver files.
//
// Locks: a driver's `dynids.lock` guards its run-time identifiers; probe and remove run under
// the driver core's device lock.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/pm_runtime.h>
#include "pci.h"

bool pci_match_one_device(const struct pci_device_id *id, const struct pci_dev *dev)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_ ^ dev->class_) & id->class_mask);
}

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids)
		return NULL;
	while (ids->vendor || ids->subvendor || ids->class_mask) {
		if (pci_match_one_device(ids, dev))
			return ids;
		ids++;
	}
	return NULL;
}

static const struct pci_device_id pci_device_id_any = {
	.vendor = PCI_ANY_ID,
	.device = PCI_ANY_ID,
	.subvendor = PCI_ANY_ID,
	.subdevice = PCI_ANY_ID,
};

const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
	struct pci_dynid *dynid;
	const struct pci_device_id *found_id = NULL;

	if (dev->driver_override && strcmp(dev->driver_override, drv->name))
		return NULL;
	spin_lock(&drv->dynids.lock);
	list_for_each_entry(dynid, &drv->dynids.list, node) {
		if (pci_match_one_device(&dynid->id, dev)) {
			found_id = &dynid->id;
			break;
		}
	}
	spin_unlock(&drv->dynids.lock);
	if (!found_id)
		found_id = pci_match_id(drv->id_table, dev);
	// An override names this driver: it binds whatever its table says.
	if (!found_id && dev->driver_override)
		found_id = &pci_device_id_any;
	return found_id;
}

static int pci_bus_match(struct device *dev, struct device_driver *drv)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	if (!pci_dev->match_driver)
		return 0;
	return pci_match_device(to_pci_driver(drv), pci_dev) != NULL;
}

static int pci_device_probe(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = to_pci_driver(dev->driver);
	const struct pci_device_id *id;
	int error;

	pci_dev_get(pci_dev);
	if (pci_dev->driver || !drv->probe)
		return 0;
	id = pci_match_device(drv, pci_dev);
	if (!id) {
		pci_dev_put(pci_dev);
		return -ENODEV;
	}
	pm_runtime_get_sync(dev);
	pci_dev->driver = drv;
	error = drv->probe(pci_dev, id);
	if (error < 0) {
		pci_dev->driver = NULL;
		pm_runtime_put_sync(dev);
		pci_dev_put(pci_dev);
		return error;
	}
	if (error > 0)
		dev_warn(dev, "Driver probe function unexpectedly returned %d\n", error);
	return 0;
}

static int pci_device_remove(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	if (drv) {
		if (drv->remove) {
			pm_runtime_get_sync(dev);
			drv->remove(pci_dev);
			pm_runtime_put_noidle(dev);
		}
		pci_dev->driver = NULL;
		// Probe's hold on the function ends with the binding.
		pm_runtime_put_sync(dev);
	}
	// The driver may have left the function in any state.
	if (pci_dev->current_state == PCI_D0)
		pci_dev->current_state = PCI_UNKNOWN;
	pci_dev_put(pci_dev);
	return 0;
}

static void pci_device_shutdown(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	if (drv && drv->shutdown)
		drv->shutdown(pci_dev);
}

static int pci_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct pci_dev *pdev;

	if (!dev)
		return -ENODEV;
	pdev = to_pci_dev(dev);
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor,
			   pdev->subsystem_device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
		return -ENOMEM;
	if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X",
			   pdev->vendor, pdev->device, pdev->subsystem_vendor, pdev->subsystem_device,
			   (u8)(pdev->class_ >> 16), (u8)(pdev->class_ >> 8), (u8)(pdev->class_)))
		return -ENOMEM;
	return 0;
}

// ---- power management ---------------------------------------------------------------------------

// The platform's own table of sleep hooks: empty on this platform, consulted slot by slot.
static const struct dev_pm_ops pcibios_pm_ops = {};

static bool pci_has_legacy_pm_support(struct pci_dev *pci_dev)
{
	struct pci_driver *drv = pci_dev->driver;
	bool ret = drv && (drv->suspend || drv->suspend_late || drv->resume || drv->resume_early);

	// Legacy hooks win; a driver that has both is confused about which one runs.
	WARN(ret && drv->driver.pm, "driver %s device %04x:%04x\n", drv->name, pci_dev->vendor,
	     pci_dev->device);
	return ret;
}

static void pci_pm_default_resume(struct pci_dev *pci_dev)
{
	pci_fixup_device(pci_fixup_resume, pci_dev);
	if (!pci_dev->subordinate)
		pci_enable_wake(pci_dev, PCI_D0, false);
}

static void pci_pm_default_resume_early(struct pci_dev *pci_dev)
{
	pci_power_up(pci_dev);
	pci_restore_state(pci_dev);
	pci_fixup_device(pci_fixup_resume_early, pci_dev);
}

static int pci_restore_standard_config(struct pci_dev *pci_dev)
{
	pci_update_current_state(pci_dev, PCI_UNKNOWN);
	if (pci_dev->current_state != PCI_D0) {
		int error = pci_set_power_state(pci_dev, PCI_D0);
		if (error)
			return error;
	}
	pci_restore_state(pci_dev);
	return 0;
}

static int pci_reenable_master(struct pci_dev *pci_dev)
{
	int retval = pci_reenable_device(pci_dev);

	// Re-enabling does not touch bus mastering: give it back explicitly.
	if (pci_dev->is_busmaster)
		pci_set_master(pci_dev);
	return retval;
}

static void pci_pm_set_unknown_state(struct pci_dev *pci_dev)
{
	if (pci_dev->current_state == PCI_D0)
		pci_dev->current_state = PCI_UNKNOWN;
}

static void pci_pm_default_suspend(struct pci_dev *pci_dev)
{
	// A bridge keeps mastering for what is behind it.
	if (!pci_is_bridge(pci_dev) || !pci_dev->subordinate)
		pci_disable_enabled_device(pci_dev);
}

// A driver that put its device to sleep itself without saving its state leaves the core
// nothing to restore later: say so once, and keep the core's hands off the state it chose.
static bool pci_not_saved(struct pci_dev *pci_dev, pci_power_t prev, void *fn, bool legacy)
{
	if (pci_dev->state_saved || pci_dev->current_state == PCI_D0 ||
	    pci_dev->current_state == PCI_UNKNOWN)
		return false;
	if (pci_dev->current_state != prev) {
		if (legacy)
			WARN_ONCE(1, "PCI PM: Device state not saved by %pF\n", fn);
		else
			WARN_ONCE(1, "PCI PM: State of device not saved by %pF\n", fn);
	}
	return true;
}

static int pci_legacy_suspend(struct device *dev, int event)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	if (drv && drv->suspend) {
		pci_power_t prev = pci_dev->current_state;
		int error = drv->suspend(pci_dev, event);
		suspend_report_result(drv->suspend, error);
		if (error)
			return error;
		pci_not_saved(pci_dev, prev, (void *)drv->suspend, true);
	}
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	return 0;
}

static int pci_legacy_suspend_late(struct device *dev, int event)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	if (drv && drv->suspend_late) {
		pci_power_t prev = pci_dev->current_state;
		int error = drv->suspend_late(pci_dev, event);
		suspend_report_result(drv->suspend_late, error);
		if (error)
			return error;
		if (pci_not_saved(pci_dev, prev, (void *)drv->suspend_late, true))
			goto fixup;
	}
	if (!pci_dev->state_saved)
		pci_save_state(pci_dev);
	pci_pm_set_unknown_state(pci_dev);
fixup:
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	return 0;
}

static int pci_legacy_resume_early(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	return drv && drv->resume_early ? drv->resume_early(pci_dev) : 0;
}

static int pci_legacy_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	pci_fixup_device(pci_fixup_resume, pci_dev);
	return drv && drv->resume ? drv->resume(pci_dev) : pci_reenable_master(pci_dev);
}

static const struct dev_pm_ops *pci_driver_pm(struct device *dev)
{
	return dev->driver ? dev->driver->pm : NULL;
}

// Runs a driver callback of a suspend phase with the not-saved check; the result is the
// callback's error, or 1 when the driver left its device asleep without saving it.
static int pci_pm_driver_cb(struct pci_dev *pci_dev, int (*cb)(struct device *))
{
	pci_power_t prev = pci_dev->current_state;
	int error = cb(&pci_dev->dev);

	suspend_report_result(cb, error);
	if (error)
		return error;
	return pci_not_saved(pci_dev, prev, (void *)cb, false) ? 1 : 0;
}

static int pci_pm_prepare(struct device *dev)
{
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (dev->power.ignore_children)
		pm_runtime_resume(dev);
	if (pm && pm->prepare) {
		int error = pm->prepare(dev);
		if (error)
			return error;
	}
	return pci_dev_keep_suspended(to_pci_dev(dev));
}

static int pci_pm_suspend(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, PM_EVENT_SUSPEND);
	if (!pm) {
		pci_pm_default_suspend(pci_dev);
		goto fixup;
	}
	pm_runtime_resume(dev);
	pci_dev->state_saved = false;
	if (pm->suspend) {
		int error = pci_pm_driver_cb(pci_dev, pm->suspend);
		if (error < 0)
			return error;
	}
fixup:
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	return 0;
}

// Some firmware powers off an EHCI controller whose command register is nonzero, even when it
// already sleeps in D3.
static void pci_pm_quiet_ehci(struct pci_dev *pci_dev)
{
	if (pci_dev->class_ == 0x0c0320)
		pci_write_config_word(pci_dev, PCI_COMMAND, 0);
}

static int pci_pm_suspend_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev, PM_EVENT_SUSPEND);
	if (!pm) {
		pci_save_state(pci_dev);
		goto fixup;
	}
	if (pm->suspend_noirq) {
		int error = pci_pm_driver_cb(pci_dev, pm->suspend_noirq);
		if (error < 0)
			return error;
		if (error > 0)
			goto fixup;
	} else if (pci_not_saved(pci_dev, pci_dev->current_state, NULL, false)) {
		// The suspend phase's driver put it to sleep unsaved: leave it as the driver chose.
		goto fixup;
	}
	if (!pci_dev->state_saved) {
		pci_save_state(pci_dev);
		if (!pci_dev->subordinate)
			pci_prepare_to_sleep(pci_dev);
	}
	pci_pm_set_unknown_state(pci_dev);
	pci_pm_quiet_ehci(pci_dev);
fixup:
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	return 0;
}

static int pci_pm_resume_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	pci_pm_default_resume_early(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume_early(dev);
	if (pm && pm->resume_noirq)
		return pm->resume_noirq(dev);
	return 0;
}

static int pci_pm_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	// The suspend error path comes here without a saved state.
	if (pci_dev->state_saved)
		pci_restore_standard_config(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);
	pci_pm_default_resume(pci_dev);
	if (pm)
		return pm->resume ? pm->resume(dev) : 0;
	return pci_reenable_master(pci_dev);
}

static int pci_pm_freeze(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, PM_EVENT_FREEZE);
	if (!pm) {
		pci_pm_default_suspend(pci_dev);
		return 0;
	}
	pm_runtime_resume(dev);
	pci_dev->state_saved = false;
	if (pm->freeze) {
		int error = pm->freeze(dev);
		suspend_report_result(pm->freeze, error);
		if (error)
			return error;
	}
	if (pcibios_pm_ops.freeze)
		return pcibios_pm_ops.freeze(dev);
	return 0;
}

static int pci_pm_freeze_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev, PM_EVENT_FREEZE);
	if (pm && pm->freeze_noirq) {
		int error = pm->freeze_noirq(dev);
		suspend_report_result(pm->freeze_noirq, error);
		if (error)
			return error;
	}
	if (!pci_dev->state_saved)
		pci_save_state(pci_dev);
	pci_pm_set_unknown_state(pci_dev);
	if (pcibios_pm_ops.freeze_noirq)
		return pcibios_pm_ops.freeze_noirq(dev);
	return 0;
}

static int pci_pm_thaw_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (pcibios_pm_ops.thaw_noirq) {
		int error = pcibios_pm_ops.thaw_noirq(dev);
		if (error)
			return error;
	}
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume_early(dev);
	pci_update_current_state(pci_dev, PCI_D0);
	if (pm && pm->thaw_noirq)
		return pm->thaw_noirq(dev);
	return 0;
}

static int pci_pm_thaw(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);
	int error = 0;

	if (pcibios_pm_ops.thaw) {
		error = pcibios_pm_ops.thaw(dev);
		if (error)
			return error;
	}
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);
	if (pm) {
		if (pm->thaw)
			error = pm->thaw(dev);
	} else {
		pci_reenable_master(pci_dev);
	}
	pci_dev->state_saved = false;
	return error;
}

static int pci_pm_poweroff(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, PM_EVENT_HIBERNATE);
	if (!pm) {
		pci_pm_default_suspend(pci_dev);
		goto fixup;
	}
	pm_runtime_resume(dev);
	pci_dev->state_saved = false;
	if (pm->poweroff) {
		int error = pm->poweroff(dev);
		suspend_report_result(pm->poweroff, error);
		if (error)
			return error;
	}
fixup:
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	if (pcibios_pm_ops.poweroff)
		return pcibios_pm_ops.poweroff(dev);
	return 0;
}

static int pci_pm_poweroff_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev, PM_EVENT_HIBERNATE);
	if (!pm) {
		pci_fixup_device(pci_fixup_suspend_late, pci_dev);
		return 0;
	}
	if (pm->poweroff_noirq) {
		int error = pm->poweroff_noirq(dev);
		suspend_report_result(pm->poweroff_noirq, error);
		if (error)
			return error;
	}
	if (!pci_dev->state_saved && !pci_dev->subordinate)
		pci_prepare_to_sleep(pci_dev);
	pci_pm_quiet_ehci(pci_dev);
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	if (pcibios_pm_ops.poweroff_noirq)
		return pcibios_pm_ops.poweroff_noirq(dev);
	return 0;
}

static int pci_pm_restore_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (pcibios_pm_ops.restore_noirq) {
		int error = pcibios_pm_ops.restore_noirq(dev);
		if (error)
			return error;
	}
	pci_pm_default_resume_early(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume_early(dev);
	if (pm && pm->restore_noirq)
		return pm->restore_noirq(dev);
	return 0;
}

static int pci_pm_restore(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (pcibios_pm_ops.restore) {
		int error = pcibios_pm_ops.restore(dev);
		if (error)
			return error;
	}
	if (pci_dev->state_saved)
		pci_restore_standard_config(pci_dev);
	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);
	pci_pm_default_resume(pci_dev);
	if (pm)
		return pm->restore ? pm->restore(dev) : 0;
	return pci_reenable_master(pci_dev);
}

// An unbound function stays in D0: nothing knows how to bring it back.
static int pci_pm_runtime_suspend(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);
	int error;

	if (!pci_dev->driver)
		return 0;
	if (!pm || !pm->runtime_suspend)
		return -ENOSYS;
	pci_dev->state_saved = false;
	pci_dev->no_d3cold = false;
	error = pci_pm_driver_cb(pci_dev, pm->runtime_suspend);
	if (error < 0)
		return error;
	if (!pci_dev->d3cold_allowed)
		pci_dev->no_d3cold = true;
	pci_fixup_device(pci_fixup_suspend, pci_dev);
	if (error > 0)
		return 0;
	if (!pci_dev->state_saved) {
		pci_save_state(pci_dev);
		pci_finish_runtime_suspend(pci_dev);
	}
	return 0;
}

static int pci_pm_runtime_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);
	int rc;

	if (!pci_dev->driver)
		return 0;
	if (!pm || !pm->runtime_resume)
		return -ENOSYS;
	pci_restore_standard_config(pci_dev);
	pci_fixup_device(pci_fixup_resume_early, pci_dev);
	__pci_enable_wake(pci_dev, PCI_D0, true, false);
	pci_fixup_device(pci_fixup_resume, pci_dev);
	rc = pm->runtime_resume(dev);
	pci_dev->runtime_d3cold = false;
	return rc;
}

static int pci_pm_runtime_idle(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = pci_driver_pm(dev);

	if (!pci_dev->driver)
		return 0;
	if (!pm)
		return -ENOSYS;
	return pm->runtime_idle ? pm->runtime_idle(dev) : 0;
}

const struct dev_pm_ops pci_dev_pm_ops = {
	.prepare = pci_pm_prepare,
	.suspend = pci_pm_suspend,
	.resume = pci_pm_resume,
	.freeze = pci_pm_freeze,
	.thaw = pci_pm_thaw,
	.poweroff = pci_pm_poweroff,
	.restore = pci_pm_restore,
	.suspend_noirq = pci_pm_suspend_noirq,
	.resume_noirq = pci_pm_resume_noirq,
	.freeze_noirq = pci_pm_freeze_noirq,
	.thaw_noirq = pci_pm_thaw_noirq,
	.poweroff_noirq = pci_pm_poweroff_noirq,
	.restore_noirq = pci_pm_restore_noirq,
	.runtime_suspend = pci_pm_runtime_suspend,
	.runtime_resume = pci_pm_runtime_resume,
	.runtime_idle = pci_pm_runtime_idle,
};

struct bus_type pci_bus_type = {
	.name = "pci",
	.bus_groups = pci_bus_groups,
	.dev_groups = pci_dev_groups,
	.drv_groups = pci_drv_groups,
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
	.pm = &pci_dev_pm_ops,
};

static int __init pci_driver_init(void)
{
	return bus_register(&pci_bus_type);
}
postcore_initcall(pci_driver_init);

// ---- drivers ------------------------------------------------------------------------------------

int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device,
		  unsigned int subvendor, unsigned int subdevice, unsigned int class_,
		  unsigned int class_mask, unsigned long driver_data)
{
	struct pci_dynid *dynid = (struct pci_dynid *)kzalloc(sizeof(*dynid), GFP_KERNEL);

	if (!dynid)
		return -ENOMEM;
	dynid->id.vendor = vendor;
	dynid->id.device = device;
	dynid->id.subvendor = subvendor;
	dynid->id.subdevice = subdevice;
	dynid->id.class_ = class_;
	dynid->id.class_mask = class_mask;
	dynid->id.driver_data = driver_data;
	spin_lock(&drv->dynids.lock);
	list_add_tail(&dynid->node, &drv->dynids.list);
	spin_unlock(&drv->dynids.lock);
	return driver_attach(&drv->driver);
}

static void pci_free_dynids(struct pci_driver *drv)
{
	struct pci_dynid *dynid, *n;

	spin_lock(&drv->dynids.lock);
	list_for_each_entry_safe(dynid, n, &drv->dynids.list, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
	spin_unlock(&drv->dynids.lock);
}

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	spin_lock_init(&drv->dynids.lock);
	INIT_LIST_HEAD(&drv->dynids.list);
	return driver_register(&drv->driver);
}

void pci_unregister_driver(struct pci_driver *drv)
{
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
}

struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
	static struct pci_driver pci_compat_driver = { .name = "compat" };

	if (dev->driver)
		return dev->driver;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & RES_FLAG_BUSY)
			return &pci_compat_driver;
	return NULL;
}

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

// ---- new_id and remove_id -----------------------------------------------------------------------

static ssize_t new_id_store(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_driver *pdrv = to_pci_driver(driver);
	const struct pci_device_id *ids = pdrv->id_table;
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0,
					class_mask = 0;
	unsigned long driver_data = 0;
	int fields, retval = 0;

	fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice,
			&class_, &class_mask, &driver_data);
	if (fields < 2)
		return -EINVAL;
	if (fields != 7) {
		struct pci_dev *pdev = (struct pci_dev *)kzalloc(sizeof(*pdev), GFP_KERNEL);
		if (!pdev)
			return -ENOMEM;
		pdev->vendor = (u16)vendor;
		pdev->device = (u16)device;
		pdev->subsystem_vendor = (u16)subvendor;
		pdev->subsystem_device = (u16)subdevice;
		pdev->class_ = class_;
		if (pci_match_id(pdrv->id_table, pdev))
			retval = -EEXIST;
		kfree(pdev);
		if (retval)
			return retval;
	}
	// The driver must know what to do with the data it is handed.
	if (ids) {
		retval = -EINVAL;
		while (ids->vendor || ids->subvendor || ids->class_mask) {
			if (driver_data == ids->driver_data) {
				retval = 0;
				break;
			}
			ids++;
		}
		if (retval)
			return retval;
	}
	retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask,
			       driver_data);
	if (retval)
		return retval;
	return (ssize_t)count;
}
static DRIVER_ATTR(new_id, 0200, NULL, new_id_store);

static ssize_t remove_id_store(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_dynid *dynid, *n;
	struct pci_driver *pdrv = to_pci_driver(driver);
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0,
					class_mask = 0;
	int fields;
	ssize_t retval = -ENODEV;

	fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_,
			&class_mask);
	if (fields < 2)
		return -EINVAL;
	spin_lock(&pdrv->dynids.lock);
	list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node) {
		struct pci_device_id *id = &dynid->id;
		if ((id->vendor == vendor) && (id->device == device) &&
		    (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
		    (subdevice == PCI_ANY_ID || id->subdevice == subdevice) &&
		    !((id->class_ ^ class_) & class_mask)) {
			list_del(&dynid->node);
			kfree(dynid);
			retval = (ssize_t)count;
			break;
		}
	}
	spin_unlock(&pdrv->dynids.lock);
	return retval;
}
static DRIVER_ATTR(remove_id, 0200, NULL, remove_id_store);

static struct attribute *pci_drv_attrs[] = {
	&driver_attr_new_id.attr,
	&driver_attr_remove_id.attr,
	NULL,
};
static const struct attribute_group pci_drv_group = {
	.attrs = pci_drv_attrs,
};
const struct attribute_group *pci_drv_groups[] = {
	&pci_drv_group,
	NULL,
};
