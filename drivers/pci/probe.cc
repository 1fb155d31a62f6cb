// Enumeration: root buses and host bridges, slot and function probing, header decoding, BAR
// and bridge-window sizing, bridge descent with bus numbering, and the bus-number ranges.
//
// Locks: `pci_bus_sem` (write) around every change of a `devices` or `children` list and of
// `pci_root_buses`; scanning itself runs in process context, single-threaded at start-up and
// under `pci_rescan_remove_lock` afterwards.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/pci-acpi.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/pci_hotplug.h>
#include "pci.h"

// The default range that pci_scan_bus hands to its root bus: the 256 numbers an eight-bit bus
// field can express.
struct resource busn_resource = {
	.start = 0,
	.end = 255,
	.name = "PCI busn",
	.flags = RES_FLAG_BUS,
};

LIST_HEAD(pci_root_buses);
DECLARE_RWSEM(pci_bus_sem);
// Scan options. only_one_child tests PCI_SCAN_ALL_PCIE_DEVS here to decide whether slots beyond
// device 0 are probed below a PCI Express downstream port.
unsigned int pci_flags;

// Bus-number ranges of each domain, made on first use.
static LIST_HEAD(pci_domain_busn_res_list);

struct pci_domain_busn_res {
	struct list_head list;
	struct resource res;
	int domain_nr;
};

// Finds the bus-number range of a domain, creating [00-ff] for a domain seen for the first time.
// Entries are never taken off the list, so the returned pointer stays valid. NULL means the
// allocation failed; pci_bus_insert_busn_res then reports false. No lock is taken here, so callers
// must already be serialised as scanning is.
static struct resource *get_pci_domain_busn_res(int domain_nr)
{
	struct pci_domain_busn_res *r;

	list_for_each_entry(r, &pci_domain_busn_res_list, list)
		if (r->domain_nr == domain_nr)
			return &r->res;
	r = (struct pci_domain_busn_res *)kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return NULL;
	r->domain_nr = domain_nr;
	r->res.start = 0;
	r->res.end = 0xff;
	r->res.flags = RES_FLAG_BUS | RES_FLAG_PCI_FIXED;
	list_add_tail(&r->list, &pci_domain_busn_res_list);
	return &r->res;
}

// ---- bus objects ------------------------------------------------------------------------------

static void release_pcibus_dev(struct device *dev)
{
	struct pci_bus *pci_bus = to_pci_bus(dev);

	// Drops the reference that pci_create_root_bus or pci_alloc_child_bus took with get_device
	// when it set the bridge pointer. The bus memory goes last, since the two steps before it
	// still read the structure.
	put_device(pci_bus->bridge);
	pci_bus_remove_resources(pci_bus);
	kfree(pci_bus);
}

struct class_ pcibus_class = {
	.name = "pci_bus",
	.dev_groups = pcibus_groups,
	.dev_release = release_pcibus_dev,
};

static int __init pcibus_class_init(void)
{
	return class_register(&pcibus_class);
}
// Runs at an early initcall level because root and child buses are registered as devices of this
// class.
postcore_initcall(pcibus_class_init);

static struct pci_bus *pci_alloc_bus(struct pci_bus *parent)
{
	struct pci_bus *b = (struct pci_bus *)kzalloc(sizeof(*b), GFP_KERNEL);

	if (!b)
		return NULL;
	// The list heads must be initialised by hand: kzalloc leaves NULL links, and the first walk or
	// insertion would follow them.
	INIT_LIST_HEAD(&b->node);
	INIT_LIST_HEAD(&b->children);
	INIT_LIST_HEAD(&b->devices);
	INIT_LIST_HEAD(&b->slots);
	INIT_LIST_HEAD(&b->resources);
	b->max_bus_speed = PCI_SPEED_UNKNOWN;
	b->cur_bus_speed = PCI_SPEED_UNKNOWN;
	(void)parent;
	return b;
}

static void pci_release_host_bridge_dev(struct device *dev)
{
	struct pci_host_bridge *bridge = to_pci_host_bridge(dev);

	// The owner's callback comes first, while the windows and release_data can still be used. The
	// windows freed afterwards are the entries that pci_create_root_bus moved over from its
	// caller's list.
	if (bridge->release_fn)
		bridge->release_fn(bridge);
	pci_free_resource_list(&bridge->windows);
	kfree(bridge);
}

static struct pci_host_bridge *pci_alloc_host_bridge(struct pci_bus *b)
{
	struct pci_host_bridge *bridge = (struct pci_host_bridge *)kzalloc(sizeof(*bridge), GFP_KERNEL);

	if (!bridge)
		return NULL;
	INIT_LIST_HEAD(&bridge->windows);
	bridge->bus = b;
	// The native flags start at 1 instead of kzalloc's 0, so a bridge whose flags nobody touches
	// counts as handled natively for hot-plug, PME and advanced errors.
	bridge->native_pcie_hotplug = 1;
	bridge->native_shpc_hotplug = 1;
	bridge->native_pme = 1;
	bridge->native_aer = 1;
	return bridge;
}

// Builds the host bridge and its root bus, registers both as devices, then takes over the entries
// of `resources`. The entries move only after both registrations have succeeded, so on a NULL
// return the list is still the caller's to free; after success it is empty. Nothing is scanned
// here: callers follow with pci_scan_child_bus.
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops,
				    void *sysdata, struct list_head *resources)
{
	struct pci_bus *b, *b2;
	struct pci_host_bridge *bridge;
	struct resource_entry *window, *n;
	char addr[64], *fmt;
	int error;

	b = pci_alloc_bus(NULL);
	if (!b)
		return NULL;
	b->sysdata = sysdata;
	b->ops = ops;
	b->number = (unsigned char)bus;
	b->busn_res.start = (resource_size_t)bus;
	b2 = pci_find_bus(pci_domain_nr(b), bus);
	// A number already in use within the domain makes the call fail; the existing bus is not
	// returned in its place.
	if (b2) {
		dev_dbg(&b2->dev, "bus already known\n");
		goto err_out;
	}
	bridge = pci_alloc_host_bridge(b);
	if (!bridge)
		goto err_out;
	bridge->dev.parent = parent;
	bridge->dev.release = pci_release_host_bridge_dev;
	dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bus);
	error = pcibios_root_bridge_prepare(bridge);
	if (error) {
		// The bridge has not been registered yet, so plain kfree is enough. Once device_register
		// has been called, the bridge is freed by dropping its reference, which ends in
		// pci_release_host_bridge_dev.
		kfree(bridge);
		goto err_out;
	}
	error = device_register(&bridge->dev);
	if (error) {
		put_device(&bridge->dev);
		goto err_out;
	}
	b->bridge = get_device(&bridge->dev);
	b->dev.class_ = &pcibus_class;
	b->dev.parent = b->bridge;
	dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), bus);
	error = device_register(&b->dev);
	if (error)
		goto class_dev_reg_err;
	pcibios_add_bus(b);

	if (parent)
		dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
	else
		printk(KERN_INFO "PCI host bridge to bus %s\n", dev_name(&b->dev));

	// The _safe form is needed because each entry leaves the list while it is being walked. A
	// bus-number window supplies only its end, as the range starts at `bus`; the other windows
	// become resources of the bus.
	list_for_each_entry_safe(window, n, resources, node) {
		list_move_tail(&window->node, &bridge->windows);
		struct resource *res = window->res;
		resource_size_t offset = window->offset;
		if (res->flags & RES_FLAG_BUS)
			pci_bus_insert_busn_res(b, bus, (int)res->end);
		else
			pci_bus_add_resource(b, res, 0);
		// The offset is CPU address minus bus address. A window at CPU 0xe0000000 with offset
		// 0x80000000 is logged with bus address 0x60000000.
		if (offset) {
			if (resource_type(res) == RES_FLAG_IO)
				fmt = (char *)" (bus address [%#06llx-%#06llx])";
			else
				fmt = (char *)" (bus address [%#010llx-%#010llx])";
			snprintf(addr, sizeof(addr), fmt, (unsigned long long)(res->start - offset),
				 (unsigned long long)(res->end - offset));
		} else {
			addr[0] = '\0';
		}
		dev_info(&b->dev, "root bus resource %pR%s\n", res, addr);
	}

	// Linking comes last, so a walk of pci_root_buses meets the bus with its windows and number
	// range already in place.
	down_write(&pci_bus_sem);
	list_add_tail(&b->node, &pci_root_buses);
	up_write(&pci_bus_sem);
	return b;

