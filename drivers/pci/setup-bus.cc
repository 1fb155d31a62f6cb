// Bridge windows and the assignment of everything firmware left unplaced: a bottom-up sweep
// sizes each bridge's windows from what lies below it, a top-down sweep places BARs and windows
// in order of decreasing alignment and programs the bridges, and failed placements are retried
// after releasing the windows that were too small.
//
// Runs in process context and sleeps (list entries); callers serialise whole operations (start-up,
// or `pci_rescan_remove_lock`). The bus lists are read under `pci_bus_sem`.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/panic.h>
#include "pci.h"

// Sizing, placing and retrying come together in pci_assign_unassigned_root_bus_resources and its
// counterpart for a single bridge. pci_bus_size_bridges writes the wanted sizes into the bridges'
// window resources without placing them; __pci_bus_assign_resources then places each bus's
// resources before descending, because a BAR can only go into a window that already has its place.
// Failures travel on a list of pci_dev_resource records, from which the retry learns which windows
// to release and what to ask for again. pci_realloc_enable decides whether a root bus gets more
// than one attempt.
int pci_realloc_enable = -1; // -1 undefined, 0 user off, 1 auto off, 2 user on, 3 auto on

// Compares prefixes only; any other text leaves the setting as it was.
void pci_realloc_get_opt(char *str)
{
	if (!strncmp(str, "off", 3))
		pci_realloc_enable = 0;
	else if (!strncmp(str, "on", 2))
		pci_realloc_enable = 2;
}

// One remembered resource. Sorting needs only res and dev; on a failure list start, end and flags
// also keep the request, since the resource itself is zeroed after a failed placement and
// restore_failed must be able to put it back.
struct pci_dev_resource {
	struct list_head list;
	struct resource *res;
	struct pci_dev *dev;
	resource_size_t start;
	resource_size_t end;
	resource_size_t add_size;
	resource_size_t min_align;
	unsigned long flags;
};

// Frees the records, not the resources they point to, and leaves head empty so that the next
// attempt can use it again.
static void free_list(struct list_head *head)
{
	struct pci_dev_resource *dev_res, *tmp;

	list_for_each_entry_safe(dev_res, tmp, head, list) {
		list_del(&dev_res->list);
		kfree(dev_res);
	}
}

static int add_to_list(struct list_head *head, struct pci_dev *dev, struct resource *res)
{
	struct pci_dev_resource *tmp = (struct pci_dev_resource *)kzalloc(sizeof(*tmp), GFP_KERNEL);

	if (!tmp) {
		pr_warn("add_to_list: kmalloc() failed!\n");
		return -ENOMEM;
	}
	tmp->res = res;
	tmp->dev = dev;
	tmp->start = res->start;
	tmp->end = res->end;
	tmp->flags = res->flags;
	list_add(&tmp->list, head);
	return 0;
}

// The neutral value: window_alignment takes the maximum, so 1 leaves the bridge's own granularity
// in force.
resource_size_t pcibios_window_alignment(struct pci_bus *, unsigned long)
{
	return 1;
}

// ---- sorting and placing --------------------------------------------------------------------------

static void pdev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		struct pci_dev_resource *dev_res, *tmp;
		resource_size_t r_align;
		struct list_head *n;

		if (r->flags & RES_FLAG_PCI_FIXED)
			continue;
		// No flags means an unused slot, and a parent means the resource already has its place, so
		// a repeated attempt collects only what is still unplaced.
		if (!(r->flags) || r->parent)
			continue;
		r_align = pci_resource_alignment(dev, r);
		if (!r_align) {
			dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
			continue;
		}
		tmp = (struct pci_dev_resource *)kzalloc(sizeof(*tmp), GFP_KERNEL);
		if (!tmp)
			panic("pdev_sort_resources(): kmalloc() failed!\n");
		tmp->res = r;
		tmp->dev = dev;
		// Before the first entry of smaller alignment: equal ones keep their order.
		n = head;
		// Alignments of 4 KB, 1 MB and 64 KB arriving in that order end up as 1 MB, 64 KB, 4 KB.
		// If no entry is smaller, n stays at head and list_add_tail appends.
		list_for_each_entry(dev_res, head, list) {
			resource_size_t align = pci_resource_alignment(dev_res->dev, dev_res->res);
			if (r_align > align) {
				n = &dev_res->list;
				break;
			}
		}
		list_add_tail(&tmp->list, n);
	}
}

static void __dev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
	// Drops the programming interface byte: 0x060400 becomes 0x0604.
	u16 class_ = (u16)(dev->class_ >> 8);

	if (class_ == PCI_CLASS_NOT_DEFINED || class_ == PCI_CLASS_BRIDGE_HOST)
		return;
	// An interrupt controller that decodes already (an I/O APIC in a BAR) stays where it is.
	if (class_ == PCI_CLASS_SYSTEM_PIC) {
		u16 command = 0;
		pci_read_config_word(dev, PCI_COMMAND, &command);
		if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			return;
	}
	pdev_sort_resources(dev, head);
}

