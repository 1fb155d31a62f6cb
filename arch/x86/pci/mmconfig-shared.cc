// The list of ECAM regions: filled at start-up from the firmware's MCFG table (or from a host
// bridge that reports its window in its own registers), each window checked to be reserved by
// firmware before it is trusted, and editable later for host bridges that come and go.
//
// `pci_mmcfg_list` is sorted by segment, then start bus; readers walk it without a lock, writers
// hold `pci_mmcfg_lock` and use the RCU list primitives. Outside input from here: the MCFG
// table, whose length and entries are checked before use.
#include <acpi/apei.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/dmi.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/mutex.h>
#include <asm/pci_x86.h>
#include <asm/e820.h>

// Start-up runs through pci_mmcfg_early_init, which asks the known host bridges first and parses
// the MCFG table if they yield no region. __pci_mmcfg_init then drops the whole list if one window
// fails the reservation check, and otherwise routes extended config access through pci_mmcfg. A
// late initcall claims the windows in the iomem tree and sets pci_mmcfg_running_state, which
// changes how later insertions are checked. From then on pci_mmconfig_insert and
// pci_mmconfig_delete edit the list, handling the resource claim and the mapping themselves.
#define PCI_MMCFG_BUS_OFFSET(bus) ((u64)(bus) << 20)

LIST_HEAD(pci_mmcfg_list);
static DEFINE_MUTEX(pci_mmcfg_lock);
bool pci_mmcfg_arch_init_failed;
// Once set, pci_mmcfg_check_reserved accepts a region without asking the memory map, and
// pci_mmconfig_insert claims its address range at once instead of leaving that to the late
// initcall.
bool pci_mmcfg_running_state;
static bool known_bridge;

static void pci_mmconfig_remove(struct pci_mmcfg_region *cfg)
{
	// A parent is present only while the resource sits in the iomem tree, so a region dropped
	// before the late initcall has nothing to release.
	if (cfg->res.parent)
		release_resource(&cfg->res);
	list_del(&cfg->list);
	kfree(cfg);
}

void free_all_mmcfg(void)
{
	struct pci_mmcfg_region *cfg, *tmp;

	pci_mmcfg_arch_unmap(NULL);
	// The _safe walk fetches the next entry in advance, because each pass frees the current one.
	list_for_each_entry_safe(cfg, tmp, &pci_mmcfg_list, list)
		pci_mmconfig_remove(cfg);
}

// Inserts before the first entry that sorts at or after the new one, or at the tail if there is
// none. __pci_mmcfg_init and pci_mmcfg_check_end_bus_number depend on this order.
static void list_add_sorted(struct pci_mmcfg_region *new_)
{
	struct pci_mmcfg_region *cfg;

	list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list) {
		if (cfg->segment > new_->segment ||
		    (cfg->segment == new_->segment && cfg->start_bus >= new_->start_bus)) {
			list_add_tail_rcu(&new_->list, &cfg->list);
			return;
		}
	}
	list_add_tail_rcu(&new_->list, &pci_mmcfg_list);
}

static void pci_mmconfig_set_name(struct pci_mmcfg_region *new_)
{
	snprintf(new_->name, sizeof(new_->name), "PCI MMCONFIG %04x [bus %02x-%02x]", new_->segment,
		 new_->start_bus, new_->end_bus);
}

// Builds a region without listing, mapping or claiming it, so the caller still owns it. NULL means
// either a zero address or a failed allocation.
static struct pci_mmcfg_region *pci_mmconfig_alloc(int segment, int start, int end, u64 addr)
{
	struct pci_mmcfg_region *new_;
	struct resource *res;

	if (addr == 0)
		return NULL;
	new_ = (struct pci_mmcfg_region *)kzalloc(sizeof(*new_), GFP_KERNEL);
	if (!new_)
		return NULL;
	new_->address = addr;
	new_->segment = (u16)segment;
	new_->start_bus = (u8)start;
	new_->end_bus = (u8)end;
	res = &new_->res;
	// The address is where bus 0 would lie, at 1 MB per bus, while the resource covers only the
	// decoded buses. Base 0xe0000000 with buses 0x10-0x1f gives 0xe1000000-0xe1ffffff.
	res->start = addr + PCI_MMCFG_BUS_OFFSET(start);
	res->end = addr + PCI_MMCFG_BUS_OFFSET(end + 1) - 1;
	res->flags = RES_FLAG_MEM | RES_FLAG_BUSY;
	pci_mmconfig_set_name(new_);
	// The resource borrows the name buffer inside the region, so it must leave the iomem tree
	// before the region is freed.
	res->name = new_->name;
	return new_;
}

struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr)
{
	struct pci_mmcfg_region *new_ = pci_mmconfig_alloc(segment, start, end, addr);

	if (new_) {
		mutex_lock(&pci_mmcfg_lock);
		list_add_sorted(new_);
		mutex_unlock(&pci_mmcfg_lock);
		printk(KERN_INFO "PCI: MMCONFIG for domain %04x [bus %02x-%02x] at %pR (base %#lx)\n",
		       segment, start, end, &new_->res, (unsigned long)addr);
	}
	return new_;
}

// Takes no mutex itself, which lets pci_mmconfig_insert call it with pci_mmcfg_lock held. Both bus
// bounds are inclusive.
struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus)
{
	struct pci_mmcfg_region *cfg;

	list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list)
		if (cfg->segment == segment && cfg->start_bus <= bus && bus <= cfg->end_bus)
			return cfg;
	return NULL;
}

// ---- host bridges that report their own window ------------------------------------------------------

static const char *__init pci_mmcfg_e7520(void)
{
	u32 win = 0;

	raw_pci_ops->read(0, 0, PCI_DEVFN(0, 0), 0xce, 2, &win);
	// The top four bits of this 16-bit register are address bits 31-28: 0xe000 becomes base
	// 0xe0000000. The values 0 and 0xf000 are refused.
	win = win & 0xf000;
	if (win == 0x0000 || win == 0xf000)
		return NULL;
	if (pci_mmconfig_add(0, 0, 255, (u64)win << 16) == NULL)
		return NULL;
	return "Intel Corporation E7520 Memory Controller Hub";
}

static const char *__init pci_mmcfg_intel_945(void)
{
	u32 pciexbar = 0, mask = 0, len = 0;

	raw_pci_ops->read(0, 0, PCI_DEVFN(0, 0), 0x48, 4, &pciexbar);
	// Bit 0 enables the window and bits 1-2 choose its size. For 0xe0000003 the size code is 1, so
	// the window is 128 MB at 0xe0000000 and serves buses 0-127.
	if (!(pciexbar & 1))
		return NULL;
	switch ((pciexbar >> 1) & 3) {
	case 0:
		mask = 0xf0000000u;
		len = 0x10000000u;
		break;
	case 1:
		mask = 0xf8000000u;
		len = 0x08000000u;
		break;
	case 2:
		mask = 0xfc000000u;
		len = 0x04000000u;
		break;
	default:
		return NULL;
	}
	// The chipset takes only windows on a 256 MB boundary, below the top 256 MB.
	if ((pciexbar & mask) & 0x0fffffffu)
		return NULL;
	if ((pciexbar & mask) >= 0xf0000000u)
		return NULL;
	if (pci_mmconfig_add(0, 0, (int)(len >> 20) - 1, pciexbar & mask) == NULL)
		return NULL;
	return "Intel Corporation 945G/GZ/P/PL Express Memory Controller Hub";
}

struct pci_mmcfg_hostbridge_probe {
	u32 bus;
	u32 devfn;
	u32 vendor;
	u32 device;
	const char *(*probe)(void);
};

// STAND-IN: the AMD family-10h register and the MCP55 scan need the ACPI interpreter's on/off
// switch and the AMD north-bridge records: those chipsets fall back to the firmware's table.
static const struct pci_mmcfg_hostbridge_probe pci_mmcfg_probes[] = {
	{ 0, PCI_DEVFN(0, 0), 0x8086, 0x3590, pci_mmcfg_e7520 },
	{ 0, PCI_DEVFN(0, 0), 0x8086, 0x2770, pci_mmcfg_intel_945 },
};

// Cuts overlaps between neighbours: a region for buses 0-255 followed by one starting at 64 ends
// at 63. Segments are not compared, which suits the list as the probes leave it, all in segment 0.
static void __init pci_mmcfg_check_end_bus_number(void)
{
	struct pci_mmcfg_region *cfg, *cfgx;

	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		if (cfg->end_bus < cfg->start_bus)
			cfg->end_bus = 255;
		if (cfg->list.next == &pci_mmcfg_list)
			break;
		cfgx = list_entry(cfg->list.next, struct pci_mmcfg_region, list);
		if (cfg->end_bus >= cfgx->start_bus)
			cfg->end_bus = (u8)(cfgx->start_bus - 1);
	}
}