class_dev_reg_err:
	put_device(&bridge->dev);
	device_unregister(&bridge->dev);
err_out:
	kfree(b);
	return NULL;
}

// Climbs to the root bus, whose bridge pointer refers to the device embedded in the host bridge.
// On lower buses that pointer refers to a PCI function, so the conversion would be wrong without
// the climb.
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus)
{
	while (bus->parent)
		bus = bus->parent;
	return to_pci_host_bridge(bus->bridge);
}

void pci_set_host_bridge_release(struct pci_host_bridge *bridge,
				 void (*release_fn)(struct pci_host_bridge *), void *release_data)
{
	bridge->release_fn = release_fn;
	bridge->release_data = release_data;
}

// ---- bus-number ranges ------------------------------------------------------------------------

bool pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max)
{
	// Claims [bus-bus_max] for b inside its parent's range, or inside the domain's range for a
	// root bus. The numbers are stored before the claim is tried, so after a false return busn_res
	// still describes the bus but has no parent in the resource tree.
	struct resource *res = &b->busn_res;
	struct resource *parent_res, *conflict;

	res->start = (resource_size_t)bus;
	res->end = (resource_size_t)bus_max;
	res->flags = RES_FLAG_BUS;
	if (!pci_is_root_bus(b))
		parent_res = &b->parent->busn_res;
	else {
		parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
		res->flags |= RES_FLAG_PCI_FIXED;
	}
	if (!parent_res)
		return false;
	conflict = request_resource_conflict(parent_res, res);
	if (conflict)
		dev_dbg(&b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n",
			res, pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name,
			conflict);
	return conflict == NULL;
}

// Moves the end of the range and keeps its start. pci_scan_bridge uses it to shrink a provisional
// range ending at ff once it knows the highest bus below. An end before the start gives -EINVAL.
int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max)
{
	struct resource *res = &b->busn_res;
	struct resource old_res = *res;
	resource_size_t size;
	int ret;

	if (res->start > (resource_size_t)bus_max)
		return -EINVAL;
	// The size counts both ends: start 2 and bus_max 5 give 4 numbers.
	size = (resource_size_t)bus_max - res->start + 1;
	ret = adjust_resource(res, res->start, size);
	dev_dbg(&b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res, ret ? "can not be" : "is",
		bus_max);
	// A range without a parent failed its first insertion, for instance because [03-ff] did not
	// fit below a parent ending at 07. With the new end it may fit, so it is tried again; the
	// result of this second try does not alter the return value.
	if (!ret && !res->parent)
		pci_bus_insert_busn_res(b, (int)res->start, (int)res->end);
	return ret;
}