static void assign_requested_resources_sorted(struct list_head *head, struct list_head *fail_head)
{
	struct pci_dev_resource *dev_res;

	list_for_each_entry(dev_res, head, list) {
		struct resource *res = dev_res->res;
		// The failure path and pci_assign_resource work by index, recovered here from the position
		// in the device's array.
		int idx = (int)(res - &dev_res->dev->resource[0]);
		if (resource_size(res) && pci_assign_resource(dev_res->dev, idx)) {
			if (fail_head) {
				// A ROM nobody enabled is no reason to try again.
				if (!((idx == PCI_ROM_RESOURCE) && (!(res->flags & RES_FLAG_ROM_ENABLE))))
					add_to_list(fail_head, dev_res->dev, res);
			}
			// Zero flags keep later passes from treating the resource as a request, and the start
			// and end of 0 give it a resource_size of 1, which the sizing functions take to mean
			// no earlier size. The copy for fail_head must therefore be made before this.
			res->start = 0;
			res->end = 0;
			res->flags = 0;
		}
	}
}

static void __assign_resources_sorted(struct list_head *head, struct list_head *fail_head)
{
	assign_requested_resources_sorted(head, fail_head);
	free_list(head);
}

static void pdev_assign_resources_sorted(struct pci_dev *dev, struct list_head *fail_head)
{
	LIST_HEAD(head);

	__dev_sort_resources(dev, &head);
	__assign_resources_sorted(&head, fail_head);
}

// All functions of the bus share one list, so the alignment order holds across the whole bus and
// not just within each function.
static void pbus_assign_resources_sorted(const struct pci_bus *bus, struct list_head *fail_head)
{
	struct pci_dev *dev;
	LIST_HEAD(head);

	list_for_each_entry(dev, &bus->devices, bus_list)
		__dev_sort_resources(dev, &head);
	__assign_resources_sorted(&head, fail_head);
}

// ---- programming bridges --------------------------------------------------------------------------

static void pci_setup_cardbus(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	struct resource *res;
	struct pci_bus_region region;
	static const int regs[4][2] = {
		{ 0x2c, 0x30 }, // I/O window 0
		{ 0x34, 0x38 }, // I/O window 1
		{ 0x1c, 0x20 }, // memory window 0
		{ 0x24, 0x28 }, // memory window 1
	};

	dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);
	for (int i = 0; i < 4; i++) {
		res = bus->resource[i];
		unsigned long type = i < 2 ? RES_FLAG_IO : RES_FLAG_MEM;
		if (!(res->flags & type))
			continue;
		// The registers take bus addresses, which may differ from the CPU addresses held in the
		// resource.
		pcibios_resource_to_bus(bridge->bus, &region, res);
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
		pci_write_config_dword(bridge, regs[i][0], (u32)region.start);
		pci_write_config_dword(bridge, regs[i][1], (u32)region.end);
	}
}

static void pci_setup_bridge_io(struct pci_dev *bridge)
{
	struct resource *res;
	struct pci_bus_region region;
	unsigned long io_mask;
	u8 io_base_lo, io_limit_lo;
	u16 l;
	u32 io_upper16;

	// The low bits of each I/O base and limit byte describe the bridge rather than the address.
	// Normally the top four bits count, giving 4 KB steps; a bridge with 1 KB windows uses two
	// more.
	io_mask = 0xf0;
	if (bridge->io_window_1k)
		io_mask = 0xfc;
	res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
	pcibios_resource_to_bus(bridge->bus, &region, res);
	if (res->flags & RES_FLAG_IO) {
		pci_read_config_word(bridge, PCI_IO_BASE, &l);
		// For 0x12000-0x13fff the low bytes are 0x20 and 0x30, so l becomes 0x3020, and io_upper16
		// becomes 0x00010001, with the limit in its high half and the base in its low half.
		io_base_lo = (u8)((region.start >> 8) & io_mask);
		io_limit_lo = (u8)((region.end >> 8) & io_mask);
		l = (u16)(((u16)io_limit_lo << 8) | io_base_lo);
		io_upper16 = (u32)((region.end & 0xffff0000) | (region.start >> 16));
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
	} else {
		// A base above the limit closes the window.
		l = 0x00f0;
		io_upper16 = 0;
	}
	// Closing the upper half first keeps a wrong window from showing while the halves change.
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
	pci_write_config_word(bridge, PCI_IO_BASE, l);
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

static void pci_setup_bridge_mmio(struct pci_dev *bridge)
{
	struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
	struct pci_bus_region region;
	u32 l;

	pcibios_resource_to_bus(bridge->bus, &region, res);
	if (res->flags & RES_FLAG_MEM) {
		// Base in the low half, limit in the high half, both in 1 MB steps: 0xe0000000-0xe01fffff
		// gives 0xe010e000.
		l = (u32)((region.start >> 16) & 0xfff0) | (u32)(region.end & 0xfff00000);
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
	} else {
		// Base 0xfff0 over limit 0x0000 closes the window.
		l = 0x0000fff0;
	}
	pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

static void pci_setup_bridge_mmio_pref(struct pci_dev *bridge)
{
	struct resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
	struct pci_bus_region region;
	u32 l, bu, lu;

	// With the upper limit at 0 the range cannot reach above 4 GB while the other registers
	// change; the real upper limit is written last.
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
	pcibios_resource_to_bus(bridge->bus, &region, res);
	if (res->flags & RES_FLAG_PREFETCH) {
		l = (u32)((region.start >> 16) & 0xfff0) | (u32)(region.end & 0xfff00000);
		if (res->flags & RES_FLAG_MEM_64) {
			bu = (u32)(region.start >> 32);
			lu = (u32)(region.end >> 32);
		} else {
			// A window below 4 GB must not keep upper halves left from an earlier setting.
			bu = lu = 0;
		}
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
	} else {
		l = 0x0000fff0;
		bu = lu = 0;
	}
	pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
	pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, bu);
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, lu);
}

