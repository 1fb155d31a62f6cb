// Hot-plug on the device objects: the ordered queue that carries firmware notifications and
// eject requests, the generic bus-check, device-check and eject events of objects a scan
// handler claims, and the hot removal that takes a subtree offline, trims it and ejects it,
// with the firmware told the outcome through _OST.
//
// All of it runs on the ordered queue with the device-hot-plug lock, then acpi_scan_lock,
// held; the offline and online walks take each object's physical_node_lock in turn.
#include "internal.h"
#include <acpi/acpi_drivers.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/workqueue.h>

// ---- the hot-plug queue ----------------------------------------------------------------------

// STAND-IN: the ACPI OS services layer's "kacpi_hotplug" queue takes this one's place when the bus
// start-up joins; until then the device objects keep their own ordered queue of that name.
static struct workqueue_struct *acpi_hotplug_wq;
static DEFINE_MUTEX(acpi_hotplug_wq_lock);

static struct workqueue_struct *acpi_scan_wq(void)
{
	mutex_lock(&acpi_hotplug_wq_lock);
	if (!acpi_hotplug_wq)
		acpi_hotplug_wq = alloc_ordered_workqueue("kacpi_hotplug", 0);
	mutex_unlock(&acpi_hotplug_wq_lock);
	return acpi_hotplug_wq;
}

void acpi_scan_queue_work(struct work_struct *work)
{
	struct workqueue_struct *wq = acpi_scan_wq();

	if (wq)
		queue_work(wq, work);
	else
		schedule_work(work);
}

void acpi_scan_flush_hotplug(void)
{
	if (acpi_scan_wq())
		flush_workqueue(acpi_hotplug_wq);
}

struct acpi_hp_work {
	struct work_struct work;
	struct acpi_device *adev;
	u32 src;
};

static void acpi_hotplug_work_fn(struct work_struct *work)
{
	struct acpi_hp_work *hpw = container_of(work, struct acpi_hp_work, work);

	acpi_device_hotplug(hpw->adev, hpw->src);
	kfree(hpw);
}

int acpi_scan_hotplug_schedule(struct acpi_device *adev, u32 src)
{
	struct workqueue_struct *wq = acpi_scan_wq();
	struct acpi_hp_work *hpw;

	if (!wq)
		return -ENOMEM;
	hpw = (struct acpi_hp_work *)kmalloc(sizeof(*hpw), GFP_KERNEL);
	if (!hpw)
		return -ENOMEM;
	INIT_WORK(&hpw->work, acpi_hotplug_work_fn);
	hpw->adev = adev;
	hpw->src = src;
	if (!queue_work(wq, &hpw->work)) {
		kfree(hpw);
		return -EAGAIN;
	}
	return 0;
}

// ---- hot-plug ---------------------------------------------------------------------------------

// A warning that names the node by its full path.
static void __printf(2, 3) acpi_handle_warn_path(acpi_handle handle, const char *fmt, ...)
{
	struct acpi_buffer path = { ACPI_ALLOCATE_BUFFER, NULL };
	char msg[160];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &path)))
		path.pointer = NULL;
	pr_warn("ACPI: %s: %s", path.pointer ? (const char *)path.pointer : "<n/a>", msg);
	kfree(path.pointer);
}

bool acpi_scan_is_offline(struct acpi_device *adev, bool uevent)
{
	struct acpi_device_physical_node *pn;
	bool offline = true;

	mutex_lock(&adev->physical_node_lock);
	list_for_each_entry(pn, &adev->physical_node_list, node) {
		struct device *dev = pn->dev;

		if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline) {
			if (uevent)
				kobject_uevent(&dev->kobj, KOBJ_CHANGE);
			offline = false;
			break;
		}
	}
	mutex_unlock(&adev->physical_node_lock);
	return offline;
}

struct acpi_offline_walk {
	bool second_pass;
	struct device *failed; // the first device that would not go offline
	struct acpi_device *disabled;
};