void pci_bus_release_busn_res(struct pci_bus *b)
{
	struct resource *res = &b->busn_res;

	// A range that was never inserted has no parent, and there is nothing to release.
	if (!res->flags || !res->parent)
		return;
	int ret = release_resource(res);
	dev_dbg(&b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
	(void)ret;
}

int pci_bus_max_busnr(struct pci_bus *bus)
{
	struct pci_bus *tmp;
	// The bus's own end is capped at 255, then compared with the maximum of every bus below it. A
	// child may reach past its parent's range, so the parent's end alone is not enough.
	int max = bus->busn_res.end > 255 ? 255 : (int)bus->busn_res.end;

	list_for_each_entry(tmp, &bus->children, node) {
		int n = pci_bus_max_busnr(tmp);
		if (n > max)
			max = n;
	}
	return max;
}

// ---- BAR and bridge-window sizing ---------------------------------------------------------------

static u64 pci_size(u64 base, u64 maxbase, u64 mask)
{
	// Turns the value read back after writing ones into the decoded length minus one. With mask
	// 0xfffffff0 and 0xfffff000 read back, the lowest set bit is 0x1000 and the result is 0xfff.
	// Zero means no usable size.
	u64 size = mask & maxbase;

	if (!size)
		return 0;
	// The lowest writable bit gives the size; the bits below it are the alignment.
	size = (size & ~(size - 1)) - 1;
	// A BAR whose bits above the size read back as written is a register, not a decoder.
	if (base == maxbase && ((base | size) & mask) != mask)
		return 0;
	return size;
}

// Translates the low bits of a BAR into resource flags. The raw bits stay in the low part of the
// flags, with the generic type bits added on top. Bit 0 separates I/O from memory; the prefetch
// and 64-bit tests apply to memory BARs only.
static unsigned long decode_bar(struct pci_dev *, u32 bar)
{
	u32 mem_type;
	unsigned long flags;

	if ((bar & PCI_BASE_ADDRESS_SPACE_IO) == PCI_BASE_ADDRESS_SPACE_IO) {
		flags = bar & 3;
		flags |= RES_FLAG_IO;
		return flags;
	}
	flags = bar & 0xf;
	flags |= RES_FLAG_MEM;
	if (flags & PCI_BASE_ADDRESS_MEM_PREFETCH)
		flags |= RES_FLAG_PREFETCH;
	mem_type = bar & PCI_BASE_ADDRESS_MEM_TYPE_MASK;
	if (mem_type == PCI_BASE_ADDRESS_MEM_TYPE_64)
		flags |= RES_FLAG_MEM_64;
	return flags;
}

// Sizes one BAR or ROM register by writing ones, reading back which bits stuck and restoring the
// old value, then fills `res`. Returns 1 for a 64-bit BAR, which also used the register at pos +
// 4, so that pci_read_bases can skip it. A register that is empty or cannot be sized leaves flags
// at 0 and returns 0.
int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res,
		    unsigned int pos)
{
	u32 l = 0, sz = 0, mask;
	u64 l64, sz64, mask64;
	u16 orig_cmd = 0;
	struct pci_bus_region region, inverted_region;

	// For a ROM only the address bits are written as ones, so sizing does not switch on its enable
	// bit.
	mask = type ? PCI_ROM_ADDRESS_MASK : ~0u;

	// Nothing is logged while decoding is off: the console may sit behind this very BAR.
	if (!dev->mmio_always_on) {
		// While ones sit in the register the function would claim a bogus address range, so I/O
		// and memory decoding are off until the old value is back. Devices marked mmio_always_on
		// are sized with decoding left as it is.
		pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
		if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			pci_write_config_word(dev, PCI_COMMAND,
					      (u16)(orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
	}
	res->name = pci_name(dev);

	pci_read_config_dword(dev, (int)pos, &l);
	pci_write_config_dword(dev, (int)pos, l | mask);
	pci_read_config_dword(dev, (int)pos, &sz);
	pci_write_config_dword(dev, (int)pos, l);

	// All ones back means the device is not there any more (or broken): treat as empty.
	if (sz == 0xffffffffu)
		sz = 0;
	if (l == 0xffffffffu)
		l = 0;

	if (type == pci_bar_unknown) {
		res->flags = decode_bar(dev, l);
		res->flags |= RES_FLAG_SIZEALIGN;
		// I/O sizing looks at 16 bits only, since a device may leave the upper half unimplemented.
		// If the BAR holds 0xe001 and reads back 0xffffffe1, the masked size word is 0xffe0,
		// pci_size gives 0x1f, and the range is 0xe000-0xe01f.
		if (res->flags & RES_FLAG_IO) {
			l64 = l & ~3u;
			sz64 = sz & ~3u;
			mask64 = 0xfffc;
		} else {
			l64 = l & ~0xfu;
			sz64 = sz & ~0xfu;
			mask64 = 0xfffffff0u;
		}
	} else {
		// Flags are added to, not replaced: pci_read_bases has already set the ROM's type, and the
		// register contributes only its enable bit.
		res->flags |= (l & RES_FLAG_ROM_ENABLE);
		l64 = l & PCI_ROM_ADDRESS_MASK;
		sz64 = sz & PCI_ROM_ADDRESS_MASK;
		mask64 = PCI_ROM_ADDRESS_MASK;
	}

	// The upper half gets the same write, read and restore. All ones read back here is normal and
	// means every upper address bit is writable, so the test made on the lower half is not
	// repeated.
	if (res->flags & RES_FLAG_MEM_64) {
		pci_read_config_dword(dev, (int)pos + 4, &l);
		pci_write_config_dword(dev, (int)pos + 4, ~0u);
		pci_read_config_dword(dev, (int)pos + 4, &sz);
		pci_write_config_dword(dev, (int)pos + 4, l);
		l64 |= ((u64)l << 32);
		sz64 |= ((u64)sz << 32);
		mask64 |= ((u64)~0u << 32);
	}

	// Decoding comes back before any of the messages below, and only if it was on at entry.
	if (!dev->mmio_always_on && (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
		pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

	if (!sz64)
		goto fail;
	sz64 = pci_size(l64, sz64, mask64);
	if (!sz64) {
		dev_info(&dev->dev, "[Firmware Bug]: reg 0x%x: invalid BAR (can't size)\n", pos);
		goto fail;
	}

	region.start = l64;
	// sz64 is already the length minus one, so the sum is the last address of the range.
	region.end = l64 + sz64;
	pcibios_bus_to_resource(dev->bus, res, &region);
	pcibios_resource_to_bus(dev->bus, &inverted_region, res);
	// The round trip fails when the BAR lies outside every window of the host bridge: the
	// address cannot be used, the size can.
	if (inverted_region.start != region.start) {
		res->flags |= RES_FLAG_UNSET;
		res->start = 0;
		res->end = region.end - region.start;
		dev_info(&dev->dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos,
			 (unsigned long long)region.start);
	}
	goto out;

fail:
	res->flags = 0;
out:
	if (res->flags)
		dev_dbg(&dev->dev, "reg 0x%x: %pR\n", pos, res);
	return (res->flags & RES_FLAG_MEM_64) ? 1 : 0;
}

void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom)
{
	for (unsigned int pos = 0; pos < howmany; pos++) {
		struct resource *res = &dev->resource[pos];
		unsigned int reg = PCI_BASE_ADDRESS_0 + (pos << 2);
		// A 64-bit BAR takes two registers. If the one at 0x10 is 64 bits wide, the loop goes on
		// at 0x18 and resource[1] is left alone.
		pos += (unsigned int)__pci_read_base(dev, pci_bar_unknown, res, reg);
	}
	if (rom) {
		struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
		dev->rom_base_reg = (u8)rom;
		// These flags must be set before the call, because the ROM path of __pci_read_base ORs
		// into them. It clears them again if no ROM answers.
		res->flags = RES_FLAG_MEM | RES_FLAG_PREFETCH | RES_FLAG_READONLY |
			     RES_FLAG_CACHEABLE | RES_FLAG_SIZEALIGN;
		__pci_read_base(dev, pci_bar_mem32, res, (unsigned int)rom);
	}
}

static void pci_read_bridge_io(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	u8 io_base_lo = 0, io_limit_lo = 0;
	unsigned long io_mask, io_granularity, base, limit;
	struct pci_bus_region region;
	struct resource *res;

	// The registers hold address bits 15-12 in their upper four bits, so windows come in 4 KB
	// steps; a bridge with 1 KB windows uses two more bits.
	io_mask = 0xf0;
	io_granularity = 0x1000;
	if (dev->io_window_1k) {
		io_mask = 0xfc;
		io_granularity = 0x400;
	}
	res = child->resource[0];
	pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	base = (io_base_lo & io_mask) << 8;
	limit = (io_limit_lo & io_mask) << 8;
	if ((io_base_lo & 0xf) == PCI_IO_RANGE_TYPE_32) {
		u16 io_base_hi = 0, io_limit_hi = 0;
		pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
		pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
		base |= ((unsigned long)io_base_hi << 16);
		limit |= ((unsigned long)io_limit_hi << 16);
	}
	// A base above the limit is how a bridge marks a closed window, and the resource is then left
	// as it was. The limit register names the last block, so the block size is added: base 0x20
	// and limit 0x30 give 0x2000-0x3fff.
	if (base <= limit) {
		res->flags = (io_base_lo & 0xf) | RES_FLAG_IO;
		region.start = base;
		region.end = limit + io_granularity - 1;
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_dbg(&dev->dev, "  bridge window %pR\n", res);
	}
}

static void pci_read_bridge_mmio(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	u16 mem_base_lo = 0, mem_limit_lo = 0;
	unsigned long base, limit;
	struct pci_bus_region region;
	struct resource *res = child->resource[1];

	pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
	// The upper twelve bits of each register are address bits 31-20, so the window moves in 1 MB
	// steps. Base 0xe000 and limit 0xe010 give 0xe0000000-0xe01fffff. As with I/O, a base above
	// the limit means closed.
	base = ((unsigned long)mem_base_lo & 0xfff0) << 16;
	limit = ((unsigned long)mem_limit_lo & 0xfff0) << 16;
	if (base <= limit) {
		res->flags = (mem_base_lo & 0xf) | RES_FLAG_MEM;
		region.start = base;
		region.end = limit + 0xfffff;
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_dbg(&dev->dev, "  bridge window %pR\n", res);
	}
}

static void pci_read_bridge_mmio_pref(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	u16 mem_base_lo = 0, mem_limit_lo = 0;
	u64 base64, limit64;
	struct pci_bus_region region;
	struct resource *res = child->resource[2];

	pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
	base64 = ((u64)mem_base_lo & 0xfff0) << 16;
	limit64 = ((u64)mem_limit_lo & 0xfff0) << 16;
	if ((mem_base_lo & 0xf) == PCI_PREF_RANGE_TYPE_64) {
		u32 mem_base_hi = 0, mem_limit_hi = 0;
		pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
		// The upper halves are used only when they are in order. Otherwise both are ignored and
		// the lower 32 bits alone decide whether the window is open.
		if (mem_base_hi <= mem_limit_hi) {
			base64 |= (u64)mem_base_hi << 32;
			limit64 |= (u64)mem_limit_hi << 32;
		}
	}
	if (base64 <= limit64) {
		res->flags = (mem_base_lo & 0xf) | RES_FLAG_MEM | RES_FLAG_PREFETCH;
		if (res->flags & PCI_PREF_RANGE_TYPE_64)
			res->flags |= RES_FLAG_MEM_64;
		region.start = base64;
		region.end = limit64 + 0xfffff;
		pcibios_bus_to_resource(dev->bus, res, &region);
		dev_dbg(&dev->dev, "  bridge window %pR\n", res);
	}
}

void pci_read_bridge_bases(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	struct resource *res;
	int i;

	if (pci_is_root_bus(child))
		return;
	dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res,
		 dev->transparent ? " (subtractive decode)" : "");
	// The window list is rebuilt from nothing, so repeated calls do not pile up entries. The three
	// slots point into the bridge function's own resource array; bus and bridge share the same
	// objects, and the readers below write through these pointers.
	pci_bus_remove_resources(child);
	for (i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
	pci_read_bridge_io(child);
	pci_read_bridge_mmio(child);
	pci_read_bridge_mmio_pref(child);
	// A subtractive-decode bridge also forwards what no one else claims, so everything the parent
	// bus can reach is reachable here. The parent's windows must have been read before the child's
	// for this copy to be complete.
	if (dev->transparent) {
		pci_bus_for_each_resource(child->parent, res, i) {
			if (res && res->flags) {
				pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
				dev_dbg(&dev->dev, "  bridge window %pR (subtractive decode)\n", res);
			}
		}
	}
}

// ---- child buses ----------------------------------------------------------------------------

const unsigned char pcie_link_speed[16] = {
	PCI_SPEED_UNKNOWN, 0x14, 0x15, 0x16, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};
// Indexed by the four-bit frequency field of the PCI-X secondary status; sixteen entries cover
// every value the field can take.
static const unsigned char pcix_bus_speed[16] = {
	PCI_SPEED_UNKNOWN, 0x02, 0x03, 0x04, PCI_SPEED_UNKNOWN, 0x05, 0x06, 0x07,
	PCI_SPEED_UNKNOWN, 0x09, 0x0a, 0x0b, PCI_SPEED_UNKNOWN, 0x11, 0x12, 0x13,
};
static const unsigned char agp_speeds[5] = { 0x0c, 0x0d, 0x0e, 0x0f, 0x10 };

static unsigned char agp_speed(int agp3, int agpstat)
{
	int index = 0;

	if (agpstat & 4)
		index = 3;
	else if (agpstat & 2)
		index = 2;
	else if (agpstat & 1)
		index = 1;
	else
		goto out;
	// In AGP 3.0 mode the same rate bits stand for four times the speed, hence the shift by two
	// entries: bit 1 moves from the 2x entry to the 8x one. Bit 4 has no such meaning there, and
	// index 5 would overrun the table, so it falls back to entry 0.
	if (agp3) {
		index += 2;
		if (index == 5)
			index = 0;
	}
out:
	return agp_speeds[index];
}

// Fills the maximum and current speed from whichever capability the bridge has. A PCI-X capability
// settles the matter and returns; PCI Express values overwrite AGP ones. Without any of them the
// speeds stay PCI_SPEED_UNKNOWN from pci_alloc_bus.
static void pci_set_bus_speed(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	int pos;

	pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
	if (!pos)
		pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
	if (pos) {
		u32 agpstat = 0, agpcmd = 0;
		pci_read_config_dword(bridge, pos + 4, &agpstat);
		bus->max_bus_speed = agp_speed(agpstat & 8, (int)(agpstat & 7));
		pci_read_config_dword(bridge, pos + 8, &agpcmd);
		bus->cur_bus_speed = agp_speed(agpstat & 8, (int)(agpcmd & 7));
	}
	pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
	if (pos) {
		u16 status = 0;
		unsigned char max;
		pci_read_config_word(bridge, pos + 2, &status);
		// Flags are tested from the fastest down, since a bridge may set several and the first
		// match is taken as the maximum.
		if (status & 0x8000)
			max = 0x13;
		else if (status & 0x4000)
			max = 0x0b;
		else if (status & 0x0002)
			max = ((status >> 12) & 3) == 2 ? 0x07 : 0x04;
		else
			max = 0x02;
		bus->max_bus_speed = max;
		bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xf];
		return;
	}
	if (pci_is_pcie(bridge)) {
		u32 linkcap = 0;
		u16 linksta = 0;
		pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
		bus->max_bus_speed = pcie_link_speed[linkcap & 0xf];
		pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
		bus->cur_bus_speed = pcie_link_speed[linksta & 0xf];
	}
}

// Creates and registers a bus below `parent` that inherits its operations, sysdata and flags. The
// bus is not yet on the parent's children list; pci_add_new_bus does that. `bridge` may be NULL
// for a bus with no function of its own above it, which then gets neither windows nor speed.
static struct pci_bus *pci_alloc_child_bus(struct pci_bus *parent, struct pci_dev *bridge, int busnr)
{
	struct pci_bus *child = pci_alloc_bus(parent);
	int i, ret;

	if (!child)
		return NULL;
	child->parent = parent;
	child->ops = parent->ops;
	child->msi = parent->msi;
	child->sysdata = parent->sysdata;
	child->bus_flags = parent->bus_flags;
	child->dev.class_ = &pcibus_class;
	dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);
	child->number = (unsigned char)busnr;
	child->busn_res.start = (resource_size_t)busnr;
	child->primary = (unsigned char)parent->busn_res.start;
	// Provisional: the caller sets the real range with pci_bus_insert_busn_res.
	child->busn_res.end = 0xff;
	if (!bridge) {
		child->dev.parent = parent->bridge;
		goto add_dev;
	}
	child->self = bridge;
	child->bridge = get_device(&bridge->dev);
	child->dev.parent = child->bridge;
	// Needs child->self, which is set just above, because the speed is read from the bridge's
	// capabilities.
	pci_set_bus_speed(child);
	for (i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
		child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
		// The three windows share the bus's name buffer. It is still empty here and gets its text
		// at the end of pci_scan_bridge, so the resource names change with it.
		child->resource[i]->name = child->name;
	}
	bridge->subordinate = child;
add_dev:
	ret = device_register(&child->dev);
	WARN_ON(ret < 0);
	pcibios_add_bus(child);
	return child;
}

struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr)
{
	struct pci_bus *child = pci_alloc_child_bus(parent, dev, busnr);

	if (child) {
		down_write(&pci_bus_sem);
		list_add_tail(&child->node, &parent->children);
		up_write(&pci_bus_sem);
	}
	return child;
}

