// A function's resources in the resource tree: writing an assigned address back into the BAR,
// claiming what firmware programmed, assigning and growing BARs inside the bus windows, finding
// a resource's parent window, and switching decoding on for the resources a driver wants.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <asm/e820.h>
#include "pci.h"

int pci_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type)
{
	if (resno < PCI_ROM_RESOURCE) {
		*type = pci_bar_unknown;
		return PCI_BASE_ADDRESS_0 + 4 * resno;
	} else if (resno == PCI_ROM_RESOURCE) {
		*type = pci_bar_mem32;
		return dev->rom_base_reg;
	} else if (resno <= PCI_IOV_RESOURCE_END) {
		int reg = pci_iov_resource_bar(dev, resno);

		*type = pci_bar_unknown;
		if (reg)
			return reg;
	}
	dev_err(&dev->dev, "BAR %d: invalid resource\n", resno);
	return 0;
}

void pci_update_resource(struct pci_dev *dev, int resno)
{
	struct pci_bus_region region;
	bool disable;
	u16 cmd = 0;
	u32 new_val, check = 0, mask;
	int reg;
	enum pci_bar_type type;
	struct resource *res = dev->resource + resno;

	if (!res->flags)
		return;
	if (res->flags & RES_FLAG_UNSET)
		return;
	if (res->flags & RES_FLAG_PCI_FIXED)
		return;

	pcibios_resource_to_bus(dev->bus, &region, res);
	new_val = (u32)region.start | (u32)(res->flags & RES_FLAG_BITS & 0xf);
	if (res->flags & RES_FLAG_IO)
		mask = 0xfffffffcu;
	else
		mask = 0xfffffff0u;
	reg = pci_resource_bar(dev, resno, &type);
	if (!reg)
		return;
	if (type != pci_bar_unknown) {
		if (!(res->flags & RES_FLAG_ROM_ENABLE))
			return;
		new_val |= PCI_ROM_ADDRESS_ENABLE;
	}
	// The two halves of a 64-bit BAR cannot be written at once: keep the device from decoding
	// the half-written address.
	disable = (res->flags & RES_FLAG_MEM_64) && !dev->mmio_always_on;
	if (disable) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_MEMORY));
	}
	pci_write_config_dword(dev, reg, new_val);
	pci_read_config_dword(dev, reg, &check);
	if ((new_val ^ check) & mask)
		dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, new_val, check);
	if (res->flags & RES_FLAG_MEM_64) {
		new_val = (u32)(region.start >> 32);
		pci_write_config_dword(dev, reg + 4, new_val);
		pci_read_config_dword(dev, reg + 4, &check);
		if (check != new_val)
			dev_err(&dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno,
				new_val, check);
	}
	if (disable)
		pci_write_config_word(dev, PCI_COMMAND, cmd);
}

struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res)
{
	const struct pci_bus *bus = dev->bus;
	struct resource *r;
	int i;

	pci_bus_for_each_resource(bus, r, i) {
		if (!r)
			continue;
		if (res->start && r->start <= res->start && r->end >= res->end &&
		    resource_type(r) == resource_type(res) && !((r->flags | res->flags) & RES_FLAG_UNSET)) {
			// A prefetchable window must not take a BAR that may not be prefetched.
			if (r->flags & RES_FLAG_PREFETCH && !(res->flags & RES_FLAG_PREFETCH))
				return NULL;
			return r;
		}
	}
	return NULL;
}

int pci_claim_resource(struct pci_dev *dev, int resource)
{
	struct resource *res = &dev->resource[resource];
	struct resource *root, *conflict;

	if (res->flags & RES_FLAG_UNSET) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: no address assigned\n", resource, res);
		return -EINVAL;
	}
	root = pci_find_parent_resource(dev, res);
	if (!root) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: no compatible bridge window\n", resource,
			 res);
		res->flags |= RES_FLAG_UNSET;
		return -EINVAL;
	}
	conflict = request_resource_conflict(root, res);
	if (conflict) {
		dev_info(&dev->dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resource,
			 res, conflict->name, conflict);
		res->flags |= RES_FLAG_UNSET;
		return -EBUSY;
	}
	return 0;
}

void pci_disable_bridge_window(struct pci_dev *dev)
{
	dev_info(&dev->dev, "disabling bridge mem windows\n");
	pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
	pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

resource_size_t pci_cardbus_resource_alignment(struct resource *res)
{
	if (res->flags & RES_FLAG_IO)
		return pci_cardbus_io_size;
	if (res->flags & RES_FLAG_MEM)
		return pci_cardbus_mem_size;
	return 0;
}

resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res)
{
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
		return pci_cardbus_resource_alignment(res);
	// A VF BAR window holds TotalVFs copies: only one copy's size needs aligning.
	int resno = (int)(res - dev->resource);
	if (resno >= PCI_IOV_RESOURCES && resno <= PCI_IOV_RESOURCE_END)
		return pci_sriov_resource_alignment(dev, resno);
	return resource_alignment(res);
}

