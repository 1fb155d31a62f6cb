/*
 * The real-mode image: what a CPU woken by INIT/STARTUP runs before it can reach the kernel.
 *
 * The image is data to the kernel: setup_real_mode copies it to a page-aligned area below 1 MB
 * and relocates it there. Page 0 holds real_mode_header (eight u32 image offsets, made physical
 * by relocation); page 1 the code; page 2 the trampoline_header, the status word and the
 * trampoline's zero IDT.
 *
 * Contract at trampoline_start: real mode, CS = (area + 0x1000) >> 4, IP = 0, interrupts in any
 * state, no stack. Leaves in 32-bit protected mode, paging off, CS = __BOOT_CS, EAX = the
 * header's `start`, at `start` (startup_32_smp). The code uses only CS-relative data, so only
 * the far pointer and the GDT base need the area's address.
 */
#include <norvo/linkage.h>
#include <asm/segment.h>

#define RM_TEXT 0x1000
#define RM_DATA 0x2000

	.section ".rodata", "a"
	.balign 4096
GLOBAL(real_mode_blob)
rm_base:
	/* real_mode_header: offsets here, physical addresses once relocated. */
	.long RM_TEXT				/* text_start */
	.long RM_TEXT + (tr_end - tr_code)	/* ro_end */
	.long RM_TEXT				/* trampoline_start */
	.long RM_DATA + 12			/* trampoline_status */
	.long RM_DATA				/* trampoline_header */
	.long 0					/* wakeup_start: no resume entry yet */
	.long 0					/* wakeup_header */
	.long 0					/* machine_real_restart_asm: no restart entry yet */
	.fill RM_TEXT - (. - rm_base), 1, 0

	.code16
tr_code:
	cli
	wbinvd
	movw %cs, %ax
	movw %ax, %ds

	/* Data offsets below are from CS, one page before the data page. */
	movl (RM_DATA - RM_TEXT), %eax
	movl $0xA5A5A5A5, (RM_DATA - RM_TEXT + 12)

	lidtl (RM_DATA - RM_TEXT + 24)
	lgdtl (RM_DATA - RM_TEXT + 6)

	movw $1, %dx
	lmsw %dx
	/* Far pointer {start, __BOOT_CS} filled by setup_real_mode at +16 of the header. */
	ljmpl *(RM_DATA - RM_TEXT + 16)
tr_end:
	.code32
	.fill RM_DATA - (. - rm_base), 1, 0

	/*
	 * trampoline_header: start, gdt_pad, gdt_limit, gdt_base; the status word; the far pointer
	 * {start, __BOOT_CS} into protected mode; the trampoline's IDT (limit 0, base 0).
	 */
	.long 0
	.word 0
	.word 0
	.long 0
	.long 0
	.long 0
	.word __BOOT_CS
	.word 0
	.word 0
	.long 0
	.fill 4096 - 30, 1, 0
GLOBAL(real_mode_blob_end)
