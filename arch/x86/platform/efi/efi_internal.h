// Shared between the EFI platform files: the physical addresses known before virtual mode, the
// mapping of one runtime region, and the frame around the one call made with paging off.
#pragma once
#include <norvo/efi.h>

struct efi_phys {
	unsigned long systab;
	void *set_virtual_address_map;
};

extern "C" {
extern struct efi_phys efi_phys;

void efi_unmap_memmap(void);
int efi_md_e820_type(const efi_memory_desc_t *md);
void efi_print_memmap(void);
void efi_merge_regions(void);
void *efi_realloc_pages(void *old, int order);
void *efi_map_regions(int *count, int *order);
void efi_map_region(efi_memory_desc_t *md);
void efi_call_phys_prolog(void);
void efi_call_phys_epilog(void);
}
