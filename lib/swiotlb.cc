// Software I/O TLB: the bounce pool, its set-up at boot or later, the slot layer that maps a
// buffer into slots and back, and the DMA operations built on it.
//
// io_tlb_list[i] is 0 for a slot in use, otherwise the number of free slots from i up to the end
// of its 128-slot segment; the counts restart at every segment, so a free run never spans two
// segments and a test for n free slots is one comparison. io_tlb_lock guards the list and the
// rotor io_tlb_index; copies run outside it.
#include <norvo/swiotlb.h>
#include <norvo/device.h>
#include <norvo/dma-mapping.h>
#include <norvo/scatterlist.h>
#include <norvo/bootmem.h>
#include <norvo/bug.h>
#include <norvo/ctype.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/highmem.h>
#include <norvo/init.h>
#include <norvo/iommu-helper.h>
#include <norvo/irqflags.h>
#include <norvo/kernel.h>
#include <norvo/kstrtox.h>
#include <norvo/log2.h>
#include <norvo/mm.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <trace/events/swiotlb.h>

#define OFFSET(val, align) ((unsigned long)((val) & ((align) - 1)))

// Slots per page, and the size of the overflow buffer handed out when a mapping fails.
#define SLABS_PER_PAGE (1 << (PAGE_SHIFT - IO_TLB_SHIFT))
#define INVALID_PHYS_ADDR (~(phys_addr_t)0)

int swiotlb_force;

phys_addr_t io_tlb_start, io_tlb_end;
unsigned long io_tlb_nslabs;
unsigned int *io_tlb_list;
phys_addr_t *io_tlb_orig_addr;
unsigned int io_tlb_index;
phys_addr_t io_tlb_overflow_buffer;

static unsigned long io_tlb_overflow = 32 * 1024;
static bool no_iotlb_memory;
static int late_alloc;

static DEFINE_SPINLOCK(io_tlb_lock);

static unsigned int swiotlb_get_order(unsigned long bytes)
{
	return order_base_2(DIV_ROUND_UP(bytes, PAGE_SIZE));
}

// "swiotlb=[<slots>][,force]". A slot count is rounded up to whole segments; one whose pool
// would not fit in 32 bits is ignored.
static int __init setup_io_tlb_npages(char *str)
{
	if (isdigit(*str)) {
		unsigned long long n = simple_strtoull(str, &str, 0);

		if (n > IO_TLB_MAX_SLABS)
			pr_err("swiotlb: %llu slots do not fit in memory, ignored\n", n);
		else
			io_tlb_nslabs = ALIGN((unsigned long)n, IO_TLB_SEGSIZE);
	}
	if (*str == ',')
		++str;
	if (!strcmp(str, "force"))
		swiotlb_force = 1;
	return 0;
}
early_param("swiotlb", setup_io_tlb_npages);

unsigned long swiotlb_nr_tbl(void)
{
	return io_tlb_nslabs;
}

unsigned long swiotlb_size_or_default(void)
{
	// io_tlb_nslabs never exceeds IO_TLB_MAX_SLABS: the product fits.
	unsigned long size = io_tlb_nslabs << IO_TLB_SHIFT;

	return size ? size : IO_TLB_DEFAULT_SIZE;
}

void swiotlb_print_info(void)
{
	unsigned long bytes = io_tlb_nslabs << IO_TLB_SHIFT;

	if (no_iotlb_memory) {
		pr_warn("software IO TLB: No low mem\n");
		return;
	}
	pr_info("software IO TLB [mem %#010llx-%#010llx] (%luMB) mapped at [%p-%p]\n",
		(unsigned long long)io_tlb_start, (unsigned long long)io_tlb_end, bytes >> 20,
		phys_to_virt(io_tlb_start), phys_to_virt(io_tlb_end - 1));
}

static void swiotlb_init_lists(void)
{
	for (unsigned long i = 0; i < io_tlb_nslabs; i++) {
		io_tlb_list[i] = IO_TLB_SEGSIZE - OFFSET(i, IO_TLB_SEGSIZE);
		io_tlb_orig_addr[i] = INVALID_PHYS_ADDR;
	}
	io_tlb_index = 0;
}