// Programs only the windows named in type. The flags are tested one by one, so a type holding both
// the memory and prefetch bits rewrites both memory windows.
static void __pci_setup_bridge(struct pci_bus *bus, unsigned long type)
{
	struct pci_dev *bridge = bus->self;

	dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
	if (type & RES_FLAG_IO)
		pci_setup_bridge_io(bridge);
	if (type & RES_FLAG_MEM)
		pci_setup_bridge_mmio(bridge);
	if (type & RES_FLAG_PREFETCH)
		pci_setup_bridge_mmio_pref(bridge);
	pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

void pci_setup_bridge(struct pci_bus *bus)
{
	__pci_setup_bridge(bus, RES_FLAG_IO | RES_FLAG_MEM | RES_FLAG_PREFETCH);
}

// Takes over a window as it stands by claiming its range in the resource tree. An index that is
// not a bridge window returns 0 untouched; a window that can be neither claimed nor clipped to fit
// returns -EINVAL.
int pci_claim_bridge_resource(struct pci_dev *bridge, int i)
{
	if (i < PCI_BRIDGE_RESOURCES || i > PCI_BRIDGE_RESOURCE_END)
		return 0;
	if (pci_claim_resource(bridge, i) == 0)
		return 0;
	if ((bridge->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
		return 0;
	// A window reaching past its parent's aperture is cut down to it and tried again.
	if (!pci_bus_clip_resource(bridge, i))
		return -EINVAL;
	// The clipped range goes into the bridge before it is claimed again, so that the hardware does
	// not forward more than the resource tree records.
	switch (i - PCI_BRIDGE_RESOURCES) {
	case 0:
		pci_setup_bridge_io(bridge);
		break;
	case 1:
		pci_setup_bridge_mmio(bridge);
		break;
	case 2:
		pci_setup_bridge_mmio_pref(bridge);
		break;
	default:
		return -EINVAL;
	}
	if (pci_claim_resource(bridge, i) == 0)
		return 0;
	return -EINVAL;
}

// ---- sizing ---------------------------------------------------------------------------------------

static void pci_bridge_check_ranges(struct pci_bus *bus)
{
	u16 io = 0;
	u32 pmem = 0;
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];

	// A PCI-to-PCI bridge always has the plain memory window; the I/O and prefetchable ones are
	// optional and have to be probed.
	b_res[1].flags |= RES_FLAG_MEM;
	pci_read_config_word(bridge, PCI_IO_BASE, &io);
	// Zero may mean a missing register or just a window at address 0. A test pattern tells them
	// apart, as a missing register still reads zero, and the original 0 is then written back.
	if (!io) {
		pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
		pci_read_config_word(bridge, PCI_IO_BASE, &io);
		pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
	}
	if (io)
		b_res[0].flags |= RES_FLAG_IO;
	// DECchip 21050 pass 2 errata: the bridge may not decode prefetchable memory.
	if (bridge->vendor == 0x1011 && bridge->device == 0x0001)
		return;
	pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
	// The same probe for the prefetchable window; the low four bits of what is read also tell
	// whether it takes 64-bit addresses.
	if (!pmem) {
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
		pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
	}
	if (pmem) {
		b_res[2].flags |= RES_FLAG_MEM | RES_FLAG_PREFETCH;
		if ((pmem & 0xf) == PCI_PREF_RANGE_TYPE_64) {
			b_res[2].flags |= RES_FLAG_MEM_64;
			b_res[2].flags |= PCI_PREF_RANGE_TYPE_64;
		}
	}
	// The type bits alone are not enough: if the upper base register does not hold a written
	// pattern, the window is treated as 32-bit. The old value is put back afterwards.
	if (b_res[2].flags & RES_FLAG_MEM_64) {
		u32 mem_base_hi = 0, tmp = 0;
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
		if (!tmp)
			b_res[2].flags &= ~RES_FLAG_MEM_64;
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
	}
}

// Returns a window of the given type that has not been placed yet. A placed window yields NULL,
// which is how the sizing functions leave it alone.
static struct resource *find_free_bus_resource(struct pci_bus *bus, unsigned long type_mask,
					       unsigned long type)
{
	int i;
	struct resource *r;

	pci_bus_for_each_resource(bus, r, i) {
		// These are the whole address spaces, not a window that could be resized.
		if (r == &ioport_resource || r == &iomem_resource)
			continue;
		if (r && (r->flags & type_mask) == type && !r->parent)
			return r;
	}
	return NULL;
}

static resource_size_t calculate_iosize(resource_size_t size, resource_size_t min_size,
					resource_size_t size1, resource_size_t old_size,
					resource_size_t align)
{
	if (size < min_size)
		size = min_size;
	// A zeroed resource has start and end 0 and so a resource_size of 1, which stands for no
	// earlier size.
	if (old_size == 1)
		old_size = 0;
	// Above the low 8 bits each address counts four times: ISA aliases of the range.
	size = (size & 0xff) + ((size & ~0xffULL) << 2);
	// Small ranges adding up to 0x120 have become 0x420 by now; with 0x400 of large ones that
	// makes 0x820, rounded up to 0x1000 for a 4 KB window.
	size = ALIGN(size + size1, align);
	if (size < old_size)
		size = old_size;
	return size;
}

static resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size,
					 resource_size_t size1, resource_size_t old_size,
					 resource_size_t align)
{
	if (size < min_size)
		size = min_size;
	if (old_size == 1)
		old_size = 0;
	// The earlier size is a floor, so sizing a window again does not shrink it. Here it applies
	// before rounding, so the result is a multiple of align.
	if (size < old_size)
		size = old_size;
	size = ALIGN(size + size1, align);
	return size;
}

// Gives the smallest step the window registers can express: 1 MB for memory, 4 KB for I/O, or 1 KB
// where the bridge supports it.
static resource_size_t window_alignment(struct pci_bus *bus, unsigned long type)
{
	resource_size_t align = 1, arch_align;

	if (type & RES_FLAG_MEM)
		align = 1024 * 1024;
	else if (type & RES_FLAG_IO)
		align = (bus->self && bus->self->io_window_1k) ? 1024 : 4096;
	arch_align = pcibios_window_alignment(bus, type);
	return max(align, arch_align);
}

static void pbus_size_io(struct pci_bus *bus, resource_size_t min_size)
{
	struct pci_dev *dev;
	struct resource *b_res = find_free_bus_resource(bus, RES_FLAG_IO, RES_FLAG_IO);
	resource_size_t size = 0, size0 = 0, size1 = 0;
	resource_size_t min_align, align;

	if (!b_res)
		return;
	min_align = window_alignment(bus, RES_FLAG_IO);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		// This covers the windows of bridges on this bus as well. They were sized just before, so
		// their needs add up here like those of ordinary BARs.
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			resource_size_t r_size;

			if (r->parent || !(r->flags & RES_FLAG_IO))
				continue;
			r_size = resource_size(r);
			// Ranges below 1 KB are summed apart because only they are widened for ISA aliases;
			// larger ones count once.
			if (r_size < 0x400)
				size += r_size;
			else
				size1 += r_size;
			align = pci_resource_alignment(dev, r);
			if (align > min_align)
				min_align = align;
		}
	}
	size0 = calculate_iosize(size, min_size, size1, resource_size(b_res), min_align);
	// Nothing below asks for I/O, no minimum is set and there was no earlier size. Clearing the
	// flags keeps the window from being placed and makes pci_setup_bridge_io close it.
	if (!size0) {
		if (b_res->start || b_res->end)
			dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res,
				 &bus->busn_res);
		b_res->flags = 0;
		return;
	}
	// Until it is placed, start carries the required alignment, as RES_FLAG_STARTALIGN says, and
	// only the difference to end is the size: alignment 0x1000 and size 0x2000 give 0x1000-0x2fff.
	b_res->start = min_align;
	b_res->end = b_res->start + size0 - 1;
	b_res->flags |= RES_FLAG_STARTALIGN;
}

