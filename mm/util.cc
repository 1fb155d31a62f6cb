// Small services around memory: freeing memory of either allocator.
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}