int __init swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose)
{
	unsigned long bytes = nslabs << IO_TLB_SHIFT;
	void *v_overflow_buffer;

	io_tlb_nslabs = nslabs;
	io_tlb_start = __pa(tlb);
	io_tlb_end = io_tlb_start + bytes;

	v_overflow_buffer = __alloc_bootmem_low_nopanic(PAGE_ALIGN(io_tlb_overflow), PAGE_SIZE, 0);
	if (!v_overflow_buffer)
		return -ENOMEM;
	io_tlb_overflow_buffer = __pa(v_overflow_buffer);

	// Failure here is fatal: the boot allocator panics.
	io_tlb_list = (unsigned int *)__alloc_bootmem_low(PAGE_ALIGN(nslabs * sizeof(int)), PAGE_SIZE, 0);
	io_tlb_orig_addr = (phys_addr_t *)__alloc_bootmem_low(
		PAGE_ALIGN(nslabs * sizeof(phys_addr_t)), PAGE_SIZE, 0);
	swiotlb_init_lists();

	if (verbose)
		swiotlb_print_info();
	return 0;
}

void __init swiotlb_init(int verbose)
{
	unsigned long bytes;
	char *vstart;

	if (!io_tlb_nslabs)
		io_tlb_nslabs = ALIGN(IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT, IO_TLB_SEGSIZE);
	bytes = io_tlb_nslabs << IO_TLB_SHIFT;

	vstart = (char *)__alloc_bootmem_low_nopanic(PAGE_ALIGN(bytes), PAGE_SIZE, 0);
	if (vstart && !swiotlb_init_with_tbl(vstart, io_tlb_nslabs, verbose))
		return;

	if (vstart)
		free_bootmem(__pa(vstart), PAGE_ALIGN(bytes));
	pr_warn("Cannot allocate SWIOTLB buffer");
	no_iotlb_memory = true;
}

int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs)
{
	unsigned long bytes = nslabs << IO_TLB_SHIFT;
	void *v_overflow_buffer;

	io_tlb_nslabs = nslabs;
	io_tlb_start = virt_to_phys(tlb);
	io_tlb_end = io_tlb_start + bytes;
	memset(tlb, 0, bytes);

	v_overflow_buffer = (void *)__get_free_pages(GFP_DMA, swiotlb_get_order(io_tlb_overflow));
	if (!v_overflow_buffer)
		goto cleanup2;
	io_tlb_overflow_buffer = virt_to_phys(v_overflow_buffer);

	io_tlb_list = (unsigned int *)__get_free_pages(GFP_KERNEL,
						       swiotlb_get_order(nslabs * sizeof(int)));
	if (!io_tlb_list)
		goto cleanup3;

	io_tlb_orig_addr = (phys_addr_t *)__get_free_pages(
		GFP_KERNEL, swiotlb_get_order(nslabs * sizeof(phys_addr_t)));
	if (!io_tlb_orig_addr)
		goto cleanup4;

	swiotlb_init_lists();
	swiotlb_print_info();
	late_alloc = 1;
	return 0;

cleanup4:
	free_pages((unsigned long)io_tlb_list, swiotlb_get_order(nslabs * sizeof(int)));
	io_tlb_list = NULL;
cleanup3:
	free_pages((unsigned long)v_overflow_buffer, swiotlb_get_order(io_tlb_overflow));
	io_tlb_overflow_buffer = 0;
cleanup2:
	io_tlb_end = 0;
	io_tlb_start = 0;
	io_tlb_nslabs = 0;
	return -ENOMEM;
}

