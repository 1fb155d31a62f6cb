/*
 * The Internet checksum's two hot loops: a partial sum over a buffer, and a copy that sums the
 * bytes it moves. Both return a 32-bit ones'-complement partial sum with end-around carry;
 * folding and complementing are the caller's.
 *
 * Contract of both entry points: cdecl, every argument on the stack, result in eax; ebx, esi,
 * edi and ebp are preserved.
 *   csum_partial(buff, len, sum)
 *   csum_partial_copy_generic(src, dst, len, sum, src_err_ptr, dst_err_ptr)
 *
 * The unrolled loops carry the running sum in eax and the pending carry in CF from one adcl to
 * the next, across iterations too: only lea, dec and moves may sit between them. Each loop is
 * entered by a computed jump so that its first pass takes the leftover words; the pointer is
 * biased so that every displacement is a non-zero disp8 and each unrolled step has one length.
 *
 * The copy may have either side in user memory: every load and store has an exception-table
 * record. A fault resumes with the flags of the faulting instruction, so the pending carry is
 * folded in first; the fault is then reported only through the matching error pointer.
 */
#include <norvo/linkage.h>
#include <norvo/errno.h>
#include <asm/alternative-asm.h>
#include <asm/extable.h>

	.text

/* Bytes summed by one pass of the partial-sum loop, and by one pass of the copy loop. */
#define CSUM_BLOCK	128
#define COPY_BLOCK	64

ENTRY(csum_partial)
	pushl %esi
	pushl %ebx
	movl 20(%esp), %eax		/* sum */
	movl 16(%esp), %ecx		/* len */
	movl 12(%esp), %esi		/* buff */
	testl $3, %esi
	jz .Lcsum_words
	testl $1, %esi
	jz .Lcsum_half_aligned
	/*
	 * Odd start: sum the first byte, then rotate so that the bytes that follow, now on even
	 * addresses, land in the lanes the caller's byte order expects once rotated back at the end.
	 */
	testl %ecx, %ecx
	jz .Lcsum_out
	movzbl (%esi), %ebx
	addl %ebx, %eax
	adcl $0, %eax
	roll $8, %eax
	incl %esi
	decl %ecx
	testl $2, %esi
	jz .Lcsum_words
.Lcsum_half_aligned:
	cmpl $2, %ecx
	jb .Lcsum_half_byte
	movzwl (%esi), %ebx
	addl %ebx, %eax
	adcl $0, %eax
	addl $2, %esi
	subl $2, %ecx
	jz .Lcsum_unrotate
	jmp .Lcsum_words		/* more than 2 bytes were left */
.Lcsum_half_byte:
	testl %ecx, %ecx
	jz .Lcsum_unrotate
	movzbl (%esi), %ebx
	addl %ebx, %eax
	adcl $0, %eax
	jmp .Lcsum_unrotate

.Lcsum_words:
	movl %ecx, %edx			/* tail bytes come from len & 3 later */
	shrl $2, %ecx			/* whole words */
	jz .Lcsum_tail
	movl %ecx, %ebx
	negl %ebx
	andl $31, %ebx			/* steps skipped in the first pass */
	addl $31, %ecx
	shrl $5, %ecx			/* passes */
	/* esi + CSUM_BLOCK - 4 * skipped, so that the first step taken reads buff */
	leal CSUM_BLOCK(%esi), %esi
	shll $2, %ebx
	subl %ebx, %esi
	shrl $2, %ebx
	leal 10f(%ebx, %ebx, 2), %ebx	/* each step is 3 bytes */
	clc
	jmp *%ebx
10:
	.irp off, -128, -124, -120, -116, -112, -108, -104, -100, -96, -92, -88, -84, -80, -76, -72, -68, -64, -60, -56, -52, -48, -44, -40, -36, -32, -28, -24, -20, -16, -12, -8, -4
	adcl \off(%esi), %eax
	.endr
11:
	.if (11b - 10b) != 3 * 32
	.error "csum_partial: unrolled steps are not 3 bytes each"
	.endif
	leal CSUM_BLOCK(%esi), %esi
	decl %ecx
	jnz 10b
	adcl $0, %eax
	leal -CSUM_BLOCK(%esi), %esi	/* back to the first byte after the words */

.Lcsum_tail:
	andl $3, %edx
	jz .Lcsum_unrotate
	/*
	 * 1 to 3 bytes: the whole aligned word is read and the bytes past the end masked off. The
	 * word cannot cross a page, so the read is as safe as the bytes it keeps.
	 */
	leal -24(,%edx,8), %ecx
	negl %ecx			/* 8 * (3 - (len & 3)) */
	movl $0x00ffffff, %ebx
	shrl %cl, %ebx
	andl (%esi), %ebx
	addl %ebx, %eax
	adcl $0, %eax

.Lcsum_unrotate:
	testl $1, 12(%esp)
	jz .Lcsum_out
	roll $8, %eax
.Lcsum_out:
	popl %ebx
	popl %esi
	ret
ENDPROC(csum_partial)

