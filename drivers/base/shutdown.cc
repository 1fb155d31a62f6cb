// The reboot-time walk over every device: each is shut down by its bus (or, without a bus
// operation, its driver), children before parents, in the reverse order of registration. The
// kset's list lock is held only to pick and unlink the next device; drivers run without it.
#include "base.h"
#include <norvo/device.h>
#include <norvo/kobject.h>
#include <norvo/printk.h>
#include <norvo/pm_runtime.h>
// Start-up's switch for logging each call.
extern "C" bool initcall_debug;

void device_shutdown(void)
{
	struct device *dev, *parent;

	if (!devices_kset)
		return;
	spin_lock(&devices_kset->list_lock);
	while (!list_empty(&devices_kset->list)) {
		dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
		// The references keep both alive once the lock is dropped; the unlink keeps a device
		// from being visited twice.
		parent = get_device(dev->parent);
		get_device(dev);
		list_del_init(&dev->kobj.entry);
		spin_unlock(&devices_kset->list_lock);

		if (parent)
			device_lock(parent);
		device_lock(dev);
		// A run-time suspend must not race the shutdown, and pending work must not run after it.
		pm_runtime_get_noresume(dev);
		pm_runtime_barrier(dev);
		if (dev->bus && dev->bus->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->bus->shutdown(dev);
		} else if (dev->driver && dev->driver->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->driver->shutdown(dev);
		}
		device_unlock(dev);
		if (parent)
			device_unlock(parent);

		put_device(dev);
		put_device(parent);
		spin_lock(&devices_kset->list_lock);
	}
	spin_unlock(&devices_kset->list_lock);
}