// Tries ever smaller orders from the DMA zone while the pool would keep more than 1 MiB.
int swiotlb_late_init_with_default_size(size_t default_size)
{
	unsigned long req_nslabs = io_tlb_nslabs;
	unsigned int order, wanted_order;
	char *vstart = NULL;
	int rc;

	if (!io_tlb_nslabs)
		io_tlb_nslabs = ALIGN(default_size >> IO_TLB_SHIFT, IO_TLB_SEGSIZE);
	if (!io_tlb_nslabs || io_tlb_nslabs > IO_TLB_MAX_SLABS) {
		io_tlb_nslabs = req_nslabs;
		return -EINVAL;
	}

	order = wanted_order = swiotlb_get_order(io_tlb_nslabs << IO_TLB_SHIFT);
	io_tlb_nslabs = SLABS_PER_PAGE << order;

	while ((SLABS_PER_PAGE << order) > IO_TLB_MIN_SLABS) {
		vstart = (char *)__get_free_pages(GFP_DMA | __GFP_NOWARN, order);
		if (vstart)
			break;
		order--;
	}
	if (!vstart) {
		io_tlb_nslabs = req_nslabs;
		return -ENOMEM;
	}
	if (order != wanted_order) {
		printk(KERN_WARNING "Warning: only able to allocate %ld MB for software IO TLB\n",
		       (PAGE_SIZE << order) >> 20);
		io_tlb_nslabs = SLABS_PER_PAGE << order;
	}
	rc = swiotlb_late_init_with_tbl(vstart, io_tlb_nslabs);
	if (rc)
		free_pages((unsigned long)vstart, order);
	return rc;
}

// Gives everything back and forgets the pool, so that a second call finds nothing to free and no
// address counts as a pool address any more.
void swiotlb_free(void)
{
	if (!io_tlb_orig_addr)
		return;

	if (late_alloc) {
		free_pages((unsigned long)phys_to_virt(io_tlb_overflow_buffer),
			   swiotlb_get_order(io_tlb_overflow));
		free_pages((unsigned long)io_tlb_orig_addr,
			   swiotlb_get_order(io_tlb_nslabs * sizeof(phys_addr_t)));
		free_pages((unsigned long)io_tlb_list, swiotlb_get_order(io_tlb_nslabs * sizeof(int)));
		free_pages((unsigned long)phys_to_virt(io_tlb_start),
			   swiotlb_get_order(io_tlb_nslabs << IO_TLB_SHIFT));
	} else {
		free_bootmem_late(io_tlb_overflow_buffer, PAGE_ALIGN(io_tlb_overflow));
		free_bootmem_late(__pa(io_tlb_orig_addr),
				  PAGE_ALIGN(io_tlb_nslabs * sizeof(phys_addr_t)));
		free_bootmem_late(__pa(io_tlb_list), PAGE_ALIGN(io_tlb_nslabs * sizeof(int)));
		free_bootmem_late(io_tlb_start, PAGE_ALIGN(io_tlb_nslabs << IO_TLB_SHIFT));
	}
	io_tlb_orig_addr = NULL;
	io_tlb_list = NULL;
	io_tlb_overflow_buffer = 0;
	io_tlb_start = io_tlb_end = 0;
	io_tlb_nslabs = 0;
	late_alloc = 0;
}

int is_swiotlb_buffer(phys_addr_t paddr)
{
	return paddr >= io_tlb_start && paddr < io_tlb_end;
}

// Copies between the caller's buffer and the slots. The pool is in the direct mapping; a buffer
// in high memory is reached page by page through atomic mappings, with interrupts off for each.
static void swiotlb_bounce(phys_addr_t orig_addr, phys_addr_t tlb_addr, size_t size,
			   enum dma_data_direction dir)
{
	unsigned long pfn = orig_addr >> PAGE_SHIFT;
	char *vaddr = (char *)phys_to_virt(tlb_addr);

	if (PageHighMem(pfn_to_page(pfn))) {
		unsigned int offset = orig_addr & ~PAGE_MASK;

		while (size) {
			size_t sz = min<size_t>(PAGE_SIZE - offset, size);
			unsigned long flags;
			char *buffer;

			local_irq_save(flags);
			buffer = (char *)kmap_atomic(pfn_to_page(pfn));
			if (dir == DMA_TO_DEVICE)
				memcpy(vaddr, buffer + offset, sz);
			else
				memcpy(buffer + offset, vaddr, sz);
			kunmap_atomic(buffer);
			local_irq_restore(flags);

			size -= sz;
			pfn++;
			vaddr += sz;
			offset = 0;
		}
	} else if (dir == DMA_TO_DEVICE) {
		memcpy(vaddr, phys_to_virt(orig_addr), size);
	} else {
		memcpy(phys_to_virt(orig_addr), vaddr, size);
	}
}

