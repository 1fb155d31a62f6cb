// Memory types: the PAT register gives the three caching bits of an entry fixed meanings, the
// tables here translate between those bits and cache modes, and a registry keeps the type of
// every physical range mapped with a special one. The processor's behaviour is undefined when
// two mappings of one physical page disagree about caching, so every new mapping of a range
// asks the registry first and takes the type it is given.
//
// RAM pages carry their type in two page flags (set with compare-and-exchange, no lock); other
// ranges are records in an interval tree under memtype_lock. The legacy ISA hole is never
// tracked: it is always reachable write-back through the direct mapping.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/debugfs.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/ioport.h>
#include <norvo/mm.h>
#include <norvo/mm_types.h>
#include <norvo/page-flags.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include "pat_internal.h"

#define MSR_IA32_CR_PAT 0x277

int pat_enabled = 1;
u64 boot_pat_state;
int pat_debug_enable;

// Before PAT is programmed, only PCD and PWT count: the two-bit meanings every processor has.
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	[_PAGE_CACHE_MODE_WB] = 0,
	[_PAGE_CACHE_MODE_WC] = (u16)_PAGE_PWT,
	[_PAGE_CACHE_MODE_UC_MINUS] = (u16)_PAGE_PCD,
	[_PAGE_CACHE_MODE_UC] = (u16)(_PAGE_PCD | _PAGE_PWT),
	[_PAGE_CACHE_MODE_WT] = (u16)_PAGE_PCD,
	[_PAGE_CACHE_MODE_WP] = (u16)_PAGE_PCD,
};
u8 __pte2cachemode_tbl[8] = {
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};

enum {
	PAT_UC = 0,
	PAT_WC = 1,
	PAT_WT = 4,
	PAT_WP = 5,
	PAT_WB = 6,
	PAT_UC_MINUS = 7,
};

#define PAT(x, y) ((u64)PAT_##y << ((x) * 8))

static DEFINE_SPINLOCK(memtype_lock);
static struct memtype_tree memtype_rbroot;

void pat_disable(const char *reason)
{
	pat_enabled = 0;
	printk(KERN_INFO "%s\n", reason);
}

static int __init nopat(char *)
{
	pat_enabled = 0;
	printk(KERN_INFO "PAT support disabled.\n");
	return 0;
}
early_param("nopat", nopat);

static int __init pat_debug_setup(char *)
{
	pat_debug_enable = 1;
	return 0;
}
__setup("debugpat", pat_debug_setup);

const char *cattr_name(enum page_cache_mode pcm)
{
	switch (pcm) {
	case _PAGE_CACHE_MODE_UC:
		return "uncached";
	case _PAGE_CACHE_MODE_UC_MINUS:
		return "uncached-minus";
	case _PAGE_CACHE_MODE_WB:
		return "write-back";
	case _PAGE_CACHE_MODE_WC:
		return "write-combining";
	case _PAGE_CACHE_MODE_WT:
		return "write-through";
	case _PAGE_CACHE_MODE_WP:
		return "write-protected";
	default:
		return "broken";
	}
}

void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache)
{
	// Every zeroed entry is taken to be write-back; anything else would change all of memory.
	BUG_ON(!entry && cache != _PAGE_CACHE_MODE_WB);
	__cachemode2pte_tbl[cache] = (u16)(((entry & 4) ? _PAGE_PAT : 0) |
					   ((entry & 2) ? _PAGE_PCD : 0) |
					   ((entry & 1) ? _PAGE_PWT : 0));
	__pte2cachemode_tbl[entry] = (u8)cache;
}

void pat_init_cache_modes(void)
{
	char pat_msg[33];
	u64 pat;

	rdmsrl_safe(MSR_IA32_CR_PAT, &pat);
	pat_msg[32] = 0;
	for (int i = 7; i >= 0; i--) {
		enum page_cache_mode cache;
		const char *cache_mode;

		switch ((pat >> (i * 8)) & 7) {
		case PAT_UC:
			cache = _PAGE_CACHE_MODE_UC;
			cache_mode = "UC  ";
			break;
		case PAT_WC:
			cache = _PAGE_CACHE_MODE_WC;
			cache_mode = "WC  ";
			break;
		case PAT_WT:
			cache = _PAGE_CACHE_MODE_WT;
			cache_mode = "WT  ";
			break;
		case PAT_WP:
			cache = _PAGE_CACHE_MODE_WP;
			cache_mode = "WP  ";
			break;
		case PAT_UC_MINUS:
			cache = _PAGE_CACHE_MODE_UC_MINUS;
			cache_mode = "UC- ";
			break;
		default:
			// Types 2 and 3 are reserved: never selected, so never anything but write-back.
			cache = _PAGE_CACHE_MODE_WB;
			cache_mode = "WB  ";
			break;
		}
		update_cache_mode_entry((unsigned)i, cache);
		memcpy(pat_msg + 4 * i, cache_mode, 4);
	}
	printk(KERN_INFO "PAT configuration [0-7]: %s\n", pat_msg);
}

