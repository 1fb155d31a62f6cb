// Building and loading descriptors: IDT gates, the TSS descriptor, and the GDT/IDT/TR registers.
#pragma once
#include <norvo/types.h>
#include <asm/segment.h>

#define GATE_INTERRUPT 0xe
#define GATE_TRAP 0xf
#define GATE_TASK 0x5
#define DESC_TSS 0x9

#define IDT_ENTRIES 256

static inline void pack_gate(struct gate_struct *gate, unsigned char type, unsigned long base,
			     unsigned dpl, unsigned flags, unsigned short seg)
{
	(void)flags;
	gate->offset_low = (u16)base;
	gate->segment = seg;
	gate->reserved = 0;
	gate->type_attr = (u8)(0x80 | (dpl << 5) | type);
	gate->offset_high = (u16)(base >> 16);
}

static inline unsigned long gate_offset(const struct gate_struct *g)
{
	return g->offset_low | ((unsigned long)g->offset_high << 16);
}

// A system-segment descriptor (TSS) with byte granularity.
static inline void set_tssldt_descriptor(struct desc_struct *d, unsigned long addr, unsigned type,
					 unsigned size)
{
	d->a = ((addr & 0xffff) << 16) | (size & 0xffff);
	d->b = ((addr >> 16) & 0xff) | (0x80u << 8) | (type << 8) | (size & 0xf0000) |
	       (addr & 0xff000000);
}

static inline unsigned long get_desc_base(const struct desc_struct *d)
{
	return (d->a >> 16) | ((d->b & 0xff) << 16) | (d->b & 0xff000000);
}
static inline unsigned long get_desc_limit(const struct desc_struct *d)
{
	return (d->a & 0xffff) | (d->b & 0xf0000);
}
static inline void set_desc_base(struct desc_struct *d, unsigned long base)
{
	d->a = (d->a & 0xffff) | ((base & 0xffff) << 16);
	d->b = (d->b & 0x00ffff00) | ((base >> 16) & 0xff) | (base & 0xff000000);
}

static inline void native_load_idt(const struct desc_ptr *dtr) { asm volatile("lidt %0" : : "m"(*dtr)); }
static inline void native_load_gdt(const struct desc_ptr *dtr) { asm volatile("lgdt %0" : : "m"(*dtr)); }
static inline void native_store_idt(struct desc_ptr *dtr) { asm volatile("sidt %0" : "=m"(*dtr)); }
static inline void native_store_gdt(struct desc_ptr *dtr) { asm volatile("sgdt %0" : "=m"(*dtr)); }
static inline void load_TR_desc(void) { asm volatile("ltr %w0" : : "q"(GDT_ENTRY_TSS * 8)); }
static inline unsigned long native_store_tr(void)
{
	unsigned long tr;
	asm volatile("str %0" : "=r"(tr));
	return tr & 0xffff;
}
static inline void load_LDT_null(void) { asm volatile("lldt %w0" : : "q"(0)); }
#define load_idt(dtr) native_load_idt(dtr)
#define load_gdt(dtr) native_load_gdt(dtr)
#define store_idt(dtr) native_store_idt(dtr)
#define store_gdt(dtr) native_store_gdt(dtr)

extern "C" {
extern struct gate_struct trace_idt_table[IDT_ENTRIES];
extern struct desc_ptr trace_idt_descr;
extern unsigned long used_vectors[IDT_ENTRIES / 32];
extern int first_system_vector;
extern int trace_idt_ctr;

// Writes the gate into both IDTs (the tracing table differs only where a tracing stub exists).
void set_intr_gate(unsigned int n, const void *addr);
void set_trace_intr_gate(unsigned int n, const void *addr);
void set_system_intr_gate(unsigned int n, const void *addr);
void set_system_trap_gate(unsigned int n, const void *addr);
void set_task_gate(unsigned int n, unsigned int gdt_entry);
void alloc_intr_gate(unsigned int n, const void *addr);
void alloc_system_vector(int vector);
void load_current_idt(void);
void switch_idt(void *unused);
}

static inline int test_used_vector(unsigned int v)
{
	return (used_vectors[v / 32] >> (v % 32)) & 1;
}
static inline void set_used_vector(unsigned int v) { used_vectors[v / 32] |= 1ul << (v % 32); }
