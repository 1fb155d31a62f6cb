// The root-bus ranges the chipset's own registers give (AMD north bridges), recorded at start-up
// before the buses are scanned: each range's bus numbers, its node and link, and its windows.
// Filled by start-up code on one CPU; read by the root-bus scans that follow.
#pragma once
#include <norvo/list.h>
#include <norvo/ioport.h>

struct pci_root_res {
	struct list_head list;
	struct resource res;
};

struct pci_root_info {
	struct list_head list;
	char name[12];
	struct list_head resources; // of pci_root_res
	struct resource busn;
	int node;
	int link;
};

extern "C" {
extern struct list_head pci_root_infos;

struct pci_root_info *alloc_pci_root_info(int bus_min, int bus_max, int node, int link);
// Adds [start, end] with flags to info's windows; with merge, widens a window of the same flags
// that overlaps or touches it instead.
void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end,
		unsigned long flags, int merge);
}
