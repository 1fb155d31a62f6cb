// Managed I/O mappings: memory mappings, port cookies and a PCI device's table of mapped BARs,
// each a device resource undone when the driver detaches. The device-resource list's own lock
// covers them; nothing here locks anything else.
#include <norvo/io.h>
#include <norvo/ioport.h>
#include <norvo/device.h>
#include <norvo/devres.h>
#include <norvo/pci.h>
#include <norvo/pci_iomap.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/gfp.h>

// ---- memory mappings ---------------------------------------------------------------------------

static void devm_ioremap_release(struct device *, void *res)
{
	iounmap(*(void __iomem **)res);
}

static int devm_ioremap_match(struct device *, void *res, void *match_data)
{
	return *(void **)res == match_data;
}

static void __iomem *devm_ioremap_with(struct device *dev, resource_size_t offset,
				       unsigned long size,
				       void __iomem *(*map)(resource_size_t, unsigned long))
{
	void __iomem **ptr, *addr;

	// The record is allocated before mapping, so once the mapping exists nothing can fail and
	// leave it without an owner.
	ptr = (void __iomem **)devres_alloc(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return NULL;
	addr = map(offset, size);
	if (!addr) {
		devres_free(ptr);
		return NULL;
	}
	*ptr = addr;
	// The address is stored before the record is listed, since release reads it from there.
	devres_add(dev, ptr);
	return addr;
}

// Maps exactly as devm_ioremap_nocache does: both pass ioremap_nocache.
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size)
{
	return devm_ioremap_with(dev, offset, size, ioremap_nocache);
}

void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, unsigned long size)
{
	return devm_ioremap_with(dev, offset, size, ioremap_nocache);
}

void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, unsigned long size)
{
	return devm_ioremap_with(dev, offset, size, ioremap_wc);
}

void devm_iounmap(struct device *dev, void __iomem *addr)
{
	// Dropping the record first keeps detach from unmapping addr again; the warning fires if addr
	// has no record on dev.
	WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, (void *)addr));
	iounmap(addr);
}

// Fails with an ERR_PTR and not with NULL, so callers test with IS_ERR(). Region and mapping are
// both managed, so success leaves nothing for the driver to undo.
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res)
{
	resource_size_t size;
	const char *name;
	void __iomem *dest_ptr;

	BUG_ON(!dev);
	if (!res || resource_type(res) != RES_FLAG_MEM) {
		dev_err(dev, "invalid resource\n");
		return (void __iomem *)ERR_PTR(-EINVAL);
	}
	size = resource_size(res);
	name = res->name ? res->name : dev_name(dev);
	if (!devm_request_mem_region(dev, res->start, size, name)) {
		dev_err(dev, "can't request region for resource %pR\n", res);
		return (void __iomem *)ERR_PTR(-EBUSY);
	}
	if (res->flags & RES_FLAG_CACHEABLE)
		dest_ptr = devm_ioremap(dev, res->start, (unsigned long)size);
	else
		dest_ptr = devm_ioremap_nocache(dev, res->start, (unsigned long)size);
	if (!dest_ptr) {
		dev_err(dev, "ioremap failed for resource %pR\n", res);
		// Given back now: otherwise the region would stay claimed until detach and block a retry.
		devm_release_mem_region(dev, res->start, size);
		return (void __iomem *)ERR_PTR(-ENOMEM);
	}
	return dest_ptr;
}

// ---- port cookies ------------------------------------------------------------------------------

static void devm_ioport_map_release(struct device *, void *res)
{
	ioport_unmap(*(void __iomem **)res);
}

static int devm_ioport_map_match(struct device *, void *res, void *match_data)
{
	return *(void **)res == match_data;
}

void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	void __iomem **ptr, *addr;

	ptr = (void __iomem **)devres_alloc(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return NULL;
	addr = ioport_map(port, nr);
	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

void devm_ioport_unmap(struct device *dev, void __iomem *addr)
{
	ioport_unmap(addr);
	// addr serves only as a key here, compared and not accessed, so this can follow the unmapping.
	WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, (void *)addr));
}

// ---- a PCI device's table of mapped BARs -----------------------------------------------------

struct pcim_iomap_devres {
	// Indexed by BAR number; NULL marks a BAR that is not mapped.
	void __iomem *table[PCIM_IOMAP_MAX];
};

