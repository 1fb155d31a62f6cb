// Helpers of the function-enable and capability code that the message-signalled interrupts lean
// on, here until that code has them.
#include <norvo/pci.h>
#include <norvo/pci_regs.h>

// STAND-IN: the enable code's INTx switch (with its managed undo) replaces this plain one.
void pci_intx(struct pci_dev *pdev, int enable)
{
	u16 cmd = 0, want;

	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	if (enable)
		want = (u16)(cmd & ~PCI_COMMAND_INTX_DISABLE);
	else
		want = (u16)(cmd | PCI_COMMAND_INTX_DISABLE);
	if (want != cmd)
		pci_write_config_word(pdev, PCI_COMMAND, want);
}

static int ht_cap_walk(struct pci_dev *dev, int pos, int ht_cap)
{
	int ttl = 48, mask = HT_3BIT_CAP_MASK;
	u8 cap = 0;

	if (ht_cap != HT_CAPTYPE_SLAVE && ht_cap != HT_CAPTYPE_HOST)
		mask = HT_5BIT_CAP_MASK;
	while (pos && ttl-- > 0) {
		if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
			return 0;
		if ((cap & mask) == ht_cap)
			return pos;
		pos = pci_find_next_capability(dev, (u8)pos, PCI_CAP_ID_HT);
	}
	return 0;
}

// STAND-IN: the capability search's HyperTransport sub-type lookups replace these.
int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap)
{
	return ht_cap_walk(dev, pci_find_next_capability(dev, (u8)pos, PCI_CAP_ID_HT), ht_cap);
}

// STAND-IN: as above.
int pci_find_ht_capability(struct pci_dev *dev, int ht_cap)
{
	return ht_cap_walk(dev, pci_find_capability(dev, PCI_CAP_ID_HT), ht_cap);
}
