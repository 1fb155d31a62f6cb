// The machine's DMA mapping operations. Every request of every device goes through dma_ops,
// which boot points at nommu_dma_ops (bus address = physical address, a range test and nothing
// else) or at swiotlb_dma_ops (bounce buffering). A small ordered table of detection entries
// decides which; the "iommu" option sets the policy switches it reads. dma_ops is written only
// before devices are probed and read without locking afterwards.
//
// Also here: the generic coherent allocator, the mask admission test and the rule that keeps
// devices behind VIA bridges from 64-bit (dual address cycle) addresses.
#include <norvo/dma-mapping.h>
#include <norvo/device.h>
#include <norvo/scatterlist.h>
#include <norvo/swiotlb.h>
#include <norvo/pci.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/log2.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/irqflags.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/iommu.h>
#include <asm/x86_init.h>

int no_iommu;
int force_iommu;
int iommu_merge;
int panic_on_overflow;
int iommu_sac_force;
int forbid_dac;
int swiotlb;
int iommu_pass_through;
int iommu_detected;

static u64 fallback_dma_mask = DMA_BIT_MASK(24);

// Serves requests that name no device: it reaches ISA DMA memory only.
static struct device x86_dma_fallback_dev = {
	.init_name = "fallback device",
	.dma_mask = &fallback_dma_mask,
	.coherent_dma_mask = DMA_BIT_MASK(24),
};

static unsigned int dma_order(size_t size)
{
	return (unsigned int)order_base_2(DIV_ROUND_UP(size, PAGE_SIZE));
}

// ---- coherent memory -------------------------------------------------------------------------

void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag,
				 struct dma_attrs *)
{
	unsigned int order = dma_order(size);
	u64 dma_mask = min<u64>(dev->coherent_dma_mask, DMA_BIT_MASK(32));
	struct page *page;
	dma_addr_t addr;

	if (!dma_mask)
		dma_mask = (flag & GFP_DMA) ? DMA_BIT_MASK(24) : DMA_BIT_MASK(32);
	// Zeroed below, over exactly the bytes asked for.
	flag &= ~__GFP_ZERO;
again:
	page = alloc_pages(flag, order);
	if (!page)
		return NULL;
	addr = (dma_addr_t)page_to_phys(page);
	// The last byte must be reachable: a buffer ending exactly at the mask is fine.
	if (addr + size - 1 > dma_mask) {
		__free_pages(page, order);
		// Above a narrow mask: ISA DMA memory is the last place to look.
		if (dma_mask < DMA_BIT_MASK(32) && !(flag & GFP_DMA)) {
			flag = (flag & ~__GFP_DMA32) | GFP_DMA;
			goto again;
		}
		return NULL;
	}
	memset(page_address(page), 0, size);
	*dma_addr = addr;
	return page_address(page);
}

void dma_generic_free_coherent(struct device *, size_t size, void *vaddr, dma_addr_t,
			       struct dma_attrs *)
{
	free_pages((unsigned long)vaddr, dma_order(size));
}

void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		      struct dma_attrs *attrs)
{
	void *memory;

	// The zone is the mask's business, not the caller's.
	gfp &= ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32);
	if (dma_alloc_from_coherent(dev, (ssize_t)size, dma_handle, &memory))
		return memory;
	if (!dev)
		dev = &x86_dma_fallback_dev;
	// A device that does no DMA has no mask.
	if (!dev->dma_mask || !*dev->dma_mask)
		return NULL;
	if (!dma_ops->alloc)
		return NULL;
	if (dev->coherent_dma_mask <= DMA_BIT_MASK(24))
		gfp |= GFP_DMA;
	return dma_ops->alloc(dev, size, dma_handle, gfp, attrs);
}

void dma_free_attrs(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		    struct dma_attrs *attrs)
{
	// Freeing may flush and reprogram mappings, which wants interrupts.
	WARN_ON(irqs_disabled());
	if (dma_release_from_coherent(dev, (int)dma_order(size), vaddr))
		return;
	if (!dev)
		dev = &x86_dma_fallback_dev;
	if (dma_ops->free)
		dma_ops->free(dev, size, vaddr, dma_handle, attrs);
}

