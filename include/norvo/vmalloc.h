// The vmalloc space: kernel address ranges that are contiguous in virtual memory only, between
// VMALLOC_START (8 MiB above the end of the direct mapping) and VMALLOC_END (two pages below the
// persistent-kmap area). Only the start-up registration of areas and the page-table lookup exist
// so far; the allocator proper joins them here.
#pragma once
#include <norvo/types.h>
#include <asm/fixmap.h>

struct page;

struct vm_struct {
	struct vm_struct *next;
	void *addr;
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

#define VMAREA_IOREMAP 0x1
#define VMAREA_ALLOC 0x2
#define VMAREA_MAP 0x4
#define VMAREA_USERMAP 0x8
#define VMAREA_VPAGES 0x10
#define VMAREA_UNINITIALIZED 0x20
#define VMAREA_NO_GUARD 0x40

extern "C" {
extern struct vm_struct *vmlist;

void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
}

static inline bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;

	return addr >= VMALLOC_START && addr < VMALLOC_END;
}
