// Attribute changes of mapped kernel pages, and cache-line flushing.
#pragma once
#include <norvo/types.h>
#include <asm/pgtable_types.h>

// Only pointers to it are used here, so the full definition is not needed.
struct page;

extern "C" {
// In this group addr is a kernel virtual address and the length is counted in pages, not bytes.
int _set_memory_uc(unsigned long addr, int numpages);
int _set_memory_wc(unsigned long addr, int numpages);
int _set_memory_wb(unsigned long addr, int numpages);
int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);
int set_memory_np(unsigned long addr, int numpages);
int set_memory_4k(unsigned long addr, int numpages);

// The array forms take a list of addrinarray separate addresses, so the pages need not be
// adjacent.
int set_memory_array_uc(unsigned long *addr, int addrinarray);
int set_memory_array_wc(unsigned long *addr, int addrinarray);
int set_memory_array_wb(unsigned long *addr, int addrinarray);

int set_pages_array_uc(struct page **pages, int addrinarray);
int set_pages_array_wc(struct page **pages, int addrinarray);
int set_pages_array_wb(struct page **pages, int addrinarray);

int set_pages_uc(struct page *page, int numpages);
int set_pages_wb(struct page *page, int numpages);
int set_pages_x(struct page *page, int numpages);
int set_pages_nx(struct page *page, int numpages);
int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);

// Unlike the calls above, size is in bytes, and no error is returned.
void clflush_cache_range(void *addr, unsigned int size);
unsigned long slow_virt_to_phys(void *virt);
// The level comes back through the pointer because an entry may map a large page; it must be
// checked before the result is treated as a 4 KB entry.
pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level);
pmd_t *lookup_pmd_address(unsigned long address);
}
