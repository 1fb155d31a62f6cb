// The native x86 members of x86_msi, and what the HPET's message-signalled timers share with the
// MSI interrupt chips.
#pragma once
#include <norvo/types.h>

struct pci_dev;
struct msi_desc;
struct msi_msg;
struct irq_data;
struct hpet_dev;

extern "C" {
int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void native_compose_msi_msg(struct pci_dev *pdev, unsigned int irq, unsigned int dest,
			    struct msi_msg *msg, u8 hpet_id);
void native_teardown_msi_irq(unsigned int irq);
int default_setup_hpet_msi(unsigned int irq, unsigned int id);
// -ENXIO without a local APIC; else the allocator's errors.
int msi_compose_msg(struct pci_dev *pdev, unsigned int irq, struct msi_msg *msg, u8 hpet_id);
int setup_msi_irq(struct pci_dev *dev, struct msi_desc *msidesc, unsigned int irq_base,
		  unsigned int irq_offset);

// The HPET timer's message route (hpet.cc): the message words, and its enable bits as the mask.
void hpet_msi_write(struct hpet_dev *hdev, struct msi_msg *msg);
void hpet_msi_read(struct hpet_dev *hdev, struct msi_msg *msg);
void hpet_msi_mask(struct irq_data *data);
void hpet_msi_unmask(struct irq_data *data);
}
