// The boot CPU's state kept across a hibernation image (and, later, a sleep in S3), as the
// save and restore sequences and the image's return path see it.
#pragma once

// Offsets the assembly return path uses; checked against the structures below.
#define SAVED_CONTEXT_GDT_DESC 33
#define PBE_ADDRESS 0
#define PBE_ORIG_ADDRESS 4
#define PBE_NEXT 8

#ifndef __ASSEMBLER__
#include <norvo/types.h>
#include <asm/segment.h>

struct saved_context {
	u16 es, fs, gs, ss;
	unsigned long cr0, cr2, cr3, cr4;
	u64 misc_enable;
	bool misc_enable_saved;
	struct desc_ptr gdt_desc;
	struct desc_ptr idt;
	u16 ldt;
	u16 tss;
	unsigned long tr;
	unsigned long safety;
	unsigned long return_address;
} __attribute__((packed));
static_assert(__builtin_offsetof(struct saved_context, gdt_desc) == SAVED_CONTEXT_GDT_DESC);

extern "C" {
extern struct saved_context saved_context;
// Written by swsusp_arch_suspend, read back by the image's return path after the image's pages
// are home, so they are the image's own values then: they live in saved memory.
extern unsigned long saved_context_esp, saved_context_ebp, saved_context_ebx;
extern unsigned long saved_context_esi, saved_context_edi, saved_context_eflags;
}
#endif
