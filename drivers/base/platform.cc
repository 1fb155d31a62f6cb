// The platform bus: devices the firmware or the board names, below /sys/devices/platform.
#include "base.h"
#include <norvo/platform_device.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>

struct device platform_bus = {
	.init_name = "platform",
};

static int platform_match(struct device *dev, struct device_driver *drv)
{
	// Without id tables, a driver takes the devices of its own name.
	return strcmp(dev_name(dev), drv->name) == 0;
}

struct bus_type platform_bus_type = {
	.name = "platform",
	.match = platform_match,
};

// ---- devices ----

int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	if (pdev->id == -1)
		dev_set_name(&pdev->dev, "%s", pdev->name);
	else
		dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
	return device_add(&pdev->dev);
}

void platform_device_unregister(struct platform_device *pdev)
{
	device_del(&pdev->dev);
	put_device(&pdev->dev);
}

struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type,
				       unsigned int num)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];

		if (resource_type(r) == type && num-- == 0)
			return r;
	}
	return NULL;
}

int platform_get_irq(struct platform_device *pdev, unsigned int num)
{
	struct resource *r = platform_get_resource(pdev, RES_FLAG_IRQ, num);

	return r ? (int)r->start : -ENXIO;
}

// ---- drivers ----

static int platform_drv_probe(struct device *dev)
{
	struct platform_driver *drv = container_of(dev->driver, struct platform_driver, driver);

	return drv->probe ? drv->probe(to_platform_device(dev)) : 0;
}

static int platform_drv_remove(struct device *dev)
{
	struct platform_driver *drv = container_of(dev->driver, struct platform_driver, driver);

	return drv->remove ? drv->remove(to_platform_device(dev)) : 0;
}

static void platform_drv_shutdown(struct device *dev)
{
	struct platform_driver *drv = container_of(dev->driver, struct platform_driver, driver);

	if (drv->shutdown)
		drv->shutdown(to_platform_device(dev));
}

int platform_driver_register(struct platform_driver *drv)
{
	drv->driver.bus = &platform_bus_type;
	drv->driver.probe = platform_drv_probe;
	drv->driver.remove = platform_drv_remove;
	drv->driver.shutdown = platform_drv_shutdown;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv)
{
	driver_unregister(&drv->driver);
}

static int platform_drv_probe_fail(struct platform_device *)
{
	return -ENXIO;
}

static int platform_driver_bound_any(struct device *dev, void *data)
{
	return dev->driver == (struct device_driver *)data;
}

int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *))
{
	int retval;

	drv->probe = probe;
	drv->driver.suppress_bind_attrs = true;
	retval = platform_driver_register(drv);
	if (retval)
		return retval;
	// From now on the driver takes no further device.
	drv->probe = platform_drv_probe_fail;
	if (!bus_for_each_dev(&platform_bus_type, NULL, &drv->driver, platform_driver_bound_any)) {
		platform_driver_unregister(drv);
		return -ENODEV;
	}
	return 0;
}

int __init platform_bus_init(void)
{
	int error = device_register(&platform_bus);

	if (error)
		return error;
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}
