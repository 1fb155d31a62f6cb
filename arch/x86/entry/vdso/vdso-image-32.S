/*
 * The two prebuilt vDSO images in the kernel's read-only data, page aligned and padded to their
 * two pages: the pages are mapped into every program as they are.
 */
	.section .rodata, "a"

	.balign 4096
	.globl vdso32_int80_data
vdso32_int80_data:
	.incbin "vdso32-int80.so"
	.org vdso32_int80_data + 8192, 0

	.balign 4096
	.globl vdso32_sysenter_data
vdso32_sysenter_data:
	.incbin "vdso32-sysenter.so"
	.org vdso32_sysenter_data + 8192, 0

	.section .note.GNU-stack, "", @progbits