static acpi_status acpi_bus_offline(acpi_handle handle, struct acpi_offline_walk *w)
{
	struct acpi_device_physical_node *pn;
	struct acpi_device *adev;
	acpi_status status = AE_OK;

	if (acpi_bus_get_device(handle, &adev))
		return AE_OK;
	if (adev->handler && !adev->handler->hotplug.enabled) {
		w->disabled = adev;
		return AE_SUPPORT;
	}
	mutex_lock(&adev->physical_node_lock);
	list_for_each_entry(pn, &adev->physical_node_list, node) {
		int ret;

		if (w->second_pass) {
			if (pn->put_online)
				continue;
		} else {
			pn->put_online = false;
		}
		ret = device_offline(pn->dev);
		if (acpi_force_hot_remove)
			continue;
		if (ret >= 0) {
			pn->put_online = !ret;
		} else {
			if (!w->failed)
				w->failed = pn->dev;
			if (w->second_pass) {
				status = AE_ERROR;
				break;
			}
		}
	}
	mutex_unlock(&adev->physical_node_lock);
	return status;
}

static acpi_status acpi_bus_offline_cb(acpi_handle handle, u32, void *data, void **)
{
	return acpi_bus_offline(handle, (struct acpi_offline_walk *)data);
}

static acpi_status acpi_bus_online(acpi_handle handle, u32, void *, void **)
{
	struct acpi_device_physical_node *pn;
	struct acpi_device *adev;

	if (acpi_bus_get_device(handle, &adev))
		return AE_OK;
	mutex_lock(&adev->physical_node_lock);
	list_for_each_entry(pn, &adev->physical_node_list, node) {
		if (pn->put_online) {
			device_online(pn->dev);
			pn->put_online = false;
		}
	}
	mutex_unlock(&adev->physical_node_lock);
	return AE_OK;
}

static void acpi_subtree_online(acpi_handle handle)
{
	acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_online, NULL, NULL,
			    NULL);
}

static int acpi_scan_try_to_offline(struct acpi_device *device)
{
	acpi_handle handle = device->handle;
	struct acpi_offline_walk w = {};
	acpi_status status;

	status = acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, NULL,
				     acpi_bus_offline_cb, &w, NULL);
	if (status == AE_SUPPORT) {
		dev_warn(&w.disabled->dev, "Offline disabled.\n");
		acpi_subtree_online(handle);
		return -EPERM;
	}
	acpi_bus_offline(handle, &w);
	if (w.failed) {
		struct device *failed = w.failed;

		w.second_pass = true;
		w.failed = NULL;
		acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, NULL,
				    acpi_bus_offline_cb, &w, NULL);
		if (!w.failed || acpi_force_hot_remove)
			acpi_bus_offline(handle, &w);
		if (w.failed && !acpi_force_hot_remove) {
			dev_warn(w.failed, "Offline failed.\n");
			acpi_bus_online(handle, 0, NULL, NULL);
			acpi_subtree_online(handle);
			return -EBUSY;
		}
		(void)failed;
	}
	return 0;
}

static int acpi_scan_hot_remove(struct acpi_device *device)
{
	acpi_handle handle = device->handle;
	acpi_status status;
	u64 sta;

	if (device->handler && device->handler->hotplug.demand_offline &&
	    !acpi_force_hot_remove) {
		if (!acpi_scan_is_offline(device, true))
			return -EBUSY;
	} else {
		int error = acpi_scan_try_to_offline(device);

		if (error)
			return error;
	}
	acpi_bus_trim(device);
	acpi_scan_eval_simple(handle, "_LCK", 0);
	status = acpi_scan_eval_simple(handle, "_EJ0", 1);
	if (status == AE_NOT_FOUND) {
		acpi_handle_warn_path(handle, "No _EJ0 support for device\n");
		return -ENODEV;
	}
	if (ACPI_FAILURE(status)) {
		acpi_handle_warn_path(handle, "Eject failed (0x%x)\n", status);
		return -EIO;
	}
	status = acpi_scan_eval_integer(handle, "_STA", &sta);
	if (ACPI_FAILURE(status))
		acpi_handle_warn_path(handle, "Status check after eject failed (0x%x)\n", status);
	else if (sta & ACPI_STA_DEVICE_ENABLED)
		acpi_handle_warn_path(handle, "Eject incomplete - status 0x%llx\n",
				      (unsigned long long)sta);
	return 0;
}

