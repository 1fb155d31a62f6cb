// Kernel mappings of high-memory frames: the persistent window (kmap, may sleep) and the
// per-CPU atomic slots (kmap_atomic).
#pragma once
#include <norvo/mm.h>
#include <norvo/string.h>
#include <asm/highmem.h>

extern "C" {
extern int last_pkmap_nr;
void *kmap_high(struct page *page);
void kunmap_high(struct page *page);
struct page *kmap_to_page(void *addr);
void kmap_flush_unused(void);
unsigned long nr_free_highpages(void);
}

static inline void clear_highpage(struct page *page)
{
	void *kaddr = kmap_atomic(page);
	memset(kaddr, 0, PAGE_SIZE);
	kunmap_atomic(kaddr);
}
