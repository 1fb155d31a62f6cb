/*
 * The last code the old kernel runs: copied into an image's control page and called there, it
 * moves the new kernel's pages into place with paging off and jumps to the new entry point.
 *
 * Contract at relocate_kernel (asmlinkage, all arguments on the stack):
 *   relocate_kernel(head, page_list, start, has_pae, preserve_context) -> peer re-entry address
 *   head: first page-list entry; page_list: the four words below; start: physical entry point.
 * Interrupts are off, every segment register holds a flat kernel selector whose hidden part is
 * all that is left (the GDT and IDT are empty), and the control page is mapped executable at its
 * kernel address in the current tables and, in page_list's pgd, at both its kernel and its
 * physical address. The routine is position independent and fits in KEXEC_CONTROL_CODE_MAX_SIZE
 * bytes; the data words above that offset and the top of the control page (its stack) are its own.
 * Nothing on the old kernel stack is read once CR3 has been switched: the old stack is unmapped
 * from then on.
 */
#include <norvo/linkage.h>
#include <asm/page.h>
#include <asm/processor.h>

#define KEXEC_CONTROL_CODE_MAX_SIZE 2048

/* Words of page_list. */
#define PA_CONTROL_PAGE 0
#define VA_CONTROL_PAGE 1
#define PA_PGD 2
#define PA_SWAP_PAGE 3
#define PTR(x) ((x) * 4)

/* Data words of the control page, behind the code. */
#define DATA(offset) (KEXEC_CONTROL_CODE_MAX_SIZE + (offset))
#define SAVED_ESP DATA(0x0)
#define SAVED_CR0 DATA(0x4)
#define SAVED_CR3 DATA(0x8)
#define SAVED_CR4 DATA(0xc)
#define CP_VA_CONTROL_PAGE DATA(0x10)
#define CP_PA_PGD DATA(0x14)
#define CP_PA_SWAP_PAGE DATA(0x18)
#define CP_PA_FIRST_ENTRY DATA(0x1c)

#define ENTRY_PAGE_MASK 0xfffff000
#define IND_DESTINATION 0x1
#define IND_INDIRECTION 0x2
#define IND_DONE 0x4
#define IND_SOURCE 0x8

/* Four callee-saved registers and the flags lie between the return address and esp. */
#define ARG(n) (20 + 4 * (n))(%esp)

	.text
	.p2align 4
ENTRY(relocate_kernel)
	pushl %ebx
	pushl %esi
	pushl %edi
	pushl %ebp
	pushfl

	/* Everything a returning jump needs to come back goes into the control page first. */
	movl ARG(2), %ebp
	movl PTR(VA_CONTROL_PAGE)(%ebp), %edi
	movl %esp, SAVED_ESP(%edi)
	movl %cr0, %eax
	movl %eax, SAVED_CR0(%edi)
	movl %cr3, %eax
	movl %eax, SAVED_CR3(%edi)
	movl %cr4, %eax
	movl %eax, SAVED_CR4(%edi)

	movl ARG(1), %ebx		/* head */
	movl ARG(3), %edx		/* start */
	movl ARG(4), %ecx		/* has_pae */
	movl ARG(5), %esi		/* preserve_context */

	/* Interrupts stay off and string moves go upwards from here on. */
	pushl $0
	popfl

	movl %edi, CP_VA_CONTROL_PAGE(%edi)
	movl PTR(PA_PGD)(%ebp), %eax
	movl %eax, CP_PA_PGD(%edi)
	movl PTR(PA_SWAP_PAGE)(%ebp), %eax
	movl %eax, CP_PA_SWAP_PAGE(%edi)
	movl %ebx, CP_PA_FIRST_ENTRY(%edi)

	/* page_list sits on the old stack, which the new tables do not map: read it now. */
	movl PTR(PA_CONTROL_PAGE)(%ebp), %edi
	movl PTR(PA_PGD)(%ebp), %eax
	movl %eax, %cr3

	/* Still running at the kernel address, which the new tables map too. */
	leal PAGE_SIZE(%edi), %esp
	movl %edi, %eax
	addl $(identity_mapped - relocate_kernel), %eax
	pushl %eax
	ret

/* Runs at the control page's physical address; edi = that address, ebx = head, edx = start. */
identity_mapped:
	/* A normal jump "returns" into the new kernel, with 0 as its return address. */
	pushl $0
	pushl %edx

	movl %cr0, %eax
	andl $~(X86_CR0_PG | X86_CR0_AM | X86_CR0_WP | X86_CR0_TS | X86_CR0_EM), %eax
	orl $(X86_CR0_PE), %eax
	movl %eax, %cr0
	testl %ecx, %ecx
	jz 1f
	xorl %eax, %eax
	movl %eax, %cr4
