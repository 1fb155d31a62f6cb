// Devices on the "container" bus: a module or processor package that goes offline as one.
#pragma once
#include <norvo/device.h>

struct container_dev {
	struct device dev;
	// Whether the whole container may go offline: 0, or why not.
	int (*offline)(struct container_dev *cdev);
};

static inline struct container_dev *to_container_dev(struct device *dev)
{
	return container_of(dev, struct container_dev, dev);
}

extern "C" {
extern struct bus_type container_subsys;
}
