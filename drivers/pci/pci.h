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
void __iomem *pci_map_phys_nocache(u64 phys, size_t size);
void pci_unmap_phys(void __iomem *addr);
int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, int sysfs);
}
