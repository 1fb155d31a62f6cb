/*
 * Multiboot entry of the Norvo boot loader. QEMU (or any Multiboot loader) enters here in 32-bit
 * protected mode, paging off, with eax = 0x2badb002 and ebx = the Multiboot information.
 */
#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003		/* page-aligned modules, memory information */

	.section ".multiboot", "a"
	.balign 4
	.long MB_MAGIC
	.long MB_FLAGS
	.long -(MB_MAGIC + MB_FLAGS)

	.text
	.globl _start
_start:
	cli
	cld
	movl $stack_top, %esp
	pushl $0
	popfl
	pushl %ebx
	pushl %eax
	call loader_main
1:	hlt
	jmp 1b

	.globl boot_jump
/* boot_jump(entry, boot_params): esi = the block, everything else as the kernel expects. */
boot_jump:
	movl 4(%esp), %eax
	movl 8(%esp), %esi
	xorl %ebp, %ebp
	xorl %edi, %edi
	xorl %ebx, %ebx
	jmp *%eax

	.bss
	.balign 16
	.space 16384
stack_top:
