// The services a PCI Express port carries, each a child device of the port on the "pci_express"
// bus, and the service drivers that bind to them by service and port type.
#pragma once
#include <norvo/device.h>
#include <norvo/pci.h>

// A service's bit is also its index in per-service arrays.
#define PCIE_PORT_SERVICE_PME_SHIFT 0
#define PCIE_PORT_SERVICE_PME (1 << PCIE_PORT_SERVICE_PME_SHIFT)
#define PCIE_PORT_SERVICE_AER_SHIFT 1
#define PCIE_PORT_SERVICE_AER (1 << PCIE_PORT_SERVICE_AER_SHIFT)
#define PCIE_PORT_SERVICE_HP_SHIFT 2
#define PCIE_PORT_SERVICE_HP (1 << PCIE_PORT_SERVICE_HP_SHIFT)
#define PCIE_PORT_SERVICE_VC_SHIFT 3
#define PCIE_PORT_SERVICE_VC (1 << PCIE_PORT_SERVICE_VC_SHIFT)
#define PCIE_PORT_DEVICE_MAXSERVICES 4

// A service driver's port_type that matches every port.
#define PCIE_ANY_PORT (-1)

struct pcie_device {
	int irq;              // -1: the service has no interrupt
	struct pci_dev *port;
	u32 service;          // one service bit
	void *priv_data;      // the service driver's
	struct device device; // on pcie_port_bus_type, child of the port; release frees all
};
#define to_pcie_device(d) container_of(d, struct pcie_device, device)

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
	// Calls from the port's recovery, fanned out to its services.
	const struct pci_error_handlers *err_handler;
	// Resets the link below the port; the AER service of a root port has it.
	pci_ers_result_t (*reset_link)(struct pci_dev *dev);
	int port_type; // a PCI_EXP_TYPE_* or PCIE_ANY_PORT
	u32 service;   // one service bit
	struct device_driver driver;
};
#define to_service_driver(d) container_of(d, struct pcie_port_service_driver, driver)

extern "C" {
extern struct bus_type pcie_port_bus_type;
extern bool pcie_ports_disabled;
extern bool pcie_ports_auto;

int pcie_port_service_register(struct pcie_port_service_driver *drv);
void pcie_port_service_unregister(struct pcie_port_service_driver *drv);
}
