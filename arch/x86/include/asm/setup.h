// Boot-time state shared by the boot entry and setup_arch.
#pragma once
#include <norvo/types.h>
#include <asm/bootparam.h>
#include <asm/x86_init.h>

extern "C" {
extern struct boot_params boot_params;
extern struct screen_info screen_info;
extern u8 edid_info[128];
extern unsigned long max_pfn_mapped;
extern unsigned long _brk_end, _brk_start;
extern unsigned int ROOT_DEV;
extern unsigned short saved_video_mode;
extern int bootloader_type, bootloader_version;
extern unsigned char machine_id, machine_submodel_id, BIOS_revision;
extern u64 initial_page_table[512];
extern u64 swapper_pg_dir[512];
extern char _text[], _stext[], _etext[], _sdata[], _edata[], __bss_start[], __bss_stop[], _end[];
extern char __brk_base[], __brk_limit[], __init_begin[], __init_end[];

void setup_arch(char **cmdline_p);
void *extend_brk(size_t size, size_t align);
void memblock_x86_fill(void);
asmlinkage void __noreturn i386_start_kernel(void);
}