// Finds a window alignment that may be below that of the largest BAR, which makes the window
// easier to place. aligns[n] holds the bytes wanted at an alignment of 1 MB << n. One BAR of 1 MB
// and one of 8 MB give 4 MB: the 9 MB total is rounded to 12 MB, and a window starting at 4 MB
// holds the small BAR there and the large one at 8 MB.
static resource_size_t calculate_mem_align(resource_size_t *aligns, int max_order)
{
	resource_size_t align = 0;
	resource_size_t min_align = 0;

	for (int order = 0; order <= max_order; order++) {
		resource_size_t align1 = 1ULL << (order + 20);

		if (!align)
			min_align = align1;
		else if (ALIGN(align + min_align, min_align) < align1)
			min_align = align1 >> 1;
		align += aligns[order];
	}
	return min_align;
}

// Sizes the unplaced memory window whose flags equal type, counting resources whose flags under
// mask equal type, type2 or type3. Returns -ENOSPC if there is no such window, which tells the
// caller to count those resources towards another one.
static int pbus_size_mem(struct pci_bus *bus, unsigned long mask, unsigned long type,
			 unsigned long type2, unsigned long type3, resource_size_t min_size)
{
	struct pci_dev *dev;
	resource_size_t min_align, align, size, size0;
	resource_size_t aligns[18];
	int order, max_order;
	struct resource *b_res = find_free_bus_resource(bus, mask | RES_FLAG_PREFETCH, type);

	if (!b_res)
		return -ENOSPC;
	memset(aligns, 0, sizeof(aligns));
	max_order = 0;
	size = 0;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			resource_size_t r_size;

			if (r->parent || ((r->flags & mask) != type && (r->flags & mask) != type2 &&
					  (r->flags & mask) != type3))
				continue;
			r_size = resource_size(r);
			align = pci_resource_alignment(dev, r);
			// An 8 MB alignment gives 23 - 20 = 3. Anything under 1 MB counts as order 0, since a
			// window cannot be finer than that.
			order = align ? __ffs64(align) - 20 : 0;
			if (order < 0)
				order = 0;
			// aligns has 18 entries, for 1 MB up to 128 GB; a larger alignment would index past
			// its end, so the resource is dropped instead.
			if (order > 17) {
				dev_warn(&dev->dev, "disabling BAR %d: %pR (bad alignment %#llx)\n", i, r,
					 (unsigned long long)align);
				r->flags = 0;
				continue;
			}
			size += r_size;
			// A range larger than its alignment, such as a bridge window, adds to the size and may
			// raise max_order, but is left out of the alignment tally.
			if (r_size == align)
				aligns[order] += align;
			if (order > max_order)
				max_order = order;
		}
	}
	min_align = calculate_mem_align(aligns, max_order);
	min_align = max(min_align, window_alignment(bus, b_res->flags));
	size0 = calculate_memsize(size, min_size, 0, resource_size(b_res), min_align);
	if (!size0) {
		if (b_res->start || b_res->end)
			dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res,
				 &bus->busn_res);
		b_res->flags = 0;
		return 0;
	}
	// As for I/O, start holds the alignment until the window is placed.
	b_res->start = min_align;
	b_res->end = size0 + min_align - 1;
	b_res->flags |= RES_FLAG_STARTALIGN;
	return 0;
}