1:
	/* With paging off the TLB flush only serialises. */
	xorl %eax, %eax
	movl %eax, %cr3

	pushl CP_PA_SWAP_PAGE(%edi)
	pushl %ebx
	call swap_pages
	addl $8, %esp

	/* The pages just written may hold code we run next: serialise before going there. */
	xorl %eax, %eax
	movl %eax, %cr3

	testl %esi, %esi
	jnz 1f
	xorl %eax, %eax
	xorl %ebx, %ebx
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %esi, %esi
	xorl %edi, %edi
	xorl %ebp, %ebp
	ret

1:	/* A returning jump: the peer runs on the swap page's stack and may come back. */
	popl %edx
	movl CP_PA_SWAP_PAGE(%edi), %esp
	addl $PAGE_SIZE, %esp
	call *%edx

	/* The peer left its own re-entry address on top of the stack. */
	movl 0(%esp), %ebp
	call 2f
2:
	popl %ebx
	subl $(2b - relocate_kernel), %ebx
	movl CP_VA_CONTROL_PAGE(%ebx), %edi
	leal PAGE_SIZE(%ebx), %esp
	pushl CP_PA_SWAP_PAGE(%ebx)
	pushl CP_PA_FIRST_ENTRY(%ebx)
	call swap_pages
	addl $8, %esp

	/*
	 * Back to the kexec tables. CR4 first: with PAE those tables are directory-pointer pages,
	 * and paging must not come on before CR4 says so.
	 */
	movl CP_PA_PGD(%ebx), %eax
	movl %eax, %cr3
	movl SAVED_CR4(%ebx), %eax
	movl %eax, %cr4
	movl %cr0, %eax
	orl $(X86_CR0_PG), %eax
	movl %eax, %cr0
	leal PAGE_SIZE(%edi), %esp
	movl %edi, %eax
	addl $(virtual_mapped - relocate_kernel), %eax
	pushl %eax
	ret

/* Back at the control page's kernel address; edi = that address, ebp = the peer's re-entry. */
virtual_mapped:
	movl SAVED_CR4(%edi), %eax
	movl %eax, %cr4
	movl SAVED_CR3(%edi), %eax
	movl %eax, %cr3
	movl SAVED_CR0(%edi), %eax
	movl %eax, %cr0
	movl SAVED_ESP(%edi), %esp
	movl %ebp, %eax
	popfl
	popl %ebp
	popl %edi
	popl %esi
	popl %ebx
	ret

/*
 * swap_pages(first entry, swap page), asmlinkage: walks the page list and exchanges every
 * source page with its destination through the swap page, so that the same walk undoes it.
 * A done entry or a zero word ends the list.
 */
swap_pages:
	movl 8(%esp), %edx
	movl 4(%esp), %ecx
	pushl %ebp
	pushl %ebx
	pushl %edi
	pushl %esi
	movl %ecx, %ebx
	jmp 1f

0:	/* the next word of the current indirection page */
	movl (%ebx), %ecx
	addl $4, %ebx
1:
	testl %ecx, %ecx
	jz 3f
	testb $IND_DESTINATION, %cl
	jz 2f
	movl %ecx, %edi
	andl $ENTRY_PAGE_MASK, %edi
	jmp 0b
2:
	testb $IND_INDIRECTION, %cl
	jz 2f
	movl %ecx, %ebx
	andl $ENTRY_PAGE_MASK, %ebx
	jmp 0b
2:
	testb $IND_DONE, %cl
	jnz 3f
	testb $IND_SOURCE, %cl
	jz 0b

	movl %ecx, %esi
	andl $ENTRY_PAGE_MASK, %esi
	movl %edi, %eax			/* destination */
	movl %esi, %ebp			/* source */

	movl %edx, %edi			/* source to swap */
	movl $(PAGE_SIZE / 4), %ecx
	rep movsl

	movl %ebp, %edi			/* destination to source */
	movl %eax, %esi
	movl $(PAGE_SIZE / 4), %ecx
	rep movsl

	movl %eax, %edi			/* swap to destination; edi ends on the next destination */
	movl %edx, %esi
	movl $(PAGE_SIZE / 4), %ecx
	rep movsl
	jmp 0b

3:
	popl %esi
	popl %edi
	popl %ebx
	popl %ebp
	ret

	/* machine_kexec copies exactly this much; the assembler refuses a routine that outgrows it. */
	.org relocate_kernel + KEXEC_CONTROL_CODE_MAX_SIZE, 0xcc
ENDPROC(relocate_kernel)
