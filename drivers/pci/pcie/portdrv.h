// What the port driver, its services and the recovery code share inside the PCI core.
#pragma once
#include <norvo/pcieport_if.h>
#include <norvo/aer.h>

// PCI Express capability bits the port services use.
#define PORT_EXP_FLAGS_IRQ 0x3e00       // Interrupt Message Number, bits 9-13
#define PORT_EXP_DEVCTL_ERR_ENABLES 0x000f // correctable, non-fatal, fatal, unsupported request
#define PORT_EXP_SLTCTL_CCIE 0x0010
#define PORT_EXP_SLTCTL_HPIE 0x0020
#define PORT_EXP_RTCTL_SE_ALL 0x0007    // system error on correctable, non-fatal, fatal
#define PORT_EXP_RTCTL_PMEIE 0x0008
#define PORT_EXP_RTSTA_PME 0x00010000u
#define PORT_EXP_RTSTA_PENDING 0x00020000u

// The Advanced Error Reporting capability.
#define PORT_EXT_CAP_ID_ERR 0x0001
#define PORT_ERR_UNCOR_STATUS 4
#define PORT_ERR_UNCOR_MASK 8
#define PORT_ERR_UNCOR_SEVER 12
#define PORT_ERR_COR_STATUS 0x10
#define PORT_ERR_COR_MASK 0x14
#define PORT_ERR_CAP 0x18
#define PORT_ERR_HEADER_LOG 0x1c
#define PORT_ERR_ROOT_COMMAND 0x2c
#define PORT_ERR_ROOT_CMD_ALL 0x7
#define PORT_ERR_ROOT_STATUS 0x30
#define PORT_ERR_ROOT_COR_RCV 0x01
#define PORT_ERR_ROOT_MULTI_COR_RCV 0x02
#define PORT_ERR_ROOT_UNCOR_RCV 0x04
#define PORT_ERR_ROOT_MULTI_UNCOR_RCV 0x08
#define PORT_ERR_ROOT_FATAL_RCV 0x40
#define PORT_ERR_ROOT_ERR_SRC 0x34

// What the platform lets the system own and the per-machine interrupt restrictions.
extern "C" {
extern bool pciehp_msi_disabled;
extern bool pcie_pme_msi_disabled;

int pcie_port_bus_register(void);
void pcie_port_bus_unregister(void);
int pcie_port_device_register(struct pci_dev *dev);
void pcie_port_device_remove(struct pci_dev *dev);
int pcie_port_device_suspend(struct device *dev);
int pcie_port_device_resume(struct device *dev);
int pcie_port_acpi_setup(struct pci_dev *port, int *srv_mask);
// The services the port offers and the system may own (a mask of service bits).
int get_port_device_capability(struct pci_dev *dev);
// The port's children on the port bus whose service is srv, or NULL.
struct pcie_device *pcie_port_find_service(struct pci_dev *port, u32 srv);

// Advanced Error Reporting.
bool pci_aer_available(void);

// Native PME.
void pcie_pme_interrupt_enable(struct pci_dev *dev, bool enable);

// Recovery (the votes' merge rule is shared with the port driver's fan-out).
pci_ers_result_t merge_result(pci_ers_result_t orig, pci_ers_result_t new_);
void do_recovery(struct pci_dev *dev, int severity);
}