// Lets software see Configuration Request Retry, if the root capabilities offer it. A function
// that is still starting up then answers with vendor 0x0001, which pci_bus_read_dev_vendor_id
// waits out, instead of stalling the read.
static void pci_enable_crs(struct pci_dev *pdev)
{
	u16 root_cap = 0;

	pcie_capability_read_word(pdev, PCI_EXP_RTCAP, &root_cap);
	if (root_cap & PCI_EXP_RTCAP_CRSVIS)
		pcie_capability_clear_and_set_word(pdev, PCI_EXP_RTCTL, 0, PCI_EXP_RTCTL_CRSSVE);
}

// Handles one bridge in one of two passes and returns the highest bus number in use. Pass 0
// descends into bridges whose numbers are kept; pass 1 numbers the others, starting above `max`.
// pci_scan_child_bus runs pass 0 over all bridges of the bus first, so fresh numbers cannot
// collide with ranges already configured there. Descent is a mutual recursion with
// pci_scan_child_bus.
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass)
{
	struct pci_bus *child;
	int is_cardbus = (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS);
	u32 buses = 0, i, j = 0;
	u16 bctl = 0;
	u8 primary, secondary, subordinate;
	int broken = 0;

	pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	primary = (u8)(buses & 0xff);
	secondary = (u8)((buses >> 8) & 0xff);
	subordinate = (u8)((buses >> 16) & 0xff);
	dev_dbg(&dev->dev, "scanning [bus %02x-%02x] behind bridge, pass %d\n", secondary,
		subordinate, pass);

	// Such a bridge on a bus other than 0 is accepted: the real bus number stands in for the
	// register, or the check below would call a working configuration broken.
	if (!primary && (primary != bus->number) && secondary && subordinate) {
		dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
		primary = bus->number;
	}
	// Numbers that cannot describe a bridge below this bus: start over with fresh ones.
	if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
		dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n",
			 secondary, subordinate);
		// The flag lives for this call only. Pass 1 learns of the decision from the registers,
		// which pass 0 clears further down: it reads secondary and subordinate as 0 and takes the
		// numbering branch.
		broken = 1;
	}

	// A master abort while probing empty slots behind the bridge must not become a system error.
	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, (u16)(bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT));
	pci_enable_crs(dev);

	if ((secondary || subordinate) && !pcibios_assign_all_busses() && !is_cardbus && !broken) {
		unsigned int cmax;
		if (pass)
			goto out;
		child = pci_find_bus(pci_domain_nr(bus), secondary);
		if (!child) {
			// On a rescan the bus usually exists already and is scanned again as it is; only a new
			// one is created and given its range.
			child = pci_add_new_bus(bus, dev, secondary);
			if (!child)
				goto out;
			child->primary = primary;
			pci_bus_insert_busn_res(child, secondary, subordinate);
			child->bridge_ctl = bctl;
		}
		cmax = pci_scan_child_bus(child);
		if (cmax > subordinate)
			dev_warn(&dev->dev, "bridge has subordinate %02x but max busn %02x\n",
				 subordinate, cmax);
		// The whole configured range counts as used, even where fewer buses were found. With a
		// bridge set to [01-04] and buses found up to 02, max becomes 4 and the next fresh bus is
		// 05.
		if (subordinate > max)
			max = subordinate;
	} else {
		if (!pass) {
			// Overlapping ranges would forward configuration cycles twice: close them all
			// before pass 1 numbers them afresh.
			if (pcibios_assign_all_busses() || broken || is_cardbus)
				pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & 0xff000000u);
			goto out;
		}
		// Writing ones clears the error bits of the status register, so old errors are not taken
		// for new ones.
		pci_write_config_word(dev, PCI_STATUS, 0xffff);
		child = pci_find_bus(pci_domain_nr(bus), max + 1);
		if (!child) {
			child = pci_add_new_bus(bus, dev, max + 1);
			if (!child)
				goto out;
			pci_bus_insert_busn_res(child, max + 1, 0xff);
		}
		max++;
		// A fresh child ends at ff, so configuration cycles for any deeper bus get through while
		// the tree below is being numbered. For the first bridge on bus 0 the low three bytes
		// become 0xff0100. The top byte, the secondary latency timer, is kept.
		buses = (buses & 0xff000000u) | ((u32)child->primary << 0) |
			((u32)child->busn_res.start << 8) | ((u32)child->busn_res.end << 16);
		if (is_cardbus) {
			buses &= ~0xff000000u;
			buses |= 176u << 24;
		}
		pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
		if (!is_cardbus) {
			child->bridge_ctl = bctl;
			max = (int)pci_scan_child_bus(child);
		} else {
			// Nothing is scanned behind a CardBus bridge; up to three extra numbers are reserved
			// for cards that arrive later. The loop stops at a number already in use or when an
			// ancestor's range would run out, and then halves the reserve. With max 5 and an
			// ancestor ending at 7, i reaches 2, is halved to 1, and max becomes 6; with no limit
			// it becomes 8.
			for (i = 0; i < 3; i++) {
				struct pci_bus *parent = bus;
				if (pci_find_bus(pci_domain_nr(bus), max + (int)i + 1))
					break;
				while (parent->parent) {
					if (!pcibios_assign_all_busses() &&
					    parent->busn_res.end > (resource_size_t)max &&
					    parent->busn_res.end <= (resource_size_t)(max + (int)i))
						j = 1;
					parent = parent->parent;
				}
				if (j) {
					i /= 2;
					break;
				}
			}
			max += (int)i;
		}
		// Closes the provisional range at the highest number really used, first in the resource
		// tree and then in the bridge. Until the register is written the bridge claims cycles for
		// numbers its later siblings will need.
		pci_bus_update_busn_res_end(child, max);
		pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
	}

	snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" :
		 "PCI Bus %04x:%02x", pci_domain_nr(bus), child->number);

	// Checks the new range against every ancestor, since a bus outside an ancestor's range cannot
	// be reached through it. This only logs; the numbers stay as they are.
	while (bus->parent) {
		if ((child->busn_res.end > bus->busn_res.end) ||
		    (child->number > bus->busn_res.end) || (child->number < bus->number) ||
		    (child->busn_res.end < bus->number)) {
			dev_info(&child->dev, "%pR %s hidden behind%s bridge %s %pR\n",
				 &child->busn_res,
				 (bus->number > child->busn_res.end && bus->busn_res.end < child->number)
					 ? "wholly" : "partially",
				 bus->self->transparent ? " transparent" : "", dev_name(&bus->dev),
				 &bus->busn_res);
		}
		bus = bus->parent;
	}

