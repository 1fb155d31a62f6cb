// Kernel page tables behind new I/O mappings, and the switches that allow huge (2 MiB or 1 GiB)
// entries for them.
#pragma once
#include <norvo/types.h>
#include <asm/io.h>
#include <asm/pgtable_types.h>

extern "C" {
// Set by "nohugeiomap"; the capabilities are the architecture's answers, taken at start-up.
extern int ioremap_huge_disabled;
extern int ioremap_pud_capable;
extern int ioremap_pmd_capable;

void ioremap_huge_init(void);
// Maps the kernel virtual range [addr, end) to physical memory from phys_addr with prot. The
// range must be empty (a present entry is a fatal caller error). 0 or -ENOMEM.
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot);
}
