// The machine's DMA policy switches (the "iommu" option sets them; boot-time detection reads
// them) and the ordered table of detection entries that picks the DMA operations at boot.
#pragma once
#include <norvo/types.h>

struct pci_dev;

// Stop scanning the table once this entry has been detected.
#define IOMMU_FINISH_IF_DETECTED (1 << 0)
// Set by the scan on an entry whose detect routine said yes.
#define IOMMU_DETECTED (1 << 1)

struct iommu_table_entry {
	int (*detect)(void);
	int (*depend)(void); // the detect routine of the entry that must run first, or NULL
	void (*early_init)(void);
	void (*late_init)(void);
	int flags;
};

extern "C" {
extern int no_iommu;
extern int force_iommu;
extern int iommu_merge;
extern int panic_on_overflow;
extern int iommu_sac_force;
// -1: 64-bit addresses allowed whatever a bridge says; 0: default; positive: forbidden.
extern int forbid_dac;
extern int swiotlb;
extern int iommu_pass_through;
extern int iommu_detected;

// Sorts the entries so that each follows the one it depends on, then reports a cycle (and
// breaks it) or an order that still runs an entry first.
void sort_iommu_table(struct iommu_table_entry *start, struct iommu_table_entry *finish);
void check_iommu_entries(struct iommu_table_entry *start, struct iommu_table_entry *finish);

// Early in memory set-up (before boot memory is released): runs the detection entries.
void pci_iommu_alloc(void);

int pci_swiotlb_detect_override(void);
int pci_swiotlb_detect_4gb(void);
void pci_swiotlb_init(void);
void pci_swiotlb_late_init(void);

void via_no_dac(struct pci_dev *dev);
}
