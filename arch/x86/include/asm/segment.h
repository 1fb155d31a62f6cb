// Descriptor-table layout: the selectors the entry code and start-up load.
#pragma once

#define GDT_ENTRIES 32
#define GDT_SIZE (GDT_ENTRIES * 8)

#define GDT_ENTRY_TLS_MIN 6
#define GDT_ENTRY_KERNEL_CS 12
#define GDT_ENTRY_KERNEL_DS 13
#define GDT_ENTRY_DEFAULT_USER_CS 14
#define GDT_ENTRY_DEFAULT_USER_DS 15
#define GDT_ENTRY_TSS 16
#define GDT_ENTRY_LDT 17
#define GDT_ENTRY_ESPFIX_SS 26
#define GDT_ENTRY_PERCPU 27
#define GDT_ENTRY_STACK_CANARY 28
#define GDT_ENTRY_DOUBLEFAULT_TSS 31

#define __KERNEL_CS (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS (GDT_ENTRY_KERNEL_DS * 8)
#define __USER_CS (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)
#define __USER_DS (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)
#define GDT_ENTRY_TSS_SEL (GDT_ENTRY_TSS * 8)
#define __ESPFIX_SS (GDT_ENTRY_ESPFIX_SS * 8)
#define __KERNEL_PERCPU (GDT_ENTRY_PERCPU * 8)
#define __KERNEL_STACK_CANARY (GDT_ENTRY_STACK_CANARY * 8)

// The boot GDT used between the loader's jump and the switch to the per-CPU GDT.
#define GDT_ENTRY_BOOT_CS 2
#define GDT_ENTRY_BOOT_DS 3
#define __BOOT_CS (GDT_ENTRY_BOOT_CS * 8)
#define __BOOT_DS (GDT_ENTRY_BOOT_DS * 8)

#define NUM_EXCEPTION_VECTORS 32
// Exceptions for which the processor pushes an error code.
#define EXCEPTION_ERRCODE_MASK 0x00027d00
#define EARLY_IDT_HANDLER_SIZE 9

#ifndef __ASSEMBLER__
#include <norvo/types.h>
#include <asm/percpu.h>

struct desc_struct {
	u32 a, b;
};
struct desc_ptr {
	u16 size;
	unsigned long address;
} __packed;

struct gate_struct {
	u16 offset_low;
	u16 segment;
	u8 reserved;
	u8 type_attr;
	u16 offset_high;
};
static_assert(sizeof(struct desc_struct) == 8);
static_assert(sizeof(struct gate_struct) == 8);

// The stack-protector segment's target: the canary sits at offset 20, where every protected
// function reads it through gs.
struct stack_canary {
	char __pad[20];
	unsigned long canary;
};
static_assert(__builtin_offsetof(struct stack_canary, canary) == 20);

extern "C" {
// Per CPU: the GDT and the canary record its stack-protector entry points at. The linked copies
// serve the boot CPU until setup_per_cpu_areas moves it to its own; every CPU's copy starts as a
// copy of them.
DECLARE_PER_CPU(struct desc_struct[GDT_ENTRIES], gdt_page);
DECLARE_PER_CPU(struct stack_canary, stack_canary);
extern struct gate_struct idt_table[256];
extern struct desc_ptr early_gdt_descr, idt_descr;
}

static inline struct desc_struct *get_cpu_gdt_table(unsigned int cpu)
{
	return per_cpu(gdt_page, cpu);
}
#endif
