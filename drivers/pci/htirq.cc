// HyperTransport interrupts: a device's interrupt-discovery capability is an index/data window
// onto the message of each of its interrupts. This file gives a driver such an interrupt, keeps
// the message last written (so that a mask or a move writes only the half that changed), and
// leaves composing the message to the architecture.
//
// ht_irq_lock serialises the index/data accesses of every device: selecting an index and using
// the data port are two accesses that must not interleave. The stored message is updated after
// the lock is dropped, from contexts the interrupt layer already serialises per interrupt.
#include <norvo/pci.h>
#include <norvo/htirq.h>
#include <norvo/irq.h>
#include <norvo/spinlock.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/pci_regs.h>

static DEFINE_SPINLOCK(ht_irq_lock);

void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
	struct ht_irq_cfg *cfg = (struct ht_irq_cfg *)irq_get_handler_data(irq);
	unsigned long flags;

	spin_lock_irqsave(&ht_irq_lock, flags);
	if (cfg->msg.address_lo != msg->address_lo) {
		pci_write_config_byte(cfg->dev, (int)cfg->pos + HT_IRQ_INDEX, (u8)cfg->idx);
		pci_write_config_dword(cfg->dev, (int)cfg->pos + HT_IRQ_DATA, msg->address_lo);
	}
	if (cfg->msg.address_hi != msg->address_hi) {
		pci_write_config_byte(cfg->dev, (int)cfg->pos + HT_IRQ_INDEX, (u8)(cfg->idx + 1));
		pci_write_config_dword(cfg->dev, (int)cfg->pos + HT_IRQ_DATA, msg->address_hi);
	}
	if (cfg->update)
		cfg->update(cfg->dev, (int)irq, msg);
	spin_unlock_irqrestore(&ht_irq_lock, flags);
	cfg->msg = *msg;
}

void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
	struct ht_irq_cfg *cfg = (struct ht_irq_cfg *)irq_get_handler_data(irq);

	*msg = cfg->msg;
}

void mask_ht_irq(struct irq_data *data)
{
	struct ht_irq_cfg *cfg = (struct ht_irq_cfg *)irq_data_get_irq_handler_data(data);
	struct ht_irq_msg msg = cfg->msg;

	msg.address_lo |= 1;
	write_ht_irq_msg(data->irq, &msg);
}

void unmask_ht_irq(struct irq_data *data)
{
	struct ht_irq_cfg *cfg = (struct ht_irq_cfg *)irq_data_get_irq_handler_data(data);
	struct ht_irq_msg msg = cfg->msg;

	msg.address_lo &= ~1u;
	write_ht_irq_msg(data->irq, &msg);
}

int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update)
{
	struct ht_irq_cfg *cfg;
	unsigned long flags;
	unsigned int irq;
	u32 data = 0;
	int max_irq, pos;

	pos = pci_find_ht_capability(dev, HT_CAPTYPE_IRQ);
	if (!pos)
		return -EINVAL;

	spin_lock_irqsave(&ht_irq_lock, flags);
	pci_write_config_byte(dev, pos + HT_IRQ_INDEX, 1);
	pci_read_config_dword(dev, pos + HT_IRQ_DATA, &data);
	spin_unlock_irqrestore(&ht_irq_lock, flags);

	max_irq = (int)((data >> 16) & 0xff);
	if (idx < 0 || idx > max_irq)
		return -EINVAL;

	cfg = (struct ht_irq_cfg *)kmalloc(sizeof(*cfg), GFP_KERNEL);
	if (!cfg)
		return -ENOMEM;
	cfg->dev = dev;
	cfg->update = update;
	cfg->pos = (unsigned int)pos;
	cfg->idx = 0x10 + (unsigned int)idx * 2;
	// Nothing the device holds is known: the first write must reach both halves.
	cfg->msg.address_lo = 0xffffffff;
	cfg->msg.address_hi = 0xffffffff;

	irq = irq_alloc_hwirq(-1);
	if (!irq) {
		kfree(cfg);
		return -EBUSY;
	}
	irq_set_handler_data(irq, cfg);

	if (arch_setup_ht_irq(irq, dev) < 0) {
		ht_destroy_irq(irq);
		return -EBUSY;
	}
	return (int)irq;
}
EXPORT_SYMBOL(__ht_create_irq);

int ht_create_irq(struct pci_dev *dev, int idx)
{
	return __ht_create_irq(dev, idx, NULL);
}
EXPORT_SYMBOL(ht_create_irq);

void ht_destroy_irq(unsigned int irq)
{
	struct ht_irq_cfg *cfg = (struct ht_irq_cfg *)irq_get_handler_data(irq);

	irq_set_chip(irq, NULL);
	irq_set_handler_data(irq, NULL);
	irq_free_hwirq(irq);
	kfree(cfg);
}
EXPORT_SYMBOL(ht_destroy_irq);
