// Kernel mappings of device memory (and of physical memory the direct mapping does not reach)
// with an explicit cache mode. The mode is registered with the memory-type registry first, so
// that every mapping of a range agrees; a mapping takes the type the registry grants when that
// is one its caller can work with.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/io.h>
#include <norvo/ioport.h>
#include <norvo/mm.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/highmem.h>
#include <norvo/panic.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm)
{
	int nrpages = (int)(size >> PAGE_SHIFT);

	switch (pcm) {
	case _PAGE_CACHE_MODE_WB:
		return _set_memory_wb(vaddr, nrpages);
	case _PAGE_CACHE_MODE_WC:
		return _set_memory_wc(vaddr, nrpages);
	default:
		return _set_memory_uc(vaddr, nrpages);
	}
}

struct ram_check {
	unsigned long first_pfn;
};

// A chunk of RAM in the range refuses the mapping unless every frame of it is reserved (firmware
// tables the map calls RAM are mapped by their readers).
static int __ioremap_check_ram(unsigned long start_pfn, unsigned long nr_pages, void *)
{
	for (unsigned long i = 0; i < nr_pages; ++i)
		if (pfn_valid(start_pfn + i) && !PageReserved(pfn_to_page(start_pfn + i)))
			return 1;
	WARN_ONCE(1, "ioremap on RAM pfn 0x%lx\n", start_pfn);
	return 0;
}

static void __iomem *__ioremap_caller(resource_size_t phys_addr, unsigned long size,
				      enum page_cache_mode pcm, const void *caller)
{
	unsigned long offset, vaddr;
	resource_size_t pfn, last_pfn, last_addr;
	const resource_size_t unaligned_phys_addr = phys_addr;
	const unsigned long unaligned_size = size;
	struct vm_struct *area;
	enum page_cache_mode new_pcm;
	pgprotval_t prot;
	int retval;
	void __iomem *ret_addr;

	last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return NULL;

	if (boot_cpu_data.x86_phys_bits < 64 &&
	    (last_addr >> boot_cpu_data.x86_phys_bits) != 0) {
		printk(KERN_WARNING "ioremap: invalid physical address %llx\n",
		       (unsigned long long)phys_addr);
		WARN_ON_ONCE(1);
		return NULL;
	}

	// The ISA hole is always in the direct mapping.
	if (phys_addr >= 0xA0000 && last_addr <= 0x100000)
		return (void __iomem *)__va((unsigned long)phys_addr);

	// Mapping RAM again with another cache mode would make an alias of the direct mapping.
	retval = region_is_ram(phys_addr, size);
	if (retval == 1) {
		WARN_ONCE(1, "ioremap on RAM at 0x%lx - 0x%lx\n", (unsigned long)phys_addr,
			  (unsigned long)last_addr);
		return NULL;
	}
	if (retval < 0) {
		pfn = phys_addr >> PAGE_SHIFT;
		last_pfn = last_addr >> PAGE_SHIFT;
		if (walk_system_ram_range((unsigned long)pfn, (unsigned long)(last_pfn - pfn + 1), NULL,
					  __ioremap_check_ram) == 1)
			return NULL;
	}

	offset = (unsigned long)(phys_addr & ~PAGE_MASK);
	phys_addr &= (resource_size_t)PAGE_MASK;
	size = (unsigned long)(PAGE_ALIGN(last_addr + 1) - phys_addr);

	retval = reserve_memtype(phys_addr, (u64)phys_addr + size, pcm, &new_pcm);
	if (retval) {
		printk(KERN_ERR "ioremap reserve_memtype failed %d\n", retval);
		return NULL;
	}

	if (pcm != new_pcm) {
		if (!is_new_memtype_allowed(phys_addr, size, pcm, new_pcm)) {
			printk(KERN_ERR "ioremap error for 0x%llx-0x%llx, requested 0x%x, got 0x%x\n",
			       (unsigned long long)phys_addr, (unsigned long long)(phys_addr + size),
			       pcm, new_pcm);
			goto err_free_memtype;
		}
		pcm = new_pcm;
	}