// Cards can be inserted later, so the windows get fixed sizes instead of being measured from what
// is present. Windows that already have a place are kept.
static void pci_bus_size_cardbus(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	// If window 0 cannot be made prefetchable it is not set up below, and window 1 gets the room
	// of both.
	resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;
	u16 ctrl = 0;

	if (!b_res[0].parent) {
		b_res[0].start = pci_cardbus_io_size;
		b_res[0].end = b_res[0].start + pci_cardbus_io_size - 1;
		b_res[0].flags |= RES_FLAG_IO | RES_FLAG_STARTALIGN;
	}
	if (!b_res[1].parent) {
		b_res[1].start = pci_cardbus_io_size;
		b_res[1].end = b_res[1].start + pci_cardbus_io_size - 1;
		b_res[1].flags |= RES_FLAG_IO | RES_FLAG_STARTALIGN;
	}
	// Memory window 0 prefetchable when the bridge can, window 1 never.
	pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
	if (ctrl & 0x0200) {
		ctrl &= ~0x0200;
		pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
	}
	if (!(ctrl & 0x0100)) {
		ctrl |= 0x0100;
		pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctrl);
		// Read back to see whether the bridge accepted the bit; the next test relies on this
		// value.
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
	}
	if (!b_res[2].parent && (ctrl & 0x0100)) {
		b_res[2].start = pci_cardbus_mem_size;
		b_res[2].end = b_res[2].start + pci_cardbus_mem_size - 1;
		b_res[2].flags |= RES_FLAG_MEM | RES_FLAG_PREFETCH | RES_FLAG_STARTALIGN;
		b_res_3_size = pci_cardbus_mem_size;
	}
	if (!b_res[3].parent) {
		b_res[3].start = pci_cardbus_mem_size;
		b_res[3].end = b_res[3].start + b_res_3_size - 1;
		b_res[3].flags |= RES_FLAG_MEM | RES_FLAG_STARTALIGN;
	}
}

