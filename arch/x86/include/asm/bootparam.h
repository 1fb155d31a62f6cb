// The boot-parameter page ("zero page") as the boot loader hands it over: byte for byte.
#pragma once
#include <norvo/types.h>

// The table inside the page has room for exactly this many entries: 128 * 20 bytes = 0xa00, which
// runs from 0x2d0 to 0xcd0. Another value would shift the fields after it and trip the layout
// asserts below.
#define E820MAX 128
#define E820_X_MAX (E820MAX + 3)

// Values of setup_data.type, which decides how the bytes in data[] are to be read.
#define SETUP_NONE 0
#define SETUP_E820_EXT 1
#define SETUP_DTB 2
#define SETUP_PCI 3
#define SETUP_EFI 4

// Values of hdr.hardware_subarch. X86_NR_SUBARCHS is a count, not a platform, so a valid number is
// below it.
#define X86_SUBARCH_PC 0
#define X86_SUBARCH_LGUEST 1
#define X86_SUBARCH_XEN 2
#define X86_SUBARCH_INTEL_MID 3
#define X86_SUBARCH_CE4100 4
#define X86_NR_SUBARCHS 5

// Bit masks within hdr.loadflags, to be tested with & because several may be set at once.
#define LOADED_HIGH (1 << 0)
#define KASLR_FLAG (1 << 1)
#define KEEP_SEGMENTS (1 << 6)

#ifndef __ASSEMBLER__
// Packing fixes the entry at 20 bytes; with u64 aligned to 8 it would be padded to 24 and each
// entry after the first would be read from the wrong place.
struct e820entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;

// A node of a singly linked list that starts at hdr.setup_data. The links are physical addresses,
// 0 ends the list, and len counts only data[], not the 16 bytes before it.
struct setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[];
};

// Begins at the odd offset 0x1f1 of the page, so root_flags falls on 0x1f2. Without packing, the
// compiler would insert a byte after setup_sects and displace the rest.
struct setup_header {
	u8 setup_sects;
	u16 root_flags;
	u32 syssize;
	u16 ram_size;
	u16 vid_mode;
	u16 root_dev;
	u16 boot_flag;
	u16 jump;
	u32 header;
	u16 version;
	u32 realmode_swtch;
	u16 start_sys;
	u16 kernel_version;
	u8 type_of_loader;
	u8 loadflags;
	u16 setup_move_size;
	u32 code32_start;
	u32 ramdisk_image;
	u32 ramdisk_size;
	u32 bootsect_kludge;
	u16 heap_end_ptr;
	u8 ext_loader_ver;
	u8 ext_loader_type;
	u32 cmd_line_ptr;
	u32 initrd_addr_max;
	u32 kernel_alignment;
	u8 relocatable_kernel;
	u8 min_alignment;
	u16 xloadflags;
	u32 cmdline_size;
	u32 hardware_subarch;
	u64 hardware_subarch_data;
	u32 payload_offset;
	u32 payload_length;
	u64 setup_data;
	u64 pref_address;
	u32 init_size;
	u32 handover_offset;
} __packed;

struct screen_info {
	u8 orig_x;
	u8 orig_y;
	u16 ext_mem_k;
	u16 orig_video_page;
	u8 orig_video_mode;
	u8 orig_video_cols;
	u8 flags;
	u8 unused2;
	u16 orig_video_ega_bx;
	u16 unused3;
	u8 orig_video_lines;
	u8 orig_video_isVGA;
	u16 orig_video_points;
	u16 lfb_width;
	u16 lfb_height;
	u16 lfb_depth;
	u32 lfb_base;
	u32 lfb_size;
	u16 cl_magic, cl_offset;
	u16 lfb_linelength;
	u8 red_size;
	u8 red_pos;
	u8 green_size;
	u8 green_pos;
	u8 blue_size;
	u8 blue_pos;
	u8 rsvd_size;
	u8 rsvd_pos;
	u16 vesapm_seg;
	u16 vesapm_off;
	u16 pages;
	u16 vesa_attributes;
	// Falls at offset 0x36, which is not a multiple of 4, so it depends on the packing.
	u32 capabilities;
	u32 ext_lfb_base;
	u8 _reserved[2];
} __packed;

