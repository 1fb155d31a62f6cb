// The start-up reservation of the crash kernel's memory from "crashkernel=": a range of boot
// memory taken before the page allocator sees it, and named in the memory tree.
#include <norvo/kexec.h>
#include <norvo/memblock.h>
#include <norvo/ioport.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/mm.h>
#include <asm/page.h>

#define CRASH_ALIGN (16ULL << 20)
// The crash kernel must be reachable with the kernel's own linear map.
#define CRASH_ADDR_LIMIT (512ULL << 20)

void __init reserve_crashkernel(void)
{
	unsigned long long crash_size, crash_base, total_mem;
	int ret;

	total_mem = memblock_phys_mem_size();
	ret = parse_crashkernel(boot_command_line, total_mem, &crash_size, &crash_base);
	if (ret != 0 || crash_size == 0) {
		ret = parse_crashkernel_high(boot_command_line, total_mem, &crash_size, &crash_base);
		if (ret != 0 || crash_size == 0)
			return;
	}
	crash_size = PAGE_ALIGN(crash_size);
	if (crash_base == 0) {
		crash_base = memblock_find_in_range(CRASH_ALIGN, CRASH_ADDR_LIMIT, crash_size,
						    CRASH_ALIGN);
		if (!crash_base) {
			pr_info("crashkernel reservation failed - No suitable area found.\n");
			return;
		}
	} else {
		unsigned long long start;

		// Trust boundary: base and size come from the command line; a range past the
		// physical address space or wrapping is refused like one in use.
		start = crash_base + crash_size < crash_base
				? 0
				: memblock_find_in_range(crash_base, crash_base + crash_size,
							 crash_size, 1 << 20);
		if (start != crash_base) {
			pr_info("crashkernel reservation failed - memory is in use.\n");
			return;
		}
	}
	memblock_reserve(crash_base, crash_size);
	printk(KERN_INFO "Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
	       (unsigned long)(crash_size >> 20), (unsigned long)(crash_base >> 20),
	       (unsigned long)(total_mem >> 20));
	crashk_res.start = crash_base;
	crashk_res.end = crash_base + crash_size - 1;
	insert_resource(&iomem_resource, &crashk_res);
}
