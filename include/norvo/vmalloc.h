// The vmalloc space: kernel address ranges that are contiguous in virtual memory only, between
// VMALLOC_BASE (8 MiB above the end of the direct mapping) and VMALLOC_LIMIT (two pages below the
// persistent-kmap area). Ranges are handed out as vmap_areas; a vm_struct describes a mapped one.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/rbtree.h>
#include <norvo/mm_types.h>
#include <norvo/numa.h>
#include <asm/fixmap.h>
#include <asm/pgtable_types.h>

struct page;
struct seq_buf;

// The layout's names for the two ends (computed when used: high_memory and the fixed-mapping top
// are set at start-up).
#define VMALLOC_BASE VMALLOC_START
#define VMALLOC_LIMIT VMALLOC_END

// Area flags of a vm_struct.
#define VMAREA_IOREMAP 0x1
#define VMAREA_ALLOC 0x2
#define VMAREA_MAP 0x4
#define VMAREA_USERMAP 0x8
#define VMAREA_VPAGES 0x10
#define VMAREA_UNINITIALIZED 0x20
#define VMAREA_NO_GUARD 0x40

// Requests of up to this many pages go to the per-CPU blocks of vm_map_ram.
#define VMAP_MAX_ALLOC 32

struct vm_struct {
	struct vm_struct *next;	// only on vmlist, before vmalloc_init
	void *addr;
	unsigned long size;	// bytes, the guard page included
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

// vmap_area flags.
#define VA_LAZY_FREE 0x1	// unmapped, waiting for the purge
#define VA_LAZY_FREEING 0x2	// taken by a running purge
#define VA_HAS_VM 0x4		// vm points to a vm_struct

struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;	// [va_start, va_end), the guard page included
	unsigned long flags;
	struct rb_node rb_node;
	struct list_head list;
	struct list_head purge_list;
	struct vm_struct *vm;
	struct callback_head callback_head;
};
// Areas come from the 64-byte kmalloc class.
static_assert(sizeof(struct vmap_area) > 32 && sizeof(struct vmap_area) <= 64);

struct vmalloc_info {
	unsigned long used;
	unsigned long largest_chunk;
};

extern "C" {
extern struct vm_struct *vmlist;
extern bool vmap_initialized;

void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);
void vmalloc_init(void);

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_user(unsigned long size);
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
				unsigned long size);
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			   unsigned long end, gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags,
			   int node, const void *caller);
void vfree(const void *addr);

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases(void);

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
				       unsigned long start, unsigned long end, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page **pages);
int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot,
			     struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes);

struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
				     int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

void set_iounmap_nonlazy(void);
void get_vmalloc_info(struct vmalloc_info *vmi);

// The "/proc/vmallocinfo" records as a sequence: start takes vmap_area_lock and returns the
// area at position *pos (or null), stop releases the lock. show renders one record.
void *vmallocinfo_start(loff_t *pos);
void *vmallocinfo_next(void *v, loff_t *pos);
void vmallocinfo_stop(void *v);
int vmallocinfo_show(struct seq_buf *m, void *v);
}

static inline bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;

	return addr >= VMALLOC_BASE && addr < VMALLOC_LIMIT;
}

// Modules are loaded into the vmalloc space, so the two tests are one.
static inline bool is_vmalloc_or_module_addr(const void *x)
{
	return is_vmalloc_addr(x);
}
