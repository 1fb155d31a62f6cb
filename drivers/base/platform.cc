// The platform bus: devices the firmware or the board names, below /sys/devices/platform.
#include "base.h"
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
