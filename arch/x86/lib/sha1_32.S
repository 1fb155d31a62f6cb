/*
 * The SHA-1 compression function (FIPS 180) for 32-bit x86.
 *
 * void sha_transform(u32 *digest, const char *data, u32 *array), regparm(3): digest in eax, data
 * in edx, array in ecx (or null); ebx, esi, edi and ebp preserved, the frame kept so that a
 * backtrace taken inside stays whole.
 *
 * void sha_transform_blocks(u32 *digest, const char *data, unsigned int blocks), regparm(3):
 * the same for `blocks` consecutive blocks (none: the digest is left alone) without an array,
 * the digest carried from block to block; one frame and one clearing serve them all.
 *
 * Five working variables and one scratch register take every register the frame pointer leaves.
 * The compiler, given the same rounds in C, spills a third of the time, so the rounds are written
 * here. With no register left for a pointer, the message schedule runs in a window on our own
 * stack, addressed from esp. On the way out the window is copied to the caller's array, which
 * ends holding exactly what a schedule computed in place (W[t] at index t mod 16) would leave
 * there, and our copy is cleared. A caller with no use for the schedule passes no array: the
 * copy is skipped, and with it the caller's own clearing of one.
 */
#include <norvo/linkage.h>

/*
 * Stack layout below the saved registers: the window, then the pointers kept for the end and
 * the blocks still to do.
 */
#define W(t)		((((t) & 15) * 4))(%esp)
#define SAVED_DIGEST	64(%esp)
#define SAVED_ARRAY	68(%esp)
#define SAVED_DATA	72(%esp)
#define SAVED_BLOCKS	76(%esp)
#define FRAME		80

#define T	%edi

/* e += W[t] (already scheduled or loaded) */
.macro SRC t, e
	addl	W(\t), \e
.endm

/* W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), kept in the window and added into e */
.macro MIX t, e
	movl	W(\t + 13), T
	xorl	W(\t + 8), T
	xorl	W(\t + 2), T
	xorl	W(\t), T
	roll	$1, T
	movl	T, W(\t)
	addl	T, \e
.endm

/* Every round ends alike, f(b, c, d) in T: e += T + k + rol5(a); b = ror2(b) */
.macro ROUND_END a, b, e, k
	leal	\k(\e, T), \e
	movl	\a, T
	roll	$5, T
	addl	T, \e
	rorl	$2, \b
.endm

/* The rest of a round, the schedule word already in e: e += f(b, c, d) + k + rol5(a); b = ror2(b) */
.macro CH a, b, c, d, e, k
	movl	\c, T
	xorl	\d, T
	andl	\b, T
	xorl	\d, T
	ROUND_END \a, \b, \e, \k
.endm

.macro PARITY a, b, c, d, e, k
	movl	\b, T
	xorl	\c, T
	xorl	\d, T
	ROUND_END \a, \b, \e, \k
.endm

/* (b & c) + (d & (b ^ c)): the two terms never share a set bit, so adding them is the or */
.macro MAJ a, b, c, d, e, k
	movl	\b, T
	andl	\c, T
	addl	T, \e
	movl	\b, T
	xorl	\c, T
	andl	\d, T
	ROUND_END \a, \b, \e, \k
.endm

/* Five rounds bring the names back to where they started. */
.macro ROUNDS5 t, sched, f, k
	\sched	(\t), %esi
	\f	%eax, %ebx, %ecx, %edx, %esi, \k
	\sched	(\t + 1), %edx
	\f	%esi, %eax, %ebx, %ecx, %edx, \k
	\sched	(\t + 2), %ecx
	\f	%edx, %esi, %eax, %ebx, %ecx, \k
	\sched	(\t + 3), %ebx
	\f	%ecx, %edx, %esi, %eax, %ebx, \k
	\sched	(\t + 4), %eax
	\f	%ebx, %ecx, %edx, %esi, %eax, \k
.endm

	.text