// The device's segment boundary mask, from its DMA parameters; the default for no device.
static unsigned long swiotlb_seg_boundary(struct device *hwdev)
{
	if (hwdev && hwdev->dma_parms)
		return hwdev->dma_parms->segment_boundary_mask;
	return 0xffffffffUL;
}

static void swiotlb_warn_full(struct device *hwdev, size_t size)
{
	dev_warn(hwdev, "swiotlb buffer is full (sz: %zd bytes)\n", size);
}

phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr,
				   phys_addr_t orig_addr, size_t size, enum dma_data_direction dir)
{
	unsigned long mask, offset_slots, max_slots, flags;
	unsigned int nslots, stride, index, wrap;
	phys_addr_t tlb_addr;

	if (no_iotlb_memory)
		panic("Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA "
		      "bounce buffer");

	mask = swiotlb_seg_boundary(hwdev);
	tbl_dma_addr &= mask;
	offset_slots = ALIGN((unsigned long)tbl_dma_addr, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT;

	// Runs must not cross a multiple of the boundary; counted in slots.
	max_slots = mask + 1 ? ALIGN(mask + 1, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT
			     : 1UL << (BITS_PER_LONG - IO_TLB_SHIFT);

	// Counted in 64 bits: a size near 4 GiB must not round to 0 slots. No mapping of more than
	// a segment can succeed, so a larger count only makes the search fail.
	BUG_ON(!size);
	u64 wanted = ((u64)size + (1 << IO_TLB_SHIFT) - 1) >> IO_TLB_SHIFT;
	nslots = wanted > IO_TLB_SEGSIZE ? IO_TLB_SEGSIZE + 1 : (unsigned int)wanted;

	// Mappings larger than a page start on a page boundary of the pool.
	stride = size > PAGE_SIZE ? (1 << (PAGE_SHIFT - IO_TLB_SHIFT)) : 1;

	spin_lock_irqsave(&io_tlb_lock, flags);
	// Without a pool there is nothing to search.
	if (!io_tlb_nslabs)
		goto not_found;
	index = ALIGN(io_tlb_index, stride);
	if (index >= io_tlb_nslabs)
		index = 0;
	wrap = index;

	do {
		while (iommu_is_span_boundary(index, nslots, offset_slots, max_slots)) {
			index += stride;
			if (index >= io_tlb_nslabs)
				index = 0;
			if (index == wrap)
				goto not_found;
		}

		if (io_tlb_list[index] >= nslots) {
			int count = 0;

			for (unsigned int i = index; i < index + nslots; i++)
				io_tlb_list[i] = 0;
			// The free slots below now end at index.
			for (int i = (int)index - 1;
			     OFFSET(i, IO_TLB_SEGSIZE) != IO_TLB_SEGSIZE - 1 && io_tlb_list[i]; i--)
				io_tlb_list[i] = ++count;
			tlb_addr = io_tlb_start + ((phys_addr_t)index << IO_TLB_SHIFT);
			io_tlb_index = index + nslots < io_tlb_nslabs ? index + nslots : 0;
			goto found;
		}
		index += stride;
		if (index >= io_tlb_nslabs)
			index = 0;
	} while (index != wrap);

not_found:
	spin_unlock_irqrestore(&io_tlb_lock, flags);
	if (printk_ratelimit())
		swiotlb_warn_full(hwdev, size);
	return SWIOTLB_MAP_ERROR;
found:
	spin_unlock_irqrestore(&io_tlb_lock, flags);

	for (unsigned int i = 0; i < nslots; i++)
		io_tlb_orig_addr[index + i] = orig_addr + ((phys_addr_t)i << IO_TLB_SHIFT);
	if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
		swiotlb_bounce(orig_addr, tlb_addr, size, DMA_TO_DEVICE);
	return tlb_addr;
}

void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			      enum dma_data_direction dir)
{
	unsigned int nslots = ALIGN(size, 1 << IO_TLB_SHIFT) >> IO_TLB_SHIFT;
	int index = (tlb_addr - io_tlb_start) >> IO_TLB_SHIFT;
	phys_addr_t orig_addr = io_tlb_orig_addr[index];
	unsigned long flags;
	int count;

	(void)hwdev;
	if (orig_addr != INVALID_PHYS_ADDR && (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL))
		swiotlb_bounce(orig_addr, tlb_addr, size, DMA_FROM_DEVICE);

	// Free the run, joining the free slots above it in the same segment, then renumber the free
	// slots below it down to the segment's start.
	spin_lock_irqsave(&io_tlb_lock, flags);
	count = (unsigned int)(index + nslots) < ALIGN((unsigned int)index + 1, IO_TLB_SEGSIZE)
			? io_tlb_list[index + nslots]
			: 0;
	for (int i = index + nslots - 1; i >= index; i--) {
		io_tlb_list[i] = ++count;
		io_tlb_orig_addr[i] = INVALID_PHYS_ADDR;
	}
	for (int i = index - 1; OFFSET(i, IO_TLB_SEGSIZE) != IO_TLB_SEGSIZE - 1 && io_tlb_list[i]; i--)
		io_tlb_list[i] = ++count;
	spin_unlock_irqrestore(&io_tlb_lock, flags);
}

void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			     enum dma_data_direction dir, enum dma_sync_target target)
{
	int index = (tlb_addr - io_tlb_start) >> IO_TLB_SHIFT;
	phys_addr_t orig_addr = io_tlb_orig_addr[index];

	(void)hwdev;
	if (orig_addr == INVALID_PHYS_ADDR)
		return;
	orig_addr += (unsigned long)tlb_addr & ((1 << IO_TLB_SHIFT) - 1);

	switch (target) {
	case SYNC_FOR_CPU:
		if (likely(dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL))
			swiotlb_bounce(orig_addr, tlb_addr, size, DMA_FROM_DEVICE);
		else
			BUG_ON(dir != DMA_TO_DEVICE);
		break;
	case SYNC_FOR_DEVICE:
		if (likely(dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL))
			swiotlb_bounce(orig_addr, tlb_addr, size, DMA_TO_DEVICE);
		else
			BUG_ON(dir != DMA_FROM_DEVICE);
		break;
	default:
		BUG();
	}
}