// Starts from an empty list and reports whether the probes left a region on it. The raw_pci_ops
// test here also covers the probes, which use the pointer unchecked.
static int __init pci_mmcfg_check_hostbridge(void)
{
	u32 l;
	const char *name;

	if (!raw_pci_ops)
		return 0;
	free_all_mmcfg();
	for (const auto &p : pci_mmcfg_probes) {
		l = 0;
		raw_pci_ops->read(0, p.bus, p.devfn, 0, 4, &l);
		// The dword at offset 0 holds the vendor ID in its low half and the device ID in its high
		// half.
		if ((l & 0xffff) != p.vendor || ((l >> 16) & 0xffff) != p.device)
			continue;
		name = p.probe();
		if (name)
			printk(KERN_INFO "PCI: %s with MMCONFIG support\n", name);
	}
	pci_mmcfg_check_end_bus_number();
	return !list_empty(&pci_mmcfg_list);
}

// ---- the firmware's table ---------------------------------------------------------------------------

struct acpi_mcfg_allocation {
	u64 address;
	u16 pci_segment;
	u8 start_bus_number;
	u8 end_bus_number;
	u32 reserved;
} __packed;
static_assert(sizeof(struct acpi_mcfg_allocation) == ACPI_MCFG_ENTRY_SIZE);

#define ACPI_HEADER_OEM_ID 10
#define ACPI_HEADER_REVISION 8

// An unknown date counts as year 0 and so fails the 2010 test for windows above 4 GB.
static int mcfg_bios_year(void)
{
	int year;

	return dmi_get_date(DMI_BIOS_DATE, &year, NULL, NULL) ? year : 0;
}

// Replaces the whole list. A reversed entry is skipped, but a refused high window or a failed add
// discards the regions already added too. Returning 0 does not promise a region, since every entry
// may have been skipped; __pci_mmcfg_init tests the list itself.
int pci_parse_mcfg_table(const u8 *table, u32 len)
{
	struct acpi_mcfg_allocation cfg;
	u32 entries = 0;

	if (!table)
		return -EINVAL;
	free_all_mmcfg();
	// A table too short for its own header has no entries, whatever its length says.
	if (len >= ACPI_MCFG_HEADER_SIZE)
		entries = (len - ACPI_MCFG_HEADER_SIZE) / ACPI_MCFG_ENTRY_SIZE;
	if (entries == 0) {
		printk(KERN_ERR "PCI: MMCONFIG has no entries\n");
		return -ENODEV;
	}
	for (u32 i = 0; i < entries; i++) {
		// Copied out because the table is a plain byte buffer with no promised alignment for the
		// 64-bit address.
		memcpy(&cfg, table + ACPI_MCFG_HEADER_SIZE + i * ACPI_MCFG_ENTRY_SIZE, sizeof(cfg));
		if (cfg.end_bus_number < cfg.start_bus_number) {
			printk(KERN_ERR "[Firmware Bug]: PCI: MCFG entry for %04x [bus %02x-%02x] ends "
					"below its start, ignored\n",
			       cfg.pci_segment, cfg.start_bus_number, cfg.end_bus_number);
			continue;
		}
		// A window above 4 GB is believed from the machines that have always put it there,
		// and from firmware of 2010 or later with a table of revision 1 or more.
		if (cfg.address >= 0xffffffffull && memcmp(table + ACPI_HEADER_OEM_ID, "SGI", 3) != 0 &&
		    !(table[ACPI_HEADER_REVISION] >= 1 && mcfg_bios_year() >= 2010)) {
			printk(KERN_ERR "PCI: MCFG region for %04x [bus %02x-%02x] at %#llx is above 4GB, "
					"ignored\n",
			       cfg.pci_segment, cfg.start_bus_number, cfg.end_bus_number,
			       (unsigned long long)cfg.address);
			free_all_mmcfg();
			return -ENODEV;
		}
		if (pci_mmconfig_add(cfg.pci_segment, cfg.start_bus_number, cfg.end_bus_number,
				     cfg.address) == NULL) {
			printk(KERN_WARNING "PCI: no memory for MCFG entries\n");
			free_all_mmcfg();
			return -ENOMEM;
		}
	}
	return 0;
}

// ---- trust ------------------------------------------------------------------------------------------

