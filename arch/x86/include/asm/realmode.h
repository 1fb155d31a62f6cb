// The real-mode area: the low-memory copy of the real-mode image that CPUs started by
// INIT/STARTUP run first. Its header's offsets become physical addresses when it is relocated.
#pragma once
#include <norvo/types.h>

struct real_mode_header {
	u32 text_start;
	u32 ro_end;
	u32 trampoline_start;
	u32 trampoline_status;
	u32 trampoline_header;
	u32 wakeup_start;
	u32 wakeup_header;
	u32 machine_real_restart_asm;
};
static_assert(sizeof(struct real_mode_header) == 32);

// Read by the trampoline in real mode: bytes 6-11 are the GDT pseudo-descriptor it loads, and
// `jump` the far pointer it leaves real mode through.
struct trampoline_header {
	u32 start;
	u16 gdt_pad;
	u16 gdt_limit;
	u32 gdt_base;
	u32 status;
	u32 jump_offset;
	u16 jump_selector;
	u16 idt_pad;
	u16 idt_limit;
	u32 idt_base;
} __packed;
static_assert(__builtin_offsetof(struct trampoline_header, gdt_limit) == 6);
static_assert(__builtin_offsetof(struct trampoline_header, status) == 12);
static_assert(__builtin_offsetof(struct trampoline_header, jump_offset) == 16);
static_assert(__builtin_offsetof(struct trampoline_header, idt_limit) == 24);
static_assert(sizeof(struct trampoline_header) == 30);

// Read by the resume entry in real mode; filled before each S3 but for pmode_cs and the
// signature, which belong to the image.
struct wakeup_header {
	u16 video_mode;
	u32 pmode_entry;
	u16 pmode_cs;
	u32 pmode_cr0;
	u32 pmode_cr3;
	u32 pmode_cr4;
	u32 pmode_efer_low;
	u32 pmode_efer_high;
	u64 pmode_gdt;
	u32 pmode_misc_en_low;
	u32 pmode_misc_en_high;
	u32 pmode_behavior;
	u32 realmode_flags;
	u32 real_magic;
	u32 signature;
} __packed;
static_assert(__builtin_offsetof(struct wakeup_header, pmode_gdt) == 28);
static_assert(__builtin_offsetof(struct wakeup_header, signature) == 56);

#define WAKEUP_HEADER_SIGNATURE 0x51ee1111
#define WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE 0
#define WAKEUP_BEHAVIOR_RESTORE_CR4 1
#define WAKEUP_BEHAVIOR_RESTORE_EFER 2

extern "C" {
extern struct real_mode_header *real_mode_header;
extern u32 *trampoline_cr4_features;
extern const unsigned char real_mode_blob[], real_mode_blob_end[];

void reserve_real_mode(void);
void setup_real_mode(void);
}

static inline unsigned long real_mode_size_needed(void)
{
	return (unsigned long)(real_mode_blob_end - real_mode_blob);
}
