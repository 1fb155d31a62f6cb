// setup_arch: the architecture's part of start-up, in its fixed order. Steps whose owners are not
// part of the kernel yet are absent, not imitated; each joins at its place when its owner lands.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <asm/setup.h>
#include <asm/processor.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/traps.h>
#include <asm/alternative.h>
#include <norvo/bug.h>
#include <norvo/mm.h>
#include <norvo/memblock.h>
#include <norvo/bootmem.h>

struct boot_params boot_params __aligned(4096);
char boot_command_line[COMMAND_LINE_SIZE];
static char command_line[COMMAND_LINE_SIZE];

struct screen_info screen_info;
u8 edid_info[128];
u8 apm_bios_info[20];
u8 ist_info[16];
unsigned char machine_id, machine_submodel_id, BIOS_revision;
unsigned int ROOT_DEV;
unsigned short saved_video_mode;
int bootloader_type, bootloader_version;
unsigned long max_pfn_mapped;
unsigned long _brk_start = (unsigned long)__brk_base;
unsigned long _brk_end = (unsigned long)__brk_base;

static __always_inline unsigned int new_encode_dev(unsigned int major, unsigned int minor)
{
	return (major << 20) | minor;
}

static void __init copy_boot_info(void)
{
	const struct setup_header *h = &boot_params.hdr;

	ROOT_DEV = new_encode_dev(h->root_dev >> 8, h->root_dev & 0xff);
	screen_info = boot_params.screen_info;
	memcpy(edid_info, boot_params.edid_info, sizeof(edid_info));
	memcpy(apm_bios_info, boot_params.apm_bios_info, sizeof(apm_bios_info));
	memcpy(ist_info, boot_params.ist_info, sizeof(ist_info));
	if (boot_params.sys_desc_table[0] | boot_params.sys_desc_table[1]) {
		machine_id = boot_params.sys_desc_table[2];
		machine_submodel_id = boot_params.sys_desc_table[3];
		BIOS_revision = boot_params.sys_desc_table[4];
	}
	saved_video_mode = h->vid_mode;
	bootloader_type = h->type_of_loader;
	if ((bootloader_type >> 4) == 0xe) {
		bootloader_type &= 0xf;
		bootloader_type |= (h->ext_loader_type + 0x10) << 4;
	}
	bootloader_version = bootloader_type & 0xf;
	bootloader_version |= h->ext_loader_ver << 4;
}

// The .brk area: boot page tables and small early allocations right after the BSS, taken in
// order and closed once boot memory is reserved.
void *__init extend_brk(size_t size, size_t align)
{
	size_t mask = align - 1;
	void *ret;

	BUG_ON(_brk_start == 0);
	BUG_ON(align & mask);

	_brk_end = (_brk_end + mask) & ~mask;
	BUG_ON((char *)(_brk_end + size) > __brk_limit);

	ret = (void *)_brk_end;
	_brk_end += size;
	memset(ret, 0, size);
	return ret;
}

static void __init reserve_brk(void)
{
	if (_brk_end > _brk_start)
		memblock_reserve(__pa(_brk_start), _brk_end - _brk_start);
	_brk_start = 0;
}

static void __init switch_to_swapper_pg_dir(void)
{
	// Only the kernel's quarter moves over: the identity map of the first gigabyte is not
	// needed once we run at PAGE_OFFSET.
	swapper_pg_dir[3] = initial_page_table[3];
	write_cr3(__pa(swapper_pg_dir));
	// Reloading CR3 flushes all non-global entries; with global pages, toggle PGE as well.
	if (boot_cpu_data.x86_capability[0] & (1u << 13)) {
		unsigned long cr4 = read_cr4();
		write_cr4(cr4 & ~0x80ul);
		write_cr4(cr4);
	}
}

void __init setup_arch(char **cmdline_p)
{
	memblock_reserve(__pa(_text), (unsigned long)__bss_stop - (unsigned long)_text);

	boot_cpu_data = new_cpu_data;
	switch_to_swapper_pg_dir();

	early_trap_init();
	early_cpu_init();

	copy_boot_info();

	x86_init.oem.arch_setup();

	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	x86_configure_nx();
	parse_early_param();
	x86_report_nx();

	find_low_pfn_range();

	early_alloc_pgt_buf();
	reserve_brk();
	memblock_set_current_limit(0x100000);
	memblock_x86_fill();

	printk(KERN_DEBUG "initial memory mapped: [mem 0x00000000-%#010lx]\n",
	       (max_pfn_mapped << PAGE_SHIFT) - 1);

	init_mem_mapping();
	memblock_set_current_limit((phys_addr_t)max_low_pfn_mapped << PAGE_SHIFT);

	initmem_init();

	x86_init.paging.pagetable_init();

	arch_init_ideal_nops();
}