bool is_mmconf_reserved_e820(struct pci_mmcfg_region *cfg)
{
	u64 addr = cfg->res.start;
	u64 size = resource_size(&cfg->res);
	u64 old_size = size;
	int num_buses;

	// Halves the length with the start fixed until the rest is reserved, giving up below 16 MB. If
	// only the first 64 MB of a 256 MB window are reserved, it goes 256, 128, 64 and keeps 64
	// buses.
	while (!e820_all_mapped(addr, addr + size, E820_RESERVED)) {
		size >>= 1;
		if (size < (16UL << 20))
			break;
	}
	// A window that was under 16 MB to begin with still passes if all of it is reserved, as its
	// size never changed.
	if (size < (16UL << 20) && size != old_size)
		return false;
	printk(KERN_INFO "PCI: MMCONFIG at %pR reserved in %s\n", &cfg->res, "E820");
	if (old_size != size) {
		// Only part of the window is reserved: use that part.
		cfg->end_bus = (u8)(cfg->start_bus + (size >> 20) - 1);
		num_buses = cfg->end_bus - cfg->start_bus + 1;
		cfg->res.end = cfg->res.start + PCI_MMCFG_BUS_OFFSET(num_buses) - 1;
		// The name spells out the bus range and the resource points at it, so it must follow the
		// new end.
		pci_mmconfig_set_name(cfg);
		printk(KERN_INFO "PCI: MMCONFIG for %04x [bus%02x-%02x] at %pR (base %#lx) "
				 "(size reduced!)\n",
		       cfg->segment, cfg->start_bus, cfg->end_bus, &cfg->res, (unsigned long)cfg->address);
	}
	return true;
}

// Nonzero means the region may be used. The check can also shorten it, so callers must read
// end_bus and the resource afterwards.
static int pci_mmcfg_check_reserved(struct pci_mmcfg_region *cfg, int early)
{
	(void)early;
	// STAND-IN: the check against ACPI motherboard resources is not written: the firmware
	// memory map decides.
	if (pci_mmcfg_running_state)
		return 1;
	if (!raw_pci_ops)
		return 0;
	return is_mmconf_reserved_e820(cfg);
}

static void __init pci_mmcfg_reject_broken(int early)
{
	struct pci_mmcfg_region *cfg;

	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		if (pci_mmcfg_check_reserved(cfg, early) == 0) {
			printk(KERN_INFO "PCI: not using MMCONFIG\n");
			free_all_mmcfg();
			// The list has just been freed, so the walk cannot go on.
			return;
		}
	}
}

static int __init pci_mmcfg_arch_init(void)
{
	printk(KERN_INFO "PCI: Using MMCONFIG for extended config space\n");
	raw_pci_ext_ops = &pci_mmcfg;
	return 1;
}

static void __init __pci_mmcfg_init(int early)
{
	// Runs before the last bus is taken, because it may lower end_bus or empty the list.
	pci_mmcfg_reject_broken(early);
	if (list_empty(&pci_mmcfg_list))
		return;
	if (pcibios_last_bus < 0) {
		const struct pci_mmcfg_region *cfg;
		list_for_each_entry(cfg, &pci_mmcfg_list, list) {
			// Segment 0 sorts first, so the walk stops at the first other segment. Regions for
			// buses 0-63 and 64-127 leave pcibios_last_bus at 127.
			if (cfg->segment)
				break;
			pcibios_last_bus = cfg->end_bus;
		}
	}
	if (pci_mmcfg_arch_init())
		pci_probe = (pci_probe & ~PCI_PROBE_MASK) | PCI_PROBE_MMCONF;
	else {
		free_all_mmcfg();
		pci_mmcfg_arch_init_failed = true;
	}
}

// Stops at the first nonzero result from the callback and passes it back; an empty list gives 0.
int pci_mmcfg_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data)
{
	struct pci_mmcfg_region *cfg;
	int rc;

	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		rc = func(cfg->res.start, resource_size(&cfg->res), data);
		if (rc)
			return rc;
	}
	return 0;
}

int __init pci_mmcfg_early_init(void)
{
	if (!(pci_probe & PCI_PROBE_MMCONF))
		return 0;
	if (pci_mmcfg_check_hostbridge()) {
		known_bridge = true;
	} else {
		u32 len = 0;
		u8 *mcfg = acpi_find_table_copy("MCFG", &len);
		if (mcfg) {
			pci_parse_mcfg_table(mcfg, len);
			// The parser copied what it needs into the regions, so the table copy can go.
			kfree(mcfg);
		}
	}
	__pci_mmcfg_init(1);
	// The error-record code must not claim the configuration windows.
	arch_apei_filter_addr = pci_mmcfg_for_each_region;
	return 0;
}