out:
	// Every path ends here, so the master-abort setting turned off for probing is always put back.
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
	return max;
}

// ---- functions ----------------------------------------------------------------------------------

void pci_read_irq(struct pci_dev *dev)
{
	unsigned char irq = 0;

	// Pin 0 means the function uses no interrupt. The line register is then not read, and irq
	// stays 0.
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
	dev->pin = irq;
	if (irq)
		pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
}

// Some bridges drop the upper register address bits, so offset 0x100 shows offset 0 again. Only if
// the vendor and device word repeats at all fifteen offsets from 0x100 to 0xf00 is the space taken
// as aliased; one difference or failed read ends the check.
static bool pci_ext_cfg_is_aliased(struct pci_dev *dev)
{
	u32 header = 0, tmp = 0;

	pci_read_config_dword(dev, PCI_VENDOR_ID, &header);
	for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
		if (pci_read_config_dword(dev, pos, &tmp) != PCIBIOS_SUCCESSFUL || header != tmp)
			return false;
	}
	return true;
}

static int pci_cfg_space_size_ext(struct pci_dev *dev)
{
	u32 status = 0;

	if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL)
		return PCI_CFG_SPACE_SIZE;
	// All ones means nothing answers at offset 0x100. In that case, as for aliasing, the function
	// is limited to the ordinary 256 bytes.
	if (status == 0xffffffffu || pci_ext_cfg_is_aliased(dev))
		return PCI_CFG_SPACE_SIZE;
	return PCI_CFG_SPACE_EXP_SIZE;
}

// Needs dev->class_ and the cached PCI Express capability, so pci_setup_device calls it after
// filling both. Host bridges and PCI Express functions are probed for 4 KB, and so are PCI-X
// functions that can run at 266 or 533 MHz; the rest have 256 bytes.
int pci_cfg_space_size(struct pci_dev *dev)
{
	u32 status = 0;

	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST || pci_is_pcie(dev))
		return pci_cfg_space_size_ext(dev);
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return PCI_CFG_SPACE_SIZE;
	pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
	if (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ))
		return pci_cfg_space_size_ext(dev);
	return PCI_CFG_SPACE_SIZE;
}