void pci_bus_size_bridges(struct pci_bus *bus)
{
	struct pci_dev *dev;
	unsigned long mask, prefmask, type2 = 0, type3 = 0;
	resource_size_t additional_mem_size = 0, additional_io_size = 0;
	struct resource *b_res;
	int ret;

	// Buses below come first, because each child bridge's finished windows are among the resources
	// counted for this bus.
	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
			pci_bus_size_cardbus(b);
		else
			pci_bus_size_bridges(b);
	}
	// A root bus has no bridge above it whose windows could be sized.
	if (pci_is_root_bus(bus))
		return;
	switch (bus->self->class_ >> 8) {
	case PCI_CLASS_BRIDGE_CARDBUS:
		return;
	case PCI_CLASS_BRIDGE_PCI:
		pci_bridge_check_ranges(bus);
		if (bus->self->is_hotplug_bridge) {
			additional_io_size = pci_hotplug_io_size;
			additional_mem_size = pci_hotplug_mem_size;
		}
		break;
	default:
		break;
	}
	// Without an additional list the hot-plug reserve is a minimum, not an option.
	pbus_size_io(bus, additional_io_size);

	mask = RES_FLAG_MEM;
	prefmask = RES_FLAG_MEM | RES_FLAG_PREFETCH;
	b_res = &bus->self->resource[PCI_BRIDGE_RESOURCES];
	// With a 64-bit prefetchable window, only 64-bit prefetchable resources go there. On success
	// type2 and type3 send 32-bit prefetchable and 64-bit non-prefetchable resources to the plain
	// window along with ordinary memory.
	if (b_res[2].flags & RES_FLAG_MEM_64) {
		prefmask |= RES_FLAG_MEM_64;
		ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, additional_mem_size);
		if (!ret) {
			mask = prefmask;
			type2 = prefmask & ~RES_FLAG_MEM_64;
			type3 = prefmask & ~RES_FLAG_PREFETCH;
		}
	}
	// Otherwise prefetchable resources of either width try a 32-bit prefetchable window. If there
	// is none to size, mask stays at RES_FLAG_MEM, so the last call counts all memory for the
	// plain window, and the hot-plug reserve is doubled to cover both kinds.
	if (!type2) {
		prefmask &= ~RES_FLAG_MEM_64;
		ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, additional_mem_size);
		if (!ret)
			mask = prefmask;
		else
			additional_mem_size += additional_mem_size;
		type2 = type3 = RES_FLAG_MEM;
	}
	pbus_size_mem(bus, mask, RES_FLAG_MEM, type2, type3, additional_mem_size);
}

// Places this bus's resources, child bridge windows included, then descends, then programs each
// child bridge. Failures from the whole subtree collect on fail_head; if it is NULL they are
// zeroed without being recorded.
static void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *fail_head)
{
	struct pci_bus *b;
	struct pci_dev *dev;

	pbus_assign_resources_sorted(bus, fail_head);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		b = dev->subordinate;
		if (!b)
			continue;
		__pci_bus_assign_resources(b, fail_head);
		switch (dev->class_ >> 8) {
		case PCI_CLASS_BRIDGE_PCI:
			// A bridge that is already enabled may be carrying traffic, so its registers are not
			// rewritten.
			if (atomic_read(&dev->enable_cnt) <= 0)
				pci_setup_bridge(b);
			break;
		case PCI_CLASS_BRIDGE_CARDBUS:
			pci_setup_cardbus(b);
			break;
		default:
			dev_info(&dev->dev, "not setting up bridge for bus %04x:%02x\n",
				 pci_domain_nr(b), b->number);
			break;
		}
	}
}

void pci_bus_assign_resources(const struct pci_bus *bus)
{
	__pci_bus_assign_resources(bus, NULL);
}

// ---- releasing windows for a retry ------------------------------------------------------------------

enum release_type {
	// Releases a window only where no further bridge sits below it, which disturbs the least; used
	// for the first retry on a root bus.
	leaf_only,
	// Releases the windows of all PCI-to-PCI bridges below as well, deepest first.
	whole_subtree,
};

