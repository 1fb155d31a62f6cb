// Process entry. The kernel leaves argc at the stack pointer, then the argument pointers, a null,
// the environment pointers, a null and the auxiliary vector. The frame pointer starts at 0 so
// that back-traces stop here.
	.text
	.globl _start
	.type _start, @function
_start:
	// What the kernel left in the general registers, for the exec tests: the ABI wants edx 0
	// (else a function for the C library to register with atexit).
	movl	%eax, __entry_regs
	movl	%ebx, __entry_regs + 4
	movl	%ecx, __entry_regs + 8
	movl	%edx, __entry_regs + 12
	movl	%esi, __entry_regs + 16
	movl	%edi, __entry_regs + 20
	movl	%ebp, __entry_regs + 24
	// And the flags and segment registers: a new image starts with the user segments, no TLS
	// selector and nothing but interrupts enabled.
	pushfl
	popl	__entry_state
	movw	%cs, __entry_state + 4
	movw	%ss, __entry_state + 8
	movw	%ds, __entry_state + 12
	movw	%es, __entry_state + 16
	movw	%fs, __entry_state + 20
	movw	%gs, __entry_state + 24
	xorl	%ebp, %ebp
	movl	(%esp), %eax		// argc
	leal	4(%esp), %edx		// argv
	leal	8(%esp,%eax,4), %ecx	// envp: past argv's null
	andl	$-16, %esp
	subl	$4, %esp		// keeps the call's frame 16-byte aligned
	pushl	%ecx
	pushl	%edx
	pushl	%eax
	call	__rt_start
	hlt				// __rt_start does not return
	.size _start, . - _start

	.bss
	.globl __entry_regs
	.type __entry_regs, @object
	.balign 4
__entry_regs:
	.zero 28
	.size __entry_regs, 28
	.globl __entry_state
	.type __entry_state, @object
	.balign 4
__entry_state:
	.zero 28
	.size __entry_state, 28
	.text

// long __syscall(long nr, long a1, long a2, long a3, long a4, long a5, long a6)
// The i386 interface: number in eax, arguments in ebx, ecx, edx, esi, edi, ebp; the result (or a
// negated error number) comes back in eax. ebx, esi, edi and ebp belong to the caller.
	.globl __syscall
	.type __syscall, @function
__syscall:
	pushl	%ebp
	pushl	%edi
	pushl	%esi
	pushl	%ebx
	movl	20(%esp), %eax
	movl	24(%esp), %ebx
	movl	28(%esp), %ecx
	movl	32(%esp), %edx
	movl	36(%esp), %esi
	movl	40(%esp), %edi
	movl	44(%esp), %ebp
	int	$0x80
	popl	%ebx
	popl	%esi
	popl	%edi
	popl	%ebp
	ret
	.size __syscall, . - __syscall

	.section .note.GNU-stack, "", @progbits
