// The real-mode area: a page-aligned range below 1 MB, reserved before the page allocator exists,
// that holds the relocated real-mode image for the life of the system (CPUs started later by
// hot-plug run it too). Written once at boot; afterwards only the trampoline header's `start`
// and status word change, under the CPU bring-up serialisation.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/memblock.h>
#include <norvo/mm.h>
#include <asm/page.h>
#include <asm/segment.h>
#include <asm/realmode.h>
#include <asm/pgtable.h>

struct real_mode_header *real_mode_header;
// The 32-bit trampoline header has no CR4 copy: the pointer stays null.
u32 *trampoline_cr4_features;

extern "C" {
extern const char startup_32_smp[];
extern const char wakeup_jump_segment[];
extern const u64 boot_gdt[];
}

void __init reserve_real_mode(void)
{
	unsigned long size = PAGE_ALIGN(real_mode_size_needed());
	phys_addr_t mem = memblock_find_in_range(0, 1 << 20, size, PAGE_SIZE);

	if (!mem)
		panic("Cannot allocate trampoline\n");
	real_mode_header = (struct real_mode_header *)__va(mem);
	memblock_reserve(mem, size);
	printk(KERN_DEBUG "Base memory trampoline at [%p] %llx size %lu\n", real_mode_header,
	       (unsigned long long)mem, size);
}

void __init setup_real_mode(void)
{
	unsigned long size = PAGE_ALIGN(real_mode_size_needed());
	u32 base = (u32)__pa(real_mode_header);
	u32 *field = (u32 *)real_mode_header;
	struct trampoline_header *th;

	memset(real_mode_header, 0, size);
	memcpy(real_mode_header, real_mode_blob, real_mode_size_needed());
	// Every header field that names a place in the image becomes its physical address; the
	// absent entries stay 0.
	for (unsigned int i = 0; i < sizeof(*real_mode_header) / sizeof(u32); i++)
		if (field[i])
			field[i] += base;

	// The resume entry's far jump to the area's own segment (the area lies below 1 MB).
	*(u16 *)((char *)real_mode_header + (wakeup_jump_segment - (const char *)real_mode_blob)) =
		(u16)(base >> 4);

	th = (struct trampoline_header *)__va(real_mode_header->trampoline_header);
	th->start = (u32)__pa(startup_32_smp);
	th->gdt_limit = __BOOT_DS + 7;
	th->gdt_base = (u32)__pa(boot_gdt);
	th->jump_offset = th->start;
	th->jump_selector = __BOOT_CS;
}

// The resume entry runs its last instructions with paging already on, from this area's own
// address, through the initial page table, which shares the kernel's mapping of low memory:
// the code page must be executable there. (Started CPUs leave it with paging still off.)
static int __init set_real_mode_permissions(void)
{
	unsigned long text = (unsigned long)__va(real_mode_header->text_start);
	unsigned long end = (unsigned long)__va(real_mode_header->ro_end);

	set_memory_x(text & PAGE_MASK, (int)((PAGE_ALIGN(end) - (text & PAGE_MASK)) >> PAGE_SHIFT));
	return 0;
}
early_initcall(set_real_mode_permissions);
