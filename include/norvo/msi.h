// Message-signalled interrupts of PCI functions: the message a function writes to raise an
// interrupt, one descriptor per block of vectors, and the driver's MSI-X request array.
//
// The descriptors of a function live on its msi_list from a successful enable until the disable;
// only the function's driver context (probe, remove, power transitions) changes the list. The mask
// operations run under the interrupt descriptor's lock and touch only their own descriptor.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

struct pci_dev;
struct irq_data;
struct attribute_group;

// The wire format the function writes: address and data, 32 bits each.
struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

struct msi_desc {
	struct {
		u32 is_msix : 1;
		u32 multiple : 3;  // log2 of the vectors allocated
		u32 multi_cap : 3; // log2 of the vectors the function offers
		u32 maskbit : 1;
		u32 is_64 : 1;
		u32 entry_nr : 16;
		unsigned default_irq; // the INTx line, given back at shutdown
	} msi_attrib;
	u32 masked;         // the mask-bits register, or the MSI-X entry's vector-control word
	unsigned int irq;   // first interrupt of the block, 0 until the architecture gave one
	unsigned int nvec_used;
	struct list_head list;
	union {
		void __iomem *mask_base; // MSI-X: the mapped table, shared by the function's entries
		u8 mask_pos;             // MSI: configuration offset of the mask bits
	};
	struct pci_dev *dev;
	struct msi_msg msg; // the last message written
};

struct msix_entry {
	u32 vector; // filled with the interrupt number
	u16 entry;  // the table index wanted
};

#define msi_desc_to_pci_dev(desc) ((desc)->dev)
#define first_pci_msi_entry(pdev) list_first_entry(&(pdev)->msi_list, struct msi_desc, list)
#define for_each_pci_msi_entry(desc, pdev) list_for_each_entry(desc, &(pdev)->msi_list, list)

// The x86 interrupt chips call these; the driver API is in pci.h.
extern "C" {
void pci_msi_mask_irq(struct irq_data *data);
void pci_msi_unmask_irq(struct irq_data *data);
void __pci_read_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void __pci_write_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void pci_write_msi_msg(unsigned int irq, struct msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg);
void default_teardown_msi_irqs(struct pci_dev *dev);
void default_restore_msi_irqs(struct pci_dev *dev);
u32 __pci_msix_desc_mask_irq(struct msi_desc *desc, u32 flag);
u32 __pci_msi_desc_mask_irq(struct msi_desc *desc, u32 mask, u32 flag);

// The architecture's side (x86: apic/msi.cc).
int arch_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void arch_teardown_msi_irqs(struct pci_dev *dev);
void arch_teardown_msi_irq(unsigned int irq);
void arch_restore_msi_irqs(struct pci_dev *dev);

extern int pci_msi_ignore_mask;
}
