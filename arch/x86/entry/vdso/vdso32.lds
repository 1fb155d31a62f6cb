/*
 * The vDSO's layout: linked at 0, so that every symbol value is an offset from the vDSO base; the
 * data pages lie in the two pages before it. One loadable segment holds the whole image.
 */
SECTIONS
{
	vvar_start = . - 2 * 4096;
	vvar_page = vvar_start;
	hpet_page = vvar_start + 4096;

	. = SIZEOF_HEADERS;

	.hash : { *(.hash) } :text
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	.dynamic : { *(.dynamic) } :text :dynamic
	.rodata : { *(.rodata*) *(.data*) *(.sdata*) *(.bss*) *(.dynbss*) *(.got.plt) *(.got) }
	.note : { *(.note.gnu.build-id) *(.note.Norvo) *(.note.GNU-hwcap) } :text :note
	.eh_frame_hdr : { *(.eh_frame_hdr) } :text :eh_frame_hdr
	.eh_frame : { KEEP(*(.eh_frame)) } :text

	/* The gate and trampolines sit where debuggers look for them. */
	. = 0xca0;
	.text.gate : { *(.text.gate) }
	.text : { *(.text*) }

	/DISCARD/ : { *(.comment*) *(.note.GNU-stack) *(.rel.*) *(.plt) }
}

PHDRS
{
	text PT_LOAD FLAGS(5) FILEHDR PHDRS;
	dynamic PT_DYNAMIC FLAGS(4);
	note PT_NOTE FLAGS(4);
	eh_frame_hdr PT_GNU_EH_FRAME;
}

ENTRY(__kernel_vsyscall);

ASSERT(__kernel_sigreturn == 0xcac, "__kernel_sigreturn moved");
ASSERT(__kernel_rt_sigreturn == 0xcb8, "__kernel_rt_sigreturn moved");
ASSERT(__kernel_vsyscall == 0xcc0, "__kernel_vsyscall moved");
