// Declared coherent memory: a region of device-visible memory that serves a device's coherent
// allocations before normal memory does. The pool is a bitmap of pages under the pool's
// spinlock, taken with interrupts off, so allocations work in atomic context; `dev->dma_mem`
// itself changes only while the driver sets up or tears down, never under a running
// allocation.
#include <norvo/dma-mapping.h>
#include <norvo/device.h>
#include <norvo/bitmap.h>
#include <norvo/vmalloc.h>
#include <norvo/io.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/log2.h>
#include <norvo/errno.h>
#include <norvo/err.h>

struct dma_coherent_mem {
	void *virt_base;
	dma_addr_t device_base;
	unsigned long pfn_base;
	int size; // pages
	int flags;
	unsigned long *bitmap;
	spinlock_t spinlock;
};

// The pool's uncached kernel mapping; NULL when the range cannot be mapped.
static void *dma_pool_map(phys_addr_t phys_addr, size_t size)
{
	struct vm_struct *area;
	unsigned long va;

	if (phys_addr & ~PAGE_MASK)
		return NULL;
	area = get_vm_area(PAGE_ALIGN(size), VMAREA_IOREMAP);
	if (!area)
		return NULL;
	va = (unsigned long)area->addr;
	if (ioremap_page_range(va, va + PAGE_ALIGN(size), phys_addr, PAGE_KERNEL_NOCACHE)) {
		free_vm_area(area);
		return NULL;
	}
	return area->addr;
}

static void dma_pool_unmap(void *addr)
{
	free_vm_area(find_vm_area(addr));
}

static int pool_order(ssize_t size)
{
	return order_base_2(DIV_ROUND_UP((size_t)size, PAGE_SIZE));
}

int dma_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr,
				size_t size, int flags)
{
	int pages = (int)(size >> PAGE_SHIFT);
	int bitmap_size = (int)(BITS_TO_LONGS(pages) * sizeof(long));
	struct dma_coherent_mem *mem;
	void *mem_base;

	if (!(flags & (DMA_POOL_MAPPED | DMA_POOL_IO)) || !size)
		return 0;
	mem_base = dma_pool_map(phys_addr, size);
	if (!mem_base)
		return 0;
	mem = (struct dma_coherent_mem *)kzalloc(sizeof(*mem), GFP_KERNEL);
	if (!mem)
		goto out_unmap;
	mem->bitmap = (unsigned long *)kzalloc((size_t)bitmap_size, GFP_KERNEL);
	if (!mem->bitmap)
		goto out_free;

	mem->virt_base = mem_base;
	mem->device_base = device_addr;
	mem->pfn_base = (unsigned long)(phys_addr >> PAGE_SHIFT);
	mem->size = pages;
	mem->flags = flags;
	spin_lock_init(&mem->spinlock);

	// A device keeps the pool it has: a second declaration is refused whole.
	if (dev->dma_mem) {
		kfree(mem->bitmap);
		goto out_free;
	}
	dev->dma_mem = mem;
	return flags & DMA_POOL_MAPPED ? DMA_POOL_MAPPED : DMA_POOL_IO;

out_free:
	kfree(mem);
out_unmap:
	dma_pool_unmap(mem_base);
	return 0;
}

void dma_release_declared_memory(struct device *dev)
{
	struct dma_coherent_mem *mem = (struct dma_coherent_mem *)dev->dma_mem;

	if (!mem)
		return;
	dev->dma_mem = NULL;
	dma_pool_unmap(mem->virt_base);
	kfree(mem->bitmap);
	kfree(mem);
}

void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size)
{
	struct dma_coherent_mem *mem = (struct dma_coherent_mem *)dev->dma_mem;
	unsigned long flags;
	int pos, err;

	if (!mem)
		return ERR_PTR(-EINVAL);
	size += device_addr & ~PAGE_MASK;
	pos = (int)((device_addr - mem->device_base) >> PAGE_SHIFT);
	spin_lock_irqsave(&mem->spinlock, flags);
	err = bitmap_allocate_region(mem->bitmap, (unsigned int)pos, pool_order((ssize_t)size));
	spin_unlock_irqrestore(&mem->spinlock, flags);
	if (err != 0)
		return ERR_PTR(err);
	return (char *)mem->virt_base + ((size_t)pos << PAGE_SHIFT);
}

int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret)
{
	struct dma_coherent_mem *mem;
	int order = pool_order(size);
	unsigned long flags;
	int pageno;

	if (!dev)
		return 0;
	mem = (struct dma_coherent_mem *)dev->dma_mem;
	if (!mem)
		return 0;

	*ret = NULL;
	spin_lock_irqsave(&mem->spinlock, flags);
	if (size > ((ssize_t)mem->size << PAGE_SHIFT))
		goto err;
	pageno = bitmap_find_free_region(mem->bitmap, (unsigned int)mem->size, order);
	if (pageno < 0)
		goto err;
	*dma_handle = mem->device_base + ((dma_addr_t)pageno << PAGE_SHIFT);
	*ret = (char *)mem->virt_base + ((size_t)pageno << PAGE_SHIFT);
	memset(*ret, 0, (size_t)size);
	spin_unlock_irqrestore(&mem->spinlock, flags);
	return 1;

err:
	spin_unlock_irqrestore(&mem->spinlock, flags);
	// Handled as a failure only when the pool must not fall back to normal memory.
	return mem->flags & DMA_POOL_EXCLUSIVE;
}

static bool in_pool(struct dma_coherent_mem *mem, void *vaddr, size_t len)
{
	char *base = (char *)mem->virt_base;

	return (char *)vaddr >= base && (char *)vaddr + len <= base + ((size_t)mem->size << PAGE_SHIFT);
}

int dma_release_from_coherent(struct device *dev, int order, void *vaddr)
{
	struct dma_coherent_mem *mem = dev ? (struct dma_coherent_mem *)dev->dma_mem : NULL;

	if (mem && in_pool(mem, vaddr, 1)) {
		int page = (int)(((char *)vaddr - (char *)mem->virt_base) >> PAGE_SHIFT);
		unsigned long flags;

		spin_lock_irqsave(&mem->spinlock, flags);
		bitmap_release_region(mem->bitmap, (unsigned int)page, order);
		spin_unlock_irqrestore(&mem->spinlock, flags);
		return 1;
	}
	return 0;
}

int dma_mmap_from_coherent(struct device *dev, struct vm_area_struct *vma, void *vaddr,
			   size_t size, int *ret)
{
	struct dma_coherent_mem *mem = dev ? (struct dma_coherent_mem *)dev->dma_mem : NULL;

	if (mem && in_pool(mem, vaddr, size)) {
		unsigned long off = vma->vm_pgoff;
		int start = (int)(((char *)vaddr - (char *)mem->virt_base) >> PAGE_SHIFT);
		unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
		unsigned long count = size >> PAGE_SHIFT;

		*ret = -ENXIO;
		if (off < count && user_count <= count - off) {
			unsigned long pfn = mem->pfn_base + (unsigned long)start + off;

			*ret = remap_pfn_range(vma, vma->vm_start, pfn, user_count << PAGE_SHIFT,
					       vma->vm_page_prot);
		}
		return 1;
	}
	return 0;
}
