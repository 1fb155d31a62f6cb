// Message-signalled interrupts on x86: the address and data of PCI MSI/MSI-X, HPET and
// HyperTransport interrupt messages, composed from the line's vector and destination and composed
// again when the line moves; their interrupt chips, whose acknowledgement is the APIC's edge
// acknowledgement; and the native MSI hooks of x86_msi.
//
// A line's vector and destination are the vector allocator's (vector_lock); the messages are
// written under the line's descriptor lock, from the affinity and mask paths.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/msi.h>
#include <norvo/htirq.h>
#include <norvo/irq.h>
#include <norvo/irqdesc.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/device.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>
#include <asm/msidef.h>
#include <asm/hpet.h>
#include <asm/x86_init.h>
#include <asm/msi.h>

void native_compose_msi_msg(struct pci_dev *, unsigned int irq, unsigned int dest,
			    struct msi_msg *msg, u8)
{
	struct irq_cfg *cfg = irq_cfg(irq);

	msg->address_hi = MSI_ADDR_BASE_HI;
	msg->address_lo = MSI_ADDR_BASE_LO |
			  (apic->irq_dest_mode == 0 ? MSI_ADDR_DEST_MODE_PHYSICAL
						    : MSI_ADDR_DEST_MODE_LOGICAL) |
			  (apic->irq_delivery_mode != dest_LowestPrio ? MSI_ADDR_REDIRECTION_CPU
								      : MSI_ADDR_REDIRECTION_LOWPRI) |
			  MSI_ADDR_DEST_ID(dest);
	msg->data = MSI_DATA_TRIGGER_EDGE | MSI_DATA_LEVEL_ASSERT |
		    (apic->irq_delivery_mode != dest_LowestPrio ? MSI_DATA_DELIVERY_FIXED
								: MSI_DATA_DELIVERY_LOWPRI) |
		    MSI_DATA_VECTOR(cfg->vector);
}

int msi_compose_msg(struct pci_dev *pdev, unsigned int irq, struct msi_msg *msg, u8 hpet_id)
{
	struct irq_cfg *cfg;
	unsigned int dest;
	int err;

	if (disable_apic)
		return -ENXIO;
	cfg = irq_cfg(irq);
	err = assign_irq_vector((int)irq, cfg, apic->target_cpus());
	if (err)
		return err;
	err = apic->cpu_mask_to_apicid_and(&cfg->domain, apic->target_cpus(), &dest);
	if (err)
		return err;
	x86_msi.compose_msi_msg(pdev, irq, dest, msg, hpet_id);
	return 0;
}

// Points a message at a new vector and destination, keeping its other bits.
static void msi_retarget(struct msi_msg *msg, u8 vector, unsigned int dest)
{
	msg->data &= ~MSI_DATA_VECTOR_MASK;
	msg->data |= MSI_DATA_VECTOR(vector);
	msg->address_lo &= ~MSI_ADDR_AFFINITY_MASK;
	msg->address_lo |= MSI_ADDR_DEST_ID(dest);
}

static int msi_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
	struct irq_cfg *cfg = irqd_cfg(data);
	struct msi_msg msg;
	unsigned int dest;
	int ret;

	ret = apic_set_affinity(data, mask, &dest);
	if (ret)
		return ret;
	get_cached_msi_msg(data->irq, &msg);
	msi_retarget(&msg, cfg->vector, dest);
	__pci_write_msi_msg(data->msi_desc, &msg);
	return IRQ_SET_MASK_OK_NOCOPY;
}

static struct irq_chip msi_chip = {
	.name = "PCI-MSI",
	.irq_ack = apic_ack_edge,
	.irq_mask = pci_msi_mask_irq,
	.irq_unmask = pci_msi_unmask_irq,
	.irq_set_affinity = msi_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
};

int setup_msi_irq(struct pci_dev *dev, struct msi_desc *msidesc, unsigned int irq_base,
		  unsigned int irq_offset)
{
	unsigned int irq = irq_base + irq_offset;
	struct msi_msg msg;
	int ret;

	ret = msi_compose_msg(dev, irq, &msg, 0xff);
	if (ret < 0)
		return ret;
	irq_set_msi_desc_off(irq_base, irq_offset, msidesc);
	// Only the block's first line programs the device: the others share its message, their
	// vectors following from the low data bits the device varies.
	if (!irq_offset) {
		msidesc->irq = irq_base;
		__pci_write_msi_msg(msidesc, &msg);
	}
	irq_set_chip_and_handler_name(irq, &msi_chip, handle_edge_irq, "edge");
	dev_dbg(&dev->dev, "irq %d for MSI/MSI-X\n", irq);
	return 0;
}

