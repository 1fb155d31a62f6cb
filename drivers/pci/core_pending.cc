// STAND-IN: the saved-capability buffers, the pending-bit wait, the power-management delay and the
// read-request size belong to the core's power management and saved state, not built on this
// branch; these carry the Virtual Channel state and the quirks until then.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include <norvo/errno.h>

static struct pci_cap_saved_state *find_saved(struct pci_dev *dev, u16 cap, bool extended)
{
	struct pci_cap_saved_state *tmp;

	hlist_for_each_entry(tmp, &dev->saved_cap_space, next) {
		if (tmp->cap.cap_extended == extended && tmp->cap.cap_nr == cap)
			return tmp;
	}
	return NULL;
}

struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap)
{
	return find_saved(dev, cap, true);
}

int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size)
{
	struct pci_cap_saved_state *save_state;

	if (!pci_find_ext_capability(dev, cap))
		return 0;
	save_state = (struct pci_cap_saved_state *)kzalloc(sizeof(*save_state) + size, GFP_KERNEL);
	if (!save_state)
		return -ENOMEM;
	save_state->cap.cap_nr = cap;
	save_state->cap.cap_extended = true;
	save_state->cap.size = size;
	hlist_add_head(&save_state->next, &dev->saved_cap_space);
	return 0;
}

void pci_free_cap_save_buffers(struct pci_dev *dev)
{
	struct pci_cap_saved_state *tmp;
	struct hlist_node *n;

	hlist_for_each_entry_safe(tmp, n, &dev->saved_cap_space, next)
		kfree(tmp);
	dev->saved_cap_space.first = NULL;
}

bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask)
{
	for (int i = 0; i < 4; i++) {
		u16 status = 0;

		if (i)
			msleep((1 << (i - 1)) * 100);
		pci_read_config_word(dev, pos, &status);
		if (!(status & mask))
			return true;
	}
	return false;
}

unsigned int pci_pm_d3_delay = 10;

int pcie_get_readrq(struct pci_dev *dev)
{
	u16 ctl = 0;

	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & 0x7000) >> 12);
}

int pcie_set_readrq(struct pci_dev *dev, int rq)
{
	if (rq < 128 || rq > 4096 || (rq & (rq - 1)))
		return -EINVAL;
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0x7000,
						  (u16)((ffs(rq) - 8) << 12));
}