.macro PROLOGUE
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%edi
	pushl	%esi
	pushl	%ebx
	subl	$FRAME, %esp
.endm

ENTRY(sha_transform)
	PROLOGUE
	movl	%ecx, SAVED_ARRAY
	movl	$1, %ecx
	jmp	1f
ENDPROC(sha_transform)

ENTRY(sha_transform_blocks)
	PROLOGUE
	movl	$0, SAVED_ARRAY
	testl	%ecx, %ecx
	jz	3f
1:	movl	%eax, SAVED_DIGEST
	movl	%ecx, SAVED_BLOCKS

	/* The block's sixteen words, big-endian, into the window. */
2:	movl	%edx, SAVED_DATA
	.irp i, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	movl	\i * 4(%edx), %ebx
	bswap	%ebx
	movl	%ebx, W(\i)
	.endr

	/* a, b, c, d, e in eax, ebx, ecx, edx, esi; the digest pointer goes last. */
	movl	4(%eax), %ebx
	movl	8(%eax), %ecx
	movl	12(%eax), %edx
	movl	16(%eax), %esi
	movl	(%eax), %eax

	ROUNDS5	0, SRC, CH, 0x5a827999
	ROUNDS5	5, SRC, CH, 0x5a827999
	ROUNDS5	10, SRC, CH, 0x5a827999
	/* Round 15 is the last to read the block, round 16 the first to extend the schedule. */
	SRC	15, %esi
	CH	%eax, %ebx, %ecx, %edx, %esi, 0x5a827999
	MIX	16, %edx
	CH	%esi, %eax, %ebx, %ecx, %edx, 0x5a827999
	MIX	17, %ecx
	CH	%edx, %esi, %eax, %ebx, %ecx, 0x5a827999
	MIX	18, %ebx
	CH	%ecx, %edx, %esi, %eax, %ebx, 0x5a827999
	MIX	19, %eax
	CH	%ebx, %ecx, %edx, %esi, %eax, 0x5a827999
	ROUNDS5	20, MIX, PARITY, 0x6ed9eba1
	ROUNDS5	25, MIX, PARITY, 0x6ed9eba1
	ROUNDS5	30, MIX, PARITY, 0x6ed9eba1
	ROUNDS5	35, MIX, PARITY, 0x6ed9eba1
	ROUNDS5	40, MIX, MAJ, 0x8f1bbcdc
	ROUNDS5	45, MIX, MAJ, 0x8f1bbcdc
	ROUNDS5	50, MIX, MAJ, 0x8f1bbcdc
	ROUNDS5	55, MIX, MAJ, 0x8f1bbcdc
	ROUNDS5	60, MIX, PARITY, 0xca62c1d6
	ROUNDS5	65, MIX, PARITY, 0xca62c1d6
	ROUNDS5	70, MIX, PARITY, 0xca62c1d6
	ROUNDS5	75, MIX, PARITY, 0xca62c1d6

	movl	SAVED_DIGEST, T
	addl	%eax, (T)
	addl	%ebx, 4(T)
	addl	%ecx, 8(T)
	addl	%edx, 12(T)
	addl	%esi, 16(T)

	/* The next block, if any, starts from the digest just written. */
	decl	SAVED_BLOCKS
	jz	4f
	movl	T, %eax
	movl	SAVED_DATA, %edx
	addl	$64, %edx
	jmp	2b

	/* The window to the caller's array, if any, then ours cleared (direction flag clear). */
4:	movl	SAVED_ARRAY, %edi
	testl	%edi, %edi
	jz	3f
	movl	%esp, %esi
	movl	$16, %ecx
	rep movsl
3:	movl	%esp, %edi
	xorl	%eax, %eax
	movl	$16, %ecx
	rep stosl

	addl	$FRAME, %esp
	popl	%ebx
	popl	%esi
	popl	%edi
	popl	%ebp
	ret
ENDPROC(sha_transform_blocks)