// ---- direct mapping ------------------------------------------------------------------------

static bool check_addr(const char *name, struct device *hwdev, dma_addr_t bus, size_t size)
{
	if (!hwdev)
		return true;
	if (hwdev->dma_mask && bus + size - 1 <= *hwdev->dma_mask)
		return true;
	if (hwdev->dma_mask && *hwdev->dma_mask >= DMA_BIT_MASK(32))
		printk(KERN_ERR "nommu_%s: overflow %Lx+%zu of device mask %Lx\n", name,
		       (unsigned long long)bus, size, (unsigned long long)*hwdev->dma_mask);
	return false;
}

static dma_addr_t nommu_map_page(struct device *dev, struct page *page, unsigned long offset,
				 size_t size, enum dma_data_direction, struct dma_attrs *)
{
	dma_addr_t bus = (dma_addr_t)page_to_phys(page) + offset;

	WARN_ON(size == 0);
	if (!check_addr("map_single", dev, bus, size))
		return DMA_ERROR_CODE;
	return bus;
}

static int nommu_map_sg(struct device *hwdev, struct scatterlist *sg, int nents,
			enum dma_data_direction, struct dma_attrs *)
{
	struct scatterlist *s;
	int i;

	WARN_ON(nents == 0 || sg[0].length == 0);
	for_each_sg(sg, s, nents, i) {
		BUG_ON(!sg_page(s));
		s->dma_address = sg_phys(s);
		if (!check_addr("map_sg", hwdev, s->dma_address, s->length))
			return 0;
		s->dma_length = s->length;
	}
	return nents;
}

// No write buffers to flush on this machine.
static void nommu_sync_single_for_device(struct device *, dma_addr_t, size_t,
					 enum dma_data_direction)
{
}

static void nommu_sync_sg_for_device(struct device *, struct scatterlist *, int,
				     enum dma_data_direction)
{
}

struct dma_map_ops nommu_dma_ops = {
	.alloc = dma_generic_alloc_coherent,
	.free = dma_generic_free_coherent,
	.map_page = nommu_map_page,
	.map_sg = nommu_map_sg,
	.sync_single_for_device = nommu_sync_single_for_device,
	.sync_sg_for_device = nommu_sync_sg_for_device,
	.is_phys = 1,
};

struct dma_map_ops *dma_ops = &nommu_dma_ops;

// ---- the caller-side interface -----------------------------------------------------------------

dma_addr_t dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			enum dma_data_direction dir)
{
	return dma_ops->map_page(dev, page, offset, size, dir, NULL);
}

void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	if (dma_ops->unmap_page)
		dma_ops->unmap_page(dev, addr, size, dir, NULL);
}

dma_addr_t dma_map_single_attrs(struct device *dev, void *ptr, size_t size,
				enum dma_data_direction dir, struct dma_attrs *attrs)
{
	return dma_ops->map_page(dev, virt_to_page(ptr), offset_in_page(ptr), size, dir, attrs);
}

void dma_unmap_single_attrs(struct device *dev, dma_addr_t addr, size_t size,
			    enum dma_data_direction dir, struct dma_attrs *attrs)
{
	if (dma_ops->unmap_page)
		dma_ops->unmap_page(dev, addr, size, dir, attrs);
}

int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents,
		     enum dma_data_direction dir, struct dma_attrs *attrs)
{
	return dma_ops->map_sg(dev, sg, nents, dir, attrs);
}

void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents,
			enum dma_data_direction dir, struct dma_attrs *attrs)
{
	if (dma_ops->unmap_sg)
		dma_ops->unmap_sg(dev, sg, nents, dir, attrs);
}

void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size,
			     enum dma_data_direction dir)
{
	if (dma_ops->sync_single_for_cpu)
		dma_ops->sync_single_for_cpu(dev, addr, size, dir);
}

void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
				enum dma_data_direction dir)
{
	if (dma_ops->sync_single_for_device)
		dma_ops->sync_single_for_device(dev, addr, size, dir);
}

