// Reaching physical memory from kernel code outside the direct map.
#include <asm/io.h>
#include <asm/page.h>

// STAND-IN: the architecture gives RAM through the direct map and anything else through a cached one-page mapping (NULL when it cannot be made); until that mapping exists every address, which /dev/mem keeps below high_memory, is reached through the direct map
void *xlate_dev_mem_ptr(phys_addr_t phys)
{
	return __va((unsigned long)phys);
}

// STAND-IN: the architecture removes the one-page mapping that xlate_dev_mem_ptr made for an address outside RAM
void unxlate_dev_mem_ptr(phys_addr_t, void *)
{
}
