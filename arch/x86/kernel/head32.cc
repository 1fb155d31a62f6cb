// The boot CPU's first C code: tidy the copied boot parameters, pick the subarchitecture's
// defaults, report early exceptions, and go on to start_kernel.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/memblock.h>
#include <asm/setup.h>
#include <asm/e820.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/io_apic.h>

// The frame that head_32.S builds before calling early_idt_report, lowest address first.
struct early_idt_frame {
	unsigned long bx, bp, si, di;
	unsigned long es, ds, dx, cx, ax;
	unsigned long vector, error_code;
	unsigned long ip, cs, flags;
};

// Fields a loader that sets the sentinel may have copied without understanding them.
static void __init sanitize_boot_params(struct boot_params *bp)
{
	if (!bp->sentinel)
		return;
	u8 *p = (u8 *)bp;
	memset(p + 0x0c0, 0, 0x1c0 - 0x0c0);
	memset(p + 0x1eb, 0, 0x1f1 - 0x1eb);
	memset(p + 0x268, 0, 0x290 - 0x268);
	memset(p + 0xcd0, 0, 0xd00 - 0xcd0);
	memset(p + 0xeec, 0, 0x1000 - 0xeec);
}

#define BIOS_LOWMEM_KILOBYTES 0x413
#define BIOS_EBDA_SEGMENT 0x40e
// Neither value is believed below 128 KB: such readings are broken firmware, not a small machine.
#define INSANE_CUTOFF 0x20000
#define LOWMEM_CAP 0x9f000

// The extended BIOS data area and whatever else the BIOS keeps below 1 MB stay the BIOS's.
void __init reserve_ebda_region(void)
{
	unsigned int lowmem = *(const u16 *)__va(BIOS_LOWMEM_KILOBYTES) << 10;
	unsigned int ebda_addr = *(const u16 *)__va(BIOS_EBDA_SEGMENT) << 4;

	if (ebda_addr < INSANE_CUTOFF)
		ebda_addr = LOWMEM_CAP;
	if (lowmem < INSANE_CUTOFF)
		lowmem = LOWMEM_CAP;
	lowmem = min(lowmem, ebda_addr);
	lowmem = min(lowmem, (unsigned int)LOWMEM_CAP);
	memblock_reserve(lowmem, BIOS_END - lowmem);
}

asmlinkage void __init __noreturn i386_start_kernel(void)
{
	// The loader may hand over a line that fills all 2048 bytes without a terminator: nothing
	// may read past the copy.
	boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';

	sanitize_boot_params(&boot_params);

	switch (boot_params.hdr.hardware_subarch) {
	case X86_SUBARCH_INTEL_MID:
	case X86_SUBARCH_CE4100:
		break;
	default:
		x86_init.resources.reserve_resources = i386_reserve_resources;
		x86_init.mpparse.setup_ioapic_ids = setup_ioapic_ids_from_mpc;
		reserve_ebda_region();
		break;
	}

	start_kernel();
}

extern "C" void __noreturn early_idt_report(struct early_idt_frame *f);

void early_idt_report(struct early_idt_frame *f)
{
	unsigned long *stack = (unsigned long *)(f + 1);

	printk("BUG: Int %d: CR2 %p\n"
	       "     EDI %p  ESI %p  EBP %p  EBX %p\n"
	       "     ESP %p   ES %p   DS %p\n"
	       "     EDX %p  ECX %p  EAX %p\n"
	       "     vec %p  err %p  EIP %p   CS %p  flg %p\n",
	       (int)f->vector, (void *)read_cr2(), (void *)f->di, (void *)f->si, (void *)f->bp,
	       (void *)f->bx, (void *)stack, (void *)(f->es & 0xffff), (void *)(f->ds & 0xffff),
	       (void *)f->dx, (void *)f->cx, (void *)f->ax, (void *)f->vector,
	       (void *)f->error_code, (void *)f->ip, (void *)(f->cs & 0xffff), (void *)f->flags);
	printk("Stack: %p %p %p %p %p %p %p %p\n"
	       "       %p %p %p %p %p %p %p %p\n"
	       "       %p %p %p %p %p %p %p %p\n",
	       (void *)stack[0], (void *)stack[1], (void *)stack[2], (void *)stack[3],
	       (void *)stack[4], (void *)stack[5], (void *)stack[6], (void *)stack[7],
	       (void *)stack[8], (void *)stack[9], (void *)stack[10], (void *)stack[11],
	       (void *)stack[12], (void *)stack[13], (void *)stack[14], (void *)stack[15],
	       (void *)stack[16], (void *)stack[17], (void *)stack[18], (void *)stack[19],
	       (void *)stack[20], (void *)stack[21], (void *)stack[22], (void *)stack[23]);
	dump_stack();
	for (;;)
		native_halt();
}

