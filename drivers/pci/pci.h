// What the files of the PCI core share among themselves and nobody else needs.
#pragma once
#include <norvo/pci.h>
#include <asm/pci_x86.h>

extern "C" {
extern const struct device_type pci_dev_type;
extern const struct attribute_group *pcibus_groups[];
extern const struct attribute_group *pci_dev_groups[];
extern const struct attribute_group *pci_bus_groups[];
extern const struct attribute_group *pci_drv_groups[];
extern struct resource busn_resource;
extern bool pci_sysfs_initialized;
extern bool pci_proc_initialized;

void pci_stop_and_remove_bus_device_unlocked(struct pci_dev *dev);
bool pci_match_one_device(const struct pci_device_id *id, const struct pci_dev *dev);
// A user-context configuration access of width 1, 2 or 4 (pci_user_read_config_* and
// pci_user_write_config_*).
int pci_user_read_config(struct pci_dev *dev, int pos, int width, u32 *val);
int pci_user_write_config(struct pci_dev *dev, int pos, int width, u32 val);
// Bus-speed codes of the 4-bit link-speed field of PCI Express.
extern const unsigned char pcie_link_speed[16];
// Takes a function that is going away off the PME poll list.
void pci_pme_forget(struct pci_dev *dev);
int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, int sysfs);
}

// The width of the next naturally aligned piece of a user's access to configuration space at
// pos with left bytes to go: a byte to reach an even offset, a word to reach a multiple of 4
// (when more than two bytes are left), dwords, then a trailing word and byte.
static inline int pci_config_piece(loff_t pos, size_t left)
{
	if (pos & 1)
		return 1;
	if ((pos & 3) && left > 2)
		return 2;
	if (left >= 4)
		return 4;
	return left >= 2 ? 2 : 1;
}
