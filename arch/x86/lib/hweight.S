/*
 * Population counts without a table or a branch (the parallel-add method).
 *
 * Contract of every entry point: argument in eax (64-bit: low half in eax, high half in edx),
 * result in eax; every other register, edx included, is preserved. Call sites may be patched to
 * the popcnt instruction, which changes only its destination and the flags, so these routines
 * must not disturb anything the caller could not see being written.
 */
#include <norvo/linkage.h>

	.text

ENTRY(__sw_hweight32)
	pushl	%edx
	movl	%eax, %edx		/* pairs: w - ((w >> 1) & 0x55555555) */
	shrl	$1, %edx
	andl	$0x55555555, %edx
	subl	%edx, %eax
	movl	%eax, %edx		/* nibbles: (w & 0x33..) + ((w >> 2) & 0x33..) */
	shrl	$2, %eax
	andl	$0x33333333, %edx
	andl	$0x33333333, %eax
	addl	%edx, %eax
	movl	%eax, %edx		/* bytes: (w + (w >> 4)) & 0x0f0f0f0f */
	shrl	$4, %edx
	addl	%edx, %eax
	andl	$0x0f0f0f0f, %eax
	imull	$0x01010101, %eax, %eax	/* sum of the four bytes ends up in the top byte */
	shrl	$24, %eax
	popl	%edx
	ret
ENDPROC(__sw_hweight32)

ENTRY(__sw_hweight16)
	pushl	%edx
	movzwl	%ax, %eax
	movl	%eax, %edx
	shrl	$1, %edx
	andl	$0x5555, %edx
	subl	%edx, %eax
	movl	%eax, %edx
	shrl	$2, %eax
	andl	$0x3333, %edx
	andl	$0x3333, %eax
	addl	%edx, %eax
	movl	%eax, %edx
	shrl	$4, %edx
	addl	%edx, %eax
	andl	$0x0f0f, %eax
	movl	%eax, %edx		/* fold the two bytes by a shift */
	shrl	$8, %edx
	addl	%edx, %eax
	andl	$0xff, %eax
	popl	%edx
	ret
ENDPROC(__sw_hweight16)

ENTRY(__sw_hweight8)
	pushl	%edx
	movzbl	%al, %eax
	movl	%eax, %edx
	shrl	$1, %edx
	andl	$0x55, %edx
	subl	%edx, %eax
	movl	%eax, %edx
	shrl	$2, %eax
	andl	$0x33, %edx
	andl	$0x33, %eax
	addl	%edx, %eax
	movl	%eax, %edx
	shrl	$4, %edx
	addl	%edx, %eax
	andl	$0x0f, %eax
	popl	%edx
	ret
ENDPROC(__sw_hweight8)

ENTRY(__sw_hweight64)
	pushl	%ecx
	call	__sw_hweight32		/* low half; edx (the high half) survives */
	movl	%eax, %ecx
	movl	%edx, %eax
	call	__sw_hweight32
	addl	%ecx, %eax
	popl	%ecx
	ret
ENDPROC(__sw_hweight64)