static void pcim_iomap_release(struct device *gendev, void *res)
{
	struct pci_dev *dev = to_pci_dev(gendev);
	struct pcim_iomap_devres *this_ = (struct pcim_iomap_devres *)res;

	for (int i = 0; i < PCIM_IOMAP_MAX; i++)
		if (this_->table[i])
			pci_iounmap(dev, this_->table[i]);
}

// The release function identifies the record, so no match callback is needed to find the device's
// table.
static struct pcim_iomap_devres *pcim_table_find(struct pci_dev *pdev)
{
	return (struct pcim_iomap_devres *)devres_find(&pdev->dev, pcim_iomap_release, NULL, NULL);
}

void __iomem *const *pcim_iomap_table(struct pci_dev *pdev)
{
	struct pcim_iomap_devres *dr, *new_dr;

	dr = pcim_table_find(pdev);
	if (dr)
		return dr->table;
	// Zeroed because a slot that is not NULL counts as mapped: pcim_iomap would refuse it and
	// release would unmap it.
	new_dr = (struct pcim_iomap_devres *)devres_alloc(pcim_iomap_release, sizeof(*new_dr),
							  GFP_KERNEL | __GFP_ZERO);
	if (!new_dr)
		return NULL;
	// Two first users racing get the same table: the loser's is freed.
	dr = (struct pcim_iomap_devres *)devres_get(&pdev->dev, new_dr, NULL, NULL);
	return dr->table;
}

void __iomem *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen)
{
	void __iomem **tbl;

	BUG_ON(bar >= PCIM_IOMAP_MAX);
	// The cast drops the const that callers of pcim_iomap_table see; slots are changed only here
	// and in pcim_iounmap.
	tbl = (void __iomem **)pcim_iomap_table(pdev);
	if (!tbl || tbl[bar]) // duplicate mappings not allowed
		return NULL;
	// A failed mapping stores NULL, so the slot stays free for another try.
	tbl[bar] = pci_iomap(pdev, bar, maxlen);
	return tbl[bar];
}

void pcim_iounmap(struct pci_dev *pdev, void __iomem *addr)
{
	struct pcim_iomap_devres *dr = pcim_table_find(pdev);

	BUG_ON(!dr);
	pci_iounmap(pdev, addr);
	for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
		if (dr->table[i] == addr) {
			// Clearing the slot keeps release from unmapping the address again and lets the BAR be
			// mapped anew.
			dr->table[i] = NULL;
			return;
		}
	}
	WARN_ON(1);
}

int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name)
{
	void __iomem *const *iomap;
	int i, rc;

	iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return -ENOMEM;

	for (i = 0; i < PCI_NUM_RESOURCES; i++) {
		unsigned long len;

		if (!(mask & (1 << i)))
			continue;
		rc = -EINVAL;
		len = (unsigned long)pci_resource_len(pdev, i);
		if (!len)
			goto err_inval;
		rc = pci_request_region(pdev, i, name);
		if (rc)
			goto err_inval;
		rc = -ENOMEM;
		if (!pcim_iomap(pdev, i, 0))
			goto err_region;
	}
	return 0;

// Here the region of BAR i is held but not mapped; a jump to err_inval means that BAR i holds
// nothing. The loop then undoes the lower BARs. With mask 0x5 and a failed mapping of BAR 2,
// region 2 is released, 1 is skipped, and 0 is unmapped and released.
err_region:
	pci_release_region(pdev, i);
err_inval:
	while (--i >= 0) {
		if (!(mask & (1 << i)))
			continue;
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
	return rc;
}

int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name)
{
	// Six BARs give 0x3f, so mask 0x5 leaves 0x3a: BARs 1, 3, 4 and 5 are requested but not
	// mapped. The two sets do not overlap, so no region is requested twice.
	int request_mask = ((1 << 6) - 1) & ~mask;
	int rc;

	rc = pci_request_selected_regions(pdev, request_mask, name);
	if (rc)
		return rc;
	rc = pcim_iomap_regions(pdev, mask, name);
	if (rc)
		pci_release_selected_regions(pdev, request_mask);
	return rc;
}

// Undoes pcim_iomap_regions for the BARs in mask. Regions that pcim_iomap_regions_request_all
// requested beyond mask stay held.
void pcim_iounmap_regions(struct pci_dev *pdev, int mask)
{
	void __iomem *const *iomap = pcim_iomap_table(pdev);

	if (!iomap)
		return;
	// Only the standard BARs have table slots: a higher bit names nothing mapped.
	for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
		if (!(mask & (1 << i)))
			continue;
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
}
