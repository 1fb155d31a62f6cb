// The ISA bus, below /sys/devices/isa. A device's platform_data names the driver that made it
// until that driver's match turns it down: registration keeps only the devices that still name
// their maker afterwards. A driver's kept devices are its own to add and remove, under the
// callers' ordering (driver registration and unregistration do not race for one driver).
#include <norvo/isa.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>

static struct device isa_bus = {
	.init_name = "isa",
};

static struct isa_dev *to_isa_dev(struct device *dev)
{
	return container_of(dev, struct isa_dev, dev);
}

static struct isa_driver *isa_driver_of(struct device *dev)
{
	return (struct isa_driver *)dev->platform_data;
}

static int isa_bus_match(struct device *dev, struct device_driver *driver)
{
	struct isa_driver *isa_driver = isa_driver_of(dev);

	if (!isa_driver || &isa_driver->driver != driver)
		return 0;
	if (!isa_driver->match)
		return 1;
	if (isa_driver->match(dev, to_isa_dev(dev)->id))
		return 1;
	// Turned down: registration sees this and drops the device.
	dev->platform_data = NULL;
	return 0;
}

static int isa_bus_probe(struct device *dev)
{
	struct isa_driver *isa_driver = isa_driver_of(dev);

	if (isa_driver && isa_driver->probe)
		return isa_driver->probe(dev, to_isa_dev(dev)->id);
	return 0;
}

static int isa_bus_remove(struct device *dev)
{
	struct isa_driver *isa_driver = isa_driver_of(dev);

	if (isa_driver && isa_driver->remove)
		return isa_driver->remove(dev, to_isa_dev(dev)->id);
	return 0;
}

static void isa_bus_shutdown(struct device *dev)
{
	struct isa_driver *isa_driver = isa_driver_of(dev);

	if (isa_driver && isa_driver->shutdown)
		isa_driver->shutdown(dev, to_isa_dev(dev)->id);
}

static int isa_bus_suspend(struct device *dev, int event)
{
	struct isa_driver *isa_driver = isa_driver_of(dev);
	pm_message_t state = { .event = event };

	if (isa_driver && isa_driver->suspend)
		return isa_driver->suspend(dev, to_isa_dev(dev)->id, state);
	return 0;
}

static int isa_bus_resume(struct device *dev)
{
	struct isa_driver *isa_driver = isa_driver_of(dev);

	if (isa_driver && isa_driver->resume)
		return isa_driver->resume(dev, to_isa_dev(dev)->id);
	return 0;
}

struct bus_type isa_bus_type = {
	.name = "isa",
	.match = isa_bus_match,
	.probe = isa_bus_probe,
	.remove = isa_bus_remove,
	.shutdown = isa_bus_shutdown,
	.suspend = isa_bus_suspend,
	.resume = isa_bus_resume,
};

static void isa_dev_release(struct device *dev)
{
	kfree(to_isa_dev(dev));
}

void isa_unregister_driver(struct isa_driver *isa_driver)
{
	struct device *dev = isa_driver->devices;

	while (dev) {
		struct device *next = to_isa_dev(dev)->next;

		device_unregister(dev);
		dev = next;
	}
	isa_driver->devices = NULL;
	driver_unregister(&isa_driver->driver);
}
EXPORT_SYMBOL(isa_unregister_driver);

int isa_register_driver(struct isa_driver *isa_driver, unsigned int ndev)
{
	int error;

	isa_driver->driver.bus = &isa_bus_type;
	isa_driver->devices = NULL;
	error = driver_register(&isa_driver->driver);
	if (error)
		return error;

	for (unsigned int id = 0; id < ndev; id++) {
		struct isa_dev *isa_dev = (struct isa_dev *)kzalloc(sizeof(*isa_dev), GFP_KERNEL);

		if (!isa_dev) {
			error = -ENOMEM;
			break;
		}
		isa_dev->dev.parent = &isa_bus;
		isa_dev->dev.bus = &isa_bus_type;
		dev_set_name(&isa_dev->dev, "%s.%u", isa_driver->driver.name, id);
		isa_dev->dev.platform_data = isa_driver;
		isa_dev->dev.release = isa_dev_release;
		isa_dev->id = id;
		// ISA DMA reaches the first 16 MB only.
		isa_dev->dev.coherent_dma_mask = 0xffffff;
		isa_dev->dev.dma_mask = &isa_dev->dev.coherent_dma_mask;

		error = device_register(&isa_dev->dev);
		if (error) {
			put_device(&isa_dev->dev);
			break;
		}
		if (isa_dev->dev.platform_data) {
			isa_dev->next = isa_driver->devices;
			isa_driver->devices = &isa_dev->dev;
		} else {
			device_unregister(&isa_dev->dev);
		}
	}

	if (!error && !isa_driver->devices)
		error = -ENODEV;
	if (error)
		isa_unregister_driver(isa_driver);
	return error;
}
EXPORT_SYMBOL(isa_register_driver);

static int __init isa_bus_init(void)
{
	int error = bus_register(&isa_bus_type);

	if (!error) {
		error = device_register(&isa_bus);
		if (error)
			bus_unregister(&isa_bus_type);
	}
	return error;
}
device_initcall(isa_bus_init);
