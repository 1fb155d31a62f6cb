// The firmware's $PIR interrupt routing table and the router records of the legacy routing
// code (irq.cc), shared with the PCI BIOS code that can fetch a table too (pcbios.cc).
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct pci_dev;

#define PIRQ_SIGNATURE (('$' << 0) + ('P' << 8) + ('I' << 16) + ('R' << 24))
#define PIRQ_VERSION 0x0100

struct irq_info {
	u8 bus, devfn; // only the device number counts
	struct {
		u8 link;     // 0: not connected
		u16 bitmap;  // interrupts the link may use
	} __packed irq[4];
	u8 slot;
	u8 rfu;
} __packed;
static_assert(sizeof(struct irq_info) == 16);

struct irq_routing_table {
	u32 signature;
	u16 version;
	u16 size;            // header and entries, a multiple of 16
	u8 rtr_bus, rtr_devfn;
	u16 exclusive_irqs;
	u16 rtr_vendor, rtr_device;
	u32 miniport_data;
	u8 rfu[11];
	u8 checksum;
	struct irq_info slots[];
} __packed;
static_assert(sizeof(struct irq_routing_table) == 32);

struct irq_router {
	const char *name;
	u16 vendor, device;
	int (*get)(struct pci_dev *router, struct pci_dev *dev, int pirq);
	int (*set)(struct pci_dev *router, struct pci_dev *dev, int pirq, int new_irq);
};

struct irq_router_handler {
	u16 vendor;
	int (*probe)(struct irq_router *r, struct pci_dev *router, u16 device);
};

extern "C" {
struct irq_routing_table *pcibios_get_irq_routing_table(void);
int pcibios_set_irq_routing(struct pci_dev *dev, int pin, int irq);
struct irq_routing_table *pirq_check_routing_table(u8 *addr);
}
