// CompactPCI boards' hot-swap register (HS_CSR: the LED that says a board may be pulled, and the
// insertion and extraction bits, both write-one-to-clear) and the configuration of a board's
// functions, under the PCI rescan lock.
#include "cpci_hotplug.h"
#include <norvo/errno.h>
#include <norvo/printk.h>

extern int cpci_debug;
#define MY_NAME "cpci_hotplug"

#define dbg(format, ...)                                                                  \
	do {                                                                              \
		if (cpci_debug)                                                           \
			printk(KERN_DEBUG "%s: " format "\n", MY_NAME, ##__VA_ARGS__);    \
	} while (0)
#define err(format, ...) printk(KERN_ERR "%s: " format "\n", MY_NAME, ##__VA_ARGS__)

u8 cpci_get_attention_status(struct slot *slot)
{
	return (cpci_get_hs_csr(slot) & HS_CSR_LOO) ? 1 : 0;
}

// Reports 1 when the write succeeded.
int cpci_set_attention_status(struct slot *slot, int status)
{
	int hs_cap;
	u16 hs_csr;

	hs_cap = pci_bus_find_capability(slot->bus, slot->devfn, PCI_CAP_ID_CHSWP);
	if (!hs_cap)
		return 0;
	if (pci_bus_read_config_word(slot->bus, slot->devfn, hs_cap + HS_CSR_OFFSET, &hs_csr))
		return 0;
	if (status)
		hs_csr |= HS_CSR_LOO;
	else
		hs_csr &= (u16)~HS_CSR_LOO;
	if (pci_bus_write_config_word(slot->bus, slot->devfn, hs_cap + HS_CSR_OFFSET, hs_csr))
		return 0;
	return 1;
}

// The slot's hot-swap control and status register, found through its capability: the
// capability's offset, or 0 when there is none or the register cannot be read.
static int cpci_read_hs_csr(struct slot *slot, u16 *hs_csr)
{
	int hs_cap = pci_bus_find_capability(slot->bus, slot->devfn, PCI_CAP_ID_CHSWP);

	if (!hs_cap ||
	    pci_bus_read_config_word(slot->bus, slot->devfn, hs_cap + HS_CSR_OFFSET, hs_csr))
		return 0;
	return hs_cap;
}

static bool cpci_write_hs_csr(struct slot *slot, int hs_cap, u16 hs_csr)
{
	return !pci_bus_write_config_word(slot->bus, slot->devfn, hs_cap + HS_CSR_OFFSET, hs_csr);
}

u16 cpci_get_hs_csr(struct slot *slot)
{
	u16 hs_csr;

	return cpci_read_hs_csr(slot, &hs_csr) ? hs_csr : 0xffff;
}

int cpci_check_and_clear_ins(struct slot *slot)
{
	u16 hs_csr;
	int hs_cap = cpci_read_hs_csr(slot, &hs_csr);

	// Writing the bit back clears it.
	return hs_cap && (hs_csr & HS_CSR_INS) && cpci_write_hs_csr(slot, hs_cap, hs_csr);
}

int cpci_check_ext(struct slot *slot)
{
	u16 hs_csr;

	return cpci_read_hs_csr(slot, &hs_csr) && (hs_csr & HS_CSR_EXT);
}

int cpci_clear_ext(struct slot *slot)
{
	u16 hs_csr;
	int hs_cap = cpci_read_hs_csr(slot, &hs_csr);

	if (!hs_cap)
		return -ENODEV;
	if ((hs_csr & HS_CSR_EXT) && !cpci_write_hs_csr(slot, hs_cap, hs_csr))
		return -ENODEV;
	return 0;
}

// The blue "ready to remove" lamp, driven by the LOO bit.
static int cpci_set_loo(struct slot *slot, bool on)
{
	u16 hs_csr;
	int hs_cap = cpci_read_hs_csr(slot, &hs_csr);

	if (!hs_cap)
		return -ENODEV;
	if (!!(hs_csr & HS_CSR_LOO) == on)
		return 0;
	hs_csr = on ? (u16)(hs_csr | HS_CSR_LOO) : (u16)(hs_csr & ~HS_CSR_LOO);
	if (!cpci_write_hs_csr(slot, hs_cap, hs_csr)) {
		err("Could not %s LOO for slot %s", on ? "set" : "clear", slot_name(slot));
		return -ENODEV;
	}
	return 0;
}

int cpci_led_on(struct slot *slot)
{
	return cpci_set_loo(slot, true);
}

int cpci_led_off(struct slot *slot)
{
	return cpci_set_loo(slot, false);
}

int cpci_configure_slot(struct slot *slot)
{
	struct pci_dev *dev;
	struct pci_bus *parent;
	int ret = 0;

	dbg("%s - enter", __func__);
	pci_lock_rescan_remove();
	if (slot->dev == NULL) {
		dbg("pci_dev null, finding %02x:%02x:%x", slot->bus->number, PCI_SLOT(slot->devfn),
		    PCI_FUNC(slot->devfn));
		slot->dev = pci_get_slot(slot->bus, slot->devfn);
	}
	// Still nothing: the board's functions are new to the bus.
	if (slot->dev == NULL) {
		int n;

		dbg("pci_dev still null");
		n = pci_scan_slot(slot->bus, (int)slot->devfn);
		dbg("%s: pci_scan_slot returned %d", __func__, n);
		slot->dev = pci_get_slot(slot->bus, slot->devfn);
		if (slot->dev == NULL) {
			err("Could not find PCI device for slot %02x", slot->number);
			ret = -ENODEV;
			goto out;
		}
	}
	parent = slot->dev->bus;
	list_for_each_entry(dev, &parent->devices, bus_list) {
		if (PCI_SLOT(dev->devfn) != PCI_SLOT(slot->devfn))
			continue;
		if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
			pci_hp_add_bridge(dev);
	}
	if (parent->self)
		pci_assign_unassigned_bridge_resources(parent->self);
	pci_bus_add_devices(parent);
out:
	pci_unlock_rescan_remove();
	dbg("%s - exit", __func__);
	return ret;
}

int cpci_unconfigure_slot(struct slot *slot)
{
	struct pci_dev *dev, *temp;

	dbg("%s - enter", __func__);
	if (!slot->dev) {
		err("No device for slot %02x\n", slot->number);
		return -ENODEV;
	}
	pci_lock_rescan_remove();
	list_for_each_entry_safe(dev, temp, &slot->bus->devices, bus_list) {
		if (PCI_SLOT(dev->devfn) != PCI_SLOT(slot->devfn))
			continue;
		pci_dev_get(dev);
		pci_stop_and_remove_bus_device(dev);
		pci_dev_put(dev);
	}
	pci_dev_put(slot->dev);
	slot->dev = NULL;
	pci_unlock_rescan_remove();
	dbg("%s - exit", __func__);
	return 0;
}