static int pci_revert_fw_address(struct resource *res, struct pci_dev *dev, int resno,
				 resource_size_t size)
{
	struct resource *root, *conflict;
	resource_size_t fw_addr, start, end;

	fw_addr = pcibios_retrieve_fw_addr(dev, resno);
	if (!fw_addr)
		return -ENOMEM;
	start = res->start;
	end = res->end;
	res->start = fw_addr;
	res->end = res->start + size - 1;
	res->flags &= ~RES_FLAG_UNSET;
	root = pci_find_parent_resource(dev, res);
	if (!root) {
		if (res->flags & RES_FLAG_IO)
			root = &ioport_resource;
		else
			root = &iomem_resource;
	}
	dev_info(&dev->dev, "BAR %d: trying firmware assignment %pR\n", resno, res);
	conflict = request_resource_conflict(root, res);
	if (conflict) {
		dev_info(&dev->dev, "BAR %d: %pR conflicts with %s %pR\n", resno, res, conflict->name,
			 conflict);
		res->start = start;
		res->end = end;
		res->flags |= RES_FLAG_UNSET;
		return -EBUSY;
	}
	return 0;
}

static int __pci_assign_resource(struct pci_bus *bus, struct pci_dev *dev, int resno,
				 resource_size_t size, resource_size_t align)
{
	struct resource *res = dev->resource + resno;
	resource_size_t min;
	int ret;

	min = (res->flags & RES_FLAG_IO) ? 0x1000 : (resource_size_t)pci_mem_start;
	// First a window of exactly the BAR's kind, then a non-64-bit prefetchable one, then any
	// memory window.
	ret = pci_bus_alloc_resource(bus, res, size, align, min, RES_FLAG_PREFETCH | RES_FLAG_MEM_64,
				     pcibios_align_resource, dev);
	if (ret == 0)
		return 0;
	if ((res->flags & (RES_FLAG_PREFETCH | RES_FLAG_MEM_64)) ==
	    (RES_FLAG_PREFETCH | RES_FLAG_MEM_64)) {
		ret = pci_bus_alloc_resource(bus, res, size, align, min, RES_FLAG_PREFETCH,
					     pcibios_align_resource, dev);
		if (ret == 0)
			return 0;
	}
	if (res->flags & (RES_FLAG_PREFETCH | RES_FLAG_MEM_64))
		ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource,
					     dev);
	return ret;
}

static int _pci_assign_resource(struct pci_dev *dev, int resno, resource_size_t size,
				resource_size_t min_align)
{
	struct pci_bus *bus = dev->bus;
	int ret;

	while ((ret = __pci_assign_resource(bus, dev, resno, size, min_align))) {
		if (!bus->parent || !bus->self->transparent)
			break;
		bus = bus->parent;
	}
	return ret;
}

int pci_assign_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = dev->resource + resno;
	resource_size_t align, size;
	int ret;

	res->flags |= RES_FLAG_UNSET;
	align = pci_resource_alignment(dev, res);
	if (!align) {
		dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
		return -EINVAL;
	}
	size = resource_size(res);
	ret = _pci_assign_resource(dev, resno, size, align);
	// Where nothing fits, the firmware's own address is the last hope.
	if (ret < 0) {
		dev_info(&dev->dev, "BAR %d: no space for %pR\n", resno, res);
		ret = pci_revert_fw_address(res, dev, resno, size);
	}
	if (ret < 0) {
		dev_info(&dev->dev, "BAR %d: failed to assign %pR\n", resno, res);
		return ret;
	}
	res->flags &= ~RES_FLAG_UNSET;
	res->flags &= ~RES_FLAG_STARTALIGN;
	dev_info(&dev->dev, "BAR %d: assigned %pR\n", resno, res);
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, resno);
	return 0;
}

int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize,
			  resource_size_t min_align)
{
	struct resource *res = dev->resource + resno;
	unsigned long flags = res->flags;
	resource_size_t new_size;
	int ret;

	res->flags |= RES_FLAG_UNSET;
	if (!res->parent) {
		dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
		return -EINVAL;
	}
	new_size = resource_size(res) + addsize;
	ret = _pci_assign_resource(dev, resno, new_size, min_align);
	if (ret) {
		res->flags = flags;
		dev_info(&dev->dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res,
			 (unsigned long long)addsize);
		return ret;
	}
	res->flags &= ~RES_FLAG_UNSET;
	res->flags &= ~RES_FLAG_STARTALIGN;
	dev_info(&dev->dev, "BAR %d: reassigned %pR (expanded by %#llx)\n", resno, res,
		 (unsigned long long)addsize);
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, resno);
	return 0;
}

int pci_enable_resources(struct pci_dev *dev, int mask)
{
	u16 cmd = 0, old_cmd;
	struct resource *r;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	old_cmd = cmd;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1 << i)))
			continue;
		r = &dev->resource[i];
		if (!(r->flags & (RES_FLAG_IO | RES_FLAG_MEM)))
			continue;
		if ((i == PCI_ROM_RESOURCE) && (!(r->flags & RES_FLAG_ROM_ENABLE)))
			continue;
		if (r->flags & RES_FLAG_UNSET) {
			dev_err(&dev->dev, "can't enable device: BAR %d %pR not assigned\n", i, r);
			return -EINVAL;
		}
		if (!r->parent) {
			dev_err(&dev->dev, "can't enable device: BAR %d %pR not claimed\n", i, r);
			return -EINVAL;
		}
		if (r->flags & RES_FLAG_IO)
			cmd |= PCI_COMMAND_IO;
		if (r->flags & RES_FLAG_MEM)
			cmd |= PCI_COMMAND_MEMORY;
	}
	if (cmd != old_cmd) {
		dev_info(&dev->dev, "enabling device (%04x -> %04x)\n", old_cmd, cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return 0;
}