struct efi_info {
	u32 efi_loader_signature;
	u32 efi_systab;
	u32 efi_memdesc_size;
	u32 efi_memdesc_version;
	u32 efi_memmap;
	u32 efi_memmap_size;
	// Upper 32 bits of efi_systab, as efi_memmap_hi is for efi_memmap.
	u32 efi_systab_hi;
	u32 efi_memmap_hi;
};

struct boot_params {
	struct screen_info screen_info; /* 0x000 */
	u8 apm_bios_info[20]; /* 0x040 */
	u8 _pad2[4]; /* 0x054 */
	u64 tboot_addr; /* 0x058 */
	u8 ist_info[16]; /* 0x060 */
	u8 _pad3[16]; /* 0x070 */
	u8 hd0_info[16]; /* 0x080 */
	u8 hd1_info[16]; /* 0x090 */
	u8 sys_desc_table[16]; /* 0x0a0 */
	u8 olpc_ofw_header[16]; /* 0x0b0 */
	// The three ext_ fields hold the upper 32 bits of hdr.ramdisk_image, hdr.ramdisk_size and
	// hdr.cmd_line_ptr.
	u32 ext_ramdisk_image; /* 0x0c0 */
	u32 ext_ramdisk_size; /* 0x0c4 */
	u32 ext_cmd_line_ptr; /* 0x0c8 */
	u8 _pad4[116]; /* 0x0cc */
	u8 edid_info[128]; /* 0x140 */
	struct efi_info efi_info; /* 0x1c0 */
	u32 alt_mem_k; /* 0x1e0 */
	u32 scratch; /* 0x1e4 */
	// Number of used slots in e820_map. The byte can hold 255 but the table ends at E820MAX, so a
	// reader must bound its index by that.
	u8 e820_entries; /* 0x1e8 */
	u8 eddbuf_entries; /* 0x1e9 */
	u8 edd_mbr_sig_buf_entries; /* 0x1ea */
	u8 kbd_status; /* 0x1eb */
	u8 _pad5[3]; /* 0x1ec */
	u8 sentinel; /* 0x1ef */
	u8 _pad6[1]; /* 0x1f0 */
	struct setup_header hdr; /* 0x1f1 */
	// Takes up whatever the header leaves before 0x290: 0x290 - 0x1f1 - 0x77 = 0x28 bytes now. A
	// longer header shrinks this pad instead of moving edd_mbr_sig_buffer.
	u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
	u32 edd_mbr_sig_buffer[16]; /* 0x290 */
	struct e820entry e820_map[E820MAX]; /* 0x2d0 */
	u8 _pad8[48]; /* 0xcd0 */
	u8 eddbuf[6 * 82]; /* 0xd00 */
	u8 _pad9[276]; /* 0xeec */
} __packed;

static_assert(sizeof(struct e820entry) == 20);
static_assert(sizeof(struct screen_info) == 64);
static_assert(sizeof(struct setup_header) == 0x268 - 0x1f1);
static_assert(sizeof(struct boot_params) == 4096);
static_assert(__builtin_offsetof(struct boot_params, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(struct boot_params, sentinel) == 0x1ef);
static_assert(__builtin_offsetof(struct boot_params, hdr) == 0x1f1);
static_assert(__builtin_offsetof(struct boot_params, hdr.version) == 0x206);
static_assert(__builtin_offsetof(struct boot_params, hdr.type_of_loader) == 0x210);
static_assert(__builtin_offsetof(struct boot_params, hdr.ramdisk_image) == 0x218);
static_assert(__builtin_offsetof(struct boot_params, hdr.cmd_line_ptr) == 0x228);
static_assert(__builtin_offsetof(struct boot_params, hdr.hardware_subarch) == 0x23c);
static_assert(__builtin_offsetof(struct boot_params, hdr.setup_data) == 0x250);
static_assert(__builtin_offsetof(struct boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(__builtin_offsetof(struct boot_params, e820_map) == 0x2d0);
static_assert(__builtin_offsetof(struct boot_params, eddbuf) == 0xd00);
#endif
