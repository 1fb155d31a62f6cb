// The x86 side of PCI: raw configuration mechanisms (ports, the ECAM window, the BIOS), the
// probe flags the command line and firmware set, the host-bridge data of a root bus, and the
// start-up steps the PCI core reaches through the platform. `pci_config_lock` serialises every
// address/data port pair and the single ECAM window.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/ioport.h>

struct pci_bus;
struct pci_dev;
struct pci_ops;

// pci_probe bits.
#define PCI_PROBE_BIOS 0x0001
#define PCI_PROBE_CONF1 0x0002
#define PCI_PROBE_CONF2 0x0004
#define PCI_PROBE_MMCONF 0x0008
#define PCI_PROBE_MASK 0x000f
#define PCI_PROBE_NOEARLY 0x0010
#define PCI_NO_CHECKS 0x0400
#define PCI_USE_PIRQ_MASK 0x0800
#define PCI_ASSIGN_ROMS 0x1000
#define PCI_BIOS_IRQ_SCAN 0x2000
#define PCI_ASSIGN_ALL_BUSSES 0x4000
#define PCI_CAN_SKIP_ISA_ALIGN_X86 0x8000
#define PCI_USE__CRS 0x10000
#define PCI_CHECK_ENABLE_AMD_MMCONF 0x20000
#define PCI_HAS_IO_ECS 0x40000
#define PCI_NOASSIGN_ROMS 0x80000
#define PCI_ROOT_NO_CRS 0x100000
#define PCI_NOASSIGN_BARS 0x200000

struct pci_raw_ops {
	int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
		    u32 *val);
	int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
		     u32 val);
};

// Host-bridge data of an x86 root bus.
struct pci_sysdata {
	int domain;
	int node;
	void *companion;
};

// One ECAM region.
struct pci_mmcfg_region {
	struct list_head list;
	struct resource res;
	u64 address;
	char __iomem *virt;
	u16 segment;
	u8 start_bus;
	u8 end_bus;
	char name[30];
};

// The start of a firmware table as the ECAM list reads it: header then allocation entries.
#define ACPI_MCFG_HEADER_SIZE 44
#define ACPI_MCFG_ENTRY_SIZE 16

extern "C" {
extern unsigned int pci_probe;
extern int pcibios_last_bus;
extern const struct pci_raw_ops *raw_pci_ops;
extern const struct pci_raw_ops *raw_pci_ext_ops;
extern const struct pci_raw_ops pci_direct_conf1;
extern const struct pci_raw_ops pci_direct_conf2;
extern const struct pci_raw_ops pci_mmcfg;
extern const struct pci_raw_ops pci_bios_access;
extern raw_spinlock_t pci_config_lock;
extern struct pci_ops pci_root_ops;
extern int pci_bf_sort;
extern unsigned int pcibios_irq_mask;
extern unsigned long pirq_table_addr;
extern int pci_routeirq;
extern int pci_early_dump_regs;
extern int noioapicquirk;
extern int noioapicreroute;
extern int acpi_noirq;
extern int pcibios_max_latency;
extern bool port_cf9_safe;
extern struct list_head pci_mmcfg_list;
extern bool pci_mmcfg_arch_init_failed;
extern bool pci_mmcfg_running_state;

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
		 u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
		  u32 val);
bool pci_ext_cfg_avail(void);

// Early mechanism-1 access, for start-up code before any accessor is chosen.
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
int early_pci_allowed(void);
void early_dump_pci_device(u8 bus, u8 slot, u8 func);
void early_dump_pci_devices(void);

int pci_direct_probe(void);
void pci_direct_init(int type);
void pci_pcbios_init(void);
int pci_mmcfg_early_init(void);
void pci_mmcfg_late_init(void);
int pci_parse_mcfg_table(const u8 *table, u32 len);
struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus);
struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr);
void free_all_mmcfg(void);
int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg);
void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *cfg);
int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, u64 addr);
int pci_mmconfig_delete(u16 seg, u8 start, u8 end);
bool is_mmconf_reserved_e820(struct pci_mmcfg_region *cfg);

struct pci_bus *pcibios_scan_root(int bus);
void pcibios_scan_specific_bus(int busn);
void pcibios_resource_survey(void);
void pcibios_resource_survey_bus(struct pci_bus *bus);
int pcibios_irq_init(void);
void pcibios_fixup_irqs(void);
int pirq_enable_irq(struct pci_dev *dev);
void pirq_disable_irq(struct pci_dev *dev);
void pcibios_penalize_isa_irq(int irq, int active);
extern int (*pcibios_enable_irq)(struct pci_dev *dev);
extern void (*pcibios_disable_irq)(struct pci_dev *dev);
void x86_pci_root_bus_resources(int bus, struct list_head *resources);
int x86_pci_root_bus_node(int bus);
void dmi_check_pciprobe(void);
void dmi_check_skip_isa_align(void);
int pci_legacy_init(void);
int pcibios_init(void);

// The firmware's table of the given signature as a mapped copy the caller frees with kfree,
// its length in *len; NULL when the firmware has none that checks out.
u8 *acpi_find_table_copy(const char *sig, u32 *len);
}
