// The architecture's side of high-memory mappings.
#pragma once
#include <asm/fixmap.h>

struct page;

// kmap_atomic and kunmap_atomic are inline in <norvo/highmem.h>: a low-memory page, the common
// case, costs them no call.
extern "C" {
void *kmap(struct page *page);
void kunmap(struct page *page);
void *kmap_atomic_prot(struct page *page, pgprot_t prot);
void __kunmap_atomic(void *kvaddr);
void *kmap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot);
void *kmap_atomic_pfn(unsigned long pfn);
struct page *kmap_atomic_to_page(void *ptr);
}
