// Kernel mappings of high-memory frames: the persistent window (kmap, may sleep) and the
// per-CPU atomic slots (kmap_atomic).
#pragma once
#include <norvo/mm.h>
#include <norvo/string.h>
#include <asm/highmem.h>
#include <asm/page_32.h>

extern "C" {
extern int last_pkmap_nr;
void *kmap_high(struct page *page);
void kunmap_high(struct page *page);
struct page *kmap_to_page(void *addr);
void kmap_flush_unused(void);
unsigned long nr_free_highpages(void);
}

// A low-memory page is reached through its direct address; only a high one takes a slot.
static inline void *kmap_atomic(struct page *page)
{
	if (!PageHighMem(page))
		return lowmem_page_address(page);
	return kmap_atomic_prot(page, kmap_prot);
}

// Only an atomic slot has anything to undo. Every address below the lowest slot (the direct
// mapping, the persistent window) is left at once; __kunmap_atomic tests the exact range.
static inline void kunmap_atomic(const void *kvaddr)
{
	if ((unsigned long)kvaddr >= __fix_to_virt(FIX_KMAP_END))
		__kunmap_atomic((void *)kvaddr);
}

static inline void clear_highpage(struct page *page)
{
	void *kaddr = kmap_atomic(page);
	clear_page(kaddr);
	kunmap_atomic(kaddr);
}