// ---- DMA operations ----------------------------------------------------------------------------

static bool dma_capable(struct device *dev, dma_addr_t addr, size_t size)
{
	if (!dev || !dev->dma_mask)
		return false;
	return addr + size - 1 <= *dev->dma_mask;
}

// Without an I/O MMU the bus address is the physical address.
static dma_addr_t swiotlb_phys_to_dma(struct device *, phys_addr_t paddr)
{
	return (dma_addr_t)paddr;
}

static void swiotlb_full(struct device *dev, size_t size, enum dma_data_direction dir,
			 int do_panic)
{
	// Nothing was mapped: the device would reach whatever the overflow address leads to.
	printk(KERN_ERR "DMA: Out of SW-IOMMU space for %zu bytes at device %s\n", size,
	       dev ? dev_name(dev) : "?");
	if (size <= io_tlb_overflow || !do_panic)
		return;
	if (dir == DMA_BIDIRECTIONAL)
		panic("DMA: Random memory could be DMA accessed\n");
	if (dir == DMA_FROM_DEVICE)
		panic("DMA: Random memory could be DMA written\n");
	if (dir == DMA_TO_DEVICE)
		panic("DMA: Random memory could be DMA read\n");
}

static phys_addr_t map_single(struct device *hwdev, phys_addr_t phys, size_t size,
			      enum dma_data_direction dir)
{
	dma_addr_t start_dma_addr = swiotlb_phys_to_dma(hwdev, io_tlb_start);

	return swiotlb_tbl_map_single(hwdev, start_dma_addr, phys, size, dir);
}