// Without an ACPI namespace there is nothing new to learn after start-up.
void __init pci_mmcfg_late_init(void) {}

static int __init pci_mmcfg_late_insert_resources(void)
{
	struct pci_mmcfg_region *cfg;

	// Set ahead of the early return, so later insertions see the running state even when no window
	// exists yet.
	pci_mmcfg_running_state = true;
	if ((pci_probe & PCI_PROBE_MMCONF) == 0 || list_empty(&pci_mmcfg_list))
		return 1;
	// Drivers must not claim the windows; a conflict is not a reason to fail.
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		if (!cfg->res.parent)
			insert_resource(&iomem_resource, &cfg->res);
	return 0;
}
late_initcall(pci_mmcfg_late_insert_resources);

// Returns 0 once the region is listed. The mutex is held from lookup to insertion so that two
// callers cannot both find the range free and add it.
int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, u64 addr)
{
	int rc;
	struct resource *tmp = NULL;
	struct pci_mmcfg_region *cfg;

	if (!(pci_probe & PCI_PROBE_MMCONF) || pci_mmcfg_arch_init_failed)
		return -ENODEV;
	if (start > end)
		return -EINVAL;
	mutex_lock(&pci_mmcfg_lock);
	// Only the start bus is looked up. This precedes the address test, so a caller passing address
	// 0 still gets -EEXIST when a region already covers its start bus.
	cfg = pci_mmconfig_lookup(seg, start);
	if (cfg) {
		if (cfg->end_bus < end)
			dev_info(dev, "[Firmware Info]: MMCONFIG for domain %04x [bus %02x-%02x] only "
				      "partially covers this bridge\n",
				 cfg->segment, cfg->start_bus, cfg->end_bus);
		mutex_unlock(&pci_mmcfg_lock);
		return -EEXIST;
	}
	if (!addr) {
		mutex_unlock(&pci_mmcfg_lock);
		return -EINVAL;
	}
	// Stands for an unreserved window, a resource conflict and a failed mapping alike.
	rc = -EBUSY;
	cfg = pci_mmconfig_alloc(seg, start, end, addr);
	if (cfg == NULL) {
		dev_warn(dev, "fail to add MMCONFIG (out of memory)\n");
		rc = -ENOMEM;
	} else if (!pci_mmcfg_check_reserved(cfg, 0)) {
		dev_warn(dev, "[Firmware Bug]: MMCONFIG %pR isn't reserved\n", &cfg->res);
	} else {
		if (pci_mmcfg_running_state)
			tmp = insert_resource_conflict(&iomem_resource, &cfg->res);
		if (tmp) {
			dev_warn(dev, "MMCONFIG %pR conflicts with %s %pR\n", &cfg->res, tmp->name, tmp);
		} else if (pci_mmcfg_arch_map(cfg)) {
			dev_warn(dev, "fail to map MMCONFIG %pR.\n", &cfg->res);
		} else {
			// Listed last, because lockless readers can find the region from this moment and it
			// must already be mapped.
			list_add_sorted(cfg);
			dev_info(dev, "MMCONFIG at %pR (base %#lx)\n", &cfg->res,
				 (unsigned long)addr);
			// The list owns the region now; clearing the pointer keeps the cleanup below from
			// freeing it.
			cfg = NULL;
			rc = 0;
		}
	}
	if (cfg) {
		if (cfg->res.parent)
			release_resource(&cfg->res);
		kfree(cfg);
	}
	mutex_unlock(&pci_mmcfg_lock);
	return rc;
}

// Needs the exact segment, start and end of a listed region; a range merely inside one gives
// -ENOENT.
int pci_mmconfig_delete(u16 seg, u8 start, u8 end)
{
	struct pci_mmcfg_region *cfg;

	mutex_lock(&pci_mmcfg_lock);
	list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list)
		if (cfg->segment == seg && cfg->start_bus == start && cfg->end_bus == end) {
			list_del_rcu(&cfg->list);
			// Readers that found the region before it was unlinked may still be using it, so
			// unmapping and freeing wait for them to finish.
			synchronize_sched();
			pci_mmcfg_arch_unmap(cfg);
			if (cfg->res.parent)
				release_resource(&cfg->res);
			mutex_unlock(&pci_mmcfg_lock);
			kfree(cfg);
			return 0;
		}
	mutex_unlock(&pci_mmcfg_lock);
	return -ENOENT;
}
