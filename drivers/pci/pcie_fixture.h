// PCI Express functions on the fake configuration space (pci_fixture.h) for the suites of the
// extended capabilities: an endpoint with a writable 4 KB space and extended capabilities linked
// where a test puts them.
#pragma once
#include "pci_fixture.h"

// A PCI Express function of the given port type with its extended space zeroed and writable.
static inline struct fake_fn *fake_pcie_fn(struct fake_pci *fp, u8 bus, u8 devfn, u16 device,
					   u8 hdr_type, int port_type)
{
	struct fake_fn *fn = fake_pci_add(fp, bus, devfn, 0x1234, device, 0xff0000, hdr_type);

	if (!fn)
		return NULL;
	fake_pci_cap(fn, 0x40, PCI_CAP_ID_EXP, (u16)(0x0002 | port_type << 4));
	for (int i = 64; i < 1024; i++) {
		fn->cfg[i] = 0;
		fn->wmask[i] = ~0u;
	}
	return fn;
}

// An extended capability header at pos (version 1) with the next one at next (0: the last).
static inline void fake_pcie_ext_cap(struct fake_fn *fn, int pos, u16 id, int next)
{
	fake_pci_set(fn, pos, 4, (u32)id | 1u << 16 | (u32)next << 20);
}

// A PCI Express port of the given type (4 root, 5 upstream, 6 downstream; flags: more bits of
// the capabilities register, e.g. slot implemented) bridging to secondary..subordinate, its
// extended space zeroed and writable.
static inline struct fake_fn *fake_pcie_port(struct fake_pci *fp, u8 bus, u8 devfn, int port_type,
					     u8 secondary, u8 subordinate, u16 flags)
{
	struct fake_fn *fn = fake_pci_add_bridge(fp, bus, devfn, secondary, subordinate, false);

	if (!fn)
		return NULL;
	fake_pci_cap(fn, 0x40, PCI_CAP_ID_EXP, (u16)(0x0002 | port_type << 4 | flags));
	for (int i = 64; i < 1024; i++) {
		fn->cfg[i] = 0;
		fn->wmask[i] = ~0u;
	}
	return fn;
}
