// Container objects (modules, processor packages): each becomes a device on the "container"
// bus so that the whole group can be taken offline and ejected as one.
#include "internal.h"
#include <acpi/acpi_drivers.h>
#include <norvo/container.h>
#include <norvo/kobject.h>

static const struct acpi_device_id container_device_ids[] = {
	{ "ACPI0004", 0 }, { "PNP0A05", 0 }, { "PNP0A06", 0 }, { "", 0 }
};

// A container may go offline only when every child's physical devices are offline already:
// the eject would otherwise pull devices that are still in use.
static int acpi_container_offline(struct container_dev *cdev)
{
	struct acpi_device *adev = ACPI_COMPANION(&cdev->dev);
	struct acpi_device *child;

	list_for_each_entry(child, &adev->children, node)
		if (!acpi_scan_is_offline(child, false))
			return -EBUSY;
	return 0;
}

static void acpi_container_release(struct device *dev)
{
	kfree(to_container_dev(dev));
}

static int container_device_attach(struct acpi_device *adev, const struct acpi_device_id *)
{
	struct container_dev *cdev;
	struct device *dev;
	int ret;

	// A dock station's group is the dock code's to take offline.
	if (adev->flags.is_dock_station)
		return 0;
	cdev = (struct container_dev *)kzalloc(sizeof(*cdev), GFP_KERNEL);
	if (!cdev)
		return -ENOMEM;
	cdev->offline = acpi_container_offline;
	dev = &cdev->dev;
	dev->bus = &container_subsys;
	dev_set_name(dev, "%s", dev_name(&adev->dev));
	ACPI_COMPANION_SET(dev, adev);
	dev->release = acpi_container_release;
	ret = device_register(dev);
	if (ret) {
		put_device(dev);
		return ret;
	}
	adev->driver_data = dev;
	return 1;
}

static void container_device_detach(struct acpi_device *adev)
{
	struct device *dev = (struct device *)acpi_driver_data(adev);

	adev->driver_data = NULL;
	if (dev)
		device_unregister(dev);
}

static void container_device_online(struct acpi_device *adev)
{
	struct device *dev = (struct device *)acpi_driver_data(adev);

	kobject_uevent(&dev->kobj, KOBJ_ONLINE);
}

static struct acpi_scan_handler container_handler = {
	.ids = container_device_ids,
	.attach = container_device_attach,
	.detach = container_device_detach,
	.hotplug = { .notify_online = container_device_online, .enabled = true,
		     .demand_offline = true },
};

void acpi_container_init(void)
{
	acpi_scan_add_handler(&container_handler);
}