void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems,
			 enum dma_data_direction dir)
{
	if (dma_ops->sync_sg_for_cpu)
		dma_ops->sync_sg_for_cpu(dev, sg, nelems, dir);
}

void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems,
			    enum dma_data_direction dir)
{
	if (dma_ops->sync_sg_for_device)
		dma_ops->sync_sg_for_device(dev, sg, nelems, dir);
}

int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
	if (dma_ops->mapping_error)
		return dma_ops->mapping_error(dev, dma_addr);
	return dma_addr == DMA_ERROR_CODE;
}

// ---- masks -------------------------------------------------------------------------------------

int dma_supported(struct device *dev, u64 mask)
{
	if (mask > DMA_BIT_MASK(32) && forbid_dac > 0) {
		dev_info(dev, "PCI: Disallowing DAC for device\n");
		return 0;
	}
	if (dma_ops->dma_supported)
		return dma_ops->dma_supported(dev, mask);
	// ISA DMA reaches 24 bits; nothing narrower can be served.
	if (mask < DMA_BIT_MASK(24))
		return 0;
	if (iommu_sac_force && mask >= DMA_BIT_MASK(40)) {
		dev_info(dev, "Force SAC with mask %Lx\n", (unsigned long long)mask);
		return 0;
	}
	return 1;
}

int dma_set_mask(struct device *dev, u64 mask)
{
	if (!dev->dma_mask || !dma_supported(dev, mask))
		return -EIO;
	*dev->dma_mask = mask;
	return 0;
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
	if (!dma_supported(dev, mask))
		return -EIO;
	dev->coherent_dma_mask = mask;
	return 0;
}

int dma_set_mask_and_coherent(struct device *dev, u64 mask)
{
	int rc = dma_set_mask(dev, mask);

	if (rc == 0)
		dma_set_coherent_mask(dev, mask);
	return rc;
}

// VIA bridges corrupt dual-address cycles: nothing behind them may use 64-bit addresses, unless
// "iommu" said otherwise.
void via_no_dac(struct pci_dev *dev)
{
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI && forbid_dac == 0) {
		dev_info(&dev->dev, "disabling DAC on VIA PCI bridge\n");
		forbid_dac = 1;
	}
}

// ---- the "iommu" option ------------------------------------------------------------------------

static bool token_is(const char *p, const char *word)
{
	return !strncmp(p, word, strlen(word));
}

// Each token is compared over the keyword's length, so one token may match several keywords
// ("forcesac" is also "force"); every match applies, in the table's order.
static int __init iommu_setup(char *p)
{
	iommu_merge = 1;
	if (!p)
		return -EINVAL;

	while (*p) {
		if (token_is(p, "off"))
			no_iommu = 1;
		if (token_is(p, "force"))
			force_iommu = 1;
		if (token_is(p, "noforce")) {
			iommu_merge = 0;
			force_iommu = 0;
		}
		if (token_is(p, "biomerge")) {
			iommu_merge = 1;
			force_iommu = 1;
		}
		if (token_is(p, "panic"))
			panic_on_overflow = 1;
		if (token_is(p, "nopanic"))
			panic_on_overflow = 0;
		if (token_is(p, "merge")) {
			iommu_merge = 1;
			force_iommu = 1;
		}
		if (token_is(p, "nomerge"))
			iommu_merge = 0;
		if (token_is(p, "forcesac"))
			iommu_sac_force = 1;
		if (token_is(p, "allowdac"))
			forbid_dac = 0;
		if (token_is(p, "nodac"))
			forbid_dac = 1;
		if (token_is(p, "usedac")) {
			forbid_dac = -1;
			return 1;
		}
		if (token_is(p, "soft"))
			swiotlb = 1;
		if (token_is(p, "pt"))
			iommu_pass_through = 1;

		p += strcspn(p, ",");
		if (*p == ',')
			++p;
	}
	return 0;
}
early_param("iommu", iommu_setup);

// ---- boot selection ------------------------------------------------------------------------------

int pci_swiotlb_detect_override(void)
{
	int use_swiotlb = swiotlb | swiotlb_force;

	if (swiotlb_force)
		swiotlb = 1;
	return use_swiotlb;
}

