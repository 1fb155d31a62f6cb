/*
 * 64-bit atomic operations built from CMPXCHG8B, the only 8-byte read-modify-write a 32-bit
 * processor has. Each loads the counter with one CMPXCHG8B (a failed compare hands back the
 * current value), computes, and stores with a second one expecting the loaded value; a change
 * by another CPU in between fails the store and the computation repeats with the fresh value.
 *
 * Register-only interface (asm/atomic64_32.h): values travel in edx:eax (results) and ecx:ebx
 * (new values), the counter's address in esi, or in ecx for read and add/sub_return. Each lock
 * prefix is recorded as an SMP lock site, so that it becomes a DS prefix while one CPU runs.
 */
#include <norvo/linkage.h>

#define LOCK_PREFIX					\
	671: .pushsection .smp_locks, "a";		\
	.balign 4; .long 671b - .; .popsection;		\
	lock;

/* edx:eax = *reg. The compare value equals the value stored on a match, so memory never changes. */
.macro read64 reg
	movl %ebx, %eax
	movl %ecx, %edx
	LOCK_PREFIX cmpxchg8b (\reg)
.endm

	.text

ENTRY(atomic64_read_cx8)
	read64 %ecx
	ret
ENDPROC(atomic64_read_cx8)

/* An aligned 8-byte store is atomic by itself: the compare only finds the value to replace. */
ENTRY(atomic64_set_cx8)
1:	movl (%esi), %eax
	movl 4(%esi), %edx
	cmpxchg8b (%esi)
	jne 1b
	ret
ENDPROC(atomic64_set_cx8)

ENTRY(atomic64_xchg_cx8)
	movl (%esi), %eax
	movl 4(%esi), %edx
1:	LOCK_PREFIX cmpxchg8b (%esi)
	jne 1b
	ret
ENDPROC(atomic64_xchg_cx8)

/* edx:eax = the operand, ecx = the counter; returns the new value. */
.macro addsub_return func ins insc
ENTRY(atomic64_\func\()_return_cx8)
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl %eax, %esi
	movl %edx, %edi
	movl %ecx, %ebp
	read64 %ecx
1:	movl %eax, %ebx
	movl %edx, %ecx
	\ins %esi, %ebx
	\insc %edi, %ecx
	LOCK_PREFIX cmpxchg8b (%ebp)
	jne 1b
	movl %ebx, %eax
	movl %ecx, %edx
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
ENDPROC(atomic64_\func\()_return_cx8)
.endm

addsub_return add addl adcl
addsub_return sub subl sbbl

/* esi = the counter; returns the new value; ebx and ecx are clobbered. */
.macro incdec_return func ins insc
ENTRY(atomic64_\func\()_return_cx8)
	read64 %esi
1:	movl %eax, %ebx
	movl %edx, %ecx
	\ins $1, %ebx
	\insc $0, %ecx
	LOCK_PREFIX cmpxchg8b (%esi)
	jne 1b
	movl %ebx, %eax
	movl %ecx, %edx
	ret
ENDPROC(atomic64_\func\()_return_cx8)
.endm

incdec_return inc addl adcl
incdec_return dec subl sbbl

/* esi = the counter; returns value - 1, stored only when it is not negative. */
ENTRY(atomic64_dec_if_positive_cx8)
	read64 %esi
1:	movl %eax, %ebx
	movl %edx, %ecx
	subl $1, %ebx
	sbbl $0, %ecx
	js 2f
	LOCK_PREFIX cmpxchg8b (%esi)
	jne 1b
2:	movl %ebx, %eax
	movl %ecx, %edx
	ret
ENDPROC(atomic64_dec_if_positive_cx8)

/*
 * esi = the counter, edx:eax = a, edi:ecx = u; adds a unless the counter equals u in all 64
 * bits. Returns 1 in eax if it added, else 0; ecx, edx and edi are clobbered.
 */
ENTRY(atomic64_add_unless_cx8)
	pushl %ebp
	pushl %ebx
	pushl %edi
	pushl %ecx
	movl %eax, %ebp
	movl %edx, %edi
	read64 %esi
1:	cmpl %eax, 0(%esp)
	je 4f
2:	movl %eax, %ebx
	movl %edx, %ecx
	addl %ebp, %ebx
	adcl %edi, %ecx
	LOCK_PREFIX cmpxchg8b (%esi)
	jne 1b
	movl $1, %eax
3:	addl $8, %esp
	popl %ebx
	popl %ebp
	ret
4:	cmpl %edx, 4(%esp)
	jne 2b
	xorl %eax, %eax
	jmp 3b
ENDPROC(atomic64_add_unless_cx8)

/* esi = the counter; returns 1 in eax if it incremented, 0 if the counter was 0. */
ENTRY(atomic64_inc_not_zero_cx8)
	pushl %ebx
	read64 %esi
1:	movl %eax, %ecx
	orl %edx, %ecx
	jz 3f
	movl %eax, %ebx
	xorl %ecx, %ecx
	addl $1, %ebx
	adcl %edx, %ecx
	LOCK_PREFIX cmpxchg8b (%esi)
	jne 1b
	movl $1, %eax
3:	popl %ebx
	ret
ENDPROC(atomic64_inc_not_zero_cx8)
