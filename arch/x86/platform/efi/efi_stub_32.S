/*
 * efi_call_phys(function, args...): call 32-bit firmware at a physical address with paging off.
 *
 * The caller's stack holds the return address, the function's physical address and its
 * arguments, in the firmware's own (stack) convention. The two words above the arguments are
 * taken off and kept here, so that the firmware finds its arguments where it expects them;
 * they are put back before returning, so the caller finds its stack as it left it. The status
 * stays in EAX. Runs with interrupts off, under the initial page table (which maps low memory
 * both at its own address and at PAGE_OFFSET), on a stack in the direct mapping.
 */
#include <norvo/linkage.h>
#include <asm/page.h>

	.text
ENTRY(efi_call_phys)
	/* Continue at this code's physical alias: the same bytes, valid once paging is off. */
	movl $1f, %edx
	subl $__PAGE_OFFSET, %edx
	jmp *%edx
1:
	popl %edx
	movl %edx, saved_return_addr
	popl %edx
	movl %edx, efi_rt_function_ptr

	/* The firmware returns to 2f, by its physical address. */
	movl $2f, %edx
	subl $__PAGE_OFFSET, %edx
	pushl %edx

	movl %cr0, %edx
	andl $0x7fffffff, %edx
	movl %edx, %cr0
	jmp 1f
1:
	subl $__PAGE_OFFSET, %esp
	jmp *(efi_rt_function_ptr - __PAGE_OFFSET)
2:
	addl $__PAGE_OFFSET, %esp
	movl %cr0, %edx
	orl $0x80000000, %edx
	movl %edx, %cr0
	jmp 1f
1:
	/* Back at the virtual address. */
	movl $1f, %edx
	jmp *%edx
1:
	pushl efi_rt_function_ptr
	pushl saved_return_addr
	ret
ENDPROC(efi_call_phys)

	.data
	.balign 4
saved_return_addr:
	.long 0
efi_rt_function_ptr:
	.long 0
