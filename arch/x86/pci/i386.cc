// The x86 resource survey: what firmware programmed is claimed before anything is sized or
// moved, the firmware address of every BAR that had to be given up is remembered for the
// assignment that follows, and the rest is assigned at the fs level. Also the alignment hook of
// BAR placement and the caching of user mappings of BARs.
//
// `pcibios_fwaddrmap_lock` (interrupts off) guards the list of remembered addresses; it is never
// held across an allocation.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <asm/pci_x86.h>
#include <asm/e820.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/pgtable_types.h>
#include <asm/pat.h>

struct pcibios_fwaddrmap {
	struct list_head list;
	struct pci_dev *dev;
	resource_size_t fw_addr[PCI_NUM_RESOURCES];
};

static LIST_HEAD(pcibios_fwaddrmappings);
static DEFINE_SPINLOCK(pcibios_fwaddrmap_lock);
static bool pcibios_fw_addr_done;

static struct pcibios_fwaddrmap *pcibios_fwaddrmap_lookup(struct pci_dev *dev)
{
	struct pcibios_fwaddrmap *map;

	WARN_ON(!spin_is_locked(&pcibios_fwaddrmap_lock));
	list_for_each_entry(map, &pcibios_fwaddrmappings, list)
		if (map->dev == dev)
			return map;
	return NULL;
}

static void pcibios_save_fw_addr(struct pci_dev *dev, int idx, resource_size_t fw_addr)
{
	unsigned long flags;
	struct pcibios_fwaddrmap *map;

	if (pcibios_fw_addr_done)
		return;
	spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
	map = pcibios_fwaddrmap_lookup(dev);
	if (!map) {
		spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
		map = (struct pcibios_fwaddrmap *)kzalloc(sizeof(*map), GFP_KERNEL);
		if (!map)
			return;
		map->dev = pci_dev_get(dev);
		map->fw_addr[idx] = fw_addr;
		INIT_LIST_HEAD(&map->list);
		spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
		list_add_tail(&map->list, &pcibios_fwaddrmappings);
	} else {
		map->fw_addr[idx] = fw_addr;
	}
	spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
}

resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx)
{
	unsigned long flags;
	struct pcibios_fwaddrmap *map;
	resource_size_t fw_addr = 0;

	if (pcibios_fw_addr_done)
		return 0;
	spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
	map = pcibios_fwaddrmap_lookup(dev);
	if (map)
		fw_addr = map->fw_addr[idx];
	spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
	return fw_addr;
}

static void pcibios_fw_addr_list_del(void)
{
	unsigned long flags;
	struct pcibios_fwaddrmap *entry, *next;

	spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
	list_for_each_entry_safe(entry, next, &pcibios_fwaddrmappings, list) {
		list_del(&entry->list);
		pci_dev_put(entry->dev);
		kfree(entry);
	}
	spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
	pcibios_fw_addr_done = true;
}

static bool skip_isa_ioresource_align(struct pci_dev *dev)
{
	return (pci_probe & PCI_CAN_SKIP_ISA_ALIGN_X86) &&
	       !(dev->bus->bridge_ctl & PCI_BRIDGE_CTL_ISA);
}

// ISA cards alias the upper three quarters of every 1 KiB block of ports; the first megabyte of
// memory stays for legacy devices.
resource_size_t pcibios_align_resource(void *data, const struct resource *res,
				       resource_size_t size, resource_size_t)
{
	struct pci_dev *dev = (struct pci_dev *)data;
	resource_size_t start = res->start;

	(void)size;
	if (res->flags & RES_FLAG_IO) {
		if (skip_isa_ioresource_align(dev))
			return start;
		if (start & 0x300)
			start = (start + 0x3ff) & ~0x3ffULL;
	} else if (res->flags & RES_FLAG_MEM) {
		if (start < 0x100000)
			start = 0x100000;
	}
	return start;
}

// ---- the survey -----------------------------------------------------------------------------------

static void pcibios_allocate_bridge_resources(struct pci_dev *dev)
{
	for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
		struct resource *r = &dev->resource[idx];
		if (!r->flags)
			continue;
		if (r->parent)
			continue;
		// A window at 0 or one that cannot be claimed is a bad range: nothing goes into it.
		if (!r->start || pci_claim_bridge_resource(dev, idx) < 0) {
			r->start = r->end = 0;
			r->flags = 0;
		}
	}
}

static void pcibios_allocate_bus_resources(struct pci_bus *bus)
{
	struct pci_bus *child;

	if (bus->self)
		pcibios_allocate_bridge_resources(bus->self);
	list_for_each_entry(child, &bus->children, node)
		pcibios_allocate_bus_resources(child);
}