dma_addr_t swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset,
			    size_t size, enum dma_data_direction dir, struct dma_attrs *)
{
	phys_addr_t map, phys = page_to_phys(page) + offset;
	dma_addr_t dev_addr = swiotlb_phys_to_dma(dev, phys);

	BUG_ON(dir == DMA_NONE);
	if (dma_capable(dev, dev_addr, size) && !swiotlb_force)
		return dev_addr;

	trace_swiotlb_bounced(dev, dev_addr, size, swiotlb_force);

	map = map_single(dev, phys, size, dir);
	if (map == SWIOTLB_MAP_ERROR) {
		swiotlb_full(dev, size, dir, 1);
		return swiotlb_phys_to_dma(dev, io_tlb_overflow_buffer);
	}
	dev_addr = swiotlb_phys_to_dma(dev, map);
	// A pool out of the device's reach is no better than none.
	if (!dma_capable(dev, dev_addr, size)) {
		swiotlb_tbl_unmap_single(dev, map, size, dir);
		return swiotlb_phys_to_dma(dev, io_tlb_overflow_buffer);
	}
	return dev_addr;
}

static void unmap_single(struct device *hwdev, dma_addr_t dev_addr, size_t size,
			 enum dma_data_direction dir)
{
	phys_addr_t paddr = (phys_addr_t)dev_addr;

	BUG_ON(dir == DMA_NONE);
	if (is_swiotlb_buffer(paddr))
		swiotlb_tbl_unmap_single(hwdev, paddr, size, dir);
	// Otherwise the device wrote straight into the buffer; caches need no care here.
}

void swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
			enum dma_data_direction dir, struct dma_attrs *)
{
	unmap_single(hwdev, dev_addr, size, dir);
}

static void swiotlb_sync_single(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				enum dma_data_direction dir, enum dma_sync_target target)
{
	phys_addr_t paddr = (phys_addr_t)dev_addr;

	BUG_ON(dir == DMA_NONE);
	if (is_swiotlb_buffer(paddr))
		swiotlb_tbl_sync_single(hwdev, paddr, size, dir, target);
}

void swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				 enum dma_data_direction dir)
{
	swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_CPU);
}

void swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				    enum dma_data_direction dir)
{
	swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_DEVICE);
}

void swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
			    enum dma_data_direction dir, struct dma_attrs *)
{
	struct scatterlist *sg;
	int i;

	BUG_ON(dir == DMA_NONE);
	for_each_sg(sgl, sg, nelems, i)
		unmap_single(hwdev, sg->dma_address, sg_dma_len(sg), dir);
}

void swiotlb_unmap_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
		      enum dma_data_direction dir)
{
	swiotlb_unmap_sg_attrs(hwdev, sgl, nelems, dir, NULL);
}

// A list mapping never panics: its caller sees 0 and may retry with a shorter list.
int swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
			 enum dma_data_direction dir, struct dma_attrs *attrs)
{
	struct scatterlist *sg;
	int i;

	BUG_ON(dir == DMA_NONE);
	for_each_sg(sgl, sg, nelems, i) {
		phys_addr_t paddr = sg_phys(sg);
		dma_addr_t dev_addr = swiotlb_phys_to_dma(hwdev, paddr);

		if (swiotlb_force || !dma_capable(hwdev, dev_addr, sg->length)) {
			phys_addr_t map = map_single(hwdev, paddr, sg->length, dir);

			if (map == SWIOTLB_MAP_ERROR) {
				swiotlb_full(hwdev, sg->length, dir, 0);
				// Only the entries before this one hold slots.
				swiotlb_unmap_sg_attrs(hwdev, sgl, i, dir, attrs);
				sg_dma_len(sgl) = 0;
				return 0;
			}
			sg->dma_address = swiotlb_phys_to_dma(hwdev, map);
		} else {
			sg->dma_address = dev_addr;
		}
		sg_dma_len(sg) = sg->length;
	}
	return nelems;
}

int swiotlb_map_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
		   enum dma_data_direction dir)
{
	return swiotlb_map_sg_attrs(hwdev, sgl, nelems, dir, NULL);
}

static void swiotlb_sync_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
			    enum dma_data_direction dir, enum dma_sync_target target)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nelems, i)
		swiotlb_sync_single(hwdev, sg->dma_address, sg_dma_len(sg), dir, target);
}

void swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sgl, int nelems,
			     enum dma_data_direction dir)
{
	swiotlb_sync_sg(hwdev, sgl, nelems, dir, SYNC_FOR_CPU);
}

void swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sgl, int nelems,
				enum dma_data_direction dir)
{
	swiotlb_sync_sg(hwdev, sgl, nelems, dir, SYNC_FOR_DEVICE);
}

int swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr)
{
	return dma_addr == swiotlb_phys_to_dma(hwdev, io_tlb_overflow_buffer);
}

int swiotlb_dma_supported(struct device *hwdev, u64 mask)
{
	return swiotlb_phys_to_dma(hwdev, io_tlb_end - 1) <= mask;
}

void *swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
			     gfp_t flags)
{
	unsigned int order = swiotlb_get_order(size);
	u64 dma_mask = DMA_BIT_MASK(32);
	dma_addr_t dev_addr;
	void *ret;

	if (hwdev && hwdev->coherent_dma_mask)
		dma_mask = hwdev->coherent_dma_mask;

	ret = (void *)__get_free_pages(flags, order);
	if (ret) {
		dev_addr = swiotlb_phys_to_dma(hwdev, virt_to_phys(ret));
		if (dev_addr + size - 1 > dma_mask) {
			free_pages((unsigned long)ret, order);
			ret = NULL;
		}
	}
	if (!ret) {
		// Slots taken for the buffer itself: nothing to copy either way.
		phys_addr_t paddr = map_single(hwdev, 0, size, DMA_FROM_DEVICE);

		if (paddr == SWIOTLB_MAP_ERROR)
			return NULL;
		ret = phys_to_virt(paddr);
		dev_addr = swiotlb_phys_to_dma(hwdev, paddr);
		if (dev_addr + size - 1 > dma_mask) {
			printk("hwdev DMA mask = 0x%016Lx, dev_addr = 0x%016Lx\n",
			       (unsigned long long)dma_mask, (unsigned long long)dev_addr);
			swiotlb_tbl_unmap_single(hwdev, paddr, size, DMA_TO_DEVICE);
			return NULL;
		}
	}
	*dma_handle = dev_addr;
	memset(ret, 0, size);
	return ret;
}

void swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t dev_addr)
{
	phys_addr_t paddr = (phys_addr_t)dev_addr;

	WARN_ON(irqs_disabled());
	if (!is_swiotlb_buffer(paddr))
		free_pages((unsigned long)vaddr, swiotlb_get_order(size));
	else
		// DMA_TO_DEVICE: the slots hold no one's data to copy back.
		swiotlb_tbl_unmap_single(hwdev, paddr, size, DMA_TO_DEVICE);
}

// The table's coherent slots: normal pages below the mask first, the pool only when none fit.
static void *x86_swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
					gfp_t flags, struct dma_attrs *attrs)
{
	void *vaddr = dma_generic_alloc_coherent(hwdev, size, dma_handle, flags, attrs);

	if (vaddr)
		return vaddr;
	return swiotlb_alloc_coherent(hwdev, size, dma_handle, flags);
}

static void x86_swiotlb_free_coherent(struct device *dev, size_t size, void *vaddr,
				      dma_addr_t dma_addr, struct dma_attrs *attrs)
{
	if (is_swiotlb_buffer((phys_addr_t)dma_addr))
		swiotlb_free_coherent(dev, size, vaddr, dma_addr);
	else
		dma_generic_free_coherent(dev, size, vaddr, dma_addr, attrs);
}

struct dma_map_ops swiotlb_dma_ops = {
	.alloc = x86_swiotlb_alloc_coherent,
	.free = x86_swiotlb_free_coherent,
	.map_page = swiotlb_map_page,
	.unmap_page = swiotlb_unmap_page,
	.map_sg = swiotlb_map_sg_attrs,
	.unmap_sg = swiotlb_unmap_sg_attrs,
	.sync_single_for_cpu = swiotlb_sync_single_for_cpu,
	.sync_single_for_device = swiotlb_sync_single_for_device,
	.sync_sg_for_cpu = swiotlb_sync_sg_for_cpu,
	.sync_sg_for_device = swiotlb_sync_sg_for_device,
	.mapping_error = swiotlb_dma_mapping_error,
	.is_phys = 0,
};
