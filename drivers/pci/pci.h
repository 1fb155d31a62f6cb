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
// The HyperTransport MSI mapping quirk against a given host bridge (the quirk itself takes the
// one at 0000:00:00.0), open to the suites.
void __nv_msi_ht_cap_quirk_host(struct pci_dev *dev, int all, struct pci_dev *host_bridge);
// The device slots behind a VIA south bridge's V-Link (-1: no such bridge found).
extern int via_vlink_dev_lo, via_vlink_dev_hi;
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

struct pci_vpd_ops {
	ssize_t (*read)(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
	ssize_t (*write)(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
	void (*release)(struct pci_dev *dev);
};

struct pci_vpd {
	unsigned int len;
	const struct pci_vpd_ops *ops;
	struct bin_attribute *attr; // the "vpd" file
};

// A function's ATS state; on a physical function shared with its virtual functions.
struct pci_ats {
	int pos;
	int stu;
	int qdep;
	int ref_cnt;
	unsigned int is_enabled : 1;
};

// MSI allowed system-wide (drivers/pci/msi.cc).
extern int pci_msi_enable;

// The "noaer" word of "pci=" (drivers/pci/pcie/aer.cc).
extern "C" void pci_no_aer(void);
