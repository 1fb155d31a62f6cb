// Cache modes of mappings of physical memory.
#include <asm/pgtable.h>

// STAND-IN: the page-attribute code writes the cache mode of a /dev/mem mapping into vma_prot (uncached-minus for O_DSYNC files, else the mode the range's memory type allows) and refuses a conflicting one with 0
int phys_mem_access_prot_allowed(struct file *, unsigned long, unsigned long, pgprot_t *)
{
	return 1;
}

// STAND-IN: the page-attribute code gives the final protection of a /dev/mem mapping; until cache modes are tracked it is the one asked for
pgprot_t phys_mem_access_prot(struct file *, unsigned long, unsigned long, pgprot_t vma_prot)
{
	return vma_prot;
}
