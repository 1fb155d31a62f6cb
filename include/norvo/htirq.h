// HyperTransport interrupts: a device with the interrupt-discovery capability raises an
// interrupt by writing a programmed message into the fabric. One message per interrupt, stored
// as the interrupt's handler data so that masking and moving need not read the device.
#pragma once
#include <norvo/types.h>

struct pci_dev;
struct irq_data;

struct ht_irq_msg {
	u32 address_lo;
	u32 address_hi;
};

typedef void(ht_irq_update_t)(struct pci_dev *dev, int irq, struct ht_irq_msg *msg);

struct ht_irq_cfg {
	struct pci_dev *dev;
	ht_irq_update_t *update; // told of every message written
	unsigned pos;            // the capability
	unsigned idx;            // register index of the message's low half
	struct ht_irq_msg msg;   // what the device holds now
};

extern "C" {
// The x86 chip's side.
void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void mask_ht_irq(struct irq_data *data);
void unmask_ht_irq(struct irq_data *data);

// The driver's side: interrupt idx of the device's capability; a number or an error.
int ht_create_irq(struct pci_dev *dev, int idx);
int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update);
void ht_destroy_irq(unsigned int irq);

int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev);
}