/*
 * One step of the copy loop: load a word, store it, add it (8 bytes of code: two disp8 moves
 * and a register adcl).
 */
.macro COPY_STEP off
91:	movl \off(%esi), %ebx
92:	movl %ebx, \off(%edi)
	adcl %ebx, %eax
	_ASM_EXTABLE(91b, .Lcopy_src_fault)
	_ASM_EXTABLE(92b, .Lcopy_dst_fault)
.endm

/* Stack offsets of the arguments once ebx, esi and edi are pushed. */
#define ARG_SRC		16
#define ARG_DST		20
#define ARG_LEN		24
#define ARG_SUM		28
#define ARG_SRC_ERR	32
#define ARG_DST_ERR	36

ENTRY(csum_partial_copy_generic)
	pushl %ebx
	pushl %esi
	pushl %edi
	ASM_STAC
	movl ARG_SUM(%esp), %eax
	movl ARG_LEN(%esp), %ecx
	movl ARG_SRC(%esp), %esi
	movl ARG_DST(%esp), %edi
	shrl $2, %ecx			/* whole words */
	movl %ecx, %ebx
	negl %ebx
	andl $15, %ebx			/* steps skipped in the first pass */
	addl $15, %ecx
	shrl $4, %ecx			/* passes */
	/* both pointers + COPY_BLOCK - 4 * skipped, so that the first step taken moves word 0 */
	leal 0(,%ebx,4), %edx
	subl %edx, %esi
	subl %edx, %edi
	addl $COPY_BLOCK, %esi
	addl $COPY_BLOCK, %edi
	testl %ecx, %ecx		/* also clears CF for the first adcl */
	jz .Lcopy_tail
	testl %ebx, %ebx
	jz 20f
	/*
	 * A partial first pass skips the touches: the lines it would touch start before the source,
	 * where a read may fault or leave the caller's range.
	 */
	leal 21f(,%ebx,8), %ebx
	jmp *%ebx
20:
	/* Pull the block's two cache lines in before the loads that need them. */
93:	movl -COPY_BLOCK(%esi), %edx
94:	movl -COPY_BLOCK+32(%esi), %edx
	_ASM_EXTABLE(93b, .Lcopy_src_fault)
	_ASM_EXTABLE(94b, .Lcopy_src_fault)
21:
	.irp off, -64, -60, -56, -52, -48, -44, -40, -36, -32, -28, -24, -20, -16, -12, -8, -4
	COPY_STEP \off
	.endr
22:
	.if (22b - 21b) != 8 * 16
	.error "csum_partial_copy_generic: unrolled steps are not 8 bytes each"
	.endif
	leal COPY_BLOCK(%esi), %esi
	leal COPY_BLOCK(%edi), %edi
	decl %ecx
	jnz 20b
	adcl $0, %eax

.Lcopy_tail:
	leal -COPY_BLOCK(%esi), %esi	/* back to the first byte after the words */
	leal -COPY_BLOCK(%edi), %edi
	movl ARG_LEN(%esp), %edx
	andl $3, %edx
	jz .Lcopy_out
	xorl %ebx, %ebx
	testl $2, %edx
	jz .Lcopy_tail_byte
95:	movw (%esi), %bx
96:	movw %bx, (%edi)
	testl $1, %edx
	jz .Lcopy_tail_add
	/* 3 bytes: the word sits in the upper lane, the byte after it in the lower one */
	shll $16, %ebx
	addl $2, %esi
	addl $2, %edi
.Lcopy_tail_byte:
97:	movb (%esi), %cl
98:	movb %cl, (%edi)
	movzbl %cl, %ecx
	addl %ecx, %ebx
.Lcopy_tail_add:
	addl %ebx, %eax
	adcl $0, %eax
.Lcopy_out:
	ASM_CLAC
	popl %edi
	popl %esi
	popl %ebx
	ret
	_ASM_EXTABLE(95b, .Lcopy_src_fault)
	_ASM_EXTABLE(96b, .Lcopy_dst_fault)
	_ASM_EXTABLE(97b, .Lcopy_src_fault)
	_ASM_EXTABLE(98b, .Lcopy_dst_fault)
ENDPROC(csum_partial_copy_generic)

	.pushsection .fixup, "ax"
/*
 * Source fault: report it, then clear the whole destination so that no partial data of a
 * failed copy reaches the caller. The clearing may itself fault when the destination is user
 * memory; it then simply stops.
 */
.Lcopy_src_fault:
	adcl $0, %eax
	movl ARG_SRC_ERR(%esp), %edx
	movl $(-EFAULT), (%edx)
	pushl %eax
	movl ARG_DST+4(%esp), %edi
	movl ARG_LEN+4(%esp), %ecx
	xorl %eax, %eax
99:	rep stosb
100:	popl %eax
	jmp .Lcopy_out
	_ASM_EXTABLE(99b, 100b)

.Lcopy_dst_fault:
	adcl $0, %eax
	movl ARG_DST_ERR(%esp), %edx
	movl $(-EFAULT), (%edx)
	jmp .Lcopy_out
	.popsection