static void pci_bridge_release_resources(struct pci_bus *bus, unsigned long type)
{
	struct pci_dev *dev = bus->self;
	struct resource *r;
	unsigned long type_mask = RES_FLAG_IO | RES_FLAG_MEM | RES_FLAG_PREFETCH | RES_FLAG_MEM_64;
	unsigned int old_flags;
	struct resource *b_res;
	int idx = 1;

	b_res = &dev->resource[PCI_BRIDGE_RESOURCES];
	// Picks the window in which sizing would have put the failed type. A 32-bit prefetchable
	// resource, for example, belongs to window 1 when window 2 is 64-bit, and to window 2 when
	// that is a 32-bit prefetchable one.
	if (type & RES_FLAG_IO)
		idx = 0;
	else if (!(type & RES_FLAG_PREFETCH))
		idx = 1;
	else if ((type & RES_FLAG_MEM_64) && (b_res[2].flags & RES_FLAG_MEM_64))
		idx = 2;
	else if (!(b_res[2].flags & RES_FLAG_MEM_64) && (b_res[2].flags & RES_FLAG_PREFETCH))
		idx = 2;
	else
		idx = 1;
	r = &b_res[idx];
	if (!r->parent)
		return;
	// Whatever was placed inside has to leave the tree too, or it would keep addresses in a window
	// that is about to move.
	release_child_resources(r);
	if (!release_resource(r)) {
		type = old_flags = (unsigned int)(r->flags & type_mask);
		dev_printk(KERN_DEBUG, &dev->dev, "resource %d %pR released\n",
			   PCI_BRIDGE_RESOURCES + idx, r);
		// Keeps the size but moves it to 0, so 0xe0000000-0xe01fffff becomes 0-0x1fffff; the next
		// sizing takes that size as its floor.
		r->end = resource_size(r) - 1;
		r->start = 0;
		// With no flags set, the setup call writes a closed window to the bridge. The flags come
		// back afterwards so that find_free_bus_resource can find the window again.
		r->flags = 0;
		// Prefetchable windows carry the memory flag too; passing only RES_FLAG_PREFETCH keeps the
		// plain memory window from being reprogrammed along with them.
		__pci_setup_bridge(bus, (type & RES_FLAG_PREFETCH) ? RES_FLAG_PREFETCH : type);
		r->flags = old_flags;
	}
}

static void pci_bus_release_bridge_resources(struct pci_bus *bus, unsigned long type,
					     enum release_type rel_type)
{
	struct pci_dev *dev;
	bool is_leaf_bridge = true;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		// Any bridge below counts here, CardBus included, though only PCI-to-PCI ones are
		// descended into.
		is_leaf_bridge = false;
		if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
			continue;
		if (rel_type == whole_subtree)
			pci_bus_release_bridge_resources(b, type, whole_subtree);
	}
	if (pci_is_root_bus(bus))
		return;
	if ((bus->self->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
		return;
	if ((rel_type == whole_subtree) || is_leaf_bridge)
		pci_bridge_release_resources(bus, type);
}

static void pci_bus_dump_res(struct pci_bus *bus)
{
	struct resource *res;
	int i;

	pci_bus_for_each_resource(bus, res, i) {
		if (!res || !res->end || !res->flags)
			continue;
		dev_printk(KERN_DEBUG, &bus->dev, "resource %d %pR\n", i, res);
	}
}

static void pci_bus_dump_resources(struct pci_bus *bus)
{
	struct pci_bus *b;
	struct pci_dev *dev;

	pci_bus_dump_res(bus);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		b = dev->subordinate;
		if (!b)
			continue;
		pci_bus_dump_resources(b);
	}
}

// Counts the levels of buses below this one: 0 for a bus without children, 2 for a root bus with a
// bridge behind a bridge.
static int pci_bus_get_depth(struct pci_bus *bus)
{
	int depth = 0;
	struct pci_bus *child_bus;

	list_for_each_entry(child_bus, &bus->children, node) {
		int ret = pci_bus_get_depth(child_bus);
		if (ret + 1 > depth)
			depth = ret + 1;
	}
	return depth;
}

// Restores what a failed attempt had, but lets bridge windows be sized again.
static void restore_failed(struct list_head *fail_head)
{
	struct pci_dev_resource *fail_res;

	list_for_each_entry(fail_res, fail_head, list) {
		struct resource *res = fail_res->res;

		res->start = fail_res->start;
		res->end = fail_res->end;
		res->flags = fail_res->flags;
		// The next sizing pass sets window flags afresh in pci_bridge_check_ranges, from what the
		// bridge supports.
		if (fail_res->dev->subordinate)
			res->flags = 0;
	}
	free_list(fail_head);
}

static int iov_resources_unassigned(struct pci_dev *dev, void *data)
{
	for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) {
		struct resource *r = &dev->resource[i];
		struct pci_bus_region region;

		if (!r->flags)
			continue;
		pcibios_resource_to_bus(dev->bus, &region, r);
		// A bus address of 0 is taken to mean that firmware never assigned this BAR.
		if (!region.start) {
			*(bool *)data = true;
			return 1; // the walk can stop
		}
	}
	return 0;
}