// Runs on every CPU inside the MTRR update window, interrupts off, caches disabled.
void pat_init(void)
{
	u64 pat;
	bool boot_cpu = !boot_pat_state;

	if (!pat_enabled)
		return;
	// A later CPU is asked itself: boot_cpu_data says only what the boot CPU has.
	if (boot_cpu ? !boot_cpu_has(X86_FEATURE_PAT) : !(cpuid_edx(1) & (1u << (X86_FEATURE_PAT & 31)))) {
		if (boot_cpu) {
			pat_disable("PAT not supported by CPU.");
			return;
		}
		// The boot CPU's tables already use the PAT bit: this CPU would read them wrongly.
		printk(KERN_ERR "PAT enabled, but not supported by secondary CPU\n");
		BUG();
	}

	// WB, WC, UC-, UC, WB, WC, UC-, UC: the PAT bit is never needed, and index 1 (PWT alone)
	// becomes write-combining.
	pat = PAT(0, WB) | PAT(1, WC) | PAT(2, UC_MINUS) | PAT(3, UC) | PAT(4, WB) | PAT(5, WC) |
	      PAT(6, UC_MINUS) | PAT(7, UC);

	if (boot_cpu) {
		rdmsrl_safe(MSR_IA32_CR_PAT, &boot_pat_state);
		if (!boot_pat_state) {
			pat_disable("PAT read returns always zero, disabled.");
			return;
		}
	}
	wrmsrl(MSR_IA32_CR_PAT, pat);
	if (boot_cpu)
		pat_init_cache_modes();
}

#undef PAT

// ---- RAM: the type lives in the page flags ------------------------------------------------------

#define _PGMT_DEFAULT 0
#define _PGMT_WC (1UL << PG_arch_1)
#define _PGMT_UC_MINUS (1UL << PG_uncached)
#define _PGMT_WB ((1UL << PG_uncached) | (1UL << PG_arch_1))
#define _PGMT_MASK ((1UL << PG_uncached) | (1UL << PG_arch_1))
#define _PGMT_CLEAR_MASK (~_PGMT_MASK)

static enum page_cache_mode get_page_memtype(struct page *pg)
{
	unsigned long pg_flags = READ_ONCE(pg->flags) & _PGMT_MASK;

	if (pg_flags == _PGMT_DEFAULT)
		return (enum page_cache_mode)-1;
	if (pg_flags == _PGMT_WC)
		return _PAGE_CACHE_MODE_WC;
	if (pg_flags == _PGMT_UC_MINUS)
		return _PAGE_CACHE_MODE_UC_MINUS;
	return _PAGE_CACHE_MODE_WB;
}

static void set_page_memtype(struct page *pg, enum page_cache_mode memtype)
{
	unsigned long memtype_flags, old_flags, new_flags;

	switch (memtype) {
	case _PAGE_CACHE_MODE_WC:
		memtype_flags = _PGMT_WC;
		break;
	case _PAGE_CACHE_MODE_UC_MINUS:
		memtype_flags = _PGMT_UC_MINUS;
		break;
	case _PAGE_CACHE_MODE_WB:
		memtype_flags = _PGMT_WB;
		break;
	default:
		memtype_flags = _PGMT_DEFAULT;
		break;
	}
	do {
		old_flags = READ_ONCE(pg->flags);
		new_flags = (old_flags & _PGMT_CLEAR_MASK) | memtype_flags;
	} while (cmpxchg(&pg->flags, old_flags, new_flags) != old_flags);
}

struct pagerange_state {
	unsigned long cur_pfn;
	int ram;
	int not_ram;
};

