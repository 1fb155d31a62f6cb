// The boot CPU's descriptor tables: the GDT template every CPU starts from, and the record that
// the stack-protector segment points at.
#include <norvo/types.h>
#include <asm/segment.h>
#include <asm/processor.h>

#define GDT_ENTRY_INIT(a, b) { a, b }

// Descriptor words are low word first; the meaning of each entry is fixed by the entry code.
struct desc_struct gdt_page[GDT_ENTRIES] __aligned(4096) = {
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},		/* 0-11: null, TLS, unused */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cf9a00),			/* 12: kernel code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cf9200),			/* 13: kernel data */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cffa00),			/* 14: user code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cff200),			/* 15: user data */
	{},							/* 16: TSS */
	{},							/* 17: LDT */
	GDT_ENTRY_INIT(0x0000ffff, 0x00409a00),			/* 18: PnP BIOS 32-bit code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00009a00),			/* 19: PnP BIOS 16-bit code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00009200),			/* 20: PnP BIOS 16-bit data */
	GDT_ENTRY_INIT(0x00000000, 0x00009200),			/* 21: PnP BIOS 16-bit data */
	GDT_ENTRY_INIT(0x00000000, 0x00009200),			/* 22: PnP BIOS 16-bit data */
	GDT_ENTRY_INIT(0x0000ffff, 0x00409a00),			/* 23: 32-bit code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00009a00),			/* 24: 16-bit code */
	GDT_ENTRY_INIT(0x0000ffff, 0x00409200),			/* 25: 32-bit data */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cf9200),			/* 26: espfix stack */
	GDT_ENTRY_INIT(0x0000ffff, 0x00cf9200),			/* 27: per-CPU data */
	GDT_ENTRY_INIT(0x00000018, 0x00409000),			/* 28: stack protector */
	{}, {},							/* 29-30 */
	{},							/* 31: double-fault TSS */
};
static_assert(sizeof(gdt_page) == 32 * 8);

struct stack_canary stack_canary;

struct cpuinfo_x86 new_cpu_data;
struct cpuinfo_x86 boot_cpu_data;
// CR4 to load at entry: physical address extension from the first instruction on.
unsigned long mmu_cr4_features = 0x20;
