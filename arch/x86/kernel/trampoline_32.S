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
 *
 * Contract at machine_real_restart_asm (restart through the BIOS): 32-bit protected mode, flat
 * segments, paging on the initial page table (this area mapped one-to-one), interrupts off,
 * EBX = the area's physical address, no usable stack. Leaves paging and protected mode and jumps
 * to the BIOS reset vector; does not return. Nothing else knows where the area lies, so the
 * code writes its own segment bases, with paging off, where no page protection applies.
 *
 * Contract at wakeup_start (the firmware waking vector after S3): real mode, CS:IP any split of
 * the entry's address, no stack, the chipset freshly reset. The entry's far jump is the one
 * instruction setup_real_mode patches: it carries the area's segment. The kernel filled wakeup_header
 * before it slept; this code restores what paging needs from it (CR4, EFER, MISC_ENABLE, the
 * kernel's GDT) and leaves with paging on the initial page table, which maps this area at its
 * physical address and the kernel at PAGE_OFFSET, through the far pointer {pmode_entry,
 * pmode_cs} to wakeup_pmode_return.
 */
#include <norvo/linkage.h>
#include <asm/segment.h>

#define RM_TEXT 0x1000
#define RM_DATA 0x2000
#define RM_STACK_TOP 0x3000

/* wakeup_header, in the data page after the trampoline header. */
#define WH (RM_DATA + 0x40)
#define WH_VIDEO_MODE (WH + 0)
#define WH_PMODE_ENTRY (WH + 2)
#define WH_PMODE_CR0 (WH + 8)
#define WH_PMODE_CR3 (WH + 12)
#define WH_PMODE_CR4 (WH + 16)
#define WH_PMODE_EFER (WH + 20)
#define WH_PMODE_GDT (WH + 28)
#define WH_PMODE_MISC_EN (WH + 36)
#define WH_PMODE_BEHAVIOR (WH + 44)
#define WH_REALMODE_FLAGS (WH + 48)
#define WH_REAL_MAGIC (WH + 52)
#define WH_SIGNATURE (WH + 56)

#define WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE 1
#define WAKEUP_BEHAVIOR_RESTORE_CR4 2
#define WAKEUP_BEHAVIOR_RESTORE_EFER 4
#define REALMODE_S3_BIOS 1
#define REALMODE_S3_MODE 2
#define REALMODE_S3_BEEP 4

	.section ".rodata", "a"
	.balign 4096
GLOBAL(real_mode_blob)
rm_base:
	/* real_mode_header: offsets here, physical addresses once relocated. */
	.long RM_TEXT				/* text_start */
	.long RM_TEXT + (wk_end - tr_code)	/* ro_end */
	.long RM_TEXT				/* trampoline_start */
	.long RM_DATA + 12			/* trampoline_status */
	.long RM_DATA				/* trampoline_header */
	.long RM_TEXT + (wakeup_code - tr_code)	/* wakeup_start */
	.long WH				/* wakeup_header */
	.long RM_TEXT + (machine_real_restart_asm - tr_code)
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

	.balign 16
wakeup_code:
	cli
	cld
	/*
	 * The firmware may enter with any segment:offset split of this address, and with no stack:
	 * a far jump to the image's own segment, which setup_real_mode writes into the instruction.
	 */
	.byte 0xea
	.word RM_TEXT + (2f - tr_code)
GLOBAL(wakeup_jump_segment)
	.word 0
2:	movw %cs, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %ss
	movl $RM_STACK_TOP, %esp
	/* A header the kernel did not fill is no state to resume into. */
	cmpl $0x12345678, WH_REAL_MAGIC
	jne bogus_real_magic

	/* Fast A20: the kernel lives above 1 MB. */
	inb $0x92, %al
	orb $0x02, %al
	andb $~0x01, %al
	outb %al, $0x92

	testl $REALMODE_S3_BEEP, WH_REALMODE_FLAGS
	jz 3f
	call beep
3:
	testl $REALMODE_S3_BIOS, WH_REALMODE_FLAGS
	jz 4f
	/* The video BIOS's own initialisation entry; it may leave any data segment behind. */
	lcallw $0xc000, $3
	movw %cs, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %ss
	movl $RM_STACK_TOP, %esp
4:
	testl $REALMODE_S3_MODE, WH_REALMODE_FLAGS
	jz 5f
	/* Modes from 0x100 on are VESA numbers, the others VGA BIOS modes. */
	movw WH_VIDEO_MODE, %bx
	cmpw $0x100, %bx
	jb 6f
	movw $0x4f02, %ax
	int $0x10
	jmp 7f
6:	movzbw %bl, %ax
	int $0x10
7:	movw %cs, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %ss
	movl $RM_STACK_TOP, %esp
5:
	/*
	 * Protected mode with paging in one step: CR4 (PAE) and EFER (NX) first, since the
	 * kernel's page tables use both, then CR3 and CR0.
	 */
	lgdtl WH_PMODE_GDT
	testl $WAKEUP_BEHAVIOR_RESTORE_CR4, WH_PMODE_BEHAVIOR
	jz 1f
	movl WH_PMODE_CR4, %eax
	movl %eax, %cr4
1:	testl $WAKEUP_BEHAVIOR_RESTORE_EFER, WH_PMODE_BEHAVIOR
	jz 1f
	movl $0xc0000080, %ecx
	movl WH_PMODE_EFER, %eax
	movl WH_PMODE_EFER + 4, %edx
	wrmsr
1:	testl $WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE, WH_PMODE_BEHAVIOR
	jz 1f
	movl $0x1a0, %ecx
	movl WH_PMODE_MISC_EN, %eax
	movl WH_PMODE_MISC_EN + 4, %edx
	wrmsr
1:	movl WH_PMODE_CR3, %eax
	movl %eax, %cr3
	movl WH_PMODE_CR0, %eax
	movl %eax, %cr0
	/* This code and its data are identity-mapped: the fetch and the pointer still work. */
	ljmpl *WH_PMODE_ENTRY

bogus_real_magic:
	hlt
	jmp bogus_real_magic

/* A short tone on the PC speaker: proof on a machine without a console that the wake-up ran. */
beep:
	movb $0xb6, %al
	outb %al, $0x43
	movw $1193, %ax				/* about 1 kHz */
	outb %al, $0x42
	movb %ah, %al
	outb %al, $0x42
	inb $0x61, %al
	orb $0x03, %al
	outb %al, $0x61
	movl $0x40000, %ecx
1:	outb %al, $0x80
	loopl 1b
	inb $0x61, %al
	andb $~0x03, %al
	outb %al, $0x61
	ret

	.code32
	.balign 16
machine_real_restart_asm:
	movl %cr0, %ecx
	andl $0x7fffffff, %ecx
	movl %ecx, %cr0
	xorl %ecx, %ecx
	movl %ecx, %cr3
	movl %ebx, %ecx
	movw %cx, (rr_gdt + 8 + 2 - rm_base)(%ebx)
	movw %cx, (rr_gdt + 16 + 2 - rm_base)(%ebx)
	shrl $16, %ecx
	movb %cl, (rr_gdt + 8 + 4 - rm_base)(%ebx)
	movb %cl, (rr_gdt + 16 + 4 - rm_base)(%ebx)
	leal (rr_gdt - rm_base)(%ebx), %ecx
	movl %ecx, (rr_gdtr + 2 - rm_base)(%ebx)
	movl %ebx, %ecx
	shrl $4, %ecx
	movw %cx, (rr_real_seg - rm_base)(%ebx)
	lgdtl (rr_gdtr - rm_base)(%ebx)
	/* 16-bit protected mode first: real mode keeps the segment limits loaded here (64 KB). */
	ljmpl $8, $(rr_pm16 - rm_base)
	.code16
rr_pm16:
	movw $0x10, %cx
	movw %cx, %ds
	movw %cx, %es
	movw %cx, %fs
	movw %cx, %gs
	movw %cx, %ss
	movl $RM_STACK_TOP, %esp
	movl %cr0, %ecx
	andl $0x00000010, %ecx
	movl %ecx, %cr0
	.byte 0xea
	.word rr_real - rm_base
rr_real_seg:
	.word 0
rr_real:
	movw %cs, %cx
	movw %cx, %ss
	xorw %cx, %cx
	movw %cx, %ds
	movw %cx, %es
	movw %cx, %fs
	movw %cx, %gs
	lidtw %cs:(rr_idtr - rm_base)
	ljmpw $0xf000, $0xfff0

	.balign 8
rr_gdt:
	.quad 0
	.quad 0x00009b000000ffff		/* 16-bit code at the area, 64 KB */
	.quad 0x000093000000ffff		/* 16-bit data at the area, 64 KB */
rr_gdtr:
	.word 3 * 8 - 1
	.long 0
rr_idtr:
	.word 0x3ff				/* the BIOS's interrupt vectors at 0 */
	.long 0
wk_end:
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
	.fill WH - RM_DATA - 30, 1, 0

	/* wakeup_header: filled by the kernel before S3 but for pmode_cs and the signature. */
	.word 0					/* video_mode */
	.long 0					/* pmode_entry */
	.word __KERNEL_CS			/* pmode_cs */
	.long 0, 0, 0				/* pmode_cr0, pmode_cr3, pmode_cr4 */
	.long 0, 0				/* pmode_efer_low, pmode_efer_high */
	.quad 0					/* pmode_gdt */
	.long 0, 0				/* pmode_misc_en_low, pmode_misc_en_high */
	.long 0					/* pmode_behavior */
	.long 0					/* realmode_flags */
	.long 0					/* real_magic */
	.long 0x51ee1111			/* signature */
	/* The rest of the page is the wake-up code's stack. */
	.fill RM_STACK_TOP - (. - rm_base), 1, 0
GLOBAL(real_mode_blob_end)