static int pagerange_is_ram_callback(unsigned long initial_pfn, unsigned long total_nr_pages,
				     void *arg)
{
	struct pagerange_state *state = (struct pagerange_state *)arg;

	state->not_ram |= initial_pfn > state->cur_pfn;
	state->ram |= total_nr_pages > 0;
	state->cur_pfn = initial_pfn + total_nr_pages;
	return state->ram && state->not_ram;
}

int pat_pagerange_is_ram(resource_size_t start, resource_size_t end)
{
	// The first megabyte never counts as RAM: /dev/mem users may map the legacy area whatever
	// the firmware's map says of it.
	unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long end_pfn = (unsigned long)((end + PAGE_SIZE - 1) >> PAGE_SHIFT);
	struct pagerange_state state = { start_pfn, 0, 0 };
	int ret;

	if (start_pfn < (1UL << (20 - PAGE_SHIFT)))
		start_pfn = 1UL << (20 - PAGE_SHIFT);
	if (start_pfn >= end_pfn)
		return 0;
	// Past the first megabyte the direct mapping covers RAM only: the common case (a page of
	// the kernel's, mapped again) needs no walk of the resource tree.
	if (pfn_range_is_mapped(start_pfn, end_pfn))
		return 1;
	state.cur_pfn = start_pfn;
	ret = walk_system_ram_range(start_pfn, end_pfn - start_pfn, &state,
				    pagerange_is_ram_callback);
	if (ret > 0)
		return -1;
	// RAM that stops before the end leaves a non-RAM tail.
	if (state.ram && state.cur_pfn < end_pfn)
		return -1;
	return state.ram ? 1 : 0;
}

// RAM reservations are not counted: a second one of a page fails until the first is freed.
static int reserve_ram_pages_type(u64 start, u64 end, enum page_cache_mode req_type,
				  enum page_cache_mode *new_type)
{
	if (req_type == _PAGE_CACHE_MODE_UC) {
		// Strong UC of RAM would defeat the direct mapping's write-back; UC- is what it gets.
		WARN_ON_ONCE(1);
		req_type = _PAGE_CACHE_MODE_UC_MINUS;
	}
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn) {
		struct page *page = pfn_to_page((unsigned long)pfn);
		enum page_cache_mode type = get_page_memtype(page);

		if ((int)type != -1) {
			printk(KERN_INFO "reserve_ram_pages_type failed [mem %#010Lx-%#010Lx], track 0x%x, req 0x%x\n",
			       start, end - 1, type, req_type);
			if (new_type)
				*new_type = type;
			return -EBUSY;
		}
	}
	if (new_type)
		*new_type = req_type;
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
		set_page_memtype(pfn_to_page((unsigned long)pfn), req_type);
	return 0;
}

static int free_ram_pages_type(u64 start, u64 end)
{
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
		set_page_memtype(pfn_to_page((unsigned long)pfn), _PAGE_CACHE_MODE_WB);
	// WB set above means "reserved WB"; no reservation is the default state.
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn) {
		struct page *pg = pfn_to_page((unsigned long)pfn);
		unsigned long old_flags;

		do {
			old_flags = READ_ONCE(pg->flags);
		} while (cmpxchg(&pg->flags, old_flags, old_flags & _PGMT_CLEAR_MASK) != old_flags);
	}
	return 0;
}

// ---- the registry -------------------------------------------------------------------------------

static enum page_cache_mode pat_x_mtrr_type(u64 start, u64 end, enum page_cache_mode req_type)
{
	// A write-back request is granted write-back only where the MTRRs say so; elsewhere a WB
	// mapping would silently be uncached, and UC- says so openly.
	if (req_type == _PAGE_CACHE_MODE_WB) {
		u8 mtrr_type = mtrr_type_lookup(start, end);

		if (mtrr_type != MTRR_TYPE_WRBACK)
			return _PAGE_CACHE_MODE_UC_MINUS;
		return _PAGE_CACHE_MODE_WB;
	}
	return req_type;
}

int reserve_memtype(u64 start, u64 end, enum page_cache_mode req_type,
		    enum page_cache_mode *new_type)
{
	struct memtype *new_;
	enum page_cache_mode actual_type;
	int is_range_ram;
	int err;

	BUG_ON(start >= end);