int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	struct msi_desc *msidesc;
	int node = NUMA_NO_NODE;
	unsigned int irq;
	int ret;

	// Several vectors of one plain MSI block need consecutive vectors, which the allocator does
	// not give: offer one.
	if (type == PCI_CAP_ID_MSI && nvec > 1)
		return 1;

	for_each_pci_msi_entry(msidesc, dev) {
		irq = irq_alloc_hwirq(node);
		if (!irq)
			return -ENOSPC;
		ret = setup_msi_irq(dev, msidesc, irq, 0);
		if (ret < 0) {
			irq_free_hwirq(irq);
			// The descriptor must not name a line that is gone.
			msidesc->irq = 0;
			return ret;
		}
	}
	return 0;
}

void native_teardown_msi_irq(unsigned int irq)
{
	irq_free_hwirq(irq);
}

// ---- the HPET's own message registers ----

static int hpet_msi_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
	struct hpet_dev *hdev = (struct hpet_dev *)irq_data_get_irq_handler_data(data);
	struct irq_cfg *cfg = irqd_cfg(data);
	struct msi_msg msg;
	unsigned int dest;
	int ret;

	ret = apic_set_affinity(data, mask, &dest);
	if (ret)
		return ret;
	hpet_msi_read(hdev, &msg);
	msi_retarget(&msg, cfg->vector, dest);
	hpet_msi_write(hdev, &msg);
	return IRQ_SET_MASK_OK_NOCOPY;
}

static struct irq_chip hpet_msi_type = {
	.name = "HPET_MSI",
	.irq_ack = apic_ack_edge,
	.irq_mask = hpet_msi_mask,
	.irq_unmask = hpet_msi_unmask,
	.irq_set_affinity = hpet_msi_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
};

int default_setup_hpet_msi(unsigned int irq, unsigned int id)
{
	struct msi_msg msg;
	int ret;

	ret = msi_compose_msg(NULL, irq, &msg, (u8)id);
	if (ret < 0)
		return ret;
	hpet_msi_write((struct hpet_dev *)irq_get_handler_data(irq), &msg);
	// The timer's registers take a new message at any time, not only while it interrupts.
	irq_set_status_flags(irq, IRQ_MOVE_PCNTXT);
	irq_set_chip_and_handler_name(irq, &hpet_msi_type, handle_edge_irq, "edge");
	return 0;
}

// ---- HyperTransport interrupt messages ----

static void target_ht_irq(unsigned int irq, unsigned int dest, u8 vector)
{
	struct ht_irq_msg msg;

	fetch_ht_irq_msg(irq, &msg);
	msg.address_lo &= ~(HT_IRQ_LOW_VECTOR_MASK | HT_IRQ_LOW_DEST_ID_MASK);
	msg.address_hi &= ~HT_IRQ_HIGH_DEST_ID_MASK;
	msg.address_lo |= HT_IRQ_LOW_VECTOR(vector) | HT_IRQ_LOW_DEST_ID(dest);
	msg.address_hi |= HT_IRQ_HIGH_DEST_ID(dest);
	write_ht_irq_msg(irq, &msg);
}

static int ht_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
	struct irq_cfg *cfg = irqd_cfg(data);
	unsigned int dest;
	int ret;

	ret = apic_set_affinity(data, mask, &dest);
	if (ret)
		return ret;
	target_ht_irq(data->irq, dest, cfg->vector);
	return IRQ_SET_MASK_OK_NOCOPY;
}

static struct irq_chip ht_irq_chip = {
	.name = "PCI-HT",
	.irq_ack = apic_ack_edge,
	.irq_mask = mask_ht_irq,
	.irq_unmask = unmask_ht_irq,
	.irq_set_affinity = ht_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
};

int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev)
{
	struct irq_cfg *cfg;
	struct ht_irq_msg msg;
	unsigned int dest;
	int err;

	if (disable_apic)
		return -ENXIO;
	cfg = irq_cfg(irq);
	err = assign_irq_vector((int)irq, cfg, apic->target_cpus());
	if (err)
		return err;
	err = apic->cpu_mask_to_apicid_and(&cfg->domain, apic->target_cpus(), &dest);
	if (err)
		return err;

	msg.address_hi = HT_IRQ_HIGH_DEST_ID(dest);
	msg.address_lo = HT_IRQ_LOW_BASE | HT_IRQ_LOW_DEST_ID(dest) | HT_IRQ_LOW_VECTOR(cfg->vector) |
			 (apic->irq_dest_mode == 0 ? HT_IRQ_LOW_DM_PHYSICAL : HT_IRQ_LOW_DM_LOGICAL) |
			 HT_IRQ_LOW_RQEOI_EDGE |
			 (apic->irq_delivery_mode != dest_LowestPrio ? HT_IRQ_LOW_MT_FIXED
								     : HT_IRQ_LOW_MT_ARBITRATED) |
			 HT_IRQ_LOW_IRQ_MASKED;
	write_ht_irq_msg(irq, &msg);

	irq_set_chip_and_handler_name(irq, &ht_irq_chip, handle_edge_irq, "edge");
	dev_dbg(&dev->dev, "irq %d for HT\n", irq);
	return 0;
}
