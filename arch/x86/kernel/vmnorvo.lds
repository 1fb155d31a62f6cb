/*
 * Layout of vmnorvo: linked at 0xc1000000, loaded at 0x1000000. Start-up-only code and data are
 * kept together between __init_begin and __init_end so that they can be freed as one range.
 * A link may move the image by defining LOAD_PHYSICAL_ADDR (--defsym): the crash-capture kernel
 * must sit inside the region reserved for it, since it cannot be relocated at run time.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(phys_startup_32)

PAGE_OFFSET = 0xc0000000;
LOAD_PHYSICAL_ADDR = DEFINED(LOAD_PHYSICAL_ADDR) ? LOAD_PHYSICAL_ADDR : 0x1000000;
phys_startup_32 = startup_32 - PAGE_OFFSET;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = PAGE_OFFSET + LOAD_PHYSICAL_ADDR;
	_text = .;
	.text : AT(ADDR(.text) - PAGE_OFFSET) {
		_stext = .;
		KEEP(*(.head.text))
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		/* The out-of-line lock functions, together so that in_lock_functions() is one range. */
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		*(.text .text.*)
		*(.fixup)
		_etext = .;
	} :text

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - PAGE_OFFSET) {
		__start_rodata = .;
		*(.rodata .rodata.*)
		. = ALIGN(8);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		/* Built-in kernel parameters: the table the boot command line is parsed against. */
		. = ALIGN(4);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		/* Version records of built-in components, shown in their /sys/module directories. */
		. = ALIGN(4);
		__start___modver = .;
		KEEP(*(__modver))
		__stop___modver = .;
		. = ALIGN(4);
		__start___jump_table = .;
		KEEP(*(__jump_table))
		__stop___jump_table = .;
		/* The table of the image's tracepoints, in link order, and their names. */
		. = ALIGN(4);
		__start___tracepoints_ptrs = .;
		KEEP(*(__tracepoints_ptrs))
		__stop___tracepoints_ptrs = .;
		*(__tracepoints_strings)
		/* The image's trace events, and the enum names their print formats show as numbers. */
		. = ALIGN(4);
		__start_ftrace_events = .;
		KEEP(*(_ftrace_events))
		__stop_ftrace_events = .;
		__start_ftrace_enum_maps = .;
		KEEP(*(_ftrace_enum_map))
		__stop_ftrace_enum_maps = .;
		. = ALIGN(4);
		__ktest_suites_start = .;
		KEEP(*(.ktest.suites))
		__ktest_suites_end = .;
		. = ALIGN(4);
		__ktest_early_suites_start = .;
		KEEP(*(.ktest.early_suites))
		__ktest_early_suites_end = .;
		. = ALIGN(4);
		__ktest_big_start = .;
		KEEP(*(.ktest.big))
		__ktest_big_end = .;
		/* Exports for modules. SORT orders the per-symbol input sections by name, which keeps
		   the tables in byte order of the names and the CRC tables parallel to them. */
		. = ALIGN(4);
		__start___ksymtab = .;
		KEEP(*(SORT(___ksymtab+*)))
		__stop___ksymtab = .;
		__start___ksymtab_unused = .;
		KEEP(*(SORT(___ksymtab_unused+*)))
		__stop___ksymtab_unused = .;
		__start___kcrctab = .;
		KEEP(*(SORT(___kcrctab+*)))
		__stop___kcrctab = .;
		__start___kcrctab_unused = .;
		KEEP(*(SORT(___kcrctab_unused+*)))
		__stop___kcrctab_unused = .;
		KEEP(*(__ksymtab_strings))
		/* The ELF notes (the build ID), shown as /sys/kernel/notes. */
		. = ALIGN(4);
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		__stop_notes = .;
		__end_rodata = .;
	} :text

	/* The static per-CPU section, ahead of .data so that ".data.*" does not swallow it: the
	   boot CPU's copy until the per-CPU areas exist, then the image every unit is copied from. */
	. = ALIGN(4096);
	.data..percpu : AT(ADDR(.data..percpu) - PAGE_OFFSET) {
		__per_cpu_load = .;
		__per_cpu_start = .;
		KEEP(*(.data..percpu..page_aligned))
		KEEP(*(.data..percpu..shared_aligned))
		KEEP(*(.data..percpu))
		. = ALIGN(64);
		__per_cpu_end = .;
	} :data

	/* Data neither saved into a hibernation image nor overwritten by its restore: whole pages
	   of their own, so that page frames tell it apart; ahead of .data, whose ".data.*"
	   would swallow it. */
	. = ALIGN(4096);
	.data_nosave : AT(ADDR(.data_nosave) - PAGE_OFFSET) {
		__nosave_begin = .;
		*(.data..nosave)
		. = ALIGN(4096);
		__nosave_end = .;
	} :data

	. = ALIGN(4096);
	.data : AT(ADDR(.data) - PAGE_OFFSET) {
		_sdata = .;
		. = ALIGN(8192);
		*(.data..init_task)
		. = ALIGN(4096);
		*(.data..page_aligned)
		*(.data .data.*)
		/* Dynamic-debug call-site records: written when their flags change. */
		. = ALIGN(8);
		__start___verbose = .;
		KEEP(*(__verbose))
		__stop___verbose = .;
		/* The tracepoints themselves: their keys and probe arrays change at run time. */
		. = ALIGN(8);
		KEEP(*(__tracepoints))
		_edata = .;
	} :data

	. = ALIGN(4096);
	__init_begin = .;
	.init : AT(ADDR(.init) - PAGE_OFFSET) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
		*(.init.rodata .init.rodata.*)
		*(.init.data .init.data.*)
		. = ALIGN(16);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init))
		KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		. = ALIGN(4);
		__x86_cpu_dev_start = .;
		KEEP(*(SORT_BY_NAME(.x86_cpu_dev.init.*)))
		__x86_cpu_dev_end = .;
		. = ALIGN(8);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		KEEP(*(.altinstr_replacement))
		. = ALIGN(4);
		__smp_locks = .;
		KEEP(*(.smp_locks))
		__smp_locks_end = .;
	} :data
	. = ALIGN(4096);
	__init_end = .;

	/* The call-site table, in pages of its own: start-up frees them as soon as it has made
	   the records, before the rest of the start-up memory goes. */
	.init.mcount_loc : AT(ADDR(.init.mcount_loc) - PAGE_OFFSET) {
		__start_mcount_loc = .;
		KEEP(*(__mcount_loc))
		__stop_mcount_loc = .;
		. = ALIGN(4096);
	} :data

	.bss : AT(ADDR(.bss) - PAGE_OFFSET) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.* COMMON)
		. = ALIGN(4);
		__bss_stop = .;
	} :data

	. = ALIGN(4096);
	.brk (NOLOAD) : AT(ADDR(.brk) - PAGE_OFFSET) {
		__brk_base = .;
		/* The boot page tables map everything from 0, so an image placed higher needs one
		   more page table per 2 MB it is moved. */
		. += 128 * 1024 + ((LOAD_PHYSICAL_ADDR - 0x1000000) / 0x200000) * 4096;
		KEEP(*(.brk_reservation))
		__brk_limit = .;
	} :data
	_end = .;
	ASSERT(((_end - PAGE_OFFSET + 0x204000 + 0x1fffff) / 0x200000) * 4096 <= __brk_limit - __brk_base, ".brk too small for the boot page tables")

	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	ASSERT(SIZEOF(.init_array) == 0, "global constructors are not allowed in the kernel")

	/DISCARD/ : {
		*(.eh_frame .eh_frame_hdr .comment .note .note.*)
	}
}