static int acpi_scan_device_not_present(struct acpi_device *adev)
{
	if (!acpi_device_enumerated(adev)) {
		dev_warn(&adev->dev, "Still not present\n");
		return -EALREADY;
	}
	acpi_bus_trim(adev);
	return 0;
}

static int acpi_scan_device_check(struct acpi_device *adev)
{
	int error;

	acpi_scan_update_status(adev);
	if (!acpi_device_is_present(adev))
		return acpi_scan_device_not_present(adev);
	if (adev->handler) {
		dev_warn(&adev->dev, "Already enumerated\n");
		return -EALREADY;
	}
	error = acpi_bus_scan(adev->handle);
	if (error) {
		dev_warn(&adev->dev, "Namespace scan failure\n");
		return error;
	}
	if (!adev->handler) {
		dev_warn(&adev->dev, "Enumeration failure\n");
		return -ENODEV;
	}
	return 0;
}

static int acpi_scan_bus_check(struct acpi_device *adev)
{
	struct acpi_scan_handler *handler;
	struct acpi_device *child;
	int error;

	acpi_scan_update_status(adev);
	if (!acpi_device_is_present(adev)) {
		acpi_scan_device_not_present(adev);
		return 0;
	}
	handler = adev->handler;
	if (handler && handler->hotplug.scan_dependent)
		return handler->hotplug.scan_dependent(adev);
	error = acpi_bus_scan(adev->handle);
	if (error) {
		dev_warn(&adev->dev, "Namespace scan failure\n");
		return error;
	}
	list_for_each_entry(child, &adev->children, node) {
		error = acpi_scan_bus_check(child);
		if (error)
			return error;
	}
	return 0;
}

static int acpi_generic_hotplug_event(struct acpi_device *adev, u32 type)
{
	switch (type) {
	case ACPI_NOTIFY_BUS_CHECK:
		return acpi_scan_bus_check(adev);
	case ACPI_NOTIFY_DEVICE_CHECK:
		return acpi_scan_device_check(adev);
	case ACPI_NOTIFY_EJECT_REQUEST:
	case ACPI_OST_EC_OSPM_EJECT:
		if (adev->handler && !adev->handler->hotplug.enabled) {
			dev_info(&adev->dev, "Eject disabled\n");
			return -EPERM;
		}
		acpi_scan_eval_ost(adev->handle, ACPI_NOTIFY_EJECT_REQUEST,
				   ACPI_OST_SC_EJECT_IN_PROGRESS);
		return acpi_scan_hot_remove(adev);
	}
	return -EINVAL;
}

void acpi_device_hotplug(struct acpi_device *adev, u32 src)
{
	u32 ost_code = ACPI_OST_SC_NON_SPECIFIC_FAILURE;
	int error = -ENODEV;

	lock_device_hotplug();
	mutex_lock(&acpi_scan_lock);
	// The node may have gone while the work waited: then only the firmware hears of it.
	if (adev->handle == INVALID_ACPI_HANDLE)
		goto err_out;
	if (adev->flags.is_dock_station) {
		error = dock_notify(adev, src);
	} else if (adev->flags.hotplug_notify) {
		error = acpi_generic_hotplug_event(adev, src);
		if (error == -EPERM) {
			ost_code = ACPI_OST_SC_EJECT_NOT_SUPPORTED;
			goto err_out;
		}
	} else {
		int (*notify)(struct acpi_device *, u32) = NULL;

		acpi_lock_hp_context();
		if (adev->hp)
			notify = adev->hp->notify;
		acpi_unlock_hp_context();
		if (!notify)
			goto out;
		error = notify(adev, src);
	}
	if (!error)
		ost_code = ACPI_OST_SC_SUCCESS;
err_out:
	if (adev->handle != INVALID_ACPI_HANDLE)
		acpi_scan_eval_ost(adev->handle, src, ost_code);
out:
	acpi_bus_put_acpi_device(adev);
	mutex_unlock(&acpi_scan_lock);
	unlock_device_hotplug();
}
