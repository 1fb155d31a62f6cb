// A fake configuration space for the PCI suites: a handful of functions with the registers a
// test gives them, BARs that size like hardware (only their address bits are writable), bridges
// with writable windows, and counters of the accesses made. A fake root bus in a domain of its
// own (0x7e) puts them through the real enumeration without touching the machine's buses.
#pragma once
#include <norvo/pci.h>
#include <asm/pci_x86.h>

#define FAKE_PCI_DOMAIN 0x7e
#define FAKE_PCI_FNS 12

struct fake_fn {
	bool present;
	u8 bus;
	u8 devfn;
	u32 cfg[1024];   // 4096 bytes, dword-indexed
	u32 wmask[1024]; // the bits a write may change
	unsigned int reads, writes;
	// Called for each write to the function instead of storing it, for registers that are not
	// plain memory (write-one-to-clear bits, a status that changes when read); NULL: stored.
	void (*write_hook)(struct fake_fn *fn, int where, int size, u32 val);
};

struct fake_pci {
	struct pci_sysdata sd; // first: the buses' sysdata
	struct fake_fn fn[FAKE_PCI_FNS];
	unsigned int reads, writes; // every access, present function or not
	struct resource io, mem, busn;
	// A second memory window whose bus addresses are its CPU addresses less this (0: none):
	// [mem 0xa0000000-0xafffffff] seen by the bus at 0x20000000.
	struct resource mem2;
	u64 mem2_offset;
	struct pci_bus *root;
	// A test's model of registers that are more than storage (write-one-to-clear status, a
	// device that answers late): called first for every access, present function or not; true
	// when it handled the access.
	bool (*read_hook)(struct fake_pci *fp, u8 bus, u8 devfn, int where, int size, u32 *val);
	bool (*write_hook)(struct fake_pci *fp, u8 bus, u8 devfn, int where, int size, u32 val);
	void *hook_data;
};

extern "C" {
extern struct pci_ops fake_pci_ops;

// A zeroed fake with windows [io 0x1000-0xffff], [mem 0x80000000-0x8fffffff], [bus 00-ff].
struct fake_pci *fake_pci_new(void);
// Removes the root bus (when one was made) and frees the fake.
void fake_pci_free(struct fake_pci *fp);
// A function with identity and class (24 bits) and header type (bit 7: multi-function).
struct fake_fn *fake_pci_add(struct fake_pci *fp, u8 bus, u8 devfn, u16 vendor, u16 device,
			     u32 class_, u8 hdr_type);
// BAR idx of size bytes (a power of two) with the register's flag bits (I/O bit 0, memory type
// and prefetch bits 1-3) at address addr; a 64-bit BAR takes idx + 1 as its upper half.
void fake_pci_bar(struct fake_fn *fn, int idx, u64 size, u32 flags, u64 addr);
// The expansion ROM register at off (0x30 or 0x38) of size bytes at addr.
void fake_pci_rom(struct fake_fn *fn, int off, u32 size, u32 addr);
// A PCI-to-PCI bridge with the given bus numbers and windows that read as closed.
struct fake_fn *fake_pci_add_bridge(struct fake_pci *fp, u8 bus, u8 devfn, u8 secondary,
				    u8 subordinate, bool pref64);
// A capability at pos with its id and the following 16-bit word (e.g. the PCI Express flags),
// linked in front of the function's list.
void fake_pci_cap(struct fake_fn *fn, u8 pos, u8 id, u16 word2);
// Direct access to the fake's registers, bypassing the counters.
void fake_pci_set(struct fake_fn *fn, int where, int size, u32 val);
u32 fake_pci_get(struct fake_fn *fn, int where, int size);
// A write as the function's plain registers take it (only the writable bits change).
void fake_pci_store(struct fake_fn *fn, int where, int size, u32 val);
// Makes the root bus and scans it (pci_scan_root_bus), without adding the functions to the
// driver model's bus yet; NULL when it could not be made.
struct pci_bus *fake_pci_scan(struct fake_pci *fp);
// The fake bus's function at (bus, devfn), or NULL.
struct pci_dev *fake_pci_dev(struct fake_pci *fp, u8 bus, u8 devfn);
}
