// Validity of direct-mapping addresses.
#include <norvo/mm.h>
#include <asm/pgtable.h>
#include <asm/fixmap.h>

// An address is valid when it lies in the direct mapping of an existing frame. The direct
// mapping ends at high_memory: a frame number below max_mapnr may still be a high frame, whose
// "direct" address would be a vmalloc, pkmap or fixmap address instead.
bool __virt_addr_valid(unsigned long x)
{
	if (x < PAGE_OFFSET)
		return false;
	if (__vmalloc_start_set && x >= VMALLOC_START && x < VMALLOC_END)
		return false;
	if (x >= FIXADDR_START)
		return false;
	if (high_memory && x >= (unsigned long)high_memory)
		return false;
	return ((x - PAGE_OFFSET) >> PAGE_SHIFT) < max_mapnr;
}
