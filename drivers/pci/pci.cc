// Small services of the PCI core used all over it: walking a function's capability lists,
// interrupt-pin swizzling through bridges, and the enable count with decoding and bus mastering.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/cmdline.h>
#include "pci.h"
#include <norvo/ioport.h>
#include <norvo/pci_iomap.h>

u8 pci_dfl_cache_line_size = 16;
u8 pci_cache_line_size;
int pci_domains_supported = 1;
bool pcie_ari_disabled;
bool pci_msi_disabled;
int pcie_bus_config;
unsigned long pci_cardbus_io_size = 256;
unsigned long pci_cardbus_mem_size = 64ul * 1024 * 1024;
unsigned long pci_hotplug_io_size = 256;
unsigned long pci_hotplug_mem_size = 2ul * 1024 * 1024;

// A malformed list could loop: no header holds more than this many capabilities.
#define PCI_FIND_CAP_TTL 48

static int __pci_find_next_cap_ttl(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap,
				   int *ttl)
{
	u8 id;
	u16 ent = 0;

	pci_bus_read_config_byte(bus, devfn, pos, &pos);
	while ((*ttl)--) {
		if (pos < 0x40)
			break;
		pos &= ~3;
		pci_bus_read_config_word(bus, devfn, pos, &ent);
		id = (u8)(ent & 0xff);
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pos = (u8)(ent >> 8);
	}
	return 0;
}

static int __pci_find_next_cap(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
	int ttl = PCI_FIND_CAP_TTL;

	return __pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

static int __pci_bus_find_cap_start(struct pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
	u16 status = 0;

	pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
	case PCI_HEADER_TYPE_BRIDGE:
		return PCI_CAPABILITY_LIST;
	case PCI_HEADER_TYPE_CARDBUS:
		return 0x14;
	}
	return 0;
}

int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
	return __pci_find_next_cap(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT), cap);
}

int pci_find_capability(struct pci_dev *dev, int cap)
{
	int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);

	if (pos)
		pos = __pci_find_next_cap(dev->bus, dev->devfn, (u8)pos, cap);
	return pos;
}

int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap)
{
	u8 hdr_type = 0;

	pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
	int pos = __pci_bus_find_cap_start(bus, devfn, hdr_type & 0x7f);
	if (pos)
		pos = __pci_find_next_cap(bus, devfn, (u8)pos, cap);
	return pos;
}

int pci_find_ext_capability(struct pci_dev *dev, int cap)
{
	u32 header = 0;
	int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
	int pos = PCI_CFG_SPACE_SIZE;

	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
		return 0;
	// No extended capabilities at all reads as 0 or all ones.
	if (header == 0 || header == 0xffffffffu)
		return 0;
	while (ttl-- > 0) {
		if ((int)(header & 0xffff) == cap && pos != 0)
			return pos;
		pos = (int)((header >> 20) & 0xffc);
		if (pos < PCI_CFG_SPACE_SIZE)
			break;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			break;
	}
	return 0;
}

u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin)
{
	int slot;

	if (pci_is_pcie(dev) && dev->bus->self && dev->bus->self->ari_enabled)
		slot = 0;
	else
		slot = PCI_SLOT(dev->devfn);
	return (u8)((((pin - 1) + slot) % 4) + 1);
}

u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp)
{
	u8 pin = *pinp;

	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*pinp = pin;
	return (u8)PCI_SLOT(dev->devfn);
}

int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge)
{
	u8 pin = dev->pin;

	if (!pin)
		return -1;
	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*bridge = dev;
	return pin;
}

// ---- enabling -----------------------------------------------------------------------------------

static int do_pci_enable_device(struct pci_dev *dev)
{
	int err = pci_enable_resources(dev, (1 << PCI_NUM_RESOURCES) - 1);

	if (err < 0)
		return err;
	if (pcibios_enable_irq)
		return pcibios_enable_irq(dev);
	return 0;
}

int pci_reenable_device(struct pci_dev *dev)
{
	if (atomic_read(&dev->enable_cnt))
		return do_pci_enable_device(dev);
	return 0;
}

int pci_enable_device(struct pci_dev *dev)
{
	if (atomic_inc_return(&dev->enable_cnt) > 1)
		return 0;
	int err = do_pci_enable_device(dev);
	if (err < 0)
		atomic_dec(&dev->enable_cnt);
	else
		pci_fixup_device(pci_fixup_enable, dev);
	return err;
}

