// What native hot-plug needs of the PCI Express port-service bus: the service device of a port
// and the service driver's registration.
// STAND-IN: the port-service bus is built beside this service; until it is merged, this gives its
// records as the port driver's Part names them, and registering a service finds no bus.
#pragma once
#include <norvo/device.h>
#include <norvo/errno.h>
#include <norvo/pci.h>

#define PCIE_ANY_PORT (-1)
#define PCIE_PORT_SERVICE_HP_SHIFT 2
#define PCIE_PORT_SERVICE_HP (1 << PCIE_PORT_SERVICE_HP_SHIFT)

struct pcie_device {
	int irq;
	struct pci_dev *port;
	u32 service;
	void *priv_data;
	struct device device;
};

static inline void set_service_data(struct pcie_device *dev, void *data)
{
	dev->priv_data = data;
}

static inline void *get_service_data(struct pcie_device *dev)
{
	return dev->priv_data;
}

struct pcie_port_service_driver {
	const char *name;
	int (*probe)(struct pcie_device *dev);
	void (*remove)(struct pcie_device *dev);
	int (*suspend)(struct pcie_device *dev);
	int (*resume)(struct pcie_device *dev);
	int port_type;
	u32 service;
	struct device_driver driver;
};

static inline int pcie_port_service_register(struct pcie_port_service_driver *drv)
{
	(void)drv;
	return -ENODEV;
}

static inline void pcie_port_service_unregister(struct pcie_port_service_driver *drv)
{
	(void)drv;
}
