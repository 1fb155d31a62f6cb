// Boot-time state shared by the boot entry and setup_arch.
#pragma once
#include <norvo/types.h>
#include <asm/bootparam.h>
#include <asm/x86_init.h>
#include <asm/sections.h>

extern "C" {
extern struct boot_params boot_params;
extern struct screen_info screen_info;
extern u8 edid_info[128];
extern unsigned long max_pfn_mapped;
extern unsigned long max_pfn;
extern unsigned long _brk_end, _brk_start;
extern unsigned int ROOT_DEV;
extern unsigned short saved_video_mode;
extern int bootloader_type, bootloader_version;
extern unsigned char machine_id, machine_submodel_id, BIOS_revision;
extern u64 initial_page_table[512];
extern u64 swapper_pg_dir[512];

void setup_arch(char **cmdline_p);
void *extend_brk(size_t size, size_t align);
void reserve_standard_io_resources(void);
void i386_reserve_resources(void);

// The setup_data chain, for the few places that walk it: each record mapped in turn, at most
// SETUP_DATA_MAX_RECORDS of them.
#define SETUP_DATA_MAX_RECORDS E820MAX
struct setup_data *setup_data_map(u64 pa_data, u32 len);
u64 setup_data_next(const struct setup_data *data, int nr);

// Reads of /sys/kernel/boot_params: its "version" and "data" files, and the "type" and "data"
// files of setup_data record nr.
ssize_t boot_params_version_show(char *buf);
ssize_t boot_params_data_read(char *buf, loff_t off, size_t count);
ssize_t setup_data_type_show(int nr, char *buf);
ssize_t setup_data_data_read(int nr, char *buf, loff_t off, size_t count);
asmlinkage void __noreturn i386_start_kernel(void);
void reserve_ebda_region(void);
extern unsigned long reserve_low;
struct notifier_block;
int dump_kernel_offset(struct notifier_block *self, unsigned long v, void *p);
extern unsigned long initrd_start, initrd_end;
// Copies the loader's EDD data into edd.
void copy_edd(void);
// Sandy Bridge graphics: whether the function with these IDs is one, and the boot reservations
// of the memory it cannot reach when it is.
bool snb_gfx_device(u16 vendor, u16 device);
void trim_snb_memory(u16 vendor, u16 device);
}