void pci_disable_device(struct pci_dev *dev)
{
	if (atomic_dec_return(&dev->enable_cnt) != 0)
		return;
	if (pcibios_disable_irq)
		pcibios_disable_irq(dev);
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_MASTER)
		pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_MASTER));
	dev->is_busmaster = 0;
}

void pci_set_master(struct pci_dev *dev)
{
	u16 cmd = 0;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_MASTER)) {
		dev_dbg(&dev->dev, "enabling bus mastering\n");
		pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd | PCI_COMMAND_MASTER));
	}
	dev->is_busmaster = 1;
}

// ---- the "pci=" parameter -----------------------------------------------------------------------

static int __init pci_setup(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		if (*str && (str = pcibios_setup(str)) && *str) {
			if (!strcmp(str, "nomsi")) {
				// STAND-IN: recorded for the PCI MSI layer, which is not built.
				pci_msi_disabled = true;
			} else if (!strcmp(str, "noaer")) {
			} else if (!strncmp(str, "realloc=", 8)) {
				pci_realloc_get_opt(str + 8);
			} else if (!strncmp(str, "realloc", 7)) {
				pci_realloc_get_opt((char *)"on");
			} else if (!strcmp(str, "nodomains")) {
				pci_domains_supported = 0;
			} else if (!strncmp(str, "noari", 5)) {
				pcie_ari_disabled = true;
			} else if (!strncmp(str, "cbiosize=", 9)) {
				pci_cardbus_io_size = (unsigned long)memparse(str + 9, &str);
			} else if (!strncmp(str, "cbmemsize=", 10)) {
				pci_cardbus_mem_size = (unsigned long)memparse(str + 10, &str);
			} else if (!strncmp(str, "resource_alignment=", 19)) {
			} else if (!strncmp(str, "ecrc=", 5)) {
			} else if (!strncmp(str, "hpiosize=", 9)) {
				pci_hotplug_io_size = (unsigned long)memparse(str + 9, &str);
			} else if (!strncmp(str, "hpmemsize=", 10)) {
				pci_hotplug_mem_size = (unsigned long)memparse(str + 10, &str);
			} else if (!strncmp(str, "pcie_bus_tune_off", 17)) {
				pcie_bus_config = 0;
			} else if (!strncmp(str, "pcie_bus_safe", 13)) {
				pcie_bus_config = 1;
			} else if (!strncmp(str, "pcie_bus_perf", 13)) {
				pcie_bus_config = 2;
			} else if (!strncmp(str, "pcie_bus_peer2peer", 18)) {
				pcie_bus_config = 3;
			} else if (!strncmp(str, "pcie_scan_all", 13)) {
				pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
			} else {
				printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
			}
		}
		str = k;
	}
	return 0;
}
early_param("pci", pci_setup);

// STAND-IN: region requests without the managed record's region mask and without the
// exclusive variants; the PCI enable, bus-mastering and regions code replaces these in place.
int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name)
{
	struct resource *res = &pdev->resource[bar];

	if (pci_resource_len(pdev, bar) == 0)
		return 0;
	if ((res->flags & RES_FLAG_IO) &&
	    !request_region(res->start, pci_resource_len(pdev, bar), res_name))
		goto err_out;
	if ((res->flags & RES_FLAG_MEM) &&
	    !request_mem_region(res->start, pci_resource_len(pdev, bar), res_name))
		goto err_out;
	return 0;
err_out:
	dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, res);
	return -EBUSY;
}

void pci_release_region(struct pci_dev *pdev, int bar)
{
	if (pci_resource_len(pdev, bar) == 0)
		return;
	if (pci_resource_flags(pdev, bar) & RES_FLAG_IO)
		release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	else if (pci_resource_flags(pdev, bar) & RES_FLAG_MEM)
		release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
}

int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name)
{
	int i;

	for (i = 0; i < 6; i++)
		if ((bars & (1 << i)) && pci_request_region(pdev, i, res_name))
			goto err_out;
	return 0;
err_out:
	while (--i >= 0)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
	return -EBUSY;
}

void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
	for (int i = 0; i < 6; i++)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
}
