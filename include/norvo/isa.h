// The ISA bus: a driver names how many instances it may drive, the bus makes that many candidate
// devices and keeps those the driver's own match accepts.
#pragma once
#include <norvo/device.h>
#include <norvo/pm.h>

struct isa_driver {
	int (*match)(struct device *dev, unsigned int id);
	int (*probe)(struct device *dev, unsigned int id);
	int (*remove)(struct device *dev, unsigned int id);
	void (*shutdown)(struct device *dev, unsigned int id);
	int (*suspend)(struct device *dev, unsigned int id, pm_message_t state);
	int (*resume)(struct device *dev, unsigned int id);
	struct device_driver driver;
	struct device *devices; // the kept devices, newest first, chained through isa_dev.next
};

// A candidate device; platform_data names the driver that made it until its match turns it down.
struct isa_dev {
	struct device dev;
	struct device *next;
	unsigned int id;
};

extern "C" {
extern struct bus_type isa_bus_type;
int isa_register_driver(struct isa_driver *isa_driver, unsigned int ndev);
void isa_unregister_driver(struct isa_driver *isa_driver);
}
