/*
 * The kernel's first instructions: from the boot loader's jump to i386_start_kernel.
 *
 * Contract at startup_32: 32-bit protected mode, paging off, interrupts off, esi = physical
 * address of the boot-parameter page. Until paging is on, every symbol is used at its physical
 * address, pa(sym). The boot page tables map the first gigabyte both at 0 and at PAGE_OFFSET;
 * their page tables are taken from the start of .brk, right after the BSS.
 */
#include <norvo/linkage.h>
#include <asm/page.h>
#include <asm/segment.h>
#include <asm/processor.h>

#define pa(X) ((X) - __PAGE_OFFSET)

#define BP_loadflags 0x211
#define BP_version 0x206
#define BP_cmd_line_ptr 0x228
#define BP_hardware_subarch 0x23c
#define NUM_SUBARCH_ENTRIES 4

	.section ".head.text", "ax"
ENTRY(startup_32)
	movl pa(stack_start), %ecx
	/* A loader that asks us to keep its segments has set them up sanely already. */
	testb $0x40, BP_loadflags(%esi)
	jnz 2f
	lgdt pa(boot_gdt_descr)
	movl $(__BOOT_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
2:
	leal -__PAGE_OFFSET(%ecx), %esp
	cld

	/* Clear the BSS first so that nothing we store below is wiped out. */
	xorl %eax, %eax
	movl $pa(__bss_start), %edi
	movl $pa(__bss_stop), %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	rep stosl

	/* Copy the boot parameters and the command line out of the loader's memory. */
	movl $pa(boot_params), %edi
	movl $(4096 / 4), %ecx
	cld
	rep movsl
	movl pa(boot_params) + BP_cmd_line_ptr, %esi
	andl %esi, %esi
	jz 1f
	movl $pa(boot_command_line), %edi
	movl $(2048 / 4), %ecx
	rep movsl
1:

	/*
	 * Boot page tables: fill initial_pg_pmd entries with page tables taken from .brk, each
	 * mapping 512 consecutive 4 KB pages, until the image and the room for the direct
	 * mapping's own page tables are covered.
	 */
	movl $pa(__brk_base), %edi
	movl $pa(initial_pg_pmd), %edx
	movl $PTE_IDENT_ATTR, %eax
	xorl %ebx, %ebx
10:
	leal PDE_IDENT_ATTR(%edi), %ecx
	movl %ecx, (%edx)
	movl %ebx, 4(%edx)
	addl $8, %edx
	movl $PTRS_PER_PTE, %ecx
11:
	stosl
	xchgl %eax, %ebx
	stosl
	xchgl %eax, %ebx
	addl $0x1000, %eax
	loop 11b
	movl $pa(_end) + MAPPING_BEYOND_END + PTE_IDENT_ATTR, %ebp
	cmpl %ebp, %eax
	jb 10b
	addl $__PAGE_OFFSET, %edi
	movl %edi, pa(_brk_end)
	shrl $12, %eax
	movl %eax, pa(max_pfn_mapped)

	movl $pa(initial_pg_fixmap) + PDE_IDENT_ATTR, %eax
	movl %eax, pa(initial_pg_pmd + 0x1000 - 8)

	/* Dispatch on the hardware subarchitecture when the protocol is new enough to carry one. */
	cmpw $0x207, pa(boot_params + BP_version)
	jb default_entry
	movl pa(boot_params + BP_hardware_subarch), %eax
	cmpl $NUM_SUBARCH_ENTRIES, %eax
	jae bad_subarch
	movl pa(subarch_entries)(, %eax, 4), %eax
	jmp *%eax

bad_subarch:
	ud2
	jmp bad_subarch
END(startup_32)

	.section ".init.rodata", "a"
	.balign 4
GLOBAL(subarch_entries)
	.long pa(default_entry)		/* X86_SUBARCH_PC */
	.long pa(bad_subarch)		/* reserved */
	.long pa(bad_subarch)		/* X86_SUBARCH_XEN */
	.long pa(default_entry)		/* X86_SUBARCH_INTEL_MID */

	.section ".text"
/* Further CPUs come here from the real-mode trampoline, paging off. */
ENTRY(startup_32_smp)
	cld
	movl $(__BOOT_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl pa(stack_start), %ecx
	movl %eax, %ss
	leal -__PAGE_OFFSET(%ecx), %esp
	jmp default_entry
END(startup_32_smp)

/* The boot CPU woken again after being offlined: straight to its code with its stack. */
ENTRY(start_cpu0)
	movl stack_start, %ecx
	movl %ecx, %esp
	jmp *(initial_code)
END(start_cpu0)

ENTRY(default_entry)
	movl $(X86_CR0_PE | X86_CR0_MP | X86_CR0_ET | X86_CR0_NE | X86_CR0_WP | X86_CR0_AM), %eax
	movl %eax, %cr0
	pushl $0
	popfl

	movl $-1, pa(new_cpu_data) + CPUINFO_cpuid_level
	/* No ID flag, no CPUID: nothing to learn, no CR4 to load. */
	pushfl
	popl %eax
	movl %eax, %ecx
	xorl $X86_EFLAGS_ID, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	xorl %ecx, %eax
	pushl %ecx
	popfl
	testl $X86_EFLAGS_ID, %eax
	jz enable_paging

	xorl %eax, %eax
	cpuid
	movl %eax, pa(new_cpu_data) + CPUINFO_cpuid_level
	movl $1, %eax
	cpuid
	andl $~1, %edx
	jz enable_paging

	movl pa(mmu_cr4_features), %eax
	movl %eax, %cr4
	testb $X86_CR4_PAE, %al
	jz enable_paging

	movl $0x80000000, %eax
	cpuid
	subl $0x80000001, %eax
	cmpl $(0x8000ffff - 0x80000001), %eax
	ja enable_paging

	call verify_cpu

	movl $0x80000001, %eax
	cpuid
	btl $20, %edx
	jnc enable_paging
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_NX_BIT, %eax
	wrmsr

enable_paging:
	movl $pa(initial_page_table), %eax
	movl %eax, %cr3
	movl $(X86_CR0_PG | X86_CR0_PE | X86_CR0_MP | X86_CR0_ET | X86_CR0_NE | X86_CR0_WP | X86_CR0_AM), %eax
	movl %eax, %cr0
	ljmp $__BOOT_CS, $1f
1:
	addl $__PAGE_OFFSET, %esp

	movl setup_once_ref, %eax
	andl %eax, %eax
	jz 1f
	call *%eax
1:
	/* Identify the CPU just enough for the early code. */
	movb $4, new_cpu_data + CPUINFO_x86
	movl new_cpu_data + CPUINFO_cpuid_level, %eax
	cmpl $-1, %eax
	je is486
	xorl %eax, %eax
	cpuid
	movl %eax, new_cpu_data + CPUINFO_cpuid_level
	movl %ebx, new_cpu_data + CPUINFO_x86_vendor_id
	movl %edx, new_cpu_data + CPUINFO_x86_vendor_id + 4
	movl %ecx, new_cpu_data + CPUINFO_x86_vendor_id + 8
	orl %eax, %eax
	jz is486
	movl $1, %eax
	cpuid
	movb %al, %cl
	andb $0x0f, %ah
	movb %ah, new_cpu_data + CPUINFO_x86
	andb $0xf0, %al
	shrb $4, %al
	movb %al, new_cpu_data + CPUINFO_x86_model
	andb $0x0f, %cl
	movb %cl, new_cpu_data + CPUINFO_x86_mask
	movl %edx, new_cpu_data + CPUINFO_x86_capability

is486:
	movl %cr0, %eax
	andl $(X86_CR0_PG | X86_CR0_ET | X86_CR0_PE), %eax
	orl $(X86_CR0_NE | X86_CR0_WP | X86_CR0_AM | X86_CR0_MP), %eax
	movl %eax, %cr0

	lgdt early_gdt_descr
	lidt idt_descr
	ljmp $(__KERNEL_CS), $1f
1:
	movl $(__KERNEL_DS), %eax
	movl %eax, %ss
	movl $(__USER_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl $(__KERNEL_PERCPU), %eax
	movl %eax, %fs
	movl $(__KERNEL_STACK_CANARY), %eax
	movl %eax, %gs
	xorl %eax, %eax
	lldt %ax
	/* A zero return address ends every stack walk here. */
	pushl $0
	jmp *(initial_code)
END(default_entry)

/*
 * verify_cpu: eax = 0 when CPUID leaf 1 shows FPU, PAE, CMPXCHG8B and CMOV, else 1. Its side
 * effect matters more: on newer Intel parts firmware may hide NX behind MSR 0x1a0 bit 34.
 */
ENTRY(verify_cpu)
	pushfl
	pushl %ebx
	pushl %ecx
	pushl %edx
	xorl %eax, %eax
	cpuid
	cmpl $0x756e6547, %ebx		/* "Genu" */
	jnz 2f
	cmpl $0x49656e69, %edx		/* "ineI" */
	jnz 2f
	cmpl $0x6c65746e, %ecx		/* "ntel" */
	jnz 2f
	movl $1, %eax
	cpuid
	movl %eax, %ebx
	shrl $8, %ebx
	andl $0xf, %ebx			/* base family */
	cmpl $0xf, %ebx
	jne 3f
	movl %eax, %ecx
	shrl $20, %ecx
	andl $0xff, %ecx
	addl %ecx, %ebx			/* extended family */
3:
	cmpl $6, %ebx
	ja 4f
	jb 2f
	movl %eax, %ecx
	shrl $4, %ecx
	andl $0xf, %ecx
	movl %eax, %edx
	shrl $12, %edx
	andl $0xf0, %edx
	orl %edx, %ecx			/* model with extended model */
	cmpl $0xd, %ecx
	jb 2f
4:
	movl $MSR_IA32_MISC_ENABLE, %ecx
	rdmsr
	btrl $2, %edx			/* bit 34 of the MSR */
	jnc 2f
	wrmsr
2:
	movl $1, %eax
	cpuid
	andl $((1 << 0) | (1 << 6) | (1 << 8) | (1 << 15)), %edx
	xorl %eax, %eax
	cmpl $((1 << 0) | (1 << 6) | (1 << 8) | (1 << 15)), %edx
	je 5f
	movl $1, %eax
5:
	popl %edx
	popl %ecx
	popl %ebx
	popfl
	ret
END(verify_cpu)

/*
 * setup_once: the boot CPU's one-time work right after paging is on: the early IDT and the
 * stack-protector descriptor's base.
 */
	.section ".init.text", "ax"
ENTRY(setup_once)
	movl $idt_table, %edi
	movl $early_idt_handler_array, %eax
	movl $NUM_EXCEPTION_VECTORS, %ecx
1:
	movl %eax, (%edi)
	movl %eax, 4(%edi)
	/* interrupt gate, DPL 0, present; selector __KERNEL_CS */
	movl $(0x8E000000 + __KERNEL_CS), 2(%edi)
	addl $EARLY_IDT_HANDLER_SIZE, %eax
	addl $8, %edi
	loop 1b

	movl $256 - NUM_EXCEPTION_VECTORS, %ecx
	movl $ignore_int, %edx
	movl $(__KERNEL_CS << 16), %eax
	movw %dx, %ax			/* selector = 0x0060 = cs */
	movw $0x8E00, %dx		/* interrupt gate - dpl=0, present */
2:
	movl %eax, (%edi)
	movl %edx, 4(%edi)
	addl $8, %edi
	loop 2b

	/* Point GDT entry 28 at the boot CPU's canary record (base bytes 2-3, 4 and 7). */
	movl $stack_canary, %eax
	movl $gdt_page, %ecx
	movw %ax, 8 * GDT_ENTRY_STACK_CANARY + 2(%ecx)
	shrl $16, %eax
	movb %al, 8 * GDT_ENTRY_STACK_CANARY + 4(%ecx)
	movb %ah, 8 * GDT_ENTRY_STACK_CANARY + 7(%ecx)

	andl $0, setup_once_ref
	ret
END(setup_once)

/*
 * Early exception stubs, 9 bytes each: an error-code slot where the processor pushes none, then
 * the vector number, then a jump to the common handler.
 */
ENTRY(early_idt_handler_array)
	i = 0
	.rept NUM_EXCEPTION_VECTORS
	.if ((EXCEPTION_ERRCODE_MASK >> i) & 1) == 0
	pushl $0
	.endif
	pushl $i
	jmp early_idt_handler_common
	i = i + 1
	.fill early_idt_handler_array + i * EARLY_IDT_HANDLER_SIZE - ., 1, 0xcc
	.endr
END(early_idt_handler_array)

/* Stack on entry: vector, error code, eip, cs, eflags (from the lowest address up). */
ENTRY(early_idt_handler_common)
	cld
	cmpl $2, (%esp)			/* early NMIs are ignored */
	je .Lis_nmi

	cmpl $2, early_recursion_flag
	je hlt_loop
	incl early_recursion_flag

	push %eax			/* 16(%esp) */
	push %ecx			/* 12(%esp) */
	push %edx			/*  8(%esp) */
	push %ds			/*  4(%esp) */
	push %es			/*  0(%esp) */
	movl $(__KERNEL_DS), %eax
	movl %eax, %ds
	movl %eax, %es

	/* Kernel code with an exception-table entry resumes at its fix-up. */
	cmpw $(__KERNEL_CS), 32(%esp)
	jne 10f
	leal 28(%esp), %eax		/* the saved eip */
	call early_fixup_exception
	andl %eax, %eax
	jnz .Lfixed_up
10:
	/* Report: the C side formats the frame laid out by struct early_idt_frame. */
	pushl %edi
	pushl %esi
	pushl %ebp
	pushl %ebx
	movl %esp, %eax
	call early_idt_report
hlt_loop:
	hlt
	jmp hlt_loop

.Lfixed_up:
	popl %es
	popl %ds
	popl %edx
	popl %ecx
	popl %eax
	decl early_recursion_flag
	addl $8, %esp			/* vector and error code */
	iret

.Lis_nmi:
	addl $8, %esp			/* vector and error code */
	iret
END(early_idt_handler_common)

/* Vectors 32-255 before the real IDT: report, and halt on the third. */
ENTRY(ignore_int)
	cld
	pushl %eax
	pushl %ecx
	pushl %edx
	pushl %es
	pushl %ds
	movl $(__KERNEL_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	cmpl $2, early_recursion_flag
	je hlt_loop
	incl early_recursion_flag
	/* Arguments last first: the report reads eflags, cs, eip. */
	pushl 20(%esp)			/* eip */
	pushl 28(%esp)			/* cs */
	pushl 36(%esp)			/* eflags */
	pushl $int_msg
	call printk
	call dump_stack
	addl $(4 * 4), %esp
	popl %ds
	popl %es
	popl %edx
	popl %ecx
	popl %eax
	iret
END(ignore_int)

	.section ".init.rodata", "a"
int_msg:
	.asciz "Unknown interrupt or fault at: %p %p %p\n"

	.data
	.balign 4
GLOBAL(stack_start)
	.long init_thread_union + THREAD_SIZE
GLOBAL(initial_code)
	.long i386_start_kernel
GLOBAL(setup_once_ref)
	.long setup_once
GLOBAL(early_recursion_flag)
	.long 0

	.balign 4
boot_gdt_descr:
	.word 4 * 8 - 1
	.long pa(boot_gdt)

	.word 0				/* 32-bit align the base below */
GLOBAL(idt_descr)
	.word 256 * 8 - 1
	.long idt_table

	.word 0
GLOBAL(early_gdt_descr)
	.word GDT_ENTRIES * 8 - 1
	.long gdt_page

	.balign 8
GLOBAL(boot_gdt)
	.fill GDT_ENTRY_BOOT_CS, 8, 0
	.quad 0x00cf9a000000ffff	/* kernel 4GB code at 0x00000000 */
	.quad 0x00cf92000000ffff	/* kernel 4GB data at 0x00000000 */

	.section ".data..page_aligned", "aw"
	.balign 4096
/* The page-directory-pointer table: the first gigabyte at 0 and at PAGE_OFFSET. */
GLOBAL(initial_page_table)
	.long pa(initial_pg_pmd + PGD_IDENT_ATTR), 0
	.long 0, 0
	.long 0, 0
	.long pa(initial_pg_pmd + PGD_IDENT_ATTR), 0
	.fill 4096 - 32, 1, 0
GLOBAL(swapper_pg_dir)
	.fill 4096, 1, 0

	.section ".bss..page_aligned", "aw", @nobits
	.balign 4096
GLOBAL(initial_pg_pmd)
	.fill 4096, 1, 0
GLOBAL(initial_pg_fixmap)
	.fill 4096, 1, 0
GLOBAL(empty_zero_page)
	.fill 4096, 1, 0
