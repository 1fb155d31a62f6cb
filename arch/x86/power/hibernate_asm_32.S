/*
 * The two ends of a hibernation image on the boot CPU.
 *
 * swsusp_arch_suspend (C calling convention, no arguments, result in eax): saves the
 * callee-saved registers, the stack pointer and the flags in saved_context_*, then tail-calls
 * swsusp_save, whose result is its own. The saved values are ordinary data: they are part of
 * the image, and the return path reads them after the image is home, so it finds the image's.
 *
 * restore_image (called by swsusp_arch_resume, interrupts off, other CPUs offline): switches to
 * resume_pg_dir, copies every page of restore_pblist home, switches back to swapper_pg_dir and
 * returns from the image's swsusp_arch_suspend with 0. From the first copied page on, nothing of
 * this kernel's stack or data is read: only registers, then the image's saved_context_*.
 */
#include <norvo/linkage.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/suspend_32.h>

	.text

ENTRY(swsusp_arch_suspend)
	movl	%esp, saved_context_esp
	movl	%ebx, saved_context_ebx
	movl	%ebp, saved_context_ebp
	movl	%esi, saved_context_esi
	movl	%edi, saved_context_edi
	pushfl
	popl	saved_context_eflags
	jmp	swsusp_save
ENDPROC(swsusp_arch_suspend)

ENTRY(restore_image)
	movl	mmu_cr4_features, %ecx
	movl	resume_pg_dir, %eax
	subl	$__PAGE_OFFSET, %eax
	movl	%eax, %cr3
	/* Global entries of this kernel would survive the switch: flush them with PGE off. */
	jecxz	1f
	andl	$~(X86_CR4_PGE), %ecx
	movl	%ecx, %cr4
	movl	%cr3, %eax
	movl	%eax, %cr3
1:
	movl	restore_pblist, %edx
	.p2align 4,,7
copy_loop:
	testl	%edx, %edx
	jz	done
	movl	PBE_ADDRESS(%edx), %esi
	movl	PBE_ORIG_ADDRESS(%edx), %edi
	movl	$1024, %ecx
	rep
	movsl
	movl	PBE_NEXT(%edx), %edx
	jmp	copy_loop
	.p2align 4,,7
done:
	movl	$swapper_pg_dir, %eax
	subl	$__PAGE_OFFSET, %eax
	movl	%eax, %cr3
	movl	mmu_cr4_features, %ecx
	jecxz	1f
	movl	%ecx, %cr4
1:
	movl	saved_context_esp, %esp
	movl	saved_context_ebp, %ebp
	movl	saved_context_ebx, %ebx
	movl	saved_context_esi, %esi
	movl	saved_context_edi, %edi
	pushl	saved_context_eflags
	popfl
	lgdt	saved_context + SAVED_CONTEXT_GDT_DESC
	xorl	%eax, %eax
	ret
ENDPROC(restore_image)