void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus)
{
	LIST_HEAD(fail_head);
	struct pci_dev_resource *fail_res;
	unsigned long type_mask = RES_FLAG_IO | RES_FLAG_MEM | RES_FLAG_PREFETCH | RES_FLAG_MEM_64;
	int pci_try_num = 1;
	int tried_times = 0;
	enum release_type rel_type = leaf_only;
	int enable_local = pci_realloc_enable;

	// VF BARs firmware left unassigned need room that only a re-allocation may find.
	if (enable_local == -1) {
		bool unassigned = false;
		pci_walk_bus(bus, iov_resources_unassigned, &unassigned);
		if (unassigned)
			enable_local = 3;
	}
	if (enable_local == 2 || enable_local == 3) {
		int max_depth = pci_bus_get_depth(bus);
		// One attempt plus one for each level of bridges: a depth of 2 allows three tries. Without
		// re-allocation the count stays 1 and nothing is released.
		pci_try_num = max_depth + 1;
		dev_printk(KERN_DEBUG, &bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth,
			   pci_try_num);
	}
again:
	pci_bus_size_bridges(bus);
	__pci_bus_assign_resources(bus, &fail_head);
	tried_times++;
	if (list_empty(&fail_head))
		goto dump;
	if (tried_times >= pci_try_num) {
		if (enable_local == -1)
			dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with "
					    "pci=realloc\n");
		else if (enable_local == 3)
			dev_info(&bus->dev, "Automatically enabled pci realloc, if you have problem, "
					    "try booting with pci=realloc=off\n");
		free_list(&fail_head);
		goto dump;
	}
	dev_printk(KERN_DEBUG, &bus->dev, "No. %d try to assign unassigned res\n", tried_times + 1);
	// The second attempt releases leaf windows only; from the third on, the windows of the whole
	// subtree go.
	if ((tried_times + 1) > 2)
		rel_type = whole_subtree;
	// The window to widen is the one above the failed device, hence dev->bus. The type must come
	// from the record, because the resource's own flags were zeroed on failure.
	list_for_each_entry(fail_res, &fail_head, list)
		pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask,
						 rel_type);
	// Must follow the loop above, as it frees the records the loop reads. It also leaves fail_head
	// empty for the next attempt.
	restore_failed(&fail_head);
	goto again;
dump:
	pci_bus_dump_resources(bus);
}

void pci_assign_unassigned_resources(void)
{
	struct pci_bus *root_bus;

	list_for_each_entry(root_bus, &pci_root_buses, node)
		pci_assign_unassigned_root_bus_resources(root_bus);
}

// Assigns resources to one bridge and everything behind it, leaving the other functions on the
// bridge's own bus alone. Despite its name, parent is the bus below the bridge. The bridge must
// have a subordinate bus.
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge)
{
	struct pci_bus *parent = bridge->subordinate;
	int tried_times = 0;
	LIST_HEAD(fail_head);
	struct pci_dev_resource *fail_res;
	int retval;
	unsigned long type_mask = RES_FLAG_IO | RES_FLAG_MEM | RES_FLAG_PREFETCH | RES_FLAG_MEM_64;

again:
	pci_bus_size_bridges(parent);
	// The bridge's own BARs and windows come first, since everything on parent has to fit into
	// them.
	pdev_assign_resources_sorted(bridge, &fail_head);
	__pci_bus_assign_resources(parent, &fail_head);
	// The recursive call programs only bridges that sit on parent or below, so this bridge is
	// programmed here.
	if ((bridge->class_ >> 8) == PCI_CLASS_BRIDGE_PCI)
		pci_setup_bridge(parent);
	else if ((bridge->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
		pci_setup_cardbus(parent);
	tried_times++;
	if (list_empty(&fail_head))
		goto enable_all;
	// One retry at most, and it releases whole subtrees straight away.
	if (tried_times >= 2) {
		free_list(&fail_head);
		goto enable_all;
	}
	printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried_times + 1);
	list_for_each_entry(fail_res, &fail_head, list)
		pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask,
						 whole_subtree);
	restore_failed(&fail_head);
	goto again;
enable_all:
	// Runs whether or not everything was placed, so the bridge is enabled again with whatever
	// resources it now has.
	retval = pci_reenable_device(bridge);
	if (retval)
		dev_err(&bridge->dev, "Error reenabling bridge (%d)\n", retval);
	pci_set_master(bridge);
}

// Sizes what lies behind each bridge on this bus but not the bus's own window, so new resources
// must fit into the room it already has. There is a single attempt, and failures are not recorded.
void pci_assign_unassigned_bus_resources(struct pci_bus *bus)
{
	struct pci_dev *dev;

	down_read(&pci_bus_sem);
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (pci_is_bridge(dev) && dev->subordinate)
			pci_bus_size_bridges(dev->subordinate);
	up_read(&pci_bus_sem);
	__pci_bus_assign_resources(bus, NULL);
}