static void set_pcie_port_type(struct pci_dev *pdev)
{
	u16 reg16 = 0;
	u32 reg32 = 0;
	int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);

	if (!pos)
		return;
	pdev->pcie_cap = (u8)pos;
	pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
	pdev->pcie_flags_reg = reg16;
	pci_read_config_dword(pdev, pos + PCI_EXP_DEVCAP, &reg32);
	// The largest payload the function supports, kept as its register code: n stands for 128 << n
	// bytes.
	pdev->pcie_mpss = reg32 & PCI_EXP_DEVCAP_PAYLOAD;
}

static void set_pcie_hotplug_bridge(struct pci_dev *pdev)
{
	u32 reg32 = 0;

	pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
	if (reg32 & PCI_EXP_SLTCAP_HPC)
		pdev->is_hotplug_bridge = 1;
}

static const char *const legacy_ide_names[4] = {
	"legacy IDE quirk: reg 0x10: %pR\n", "legacy IDE quirk: reg 0x14: %pR\n",
	"legacy IDE quirk: reg 0x18: %pR\n", "legacy IDE quirk: reg 0x1c: %pR\n",
};

static void pci_legacy_ide_range(struct pci_dev *dev, int bar, u64 start, u64 end)
{
	// The ports are bus addresses and pass through the same conversion as a BAR. This overwrites
	// whatever pci_read_bases found for the BAR, and the fixed flag marks the range as one that
	// must not be moved. `bar` must be 0-3, as it also indexes the message table.
	struct pci_bus_region region = { start, end };
	struct resource *res = &dev->resource[bar];

	res->flags = RES_FLAG_IO | RES_FLAG_PCI_FIXED;
	pcibios_bus_to_resource(dev->bus, res, &region);
	dev_info(&dev->dev, legacy_ide_names[bar], res);
}

// Fills a new pci_dev from its configuration header. A failed read or an unknown header type
// returns -EIO and pci_scan_device discards the function. A class that contradicts the header type
// does not fail: the function is kept with an undefined class and its BARs unread.
int pci_setup_device(struct pci_dev *dev)
{
	u32 class_ = 0;
	u8 hdr_type = 0;
	u16 cmd;
	int pos = 0;

	if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
		return -EIO;
	dev->sysdata = dev->bus->sysdata;
	dev->dev.parent = dev->bus->bridge;
	dev->dev.bus = &pci_bus_type;
	// Bit 7 says that the device has several functions; the other seven bits are the header
	// layout.
	dev->hdr_type = hdr_type & 0x7f;
	dev->multifunction = !!(hdr_type & 0x80);
	dev->error_state = 1;
	// Comes early because pci_cfg_space_size and the hot-plug check below rely on the cached PCI
	// Express capability.
	set_pcie_port_type(dev);
	pci_dev_assign_slot(dev);
	dev->dma_mask = 0xffffffffull;
	dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
		     PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));

	pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_);
	dev->revision = (u8)(class_ & 0xff);
	dev->class_ = class_ >> 8;
	dev_dbg(&dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device,
		dev->hdr_type, dev->class_);

	dev->cfg_size = pci_cfg_space_size(dev);
	dev->current_state = 5;

	pci_fixup_device(pci_fixup_early, dev);
	// Taken again from dev->class_, because an early fixup may have corrected it. The shift drops
	// the programming interface and leaves base class and subclass.
	class_ = dev->class_ >> 8;

	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		if (class_ == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
		// IDE channels in compatibility mode decode the ISA addresses, whatever their BARs say.
		if (class_ == PCI_CLASS_STORAGE_IDE) {
			u8 progif = 0;
			pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
			// Bit 0 covers the primary channel and bit 2 the secondary; a clear bit means
			// compatibility mode. A controller can have one channel of each kind, so they are
			// tested separately.
			if ((progif & 1) == 0) {
				pci_legacy_ide_range(dev, 0, 0x1f0, 0x1f7);
				pci_legacy_ide_range(dev, 1, 0x3f6, 0x3f6);
			}
			if ((progif & 4) == 0) {
				pci_legacy_ide_range(dev, 2, 0x170, 0x177);
				pci_legacy_ide_range(dev, 3, 0x376, 0x376);
			}
		}
		break;
	case PCI_HEADER_TYPE_BRIDGE:
		if (class_ != PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		// Programming interface 1 marks a subtractive-decode bridge; pci_read_bridge_bases then
		// adds the parent's windows.
		dev->transparent = ((dev->class_ & 0xff) == 1);
		pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
		// Root ports are downstream ports too: both may carry a hot-plug slot.
		if (pci_is_pcie(dev) && (pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM ||
					 pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT))
			set_pcie_hotplug_bridge(dev);
		// A bridge header has no subsystem fields, so the IDs come from a capability, if there is
		// one.
		pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
		if (pos) {
			pci_read_config_word(dev, pos + 4, &dev->subsystem_vendor);
			pci_read_config_word(dev, pos + 6, &dev->subsystem_device);
		}
		break;
	case PCI_HEADER_TYPE_CARDBUS:
		if (class_ != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 1, 0);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
		break;
	default:
		dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
		return -EIO;
	bad:
		dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n",
			dev->class_, dev->hdr_type);
		dev->class_ = PCI_CLASS_NOT_DEFINED << 8;
	}
	(void)cmd;
	return 0;
}

static void pci_release_dev(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	pci_vpd_release(pci_dev);
	pcibios_release_device(pci_dev);
	pci_pme_forget(pci_dev);
	pci_free_cap_save_buffers(pci_dev);
	// Gives back the bus reference that pci_alloc_dev took, so a bus outlives the functions that
	// point to it.
	pci_bus_put(pci_dev->bus);
	kfree(pci_dev->driver_override);
	kfree(pci_dev);
}

struct pci_dev *pci_alloc_dev(struct pci_bus *bus)
{
	struct pci_dev *dev = (struct pci_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return NULL;
	INIT_LIST_HEAD(&dev->bus_list);
	dev->dev.type = &pci_dev_type;
	dev->bus = pci_bus_get(bus);
	return dev;
}

// Reads the ID word and tells whether a function answers. `crs_timeout` is in milliseconds; 0
// means do not wait for a function that asks for a retry.
bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int crs_timeout)
{
	int delay = 1;

	if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l))
		return false;
	// An empty slot reads as all ones. The other three values are the remaining mixes of all-zero
	// and all-one halves, none of which is a real ID.
	if (*l == 0xffffffffu || *l == 0x00000000u || *l == 0x0000ffffu || *l == 0xffff0000u)
		return false;
	// Configuration Request Retry: the function is still initialising.
	while ((*l & 0xffff) == 0x0001) {
		if (!crs_timeout)
			return false;
		// The wait doubles each time, and the loop gives up once the next delay would exceed the
		// limit. With 60000 that happens after the sleep of 32768 ms, 65535 ms in total.
		msleep((unsigned int)delay);
		delay *= 2;
		if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l))
			return false;
		if (delay > crs_timeout) {
			printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n",
			       pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));
			return false;
		}
	}
	return true;
}

static struct pci_dev *pci_scan_device(struct pci_bus *bus, int devfn)
{
	struct pci_dev *dev;
	u32 l;

	if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000))
		return NULL;
	dev = pci_alloc_dev(bus);
	if (!dev)
		return NULL;
	dev->devfn = (unsigned int)devfn;
	dev->vendor = (u16)(l & 0xffff);
	dev->device = (u16)((l >> 16) & 0xffff);
	if (pci_setup_device(dev)) {
		// The device core does not know the function yet, as device_initialize runs in
		// pci_device_add. The bus reference is therefore dropped and the memory freed here,
		// without pci_release_dev.
		pci_bus_put(dev->bus);
		kfree(dev);
		return NULL;
	}
	return dev;
}