	if (!pat_enabled) {
		if (new_type)
			*new_type = req_type == _PAGE_CACHE_MODE_WC ? _PAGE_CACHE_MODE_UC_MINUS : req_type;
		return 0;
	}
	if (x86_platform.is_untracked_pat_range(start, end)) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_WB;
		return 0;
	}

	actual_type = pat_x_mtrr_type(start, end, req_type);
	if (new_type)
		*new_type = actual_type;

	is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return reserve_ram_pages_type(start, end, req_type, new_type);
	if (is_range_ram < 0)
		return -EINVAL;

	new_ = (struct memtype *)kzalloc(sizeof(*new_), GFP_KERNEL);
	if (!new_)
		return -ENOMEM;
	new_->start = start;
	new_->end = end;
	new_->type = actual_type;

	spin_lock(&memtype_lock);
	err = rbt_memtype_check_insert(&memtype_rbroot, new_, new_type);
	spin_unlock(&memtype_lock);
	if (err) {
		printk(KERN_INFO "reserve_memtype failed [mem %#010Lx-%#010Lx], track %s, req %s\n",
		       start, end - 1, cattr_name(new_->type), cattr_name(req_type));
		kfree(new_);
		return err;
	}
	dprintk("reserve_memtype added [mem %#010Lx-%#010Lx], track %s, req %s, ret %s\n", start,
		end - 1, cattr_name(new_->type), cattr_name(req_type),
		new_type ? cattr_name(*new_type) : "-");
	return err;
}

int free_memtype(u64 start, u64 end)
{
	struct memtype *entry;
	int is_range_ram;

	if (!pat_enabled)
		return 0;
	if (x86_platform.is_untracked_pat_range(start, end))
		return 0;

	is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return free_ram_pages_type(start, end);
	if (is_range_ram < 0)
		return -EINVAL;

	spin_lock(&memtype_lock);
	entry = rbt_memtype_erase(&memtype_rbroot, start, end);
	spin_unlock(&memtype_lock);
	if (!entry) {
		printk(KERN_INFO "%s:%d freeing invalid memtype [mem %#010Lx-%#010Lx]\n",
		       current->comm, current->pid, start, end - 1);
		return -EINVAL;
	}
	kfree(entry);
	dprintk("free_memtype request [mem %#010Lx-%#010Lx]\n", start, end - 1);
	return 0;
}

enum page_cache_mode lookup_memtype(u64 paddr)
{
	enum page_cache_mode rettype = _PAGE_CACHE_MODE_WB;
	struct memtype *entry;

	if (x86_platform.is_untracked_pat_range(paddr, paddr + PAGE_SIZE))
		return rettype;

	if (pat_pagerange_is_ram(paddr, paddr + PAGE_SIZE)) {
		enum page_cache_mode type = get_page_memtype(pfn_to_page((unsigned long)(paddr >> PAGE_SHIFT)));

		return (int)type == -1 ? _PAGE_CACHE_MODE_WB : type;
	}

	spin_lock(&memtype_lock);
	entry = rbt_memtype_lookup(&memtype_rbroot, paddr);
	rettype = entry ? entry->type : _PAGE_CACHE_MODE_UC_MINUS;
	spin_unlock(&memtype_lock);
	return rettype;
}

bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
			    enum page_cache_mode new_pcm)
{
	// Uncached or write-combining asked, write-back answered: the caller would get caching it
	// cannot work with (device registers behind a cache).
	if (x86_platform.is_untracked_pat_range(paddr, paddr + size))
		return true;
	if ((pcm == _PAGE_CACHE_MODE_UC_MINUS && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WC && new_pcm == _PAGE_CACHE_MODE_WB))
		return false;
	return true;
}

int io_reserve_memtype(resource_size_t start, resource_size_t end, enum page_cache_mode *type)
{
	resource_size_t size = end - start;
	enum page_cache_mode req_type = *type;
	enum page_cache_mode new_type;
	int ret;

	WARN_ON_ONCE(iomem_map_sanity_check(start, (unsigned long)size));

	ret = reserve_memtype(start, end, req_type, &new_type);
	if (ret)
		return ret;
	if (!is_new_memtype_allowed(start, (unsigned long)size, req_type, new_type))
		goto out_free;
	if (kernel_map_sync_memtype(start, (unsigned long)size, new_type) < 0)
		goto out_free;
	*type = new_type;
	return 0;

out_free:
	free_memtype(start, end);
	return -EBUSY;
}

void io_free_memtype(resource_size_t start, resource_size_t end)
{
	free_memtype(start, end);
}

