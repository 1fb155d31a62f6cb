/*
 * The boot CPU's way into S3 and back.
 *
 * do_suspend_lowlevel (C calling convention, no arguments, interrupts off, other CPUs offline):
 * saves the processor state and the callee-saved registers, stack pointer and flags, records
 * ret_point as the place to resume, and asks for sleep state 3. A refused sleep returns from
 * the request and goes to ret_point itself; after a real sleep the firmware runs the real-mode
 * wake-up code, which enters wakeup_pmode_return in protected mode with paging on the initial
 * page table. Either way ret_point restores the state and returns the sleep request's status
 * (0 after a real wake-up, which never returns from the request).
 */
#include <norvo/linkage.h>
#include <asm/segment.h>

#define SAVED_MAGIC 0x12345678

	.text

ENTRY(wakeup_pmode_return)
	movw	$__KERNEL_DS, %ax
	movw	%ax, %ss
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	lidt	saved_idt
	lldt	saved_ldt
	ljmp	$__KERNEL_CS, $1f
1:
	/* The wake-up code ran with whatever the TLB held from the firmware: start clean. */
	movl	%cr3, %eax
	movl	%eax, %cr3
	wbinvd
	movl	saved_context_esp, %esp
	cmpl	$SAVED_MAGIC, saved_magic
	jne	bogus_magic
	jmp	*saved_eip

	/* The state this kernel left is not the one in memory: running on would corrupt it. */
bogus_magic:
	jmp	bogus_magic
ENDPROC(wakeup_pmode_return)

ENTRY(do_suspend_lowlevel)
	call	save_processor_state
	movl	%esp, saved_context_esp
	movl	%ebx, saved_context_ebx
	movl	%ebp, saved_context_ebp
	movl	%esi, saved_context_esi
	movl	%edi, saved_context_edi
	pushfl
	popl	saved_context_eflags
	sidt	saved_idt
	sldt	saved_ldt
	str	saved_tss
	movl	$ret_point, saved_eip
	/* Memory keeps 0 across a real sleep; only a request that returns writes its status. */
	movl	$0, sleep_status
	pushl	$3
	call	x86_acpi_enter_sleep_state
	addl	$4, %esp
	movl	%eax, sleep_status
ret_point:
	movl	saved_context_esp, %esp
	movl	saved_context_ebp, %ebp
	movl	saved_context_ebx, %ebx
	movl	saved_context_esi, %esi
	movl	saved_context_edi, %edi
	pushl	saved_context_eflags
	popfl
	call	restore_processor_state
	movl	sleep_status, %eax
	ret
ENDPROC(do_suspend_lowlevel)

	.data
	.balign 4
GLOBAL(saved_magic)
	.long	0
saved_eip:
	.long	0
sleep_status:
	.long	0
saved_idt:
	.word	0
	.long	0
saved_ldt:
	.word	0
saved_tss:
	.word	0
