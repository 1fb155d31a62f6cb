// Managed DMA memory and the helpers DMA implementations share. A managed buffer is recorded as
// a devres resource of its device (size, address, handle) and freed when the driver lets go;
// the records follow the devres locking. Remap areas are vmalloc areas whose flags say what made
// them, so that only such an area is ever unmapped as one.
#include <norvo/dma-mapping.h>
#include <norvo/device.h>
#include <norvo/devres.h>
#include <norvo/scatterlist.h>
#include <norvo/vmalloc.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/log2.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/irqflags.h>
#include <asm/processor.h>

// ---- coherent buffers ----------------------------------------------------------------------

// The declared pool and the machine's operations are the architecture's business.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dma_alloc_attrs(dev, size, dma_handle, gfp, NULL);
}

void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dma_free_attrs(dev, size, vaddr, dma_handle, NULL);
}

// ---- managed buffers -----------------------------------------------------------------------

struct dma_devres {
	size_t size;
	void *vaddr;
	dma_addr_t dma_handle;
};

static void dmam_coherent_release(struct device *dev, void *res)
{
	struct dma_devres *this_ = (struct dma_devres *)res;

	dma_free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

// On this machine non-coherent buffers come from the coherent allocator as well.
static void dmam_noncoherent_release(struct device *dev, void *res)
{
	struct dma_devres *this_ = (struct dma_devres *)res;

	dma_free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

static int dmam_match(struct device *, void *res, void *match_data)
{
	struct dma_devres *this_ = (struct dma_devres *)res;
	struct dma_devres *match = (struct dma_devres *)match_data;

	if (this_->vaddr == match->vaddr) {
		// The same buffer freed with other figures than it was allocated with.
		WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
		return 1;
	}
	return 0;
}

static void *dmam_alloc(struct device *dev, dr_release_t release, size_t size,
			dma_addr_t *dma_handle, gfp_t gfp)
{
	struct dma_devres *dr = (struct dma_devres *)devres_alloc(release, sizeof(*dr), gfp);
	void *vaddr;

	if (!dr)
		return NULL;
	vaddr = dma_alloc_coherent(dev, size, dma_handle, gfp);
	if (!vaddr) {
		devres_free(dr);
		return NULL;
	}
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	dr->size = size;
	devres_add(dev, dr);
	return vaddr;
}

static void dmam_free(struct device *dev, dr_release_t release, size_t size, void *vaddr,
		      dma_addr_t dma_handle)
{
	struct dma_devres match_data = { size, vaddr, dma_handle };

	dma_free_coherent(dev, size, vaddr, dma_handle);
	WARN_ON(devres_destroy(dev, release, dmam_match, &match_data));
}

void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, dmam_coherent_release, size, dma_handle, gfp);
}

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dmam_free(dev, dmam_coherent_release, size, vaddr, dma_handle);
}

void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, dmam_noncoherent_release, size, dma_handle, gfp);
}

void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dmam_free(dev, dmam_noncoherent_release, size, vaddr, dma_handle);
}

// ---- managed pool declaration ------------------------------------------------------------

static void dmam_coherent_decl_release(struct device *dev, void *)
{
	dma_release_declared_memory(dev);
}

int dmam_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr,
				 dma_addr_t device_addr, size_t size, int flags)
{
	void *res = devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL);
	int rc;

	if (!res)
		return -ENOMEM;
	rc = dma_declare_coherent_memory(dev, phys_addr, device_addr, size, flags);
	if (rc)
		devres_add(dev, res);
	else
		devres_free(res);
	return rc;
}

void dmam_release_declared_memory(struct device *dev)
{
	WARN_ON(devres_destroy(dev, dmam_coherent_decl_release, NULL, NULL));
}

// ---- shared helpers ------------------------------------------------------------------------

int dma_common_get_sgtable(struct device *, struct sg_table *sgt, void *cpu_addr, dma_addr_t,
			   size_t size)
{
	int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);

	if (ret < 0)
		return ret;
	sg_set_page(sgt->sgl, virt_to_page(cpu_addr), (unsigned int)PAGE_ALIGN(size), 0);
	return 0;
}

int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
		    dma_addr_t, size_t size)
{
	unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	unsigned long pfn = page_to_pfn(virt_to_page(cpu_addr));
	unsigned long off = vma->vm_pgoff;
	int ret = -ENXIO;

	// Uncached-minus: with the default attribute table, cache-disable without write-through.
	if (boot_cpu_data.x86 > 3)
		vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PCD);
	if (dma_mmap_from_coherent(dev, vma, cpu_addr, size, &ret))
		return ret;
	if (off < count && user_count <= count - off)
		ret = remap_pfn_range(vma, vma->vm_start, pfn + off, user_count << PAGE_SHIFT,
				      vma->vm_page_prot);
	return ret;
}

void *dma_common_pages_remap(struct page **pages, size_t size, unsigned long vm_flags,
			     pgprot_t prot, const void *caller)
{
	struct vm_struct *area = get_vm_area_caller(size, vm_flags, caller);

	if (!area)
		return NULL;
	area->pages = pages;
	if (map_vm_area(area, prot, pages)) {
		vunmap(area->addr);
		return NULL;
	}
	return area->addr;
}

void *dma_common_contiguous_remap(struct page *page, size_t size, unsigned long vm_flags,
				  pgprot_t prot, const void *caller)
{
	unsigned int order = (unsigned int)order_base_2(DIV_ROUND_UP(size, PAGE_SIZE));
	unsigned long pfn = page_to_pfn(page);
	struct page **pages;
	void *ptr;

	pages = (struct page **)kmalloc(sizeof(struct page *) << order, GFP_KERNEL);
	if (!pages)
		return NULL;
	for (size_t i = 0; i < (size >> PAGE_SHIFT); i++)
		pages[i] = pfn_to_page(pfn + i);
	ptr = dma_common_pages_remap(pages, size, vm_flags, prot, caller);
	// The array was only needed to map: the area must not keep a pointer to it.
	if (ptr)
		find_vm_area(ptr)->pages = NULL;
	kfree(pages);
	return ptr;
}

void dma_common_free_remap(void *cpu_addr, size_t size, unsigned long vm_flags)
{
	struct vm_struct *area = find_vm_area(cpu_addr);

	if (!area || (area->flags & vm_flags) != vm_flags) {
		WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
		return;
	}
	unmap_kernel_range((unsigned long)cpu_addr, PAGE_ALIGN(size));
	vunmap(cpu_addr);
}