int kernel_map_sync_memtype(u64 base, unsigned long size, enum page_cache_mode pcm)
{
	unsigned long id_sz;

	if (base > __pa((unsigned long)high_memory - 1))
		return 0;
	// A frame outside RAM has no direct mapping to keep in step.
	if (!page_is_ram((unsigned long)(base >> PAGE_SHIFT)))
		return 0;

	id_sz = (__pa((unsigned long)high_memory - 1) <= base + size) ?
			(unsigned long)(__pa((unsigned long)high_memory) - base) : size;

	if (ioremap_change_attr((unsigned long)__va((unsigned long)base), id_sz, pcm) < 0) {
		printk(KERN_INFO "%s:%d ioremap_change_attr failed %s for [mem %#010Lx-%#010Lx]\n",
		       current->comm, current->pid, cattr_name(pcm), base,
		       (unsigned long long)(base + id_sz - 1));
		return -EINVAL;
	}
	return 0;
}

// ---- user mappings of physical frames -----------------------------------------------------------

static int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot)
{
	int is_ram;
	int ret;
	enum page_cache_mode want_pcm = pgprot2cachemode(*vma_prot);
	enum page_cache_mode pcm = want_pcm;

	is_ram = pat_pagerange_is_ram(paddr, paddr + size);

	// RAM is never registered: its mapping takes the type the page already has.
	if (is_ram) {
		if (!pat_enabled)
			return 0;
		pcm = lookup_memtype(paddr);
		if (want_pcm != pcm) {
			printk(KERN_WARNING "%s:%d map pfn RAM range req %s for [mem %#010Lx-%#010Lx], got %s\n",
			       current->comm, current->pid, cattr_name(want_pcm), paddr,
			       (unsigned long long)(paddr + size - 1), cattr_name(pcm));
			*vma_prot = __pgprot((pgprot_val(*vma_prot) & ~_PAGE_CACHE_MASK) |
					     cachemode2protval(pcm));
		}
		return 0;
	}

	ret = reserve_memtype(paddr, paddr + size, want_pcm, &pcm);
	if (ret)
		return ret;

	if (pcm != want_pcm) {
		if (strict_prot || !is_new_memtype_allowed(paddr, size, want_pcm, pcm)) {
			free_memtype(paddr, paddr + size);
			printk(KERN_ERR "%s:%d map pfn expected mapping type %s for [mem %#010Lx-%#010Lx], got %s\n",
			       current->comm, current->pid, cattr_name(want_pcm), paddr,
			       (unsigned long long)(paddr + size - 1), cattr_name(pcm));
			return -EINVAL;
		}
		*vma_prot = __pgprot((pgprot_val(*vma_prot) & ~_PAGE_CACHE_MASK) |
				     cachemode2protval(pcm));
	}

	if (kernel_map_sync_memtype(paddr, size, pcm) < 0) {
		free_memtype(paddr, paddr + size);
		return -EINVAL;
	}
	return 0;
}

static void free_pfn_range(u64 paddr, unsigned long size)
{
	int is_ram = pat_pagerange_is_ram(paddr, paddr + size);

	if (is_ram == 0)
		free_memtype(paddr, paddr + size);
}

// The first frame of an area that owns a reservation: such an area was mapped whole by
// remap_pfn_range, which records it there.
static u64 vma_first_phys(struct vm_area_struct *vma)
{
	return (u64)vma->vm_pgoff << PAGE_SHIFT;
}

int track_pfn_copy(struct vm_area_struct *vma)
{
	unsigned long vma_size = vma->vm_end - vma->vm_start;
	pgprot_t pgprot = vma->vm_page_prot;

	if (vma->vm_flags & VMF_PAT)
		return reserve_pfn_range(vma_first_phys(vma), vma_size, &pgprot, 1);
	return 0;
}

int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
		    unsigned long addr, unsigned long size)
{
	u64 paddr = (u64)pfn << PAGE_SHIFT;
	enum page_cache_mode pcm;

	if (addr == vma->vm_start && size == (vma->vm_end - vma->vm_start)) {
		int ret = reserve_pfn_range(paddr, size, prot, 0);

		if (!ret)
			vma->vm_flags |= VMF_PAT;
		return ret;
	}

	if (!pat_enabled)
		return 0;

	// A partial mapping takes the type the range already has, which must be one type.
	pcm = lookup_memtype(paddr);
	while (size > PAGE_SIZE) {
		size -= PAGE_SIZE;
		paddr += PAGE_SIZE;
		if (pcm != lookup_memtype(paddr))
			return -EINVAL;
	}
	*prot = __pgprot((pgprot_val(vma->vm_page_prot) & ~_PAGE_CACHE_MASK) | cachemode2protval(pcm));
	return 0;
}

