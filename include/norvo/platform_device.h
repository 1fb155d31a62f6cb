// Platform devices: devices the firmware or the board names rather than a bus finds, with the
// port, memory and interrupt resources they were given, and the drivers that bind them by name.
#pragma once
#include <norvo/device.h>
#include <norvo/ioport.h>

struct platform_device {
	const char *name;
	int id; // -1: the only one of its name
	struct device dev;
	u32 num_resources;
	struct resource *resource;
};

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}

struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	int (*remove)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	struct device_driver driver;
};

extern "C" {
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
// The num-th resource of the type, or NULL.
struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type,
				       unsigned int num);
// The num-th interrupt, or -ENXIO.
int platform_get_irq(struct platform_device *pdev, unsigned int num);
int platform_driver_register(struct platform_driver *drv);
void platform_driver_unregister(struct platform_driver *drv);
// Registers the driver for the devices present now only: a driver whose probe code is discarded
// after start-up must not be offered a device that appears later.
int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *));
}