	prot = __PAGE_KERNEL_IO;
	switch (pcm) {
	case _PAGE_CACHE_MODE_UC_MINUS:
		prot |= cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS);
		break;
	case _PAGE_CACHE_MODE_WC:
		prot |= cachemode2protval(_PAGE_CACHE_MODE_WC);
		break;
	case _PAGE_CACHE_MODE_WB:
		break;
	case _PAGE_CACHE_MODE_UC:
	default:
		prot |= cachemode2protval(_PAGE_CACHE_MODE_UC);
		break;
	}

	area = get_vm_area_caller(size, VMAREA_IOREMAP, caller);
	if (!area)
		goto err_free_memtype;
	area->phys_addr = phys_addr;
	vaddr = (unsigned long)area->addr;

	if (kernel_map_sync_memtype(phys_addr, size, pcm))
		goto err_free_area;
	if (ioremap_page_range(vaddr, vaddr + size, phys_addr, __pgprot(prot)))
		goto err_free_area;

	ret_addr = (void __iomem *)(vaddr + offset);

	// Several busy resources behind one mapping is legal (a driver mapping a whole BAR set);
	// it is told once.
	if (iomem_map_sanity_check(unaligned_phys_addr, unaligned_size))
		printk_once(KERN_INFO "Info: mapping multiple BARs. Your kernel is fine.");
	return ret_addr;

err_free_area:
	free_vm_area(area);
err_free_memtype:
	free_memtype(phys_addr, (u64)phys_addr + size);
	return NULL;
}

void __iomem *ioremap_nocache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC_MINUS,
				__builtin_return_address(0));
}

void __iomem *ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC_MINUS,
				__builtin_return_address(0));
}

void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
	if (pat_enabled)
		return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WC,
					__builtin_return_address(0));
	return ioremap_nocache(phys_addr, size);
}

void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0));
}

void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val)
{
	return __ioremap_caller(phys_addr, size, pgprot2cachemode(__pgprot(prot_val)),
				__builtin_return_address(0));
}

void iounmap(volatile void __iomem *addr)
{
	struct vm_struct *p, *o;
	unsigned long a = (unsigned long)addr;

	if (a <= (unsigned long)high_memory)
		return;
	// The ISA hole was handed out from the direct mapping.
	if (a >= PAGE_OFFSET + 0xA0000 && a < PAGE_OFFSET + 0x100000)
		return;

	addr = (volatile void __iomem *)(a & PAGE_MASK);

	p = find_vm_area((const void *)addr);
	if (!p) {
		printk(KERN_ERR "iounmap: bad address %p\n", (const void *)addr);
		dump_stack();
		return;
	}

	free_memtype(p->phys_addr, (u64)p->phys_addr + p->size -
				   ((p->flags & VMAREA_NO_GUARD) ? 0 : PAGE_SIZE));

	o = remove_vm_area((const void *)addr);
	BUG_ON(p != o || o == NULL);
	kfree(p);
}

int arch_ioremap_pud_supported(void)
{
	return 0;
}

int arch_ioremap_pmd_supported(void)
{
	return boot_cpu_has(X86_FEATURE_PSE);
}

// ---- /dev/mem -----------------------------------------------------------------------------------

void *xlate_dev_mem_ptr(phys_addr_t phys)
{
	unsigned long start = (unsigned long)(phys & PAGE_MASK);
	unsigned long offset = (unsigned long)(phys & ~PAGE_MASK);
	void *vaddr;

	if (page_is_ram(start >> PAGE_SHIFT))
		return __va((unsigned long)phys);

	vaddr = (void *)ioremap_cache(start, PAGE_SIZE);
	if (vaddr)
		vaddr = (void *)((unsigned long)vaddr + offset);
	return vaddr;
}

void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
	if (page_is_ram((unsigned long)(phys >> PAGE_SHIFT)))
		return;
	iounmap((void __iomem *)((unsigned long)addr & PAGE_MASK));
}

// ---- short atomic mappings ----------------------------------------------------------------------

int iomap_create_wc(resource_size_t base, unsigned long size, pgprot_t *prot)
{
	enum page_cache_mode pcm = _PAGE_CACHE_MODE_WC;
	int ret = io_reserve_memtype(base, base + size, &pcm);

	if (ret)
		return ret;
	*prot = __pgprot(__PAGE_KERNEL | cachemode2protval(pcm));
	return 0;
}

void iomap_free(resource_size_t base, unsigned long size)
{
	io_free_memtype(base, base + size);
}

void *iomap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot)
{
	// Without PAT the WC bits mean nothing reliable; UC- lets an MTRR write-combining type apply.
	if (!pat_enabled && pgprot_val(prot) == (__PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_WC)))
		prot = __pgprot(__PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
	pagefault_disable();
	return kmap_atomic_prot_pfn(pfn, prot);
}

void iounmap_atomic(void *kvaddr)
{
	__kunmap_atomic(kvaddr);
	pagefault_enable();
}
