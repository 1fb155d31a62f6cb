// What ties the PCI core to the x86 platform: the raw configuration dispatch, the x86
// keywords of the "pci=" option, the platform hooks the core calls while scanning, the scan of
// a root bus without firmware help, and the late start-up step.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/pci-acpi.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/dmi.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <asm/bootparam.h>
#include <asm/setup.h>

// Routes PCI configuration accesses to one of two accessor tables, and gathers platform choices as
// bits in pci_probe that the later hooks act on. An access by the core enters through
// pci_root_ops, takes its domain from the bus's sysdata and ends in raw_pci_read or raw_pci_write.
// Option keywords and DMI callbacks both write pci_probe and pci_bf_sort, so they have to run
// before the buses are scanned. pcibios_scan_root supplies the sysdata and windows of a root bus,
// and pcibios_init finishes once at least one accessor table is set.
unsigned int pci_probe = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;
int pcibios_last_bus = -1;
// Serves domain 0 below register 256. It stays NULL until a probe such as pci_direct_probe
// installs a mechanism.
const struct pci_raw_ops *raw_pci_ops;
// Serves what raw_pci_ops cannot, and also stands in for it while that pointer is NULL.
const struct pci_raw_ops *raw_pci_ext_ops;
// 0 is undecided, 1 is "nobfsort", 2 is "bfsort" and 3 is a DMI match. pcibios_init sorts from 2
// upwards, so the numeric order matters.
int pci_bf_sort;
unsigned int pcibios_irq_mask = 0xfff8;
unsigned long pirq_table_addr;
int pci_routeirq;
int pci_early_dump_regs;
int acpi_noirq;
int pcibios_max_latency = 255;

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
		 u32 *val)
{
	// Register 0x10 of domain 0 goes to the base table, while register 0x100, or any register of
	// domain 1, goes to the extended one. With no base table, register 0x10 falls through to the
	// extended table too.
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->read(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->read(domain, bus, devfn, reg, len, val);
	// No table covers the access. *val is left untouched here, so callers must check the result
	// before using it.
	return -EINVAL;
}

int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
		  u32 val)
{
	// The choice must match raw_pci_read, or a read-modify-write could use two different
	// mechanisms.
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->write(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->write(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

bool pci_ext_cfg_avail(void)
{
	// Only the table's presence is tested; no register is accessed.
	return raw_pci_ext_ops != NULL;
}

static int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	return raw_pci_write((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

// The table pcibios_scan_root gives to its buses. It holds no mechanism of its own, so a later
// change of raw_pci_ops takes effect for buses already scanned.
struct pci_ops pci_root_ops = {
	.map_bus = NULL,
	.read = pci_read,
	.write = pci_write,
};

int pci_domain_nr(const struct pci_bus *bus)
{
	const struct pci_sysdata *sd = (const struct pci_sysdata *)bus->sysdata;

	// A bus without sysdata counts as domain 0. Otherwise sysdata must point to a struct
	// pci_sysdata, since the cast cannot check it.
	return sd ? sd->domain : 0;
}

// ---- hooks of the core --------------------------------------------------------------------------

static void pcibios_fixup_device_resources(struct pci_dev *dev)
{
	struct resource *rom_r = &dev->resource[PCI_ROM_RESOURCE];
	struct resource *bar_r;

	if (pci_probe & PCI_NOASSIGN_BARS) {
		// Firmware left these at 0 on purpose: never give them an address.
		for (int bar = 0; bar <= PCI_STD_RESOURCE_END; bar++) {
			bar_r = &dev->resource[bar];
			// A start of 0 with a nonzero end is a sized but unplaced BAR, for example 0 to 0xfff
			// for 4 KB. Clearing flags and end leaves no resource to place; a BAR that has an
			// address is kept.
			if (bar_r->start == 0 && bar_r->end != 0) {
				bar_r->flags = 0;
				bar_r->end = 0;
			}
		}
	}
	if (pci_probe & PCI_NOASSIGN_ROMS) {
		// A ROM already in the resource tree is in use, and clearing its range would corrupt the
		// tree.
		if (rom_r->parent)
			return;
		if (rom_r->start)
			return;
		// Only a ROM with neither a parent nor an address gets here. Zero flags mark the slot as
		// unused.
		rom_r->start = rom_r->end = rom_r->flags = 0;
	}
}

void pcibios_fixup_bus(struct pci_bus *b)
{
	struct pci_dev *dev;

	pci_read_bridge_bases(b);
	list_for_each_entry(dev, &b->devices, bus_list)
		pcibios_fixup_device_resources(dev);
}

void pcibios_add_bus(struct pci_bus *bus)
{
	acpi_pci_add_bus(bus);
}

void pcibios_remove_bus(struct pci_bus *bus)
{
	acpi_pci_remove_bus(bus);
}

void pcibios_release_device(struct pci_dev *) {}

// A host bridge without a parent device takes the ACPI companion of its bus.
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge)
{
	struct pci_sysdata *sd = (struct pci_sysdata *)bridge->bus->sysdata;

	// A bridge with a parent is left alone, as is one whose sysdata has no companion, which is the
	// case for buses made by pcibios_scan_root.
	if (!bridge->dev.parent && sd && sd->companion)
		ACPI_COMPANION_SET(&bridge->dev, (struct acpi_device *)sd->companion);
	return 0;
}

bool pcibios_assign_all_busses(void)
{
	return (pci_probe & PCI_ASSIGN_ALL_BUSSES) != 0;
}

// A PCI ROM record of the boot loader: after the record header, the function it belongs to and
// the image.
struct pci_setup_rom {
	u64 next;
	u32 type;
	// Counts the bytes after the 16-byte header: 28 bytes of fields plus the image.
	u32 len;
	u16 vendor;
	u16 devid;
	// Length of the image alone, so it has to be checked against len before use.
	u64 pcilen;
	u32 segment;
	u32 bus;
	u32 device;
	u32 function;
	u8 romdata[];
} __packed;
static_assert(sizeof(struct pci_setup_rom) == 44);
// Without packing, the compiler would align this u64 to offset 24 and misread the loader's layout.
static_assert(__builtin_offsetof(struct pci_setup_rom, pcilen) == 20);

// The loader's description of the image after the record header.
#define PCI_SETUP_ROM_FIELDS (sizeof(struct pci_setup_rom) - 16)

int pcibios_add_device(struct pci_dev *dev)
{
	struct setup_data *data;
	struct pci_setup_rom *rom;
	u64 pa_data = boot_params.hdr.setup_data;
	int nr = 0;

	// Outside input: the loader's records. The chain is bounded like every other walk of it,
	// and an image is taken only when it lies inside its own record.
	while (pa_data) {
		// Maps just the fixed 44 bytes, enough to read the type and the fields. The image's length
		// is not known to be sound yet.
		data = setup_data_map(pa_data, sizeof(struct pci_setup_rom));
		if (!data)
			return -ENOMEM;
		if (data->type == SETUP_PCI) {
			rom = (struct pci_setup_rom *)data;
			// Location and identity must both match, so an image is not given to a different
			// device that now sits at the same address.
			if ((pci_domain_nr(dev->bus) == (int)rom->segment) &&
			    (dev->bus->number == rom->bus) && (PCI_SLOT(dev->devfn) == rom->device) &&
			    (PCI_FUNC(dev->devfn) == rom->function) && (dev->vendor == rom->vendor) &&
			    (dev->device == rom->devid)) {
				// The first test keeps the subtraction from wrapping when len is below 28. With
				// len 44, 44 - 28 = 16, so a 16-byte image fits and a 17-byte one is refused. The
				// last test then maps the fields and image together.
				if (data->len >= PCI_SETUP_ROM_FIELDS &&
				    rom->pcilen <= data->len - PCI_SETUP_ROM_FIELDS &&
				    setup_data_map(pa_data, (u32)(sizeof(*rom) + rom->pcilen))) {
					// A physical address, 44 bytes past the record's start. The walk goes on after
					// a match, so a later record that also fits replaces this one.
					dev->rom = pa_data + sizeof(struct pci_setup_rom);
					dev->romlen = (size_t)rom->pcilen;
				} else {
					dev_warn(&dev->dev, "boot loader's ROM image (%llu bytes) does not "
							    "fit its record\n",
						 (unsigned long long)rom->pcilen);
				}
			}
		}
		// nr is the number of records before this one, 0 for the first, which lets the step end a
		// chain that loops.
		pa_data = setup_data_next(data, nr++);
	}
	return 0;
}

// ---- the "pci=" keywords of this platform ---------------------------------------------------------

char *__init pcibios_setup(char *str)
{
	// NULL means the keyword was consumed. "off", "bios", "conf1" and "conf2" assign the whole of
	// pci_probe, dropping bits set earlier: "norom" followed by "conf1" loses PCI_NOASSIGN_ROMS,
	// while the reverse order keeps it.
	if (!strcmp(str, "off")) {
		pci_probe = 0;
		return NULL;
	} else if (!strcmp(str, "bfsort")) {
		pci_bf_sort = 2;
		return NULL;
	} else if (!strcmp(str, "nobfsort")) {
		pci_bf_sort = 1;
		return NULL;
	} else if (!strcmp(str, "bios")) {
		pci_probe = PCI_PROBE_BIOS;
		return NULL;
	} else if (!strcmp(str, "nobios")) {
		pci_probe &= ~PCI_PROBE_BIOS;
		return NULL;
	} else if (!strcmp(str, "biosirq")) {
		pci_probe |= PCI_BIOS_IRQ_SCAN;
		return NULL;
	} else if (!strncmp(str, "pirqaddr=", 9)) {
		// 9 is the length of "pirqaddr=". Base 0 accepts decimal, 0x hexadecimal and leading-zero
		// octal.
		pirq_table_addr = simple_strtoul(str + 9, NULL, 0);
		return NULL;
	} else if (!strcmp(str, "conf1")) {
		// PCI_NO_CHECKS skips the search for a known function on bus 0, but pci_check_type1 still
		// tests that the address port reads back.
		pci_probe = PCI_PROBE_CONF1 | PCI_NO_CHECKS;
		return NULL;
	} else if (!strcmp(str, "conf2")) {
		pci_probe = PCI_PROBE_CONF2 | PCI_NO_CHECKS;
		return NULL;
	} else if (!strcmp(str, "nommconf")) {
		pci_probe &= ~PCI_PROBE_MMCONF;
		return NULL;
	} else if (!strcmp(str, "check_enable_amd_mmconf")) {
		pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
		return NULL;
	} else if (!strcmp(str, "noacpi")) {
		acpi_noirq = 1;
		return NULL;
	} else if (!strcmp(str, "noearly")) {
		// Makes early_pci_allowed answer no even while mechanism 1 is enabled.
		pci_probe |= PCI_PROBE_NOEARLY;
		return NULL;
	} else if (!strcmp(str, "usepirqmask")) {
		pci_probe |= PCI_USE_PIRQ_MASK;
		return NULL;
	} else if (!strncmp(str, "irqmask=", 8)) {
		pcibios_irq_mask = (unsigned int)simple_strtol(str + 8, NULL, 0);
		return NULL;
	} else if (!strncmp(str, "lastbus=", 8)) {
		pcibios_last_bus = (int)simple_strtol(str + 8, NULL, 0);
		return NULL;
	} else if (!strcmp(str, "rom")) {
		pci_probe |= PCI_ASSIGN_ROMS;
		return NULL;
	} else if (!strcmp(str, "norom")) {
		pci_probe |= PCI_NOASSIGN_ROMS;
		return NULL;
	} else if (!strcmp(str, "nobar")) {
		pci_probe |= PCI_NOASSIGN_BARS;
		return NULL;
	} else if (!strcmp(str, "assign-busses")) {
		pci_probe |= PCI_ASSIGN_ALL_BUSSES;
		return NULL;
	} else if (!strcmp(str, "use_crs")) {
		pci_probe |= PCI_USE__CRS;
		return NULL;
	} else if (!strcmp(str, "nocrs")) {
		pci_probe |= PCI_ROOT_NO_CRS;
		return NULL;
	} else if (!strcmp(str, "earlydump")) {
		pci_early_dump_regs = 1;
		return NULL;
	} else if (!strcmp(str, "routeirq")) {
		pci_routeirq = 1;
		return NULL;
	} else if (!strcmp(str, "skip_isa_align")) {
		pci_probe |= PCI_CAN_SKIP_ISA_ALIGN_X86;
		return NULL;
	} else if (!strcmp(str, "noioapicquirk")) {
		noioapicquirk = 1;
		return NULL;
	} else if (!strcmp(str, "ioapicreroute")) {
		// At -1 the setting is locked, and neither this keyword nor "noioapicreroute" changes it.
		if (noioapicreroute != -1)
			noioapicreroute = 0;
		return NULL;
	} else if (!strcmp(str, "noioapicreroute")) {
		if (noioapicreroute != -1)
			noioapicreroute = 1;
		return NULL;
	}
	// Not a keyword of this platform: the string goes back unchanged for the caller to deal with.
	return str;
}

// ---- machines the firmware's identity names -------------------------------------------------

enum { PCI_BF_SORT_DEFAULT = 0, PCI_BF_SORT_DMI = 3 };

static int __init set_bf_sort(const struct dmi_system_id *d)
{
	// An administrator's "bfsort" or "nobfsort" stands.
	if (pci_bf_sort == PCI_BF_SORT_DEFAULT) {
		// Leaving the default state also means a second matching entry neither changes the value
		// nor logs again.
		pci_bf_sort = PCI_BF_SORT_DMI;
		printk(KERN_INFO "PCI: %s detected, enabling pci=bfsort.\n", d->ident);
	}
	return 0;
}

// Dell's OEM record 0xB1 says how its firmware numbered the buses: 1 breadth first, 2 depth.
static int smbios_type_b1_flag;

static void __init read_dmi_type_b1(const struct dmi_header *dm, void *)
{
	u32 word;

	// Firmware input: the flag word must lie inside the structure's formatted area.
	if (dm->type != 0xb1 || dm->length < 8)
		return;
	// The word occupies bytes 4 to 7, hence the minimum length of 8. Copying avoids an unaligned
	// load from the firmware's table.
	memcpy(&word, (const u8 *)dm + 4, sizeof(word));
	// Bits 9 and 10 hold the method: 0x200 gives 1 and 0x400 gives 2. A value of 3 matches no case
	// and leaves the flag as it was.
	switch ((word >> 9) & 3) {
	case 0:
		printk(KERN_INFO "dmi type 0xB1 record - unknown flag\n");
		break;
	case 1:
		smbios_type_b1_flag = 1;
		break;
	case 2:
		smbios_type_b1_flag = 2;
		break;
	}
}

static int __init find_sort_method(const struct dmi_system_id *d)
{
	// The walk has to finish first, since it fills the flag tested next. Without a usable record
	// the flag stays 0 and the order is not changed.
	dmi_walk(read_dmi_type_b1, NULL);
	if (smbios_type_b1_flag == 1)
		set_bf_sort(d);
	return 0;
}

static int __init assign_all_busses(const struct dmi_system_id *d)
{
	// The same bit as the "assign-busses" keyword, read back through pcibios_assign_all_busses.
	pci_probe |= PCI_ASSIGN_ALL_BUSSES;
	printk(KERN_INFO "%s detected: enabling PCI bus# renumbering (pci=assign-busses)\n",
	       d->ident);
	return 0;
}

static int __init set_scan_all(const struct dmi_system_id *d)
{
	printk(KERN_INFO "PCI: %s detected, enabling pci=pcie_scan_all\n", d->ident);
	// This choice lives in pci_flags, not pci_probe, so keywords that assign pci_probe do not
	// clear it.
	pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
	return 0;
}

// An entry needs both the vendor and the product to match before its callback runs.
#define PCI_DMI(fn, name, vendor, product)                                                   \
	{ .callback = fn, .ident = name,                                                     \
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product) } }
#define PCI_DMI_SORT(name, vendor, product) PCI_DMI(set_bf_sort, name, vendor, product)

// The "Dell System" entry names only a vendor and lets find_sort_method ask the firmware. The
// empty entry ends the table, so new machines go before it.
static const struct dmi_system_id pciprobe_dmi_table[] __initconst = {
	// Both number their buses in an order the firmware's tables do not follow.
	PCI_DMI(assign_all_busses, "Samsung X20 Laptop", "Samsung Electronics", "SX20S"),
	// Their firmware names the on-board devices in breadth-first order.
	PCI_DMI_SORT("Dell PowerEdge 1950", "Dell", "PowerEdge 1950"),
	PCI_DMI_SORT("Dell PowerEdge 1955", "Dell", "PowerEdge 1955"),
	PCI_DMI_SORT("Dell PowerEdge 2900", "Dell", "PowerEdge 2900"),
	PCI_DMI_SORT("Dell PowerEdge 2950", "Dell", "PowerEdge 2950"),
	PCI_DMI_SORT("Dell PowerEdge R900", "Dell", "PowerEdge R900"),
	{ .callback = find_sort_method, .ident = "Dell System",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc") } },
	PCI_DMI_SORT("HP ProLiant BL20p G3", "HP", "ProLiant BL20p G3"),
	PCI_DMI_SORT("HP ProLiant BL20p G4", "HP", "ProLiant BL20p G4"),
	PCI_DMI_SORT("HP ProLiant BL30p G1", "HP", "ProLiant BL30p G1"),
	PCI_DMI_SORT("HP ProLiant BL25p G1", "HP", "ProLiant BL25p G1"),
	PCI_DMI_SORT("HP ProLiant BL35p G1", "HP", "ProLiant BL35p G1"),
	PCI_DMI_SORT("HP ProLiant BL45p G1", "HP", "ProLiant BL45p G1"),
	PCI_DMI_SORT("HP ProLiant BL45p G2", "HP", "ProLiant BL45p G2"),
	PCI_DMI_SORT("HP ProLiant BL460c G1", "HP", "ProLiant BL460c G1"),
	PCI_DMI_SORT("HP ProLiant BL465c G1", "HP", "ProLiant BL465c G1"),
	PCI_DMI_SORT("HP ProLiant BL480c G1", "HP", "ProLiant BL480c G1"),
	PCI_DMI_SORT("HP ProLiant BL685c G1", "HP", "ProLiant BL685c G1"),
	PCI_DMI_SORT("HP ProLiant DL360", "HP", "ProLiant DL360"),
	PCI_DMI_SORT("HP ProLiant DL380", "HP", "ProLiant DL380"),
	PCI_DMI(assign_all_busses, "Compaq EVO N800c", "Compaq", "EVO N800c"),
	PCI_DMI_SORT("HP ProLiant DL385 G2", "HP", "ProLiant DL385 G2"),
	PCI_DMI_SORT("HP ProLiant DL585 G2", "HP", "ProLiant DL585 G2"),
	// Their PCI Express ports hide functions at device numbers other than 0.
	PCI_DMI(set_scan_all, "Stratus/NEC ftServer", "Stratus", "ftServer"),
	PCI_DMI(set_scan_all, "Stratus/NEC ftServer", "NEC", "Express5800/R32"),
	PCI_DMI(set_scan_all, "Stratus/NEC ftServer", "NEC", "Express5800/R31"),
	{}
};

// Belongs after the option keywords: a later "conf1" would assign pci_probe and wipe the bus
// renumbering bit set here.
void __init dmi_check_pciprobe(void)
{
	dmi_check_system(pciprobe_dmi_table);
}

static int __init can_skip_ioresource_align(const struct dmi_system_id *d)
{
	// The same bit as the "skip_isa_align" keyword.
	pci_probe |= PCI_CAN_SKIP_ISA_ALIGN_X86;
	printk(KERN_INFO "PCI: %s detected, can skip ISA alignment\n", d->ident);
	return 0;
}

// Their bridges decode I/O windows without the ISA aliases' alignment.
static const struct dmi_system_id can_skip_pciprobe_dmi_table[] __initconst = {
	PCI_DMI(can_skip_ioresource_align, "IBM System x3800", "IBM", "x3800"),
	PCI_DMI(can_skip_ioresource_align, "IBM System x3850", "IBM", "x3850"),
	PCI_DMI(can_skip_ioresource_align, "IBM System x3950", "IBM", "x3950"),
	{}
};

void __init dmi_check_skip_isa_align(void)
{
	dmi_check_system(can_skip_pciprobe_dmi_table);
}

// ---- root buses -----------------------------------------------------------------------------------

struct pci_bus *pcibios_scan_root(int busnum)
{
	LIST_HEAD(resources);
	struct pci_sysdata *sd;
	struct pci_bus *bus;

	// Zeroing matters: it gives the bus domain 0 and no ACPI companion.
	sd = (struct pci_sysdata *)kzalloc(sizeof(*sd), GFP_KERNEL);
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, skipping PCI bus %02x\n", busnum);
		return NULL;
	}
	// Node and windows are settled before the scan, which receives both through its arguments.
	sd->node = x86_pci_root_bus_node(busnum);
	x86_pci_root_bus_resources(busnum, &resources);
	printk(KERN_DEBUG "PCI: Probing PCI hardware (bus %02x)\n", busnum);
	bus = pci_scan_root_bus(NULL, busnum, &pci_root_ops, sd, &resources);
	if (!bus) {
		// Without a bus, the window list and sysdata still belong to this function. After success
		// the bus keeps using sd, so it must not be freed here.
		pci_free_resource_list(&resources);
		kfree(sd);
		return NULL;
	}
	// Devices are added only once the scan has returned a complete bus.
	pci_bus_add_devices(bus);
	return bus;
}

int __init pcibios_init(void)
{
	// A machine without PCI is not an error, so the result is still 0.
	if (!raw_pci_ops && !raw_pci_ext_ops) {
		printk(KERN_WARNING "PCI: System does not support PCI\n");
		return 0;
	}
	if (boot_cpu_data.x86_clflush_size > 0) {
		// PCI counts cache lines in 4-byte units, so a 64-byte line is stored as 16.
		pci_dfl_cache_line_size = (u8)(boot_cpu_data.x86_clflush_size >> 2);
		printk(KERN_DEBUG "PCI: pci_cache_line_size set to %d bytes\n",
		       pci_dfl_cache_line_size << 2);
	} else {
		pci_dfl_cache_line_size = 32 >> 2;
		printk(KERN_DEBUG "PCI: Unknown cacheline size. Setting to 32 bytes\n");
	}
	pcibios_resource_survey();
	// Takes in both the keyword's 2 and the DMI match's 3, while "nobfsort" at 1 blocks the sort.
	if (pci_bf_sort >= 2)
		pci_sort_breadthfirst();
	return 0;
}
