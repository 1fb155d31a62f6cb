// Threads for the test programs: a clone whose child runs a function on a stack of the caller's
// and exits the thread with its result. Kept apart from the rest of the runtime so that a
// program with a starter of its own does not pull this one in.
#include <rt.h>

asm(".pushsection .text\n"
    ".globl spawn_tid_thread\n"
    "spawn_tid_thread:\n"
    "	pushl %ebx\n"
    "	pushl %esi\n"
    "	pushl %edi\n"
    "	movl 16(%esp), %ebx\n"	// flags
    "	movl 20(%esp), %ecx\n"	// the new stack: arg, then fn, on its top
    "	subl $8, %ecx\n"
    "	movl 24(%esp), %eax\n"
    "	movl %eax, 4(%ecx)\n"
    "	movl 28(%esp), %eax\n"
    "	movl %eax, (%ecx)\n"
    "	xorl %edx, %edx\n"
    "	xorl %esi, %esi\n"
    "	movl 32(%esp), %edi\n"	// child_tidptr
    "	movl $120, %eax\n"
    "	int $0x80\n"
    "	testl %eax, %eax\n"
    "	jnz 1f\n"
    "	popl %eax\n"
    "	popl %ecx\n"
    "	pushl %eax\n"
    "	call *%ecx\n"
    "	movl %eax, %ebx\n"
    "	movl $1, %eax\n"	// exit: this thread only
    "	int $0x80\n"
    "1:	popl %edi\n"
    "	popl %esi\n"
    "	popl %ebx\n"
    "	ret\n"
    ".popsection\n");

int spawn_thread(unsigned long flags, void *stack_top, int (*fn)(void *), void *arg)
{
	return spawn_tid_thread(flags, stack_top, fn, arg, nullptr);
}