int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn)
{
	enum page_cache_mode pcm;

	if (!pat_enabled)
		return 0;
	pcm = lookup_memtype((u64)pfn << PAGE_SHIFT);
	*prot = __pgprot((pgprot_val(vma->vm_page_prot) & ~_PAGE_CACHE_MASK) | cachemode2protval(pcm));
	return 0;
}

void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size)
{
	u64 paddr;

	if (!(vma->vm_flags & VMF_PAT))
		return;
	paddr = (u64)pfn << PAGE_SHIFT;
	if (!paddr && !size) {
		paddr = vma_first_phys(vma);
		size = vma->vm_end - vma->vm_start;
	}
	free_pfn_range(paddr, size);
	vma->vm_flags &= ~VMF_PAT;
}

pgprot_t pgprot_writecombine(pgprot_t prot)
{
	if (pat_enabled)
		return __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_WC));
	if (boot_cpu_data.x86 > 3)
		return __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
	return prot;
}

// ---- /dev/mem -----------------------------------------------------------------------------------

pgprot_t phys_mem_access_prot(struct file *, unsigned long, unsigned long, pgprot_t vma_prot)
{
	return vma_prot;
}

int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long,
				 pgprot_t *vma_prot)
{
	enum page_cache_mode pcm = _PAGE_CACHE_MODE_WB;

	if (file->f_flags & O_DSYNC)
		pcm = _PAGE_CACHE_MODE_UC_MINUS;

	// Without PAT or any range registers nothing above low memory is cached safely.
	if (!pat_enabled && !boot_cpu_has(X86_FEATURE_MTRR) && !boot_cpu_has(X86_FEATURE_K6_MTRR) &&
	    !boot_cpu_has(X86_FEATURE_CYRIX_ARR) && !boot_cpu_has(X86_FEATURE_CENTAUR_MCR) &&
	    ((u64)pfn << PAGE_SHIFT) >= __pa((unsigned long)high_memory))
		pcm = _PAGE_CACHE_MODE_UC;

	*vma_prot = __pgprot((pgprot_val(*vma_prot) & ~_PAGE_CACHE_MASK) | cachemode2protval(pcm));
	return 1;
}

// ---- the debug list -----------------------------------------------------------------------------

static struct memtype *memtype_get_idx(loff_t pos)
{
	struct memtype *print_entry = (struct memtype *)kzalloc(sizeof(*print_entry), GFP_KERNEL);
	int ret;

	if (!print_entry)
		return NULL;
	spin_lock(&memtype_lock);
	ret = rbt_memtype_copy_nth_element(&memtype_rbroot, print_entry, pos);
	spin_unlock(&memtype_lock);
	if (!ret)
		return print_entry;
	kfree(print_entry);
	return NULL;
}

// The header is an element of its own, so that an empty list still shows it.
static void *memtype_seq_start(struct seq_file *, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return memtype_get_idx(*pos);
}

static void *memtype_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	if (v != SEQ_START_TOKEN)
		kfree(v);
	++*pos;
	return memtype_get_idx(*pos);
}

static void memtype_seq_stop(struct seq_file *, void *v)
{
	if (v != SEQ_START_TOKEN)
		kfree(v);
}

static int memtype_seq_show(struct seq_file *seq, void *v)
{
	struct memtype *print_entry = (struct memtype *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "PAT memtype list:\n");
		return 0;
	}
	seq_printf(seq, "%s @ 0x%Lx-0x%Lx\n", cattr_name(print_entry->type), print_entry->start,
		   print_entry->end);
	return 0;
}

static const struct seq_operations memtype_seq_ops = {
	.start = memtype_seq_start,
	.stop = memtype_seq_stop,
	.next = memtype_seq_next,
	.show = memtype_seq_show,
};

static int memtype_seq_open(struct inode *, struct file *file)
{
	return seq_open(file, &memtype_seq_ops);
}

static const struct file_operations memtype_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = memtype_seq_open,
	.release = seq_release,
};

extern "C" struct dentry *arch_debugfs_dir;

static int __init pat_memtype_list_init(void)
{
	if (pat_enabled)
		debugfs_create_file("pat_memtype_list", S_IRUSR, arch_debugfs_dir, NULL,
				    &memtype_fops);
	return 0;
}
late_initcall(pat_memtype_list_init);