// This 32-bit build never turns bouncing on by itself for memory above 4 GiB.
int pci_swiotlb_detect_4gb(void)
{
	return swiotlb;
}

void pci_swiotlb_init(void)
{
	if (swiotlb) {
		swiotlb_init(0);
		dma_ops = &swiotlb_dma_ops;
	}
}

void pci_swiotlb_late_init(void)
{
	// Something turned bouncing off again after the pool was set up.
	if (!swiotlb) {
		swiotlb_free();
	} else {
		printk(KERN_INFO "PCI-DMA: Using software bounce buffering for IO (SWIOTLB)\n");
		swiotlb_print_info();
	}
}

static struct iommu_table_entry *find_dependents_of(struct iommu_table_entry *start,
						    struct iommu_table_entry *finish,
						    struct iommu_table_entry *q)
{
	if (!q)
		return NULL;
	for (struct iommu_table_entry *p = start; p < finish; p++)
		if (p->detect == q->depend)
			return p;
	return NULL;
}

void sort_iommu_table(struct iommu_table_entry *start, struct iommu_table_entry *finish)
{
	for (struct iommu_table_entry *p = start; p < finish; p++) {
	again:
		struct iommu_table_entry *q = find_dependents_of(start, finish, p);
		// A dependency found after its dependent swaps places with it; the entry now at p
		// is looked at anew. A dependency that depends back on p is a cycle, which the
		// check reports; it must not swap for ever.
		if (q && q > p && q->depend != p->detect) {
			struct iommu_table_entry tmp = *q;

			*q = *p;
			*p = tmp;
			goto again;
		}
	}
}

void check_iommu_entries(struct iommu_table_entry *start, struct iommu_table_entry *finish)
{
	for (struct iommu_table_entry *p = start; p < finish; p++) {
		struct iommu_table_entry *q = find_dependents_of(start, finish, p);
		struct iommu_table_entry *x = find_dependents_of(start, finish, q);

		if (p == x) {
			printk(KERN_ERR "CYCLIC DEPENDENCY FOUND! %pS depends on %pS and vice-versa. "
					"BREAKING IT.\n",
			       (void *)p->detect, (void *)q->detect);
			// Heavy handed way.
			p->depend = NULL;
		}
	}
	for (struct iommu_table_entry *p = start; p < finish; p++) {
		struct iommu_table_entry *q = find_dependents_of(p, finish, p);

		if (q && q > p)
			printk(KERN_ERR "EXECUTION ORDER INVALID! %pS should be called before %pS!\n",
			       (void *)q->detect, (void *)p->detect);
	}
}

// The hypervisor guest's entry (first, finishing) comes with hypervisor guest support; the two
// here keep their places after it through their dependencies.
static struct iommu_table_entry iommu_table[] = {
	{ pci_swiotlb_detect_4gb, pci_swiotlb_detect_override, pci_swiotlb_init,
	  pci_swiotlb_late_init, 0 },
	{ pci_swiotlb_detect_override, NULL, pci_swiotlb_init, pci_swiotlb_late_init,
	  IOMMU_FINISH_IF_DETECTED },
};

void __init pci_iommu_alloc(void)
{
	struct iommu_table_entry *start = iommu_table, *finish = iommu_table + ARRAY_SIZE(iommu_table);

	sort_iommu_table(start, finish);
	check_iommu_entries(start, finish);
	for (struct iommu_table_entry *p = start; p < finish; p++) {
		if (p->detect && p->detect() > 0) {
			p->flags |= IOMMU_DETECTED;
			if (p->early_init)
				p->early_init();
			if (p->flags & IOMMU_FINISH_IF_DETECTED)
				break;
		}
	}
}

static int __init pci_iommu_init(void)
{
	x86_init.iommu.iommu_init();
	for (struct iommu_table_entry *p = iommu_table; p < iommu_table + ARRAY_SIZE(iommu_table);
	     p++)
		if ((p->flags & IOMMU_DETECTED) && p->late_init)
			p->late_init();
	return 0;
}
rootfs_initcall(pci_iommu_init);