// ---- the platform's settings for a new function -----------------------------------------------

// The advanced-error registers of the settings record.
#define HPP_EXT_CAP_ID_ERR 0x0001
#define HPP_ERR_UNCOR_MASK 0x08
#define HPP_ERR_UNCOR_SEVER 0x0c
#define HPP_ERR_COR_MASK 0x14
#define HPP_ERR_CAP 0x18

static void program_hpp_type0(struct pci_dev *dev, const struct hpp_type0 *hpp)
{
	static const struct hpp_type0 pci_default_type0 = {
		.revision = 1, .cache_line_size = 8, .latency_timer = 0x40, .enable_serr = 0,
		.enable_perr = 0,
	};
	u16 pci_cmd, pci_bctl;

	// A missing record and one of an unknown revision both fall back to the defaults, so cache
	// line size and latency timer are always written. SERR and parity reporting can only be turned
	// on here; a zero setting leaves the existing bit alone.
	if (!hpp)
		hpp = &pci_default_type0;
	if (hpp->revision > 1) {
		dev_warn(&dev->dev, "PCI settings rev %d not supported; using defaults\n",
			 hpp->revision);
		hpp = &pci_default_type0;
	}
	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, hpp->cache_line_size);
	pci_write_config_byte(dev, PCI_LATENCY_TIMER, hpp->latency_timer);
	pci_read_config_word(dev, PCI_COMMAND, &pci_cmd);
	if (hpp->enable_serr)
		pci_cmd |= PCI_COMMAND_SERR;
	if (hpp->enable_perr)
		pci_cmd |= PCI_COMMAND_PARITY;
	pci_write_config_word(dev, PCI_COMMAND, pci_cmd);
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
		pci_write_config_byte(dev, PCI_SEC_LATENCY_TIMER, hpp->latency_timer);
		pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &pci_bctl);
		if (hpp->enable_serr)
			pci_bctl |= PCI_BRIDGE_CTL_SERR;
		if (hpp->enable_perr)
			pci_bctl |= PCI_BRIDGE_CTL_PARITY;
		pci_write_config_word(dev, PCI_BRIDGE_CONTROL, pci_bctl);
	}
}

static void hpp_and_or_dword(struct pci_dev *dev, int pos, u32 and_mask, u32 or_mask)
{
	u32 v;

	// The AND mask is applied first, so a bit that is cleared by one mask and set by the other
	// ends up set.
	pci_read_config_dword(dev, pos, &v);
	pci_write_config_dword(dev, pos, (v & and_mask) | or_mask);
}

static void program_hpp_type2(struct pci_dev *dev, const struct hpp_type2 *hpp)
{
	u16 and_mask, or_mask;
	int pos;

	if (!hpp || !pci_is_pcie(dev))
		return;
	// Unlike the type 0 settings there is no default set: an unknown revision changes nothing.
	if (hpp->revision > 1) {
		dev_warn(&dev->dev, "PCIe settings rev %d not supported\n", hpp->revision);
		return;
	}
	// Payload and read-request sizes are the bus's to choose, never the firmware's.
	and_mask = (u16)(hpp->pci_exp_devctl_and | 0x70E0);
	or_mask = (u16)(hpp->pci_exp_devctl_or & 0x8F1F);
	// The record holds a mask of bits to keep, while the helper wants bits to clear, hence the
	// complement. Since 0x70E0 is forced into the keep mask and 0x8F1F strips the same bits from
	// the set mask, those fields pass through unchanged.
	pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, (u16)~and_mask, or_mask);
	if (pcie_cap_has_lnkctl(dev))
		pcie_capability_clear_and_set_word(dev, PCI_EXP_LNKCTL,
						   (u16)~hpp->pci_exp_lnkctl_and,
						   hpp->pci_exp_lnkctl_or);
	pos = pci_find_ext_capability(dev, HPP_EXT_CAP_ID_ERR);
	if (!pos)
		return;
	hpp_and_or_dword(dev, pos + HPP_ERR_UNCOR_MASK, hpp->unc_err_mask_and,
			 hpp->unc_err_mask_or);
	hpp_and_or_dword(dev, pos + HPP_ERR_UNCOR_SEVER, hpp->unc_err_sever_and,
			 hpp->unc_err_sever_or);
	hpp_and_or_dword(dev, pos + HPP_ERR_COR_MASK, hpp->cor_err_mask_and, hpp->cor_err_mask_or);
	hpp_and_or_dword(dev, pos + HPP_ERR_CAP, hpp->adv_err_cap_and, hpp->adv_err_cap_or);
}

static void pci_configure_device(struct pci_dev *dev)
{
	struct hotplug_params hpp;

	memset(&hpp, 0, sizeof(hpp));
	// A failure here skips every setting, the type 0 defaults included. The defaults apply when
	// the lookup succeeds without a type 0 record, whose pointer the memset left NULL.
	if (pci_get_hp_params(dev, &hpp))
		return;
	program_hpp_type2(dev, hpp.t2);
	if (hpp.t1)
		dev_warn(&dev->dev, "PCI-X settings not supported\n");
	program_hpp_type0(dev, hpp.t0);
}

// Takes a function that pci_setup_device has filled, prepares its capabilities and makes it
// visible on the bus and in the device core. After device_initialize the structure is
// reference-counted and must be let go with a put, which ends in pci_release_dev.
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus)
{
	int ret;

	pci_configure_device(dev);
	device_initialize(&dev->dev);
	dev->dev.release = pci_release_dev;
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.dma_parms = &dev->dma_parms;
	dev->dev.coherent_dma_mask = 0xffffffffull;
	dev->dma_parms.max_segment_size = 65536;
	dev->dma_parms.segment_boundary_mask = 0xffffffffu;

	// Header fixups run before the capability set-up below, so that it works with corrected data.
	pci_fixup_device(pci_fixup_header, dev);
	pci_reassigndev_resource_alignment(dev);
	dev->state_saved = 0;
	pci_pm_init(dev);
	pci_allocate_cap_save_buffers(dev);
	pci_configure_ari(dev);
	pci_enable_acs(dev);
	pci_msi_init_pci_dev(dev);
	pci_vpd_pci22_init(dev);

	down_write(&pci_bus_sem);
	list_add_tail(&dev->bus_list, &bus->devices);
	up_write(&pci_bus_sem);

	ret = pcibios_add_device(dev);
	WARN_ON(ret < 0);
	// Cleared before device_add, because resources may not be assigned yet: pci_rescan_bus assigns
	// them after the scan and only then calls pci_bus_add_devices.
	dev->match_driver = false;
	ret = device_add(&dev->dev);
	WARN_ON(ret < 0);
}

struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn)
{
	struct pci_dev *dev = pci_get_slot(bus, (unsigned int)devfn);

	if (dev) {
		// The lookup's reference is dropped at once, so the caller gets a borrowed pointer on this
		// path as on the other. The function stays alive through its place on the bus, which makes
		// a rescan of a known function harmless to the count.
		pci_dev_put(dev);
		return dev;
	}
	dev = pci_scan_device(bus, devfn);
	if (!dev)
		return NULL;
	pci_device_add(dev, bus);
	return dev;
}

