// The AMD north bridge's routing registers and model-specific registers, read through hooks so
// that fixtures can give their own.
#pragma once
#include <norvo/types.h>

struct resource;

struct amd_bus_access {
	u32 (*read)(u8 bus, u8 slot, u8 func, u8 offset);
	int (*read_msr)(u32 msr, u64 *val); // 0, or an error for a register that cannot be read
	u8 family;
	struct resource *mmconf; // the processor's ECAM window, or none
};

extern "C" {
// Records the bus ranges (and, up to family 11h, the windows) of the bridge found in
// pci_root_infos; 0 also when there is none.
int amd_bus_read_ranges(const struct amd_bus_access *a);
}