static void pcibios_allocate_dev_resources(struct pci_dev *dev, int pass)
{
	int idx, disabled, i;
	u16 command = 0;
	struct resource *r;
	static const int idx_range[2][2] = {
		{ PCI_STD_RESOURCES, PCI_STD_RESOURCE_END },
		{ PCI_IOV_RESOURCES, PCI_IOV_RESOURCE_END },
	};

	pci_read_config_word(dev, PCI_COMMAND, &command);
	for (i = 0; i < 2; i++) {
		for (idx = idx_range[i][0]; idx <= idx_range[i][1]; idx++) {
			r = &dev->resource[idx];
			if (r->parent)
				continue;
			if (!r->start)
				continue;
			if (r->flags & RES_FLAG_IO)
				disabled = !(command & PCI_COMMAND_IO);
			else
				disabled = !(command & PCI_COMMAND_MEMORY);
			// Decoding functions first: they win a conflict with ones switched off.
			if (pass != disabled)
				continue;
			dev_dbg(&dev->dev, "BAR %d: reserving %pr (d=%d, p=%d)\n", idx, r, disabled, pass);
			if (pci_claim_resource(dev, idx) < 0) {
				if (r->flags & RES_FLAG_PCI_FIXED) {
					dev_info(&dev->dev, "BAR %d %pR is immovable\n", idx, r);
				} else {
					pcibios_save_fw_addr(dev, idx, r->start);
					r->end -= r->start;
					r->start = 0;
				}
			}
		}
	}
	if (!pass) {
		r = &dev->resource[PCI_ROM_RESOURCE];
		if (r->flags & RES_FLAG_ROM_ENABLE) {
			u32 reg = 0;
			dev_dbg(&dev->dev, "disabling ROM %pR\n", r);
			r->flags &= ~RES_FLAG_ROM_ENABLE;
			pci_read_config_dword(dev, dev->rom_base_reg, &reg);
			pci_write_config_dword(dev, dev->rom_base_reg, reg & ~(u32)PCI_ROM_ADDRESS_ENABLE);
		}
	}
}

static void pcibios_allocate_resources(struct pci_bus *bus, int pass)
{
	struct pci_dev *dev;
	struct pci_bus *child;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		pcibios_allocate_dev_resources(dev, pass);
		child = dev->subordinate;
		if (child)
			pcibios_allocate_resources(child, pass);
	}
}

static void pcibios_allocate_dev_rom_resource(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[PCI_ROM_RESOURCE];

	if (!r->flags || !r->start || r->parent)
		return;
	if (pci_claim_resource(dev, PCI_ROM_RESOURCE) < 0) {
		r->end -= r->start;
		r->start = 0;
	}
}

static void pcibios_allocate_rom_resources(struct pci_bus *bus)
{
	struct pci_dev *dev;
	struct pci_bus *child;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		pcibios_allocate_dev_rom_resource(dev);
		child = dev->subordinate;
		if (child)
			pcibios_allocate_rom_resources(child);
	}
}

static int __init pcibios_assign_resources(void)
{
	struct pci_bus *bus;

	if (!(pci_probe & PCI_ASSIGN_ROMS))
		list_for_each_entry(bus, &pci_root_buses, node)
			pcibios_allocate_rom_resources(bus);
	pci_assign_unassigned_resources();
	pcibios_fw_addr_list_del();
	return 0;
}
fs_initcall(pcibios_assign_resources);

void pcibios_resource_survey_bus(struct pci_bus *bus)
{
	dev_printk(KERN_DEBUG, &bus->dev, "Allocating resources\n");
	pcibios_allocate_bus_resources(bus);
	pcibios_allocate_resources(bus, 0);
	pcibios_allocate_resources(bus, 1);
	if (!(pci_probe & PCI_ASSIGN_ROMS))
		pcibios_allocate_rom_resources(bus);
}

void __init pcibios_resource_survey(void)
{
	struct pci_bus *bus;

	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_bus_resources(bus);
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_resources(bus, 0);
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_resources(bus, 1);
	// The firmware map's holes are reserved before anything new is placed. The I/O APICs go into
	// the tree from their own start-up step.
	e820_reserve_resources_late();
}

// ---- user mappings of BARs --------------------------------------------------------------------------

int pci_mmap_page_range(struct pci_dev *, struct vm_area_struct *vma, int mmap_state,
			int write_combine)
{
	pgprotval_t prot;

	if (mmap_state == 0)
		return -EINVAL;
	prot = pgprot_val(vma->vm_page_prot) & ~_PAGE_CACHE_MASK;
	if (pat_enabled) {
		prot |= cachemode2protval(write_combine ? _PAGE_CACHE_MODE_WC : _PAGE_CACHE_MODE_UC_MINUS);
	} else {
		// Without the page-attribute table write-combining cannot be had, and "uncached
		// minus" is the PCD bit alone.
		if (write_combine)
			return -EINVAL;
		if (boot_cpu_data.x86 > 3)
			prot |= _PAGE_PCD;
	}
	vma->vm_page_prot = __pgprot(prot);
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start,
			    vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}
