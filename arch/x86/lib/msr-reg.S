/*
 * RDMSR and WRMSR with every register taken from, and given back to, an image: some MSRs read
 * or take more than ecx and edx:eax (the K8's passworded ones want a code in edi).
 *
 * Contract: the image's address in eax (the first argument); the image holds eax, ecx, edx, ebx,
 * an unused word, ebp, esi and edi. On return eax is 0 and the image holds the registers as the
 * instruction left them, or eax is -EIO when it faulted and the image is untouched. The
 * callee-saved registers are kept.
 */
#include <norvo/linkage.h>
#include <norvo/errno.h>
#include <asm/extable.h>

	.text

.macro op_safe_regs op
ENTRY(\op\()_safe_regs)
	pushl %ebx
	pushl %ebp
	pushl %esi
	pushl %edi
	pushl %eax
	movl 4(%eax), %ecx
	movl 8(%eax), %edx
	movl 12(%eax), %ebx
	movl 20(%eax), %ebp
	movl 24(%eax), %esi
	movl 28(%eax), %edi
	movl (%eax), %eax
1:	\op
	/* The image's address is under the value just pushed. */
	pushl %eax
	movl 4(%esp), %eax
	popl (%eax)
	movl %ecx, 4(%eax)
	movl %edx, 8(%eax)
	movl %ebx, 12(%eax)
	movl %ebp, 20(%eax)
	movl %esi, 24(%eax)
	movl %edi, 28(%eax)
	xorl %eax, %eax
2:	addl $4, %esp
	popl %edi
	popl %esi
	popl %ebp
	popl %ebx
	ret
3:	movl $(-EIO), %eax
	jmp 2b
	_ASM_EXTABLE(1b, 3b)
ENDPROC(\op\()_safe_regs)
.endm

op_safe_regs rdmsr
op_safe_regs wrmsr