// Gives the function number to try after fn, or 0 to stop. With ARI each function names its
// successor, so a missing function ends the chain. Otherwise numbers run up to 7 and wrap to 0.
static unsigned int next_fn(struct pci_bus *bus, struct pci_dev *dev, unsigned int fn)
{
	if (bus->self && bus->self->ari_enabled) {
		int pos;
		u16 cap = 0;
		if (!dev)
			return 0;
		pos = pci_find_ext_capability(dev, 0x000e);
		if (!pos)
			return 0;
		pci_read_config_word(dev, pos + 4, &cap);
		unsigned int next = (cap >> 8) & 0xff;
		// Successors must increase. A link that points back or to itself ends the walk, which
		// would otherwise loop for ever.
		return next <= fn ? 0 : next;
	}
	// Functions 1-7 are tried even past a hole: multi-function devices may leave gaps.
	if (!dev || dev->multifunction)
		return (fn + 1) % 8;
	return 0;
}

// A PCI Express link has a single device at its far end, numbered 0, so other slots need no
// probing. The scan-all flag lifts this for downstream ports but not for root ports.
static bool only_one_child(struct pci_bus *bus)
{
	struct pci_dev *parent = bus->self;

	if (!parent || !pci_is_pcie(parent))
		return false;
	if (pci_pcie_type(parent) == PCI_EXP_TYPE_ROOT_PORT)
		return true;
	if (pci_pcie_type(parent) == PCI_EXP_TYPE_DOWNSTREAM && !(pci_flags & PCI_SCAN_ALL_PCIE_DEVS))
		return true;
	return false;
}

// Probes one slot, given by the devfn of its function 0, and returns how many functions are not
// yet marked as added. If function 0 is absent the slot counts as empty and the others are not
// tried.
int pci_scan_slot(struct pci_bus *bus, int devfn)
{
	unsigned int fn, nr = 0;
	struct pci_dev *dev;

	if (only_one_child(bus) && (devfn > 0))
		return 0;
	dev = pci_scan_single_device(bus, devfn);
	if (!dev)
		return 0;
	if (!dev->is_added)
		nr++;
	for (fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, fn)) {
		dev = pci_scan_single_device(bus, devfn + (int)fn);
		if (dev) {
			if (!dev->is_added)
				nr++;
			// Set on every function found beyond 0, whatever its own header says. next_fn reads
			// the flag from the function just found, so the walk goes on past it: with functions 0
			// and 3 present, 4 to 7 are still tried.
			dev->multifunction = 1;
		}
	}
	return (int)nr;
}

// Scans all 32 slots of the bus, then everything below its bridges, and returns the highest bus
// number reached. It can be called again on a known bus: existing functions are found, not
// duplicated, and the platform's bus fixup runs only the first time.
unsigned int pci_scan_child_bus(struct pci_bus *bus)
{
	unsigned int devfn, pass, max = (unsigned int)bus->busn_res.start;
	struct pci_dev *dev;

	dev_dbg(&bus->dev, "scanning bus\n");
	for (devfn = 0; devfn < 0x100; devfn += 8)
		pci_scan_slot(bus, (int)devfn);
	if (!bus->is_added) {
		dev_dbg(&bus->dev, "fixups for bus\n");
		pcibios_fixup_bus(bus);
		bus->is_added = 1;
	}
	// Two full rounds, so that kept ranges are known before new numbers are given out. If the
	// first bridge is unconfigured and the second holds [01-03], round 0 raises max to 3 and round
	// 1 gives the first bridge 04.
	for (pass = 0; pass < 2; pass++)
		list_for_each_entry(dev, &bus->devices, bus_list) {
			if (pci_is_bridge(dev))
				max = (unsigned int)pci_scan_bridge(bus, dev, (int)max, (int)pass);
		}
	dev_dbg(&bus->dev, "bus scan returning with max=%02x\n", max);
	return max;
}

struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops,
				  void *sysdata, struct list_head *resources)
{
	struct resource_entry *window;
	bool found = false;
	struct pci_bus *b;
	int max;

	// The search must come before pci_create_root_bus, which moves the entries off this list.
	list_for_each_entry(window, resources, node)
		if (window->res->flags & RES_FLAG_BUS) {
			found = true;
			break;
		}
	b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
	if (!b)
		return NULL;
	if (!found) {
		dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
		// Without a given range the bus is opened up to 255 for the scan and cut back below to the
		// highest number found. A range supplied by the caller is left as it is.
		pci_bus_insert_busn_res(b, bus, 255);
	}
	max = (int)pci_scan_child_bus(b);
	if (!found)
		pci_bus_update_busn_res_end(b, max);
	return b;
}

struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata)
{
	LIST_HEAD(resources);
	struct pci_bus *b;

	pci_add_resource(&resources, &ioport_resource);
	pci_add_resource(&resources, &iomem_resource);
	pci_add_resource(&resources, &busn_resource);
	b = pci_create_root_bus(NULL, bus, ops, sysdata, &resources);
	if (b) {
		pci_scan_child_bus(b);
	} else {
		// A failed creation leaves the entries on the local list, so they are freed here. After
		// success they belong to the host bridge and the list head on the stack is empty.
		pci_free_resource_list(&resources);
	}
	return b;
}

// Run with pci_rescan_remove_lock held. The order matters: new functions must be found before
// space can be assigned to them, and have their space before pci_bus_add_devices makes them
// available.
unsigned int pci_rescan_bus(struct pci_bus *bus)
{
	unsigned int max = pci_scan_child_bus(bus);

	pci_assign_unassigned_bus_resources(bus);
	pci_bus_add_devices(bus);
	return max;
}

unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge)
{
	// The bridge must already have a child bus, because the scan uses it unchecked. This variant
	// reassigns resources starting from the bridge, so its own windows are part of the work.
	struct pci_bus *bus = bridge->subordinate;
	unsigned int max = pci_scan_child_bus(bus);

	pci_assign_unassigned_bridge_resources(bridge);
	pci_bus_add_devices(bus);
	return max;
}

static DEFINE_MUTEX(pci_rescan_remove_lock);

// Keeps rescans and removals from running against each other. It is a mutex, so it may sleep and
// must not be taken again by the thread that holds it.
void pci_lock_rescan_remove(void)
{
	mutex_lock(&pci_rescan_remove_lock);
}

void pci_unlock_rescan_remove(void)
{
	mutex_unlock(&pci_rescan_remove_lock);
}

static atomic_t __domain_nr = ATOMIC_INIT(-1);

int pci_get_new_domain_nr(void)
{
	// The counter starts at -1, so the first caller gets domain 0. The increment is atomic, so
	// concurrent callers get different numbers; numbers are not handed back.
	return atomic_inc_return(&__domain_nr);
}

// Orders by domain, then bus number, then devfn, so 0000:00:1f.0 sorts before 0000:01:00.0. Since
// buses are compared before slots, all functions of one bus come before those of a higher-numbered
// bus in the same domain.
static int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b)
{
	const struct pci_dev *a = to_pci_dev((struct device *)d_a);
	const struct pci_dev *b = to_pci_dev((struct device *)d_b);

	if (pci_domain_nr(a->bus) < pci_domain_nr(b->bus))
		return -1;
	if (pci_domain_nr(a->bus) > pci_domain_nr(b->bus))
		return 1;
	if (a->bus->number < b->bus->number)
		return -1;
	if (a->bus->number > b->bus->number)
		return 1;
	if (a->devfn < b->devfn)
		return -1;
	if (a->devfn > b->devfn)
		return 1;
	return 0;
}

void pci_sort_breadthfirst(void)
{
	bus_sort_breadthfirst(&pci_bus_type, &pci_sort_bf_cmp);
}
