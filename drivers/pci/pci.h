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

// The platform's power operations (the ACPI glue's on a machine with ACPI), NULL without one.
extern const struct pci_platform_pm_ops *pci_platform_pm;

// MSI allowed system-wide (drivers/pci/msi.cc).
extern int pci_msi_enable;

// The "noaer" word of "pci=" (drivers/pci/pcie/aer.cc).
extern "C" void pci_no_aer(void);

// A physical function's SR-IOV capability and what the system made of it. `dev` is the lowest
// physical function of the bus that has the capability: its `lock` serialises the creation and
// removal of every virtual function of that bus, since they may share one bus of their own.
#define PCI_SRIOV_NUM_BARS 6
struct pci_sriov {
	int pos;
	int nres;
	u32 cap;
	u16 ctrl;
	u16 total_VFs;
	u16 initial_VFs;
	u16 num_VFs;
	u16 offset;
	u16 stride;
	u32 pgsz;
	u8 link;
	u8 max_VF_buses;
	u16 driver_max_VFs;
	struct pci_dev *dev;
	struct pci_dev *self;
	struct mutex lock;
	resource_size_t barsz[PCI_SRIOV_NUM_BARS];
};

// One PCI Express link below a root or downstream port (pcie/aspm.cc), reachable as the port's
// `link_state`; guarded by the ASPM lock inside pci_bus_sem.
struct aspm_latency {
	u32 l0s; // ns
	u32 l1;  // ns
};
struct pcie_link_state {
	struct pci_dev *pdev;
	struct pcie_link_state *root;
	struct pcie_link_state *parent;
	struct list_head sibling;
	struct list_head children;
	struct list_head link;
	u32 aspm_support : 3;
	u32 aspm_enabled : 3;
	u32 aspm_capable : 3;
	u32 aspm_default : 3;
	u32 aspm_disable : 3;
	u32 clkpm_capable : 1;
	u32 clkpm_enabled : 1;
	u32 clkpm_default : 1;
	struct aspm_latency latency_up;
	struct aspm_latency latency_dw;
	struct aspm_latency acceptable[8]; // of the endpoint functions 0-7 below; ~0 = no limit
};
enum { ASPM_POLICY_DEFAULT, ASPM_POLICY_PERFORMANCE, ASPM_POLICY_POWERSAVE };
extern "C" {
// The policy and the switches of the command line, open to the suites.
extern int aspm_policy;
extern int aspm_disabled, aspm_force;
extern bool aspm_support_enabled;
int pcie_aspm_set_policy(const char *val);
int pcie_aspm_get_policy(char *buffer);
}
