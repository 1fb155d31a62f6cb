// Adding and removing the devices below a native hot-plug slot, under the PCI rescan lock.
#include "pciehp.h"

// Returns 0 once the slot's functions are added, -EEXIST if function 0 is already known, or
// -ENODEV if nothing answers; each path leaves through the unlock.
int pciehp_configure_device(struct slot *p_slot)
{
	struct pci_dev *dev;
	struct pci_dev *bridge = p_slot->ctrl->pcie->port;
	struct pci_bus *parent = bridge->subordinate;
	int num, ret = 0;
	struct controller *ctrl = p_slot->ctrl;

	pci_lock_rescan_remove();
	dev = pci_get_slot(parent, PCI_DEVFN(0, 0));
	if (dev) {
		ctrl_err(ctrl, "Device %s already exists at %04x:%02x:00, cannot hot-add\n",
			 pci_name(dev), pci_domain_nr(parent), parent->number);
		pci_dev_put(dev);
		ret = -EEXIST;
		goto out;
	}
	num = pci_scan_slot(parent, PCI_DEVFN(0, 0));
	if (num == 0) {
		ctrl_err(ctrl, "No new device found\n");
		ret = -ENODEV;
		goto out;
	}
	// Buses behind a bridge on the card must be scanned first, so that the resource assignment
	// below covers their devices too.
	list_for_each_entry(dev, &parent->devices, bus_list) {
		if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
			pci_hp_add_bridge(dev);
	}
	pci_assign_unassigned_bridge_resources(bridge);
	pcie_bus_configure_settings(parent);
	// Drivers can bind from here on, so resources and bus settings must already be in place.
	pci_bus_add_devices(parent);
out:
	pci_unlock_rescan_remove();
	return ret;
}

int pciehp_unconfigure_device(struct slot *p_slot)
{
	int rc = 0;
	u8 bctl = 0;
	u8 presence = 0;
	struct pci_dev *dev, *temp;
	struct pci_bus *parent = p_slot->ctrl->pcie->port->subordinate;
	u16 command;
	struct controller *ctrl = p_slot->ctrl;

	ctrl_dbg(ctrl, "%s: domain:bus:dev = %04x:%02x:00\n", __func__, pci_domain_nr(parent),
		 parent->number);
	pciehp_get_adapter_status(p_slot, &presence);

	pci_lock_rescan_remove();
	// Backwards, so that virtual functions go before their physical function.
	list_for_each_entry_safe_reverse(dev, temp, &parent->devices, bus_list) {
		// This reference keeps dev valid for the config accesses and the put that follow its
		// removal.
		pci_dev_get(dev);
		// With the card gone, config reads give all ones: 0xff would look like VGA forwarding and
		// stop the removal.
		if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && presence) {
			pci_read_config_byte(dev, PCI_BRIDGE_CONTROL, &bctl);
			if (bctl & PCI_BRIDGE_CTL_VGA) {
				ctrl_err(ctrl, "Cannot remove display device %s\n", pci_name(dev));
				pci_dev_put(dev);
				rc = -EINVAL;
				// Devices already visited stay removed.
				break;
			}
		}
		pci_stop_and_remove_bus_device(dev);
		// A card still in the slot must issue no new requests once its driver is gone.
		if (presence) {
			pci_read_config_word(dev, PCI_COMMAND, &command);
			// For example, 0x0107 loses 0x0104 and gains 0x0400, giving 0x0403.
			command &= (u16)~(PCI_COMMAND_MASTER | PCI_COMMAND_SERR);
			command |= PCI_COMMAND_INTX_DISABLE;
			pci_write_config_word(dev, PCI_COMMAND, command);
		}
		pci_dev_put(dev);
	}
	pci_unlock_rescan_remove();
	return rc;
}
