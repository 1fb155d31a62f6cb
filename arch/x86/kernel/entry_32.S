/*
 * Every road into the kernel after start-up: int 0x80 and sysenter system calls, processor
 * exceptions and device interrupts, and every road back out.
 *
 * Stack contract: each road builds a struct pt_regs on the current thread's stack (bx lowest,
 * then cx dx si di bp ax ds es fs gs orig_ax, then the processor's ip cs flags [sp ss]) and calls
 * C with eax = the frame (and edx = error code for exceptions). While the kernel runs, ds and es
 * hold the user data selector, fs the per-CPU segment and gs the stack-protector segment. From
 * the point it is read until the return, ebp holds the stack top (kernel_stack), so thread_info
 * lies one stack below it (TI_FLAGS); the sysenter road's fast path keeps the user's ebp instead
 * and addresses thread_info from esp, its frame being always the one at the top of the stack.
 *
 * Interrupt state: int 0x80 runs with interrupts on; sysenter turns them on as soon as it is on
 * the thread's stack; exceptions and interrupts enter with them off. Every last look at the work
 * flags before a return to user mode is made with interrupts off, and they stay off until
 * iret/sysexit, so no flag set by an interrupt can slip in between.
 */
#include <norvo/linkage.h>
#include <norvo/errno.h>
#include <asm/segment.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/irq_vectors.h>
#include <asm/syscall.h>
#include <asm/extable.h>
#include <asm/alternative-asm.h>

#define SEGMENT_TI_MASK 0x4
#define SEGMENT_LDT 0x4
/* The thread flags, with ebp holding the stack top. */
#define TI_FLAGS (TI_flags - THREAD_SIZE)(%ebp)
/* The thread flags, with esp at a user entry's frame: it ends the reserved bytes below the top. */
#define FRAME_TI_FLAGS (TI_flags - THREAD_SIZE + TOP_OF_KERNEL_STACK_PADDING + PT_REGS_SIZE)(%esp)
#define GET_STACK_TOP(reg) movl %fs:kernel_stack, reg
/* Interrupts on, everything else clear; bit 1 always reads as one. */
#define KERNEL_ENTRY_FLAGS (X86_EFLAGS_IF | 0x2)
/* This CPU's espfix descriptor, in its per-CPU GDT: every use runs with the kernel's fs. */
#define GDT_ESPFIX_SS %fs:gdt_page + (GDT_ENTRY_ESPFIX_SS * 8)

.macro SAVE_ALL cld=1
	.if \cld
	cld
	.endif
	pushl %gs
	pushl %fs
	pushl %es
	pushl %ds
	pushl %eax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	mov %cs:entry_selectors + 0, %ds
	mov %cs:entry_selectors + 0, %es
	mov %cs:entry_selectors + 2, %fs
	mov %cs:entry_selectors + 4, %gs
.endm

/*
 * A segment selector that no longer loads (a stale LDT entry, say) becomes the null selector:
 * the fix-up zeroes the stack slot and retries the pop.
 */
.macro RESTORE_ALL_REGS keep_ax=0
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	.if \keep_ax
	leal 4(%esp), %esp
	.else
	popl %eax
	.endif
1:	popl %ds
2:	popl %es
3:	popl %fs
4:	popl %gs
	.pushsection .fixup, "ax"
5:	movl $0, (%esp)
	jmp 1b
6:	movl $0, (%esp)
	jmp 2b
7:	movl $0, (%esp)
	jmp 3b
8:	movl $0, (%esp)
	jmp 4b
	.popsection
	_ASM_EXTABLE(1b, 5b)
	_ASM_EXTABLE(2b, 6b)
	_ASM_EXTABLE(3b, 7b)
	_ASM_EXTABLE(4b, 8b)
.endm

.macro RESTORE_REGS pop=0
	RESTORE_ALL_REGS
	addl $(4 + \pop), %esp
.endm

/*
 * On the espfix stack the stack segment's base is not 0: rebuild the flat pointer from the base
 * bytes of GDT entry 26 and switch to the kernel stack segment. Leaves the flat esp in eax.
 */
.macro FIXUP_ESPFIX_STACK
	mov GDT_ESPFIX_SS + 4, %al
	mov GDT_ESPFIX_SS + 7, %ah
	shl $16, %eax
	addl %esp, %eax
	pushl $(__KERNEL_DS)
	pushl %eax
	lss (%esp), %esp
.endm

.macro UNWIND_ESPFIX_STACK
	movl %ss, %eax
	cmpw $(__ESPFIX_SS), %ax
	jne 27f
	movl $(__KERNEL_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	FIXUP_ESPFIX_STACK
27:
.endm

/*
 * A trap taken on the first instruction of the sysenter road is still on the tiny landing stack:
 * move to the thread stack and pretend the trap hit the next instruction there.
 */
.macro FIX_STACK offset
	movl TSS_sysenter_sp0 + \offset(%esp), %esp
	pushfl
	pushl $(__KERNEL_CS)
	pushl $sysenter_past_esp
.endm

	/* In the per-CPU section: fs is based at each CPU's copy of it once the per-CPU areas
	 * exist, and every copy starts from this value. */
	.section .data..percpu,"aw"
	.balign 4
/* Per-CPU: one past the top of the running thread's stack, under both of its names: one word
 * that always holds the same value as the other needs no store of its own at every switch. */
GLOBAL(kernel_stack)
GLOBAL(cpu_current_top_of_stack)
	.long init_thread_union + THREAD_SIZE

/*
 * The selectors every entry loads, read straight into the segment registers through cs, the one
 * segment known to be the flat kernel one on every road (ds may still be the user's, ss the
 * espfix stack's).
 */
	.section .rodata
	.balign 4
entry_selectors:
	.word __USER_DS, __KERNEL_PERCPU, __KERNEL_STACK_CANARY

	.text
ENTRY(ret_from_fork)
	pushl %eax
	call schedule_tail
	GET_STACK_TOP(%ebp)
	popl %eax
	pushl $0x0202
	popfl
	jmp syscall_exit
END(ret_from_fork)

ENTRY(ret_from_kernel_thread)
	pushl %eax
	call schedule_tail
	GET_STACK_TOP(%ebp)
	popl %eax
	pushl $0x0202
	popfl
	movl PT_BP(%esp), %eax
	call *PT_BX(%esp)
	/* The thread loaded a user program: return to it as from a system call that gave 0. */
	movl $0, PT_AX(%esp)
	jmp syscall_exit
END(ret_from_kernel_thread)

/*
 * The common return of interrupts and exceptions. A return to kernel mode makes no work check:
 * the kernel is not preempted.
 */
	.balign 16
ENTRY(ret_from_exception)
GLOBAL(ret_from_intr)
	GET_STACK_TOP(%ebp)
	movl PT_FLAGS(%esp), %eax
	movb PT_CS(%esp), %al
	andl $(X86_VM_MASK | SEGMENT_RPL_MASK), %eax
	cmpl $(USER_RPL), %eax
	jb restore_all
GLOBAL(resume_userspace)
	cli
	movl TI_FLAGS, %ecx
	andl $(_THREAD_WORK_MASK), %ecx
	jne work_pending
	jmp restore_all
END(ret_from_exception)

/*
 * Fast system call: esp is the per-CPU landing stack, interrupts are off, nothing is saved.
 *
 * sysenter clears the interrupt flag but leaves the user's direction, alignment-check (user
 * access), trap and nested-task flags live. The kernel loads its own flags outright (which
 * also turns interrupts on: on the thread's stack, an interrupt is one taken in kernel mode), and
 * the frame records those, as the fast return leaves them to the user too, whichever way it
 * returns.
 */
ENTRY(ia32_sysenter_target)
	movl TSS_sysenter_sp0(%esp), %esp
GLOBAL(sysenter_past_esp)
	pushl $(KERNEL_ENTRY_FLAGS)
	popfl
	/* The user side left its stack pointer in ebp; the return point is the thread's. */
	pushl $(__USER_DS)
	pushl %ebp
	pushfl
	pushl $(__USER_CS)
	pushl ((TI_sysenter_return) - THREAD_SIZE + TOP_OF_KERNEL_STACK_PADDING + 4 * 4)(%esp)
	pushl %eax
	SAVE_ALL cld=0

	testl $(_THREAD_WORK_SYSCALL_ENTRY), FRAME_TI_FLAGS
	jnz sysenter_entry_work
	cmpl $(NR_syscalls), %eax
	jae sysenter_badsys
	/* The frame's bp still holds the user stack pointer: six-argument calls fetch from it. */
	call *sysenter_call_table(, %eax, 4)
sysenter_after_call:
	cli
	testl $(_THREAD_ALLWORK_MASK), FRAME_TI_FLAGS
	jnz sysenter_exit_work
	/* On this road ebp still holds what the user passed (no kernel address): handlers keep it. */
sysenter_exit:
	movl PT_IP(%esp), %edx
	movl PT_SP(%esp), %ecx
1:	mov PT_FS(%esp), %fs
2:	mov PT_GS(%esp), %gs
	sti
	sysexit

	.pushsection .fixup, "ax"
3:	movl $0, PT_FS(%esp)
	jmp 1b
4:	movl $0, PT_GS(%esp)
	jmp 2b
	.popsection
	_ASM_EXTABLE(1b, 3b)
	_ASM_EXTABLE(2b, 4b)

	/*
	 * Tracers, seccomp and audit see all six arguments: fetch the sixth from the user stack
	 * now (4 bytes, all below the kernel) into the frame's bp, and call through the table
	 * that takes it from there.
	 */
sysenter_entry_work:
	cmpl $(__PAGE_OFFSET - 3), %ebp
	jae syscall_fault
	ASM_STAC
5:	movl (%ebp), %ebp
	ASM_CLAC
	movl %ebp, PT_BP(%esp)
	_ASM_EXTABLE(5b, syscall_fault)

	GET_STACK_TOP(%ebp)
	testl $(_THREAD_WORK_SYSCALL_ENTRY_NOAUDIT), TI_FLAGS
	jnz syscall_trace_entry
	/* __audit_syscall_entry(number, bx, cx, dx, si) */
	movl PT_BX(%esp), %edx
	movl PT_CX(%esp), %ecx
	pushl PT_SI(%esp)
	pushl PT_DX + 4(%esp)
	call __audit_syscall_entry
	addl $8, %esp
	movl PT_AX(%esp), %eax
	/* No kernel address may reach user space in ebp through the sysexit. */
	xorl %ebp, %ebp
	cmpl $(NR_syscalls), %eax
	jae sysenter_badsys
	call *sys_call_table(, %eax, 4)
	jmp sysenter_after_call

sysenter_exit_work:
	movl %eax, PT_AX(%esp)
	GET_STACK_TOP(%ebp)
	movl TI_FLAGS, %ecx
	testl $(_THREAD_ALLWORK_NOAUDIT), %ecx
	jnz syscall_exit_work
	sti
	/* __audit_syscall_exit(success, result): -4095..-1 are errors */
	movl %eax, %edx
	cmpl $(-MAX_ERRNO), %eax
	setb %al
	movzbl %al, %eax
	call __audit_syscall_exit
	cli
	movl TI_FLAGS, %ecx
	testl $(_THREAD_ALLWORK_NOAUDIT), %ecx
	jnz syscall_exit_work
	movl PT_AX(%esp), %eax
	xorl %ebp, %ebp
	jmp sysenter_exit
END(ia32_sysenter_target)

ENTRY(system_call)
	ASM_CLAC
	pushl %eax
	SAVE_ALL
	/* Not from the frame's position: kernel code may issue int 0x80 too. */
	GET_STACK_TOP(%ebp)
	testl $(_THREAD_WORK_SYSCALL_ENTRY), TI_FLAGS
	jnz syscall_trace_entry
	cmpl $(NR_syscalls), %eax
	jae syscall_badsys
syscall_call:
	call *sys_call_table(, %eax, 4)
	/*
	 * With no work to do on the way out the result goes back to the user from eax itself,
	 * without passing through the frame: nothing reads the frame's ax before the iret on this
	 * road. The others (work, an LDT to look at) store it first and go on from the test that
	 * sent them, as the common exit does.
	 */
	cli
	testl $(_THREAD_ALLWORK_MASK), TI_FLAGS
	jnz syscall_work_result
	cmpb $0, %fs:ldt_loaded
	jne syscall_ldt_result
	RESTORE_ALL_REGS keep_ax=1
	addl $4, %esp
syscall_iret:
	iret
	_ASM_EXTABLE(syscall_iret, iret_exc)
syscall_after_call:
	movl %eax, PT_AX(%esp)
GLOBAL(syscall_exit)
	cli
	testl $(_THREAD_ALLWORK_MASK), TI_FLAGS
	jnz syscall_exit_work

GLOBAL(restore_all)
	/* Only a CPU whose LDT has entries can be returning to a stack segment of it. */
	cmpb $0, %fs:ldt_loaded
	jne restore_ldt_check
GLOBAL(restore_nocheck)
	RESTORE_REGS 0
GLOBAL(irq_return)
	iret
	_ASM_EXTABLE(irq_return, iret_exc)

restore_ldt_check:
	/*
	 * Returning to a 16-bit user stack in the LDT: iret would leave the kernel's high half of
	 * esp behind, so go through the espfix segment first.
	 */
	movl PT_FLAGS(%esp), %eax
	movb PT_SS(%esp), %ah
	movb PT_CS(%esp), %al
	andl $(X86_VM_MASK | (SEGMENT_TI_MASK << 8) | SEGMENT_RPL_MASK), %eax
	cmpl $((SEGMENT_LDT << 8) | USER_RPL), %eax
	jne restore_nocheck
ldt_ss:
	/* new esp: the user's high half, the kernel's low half; the GDT base makes up the rest */
	mov %esp, %edx
	mov PT_SP(%esp), %eax
	mov %dx, %ax
	sub %eax, %edx
	shr $16, %edx
	mov %dl, GDT_ESPFIX_SS + 4
	mov %dh, GDT_ESPFIX_SS + 7
	pushl $(__ESPFIX_SS)
	pushl %eax
	cli
	lss (%esp), %esp
	jmp restore_nocheck
END(system_call)

	/* Slow paths: kept out of the way of the common system call. */
work_pending:
	testb $(_THREAD_NEED_RESCHED), %cl
	jz work_notifysig
work_resched:
	call schedule
	cli
	movl TI_FLAGS, %ecx
	andl $(_THREAD_WORK_MASK), %ecx
	jz restore_all
	testb $(_THREAD_NEED_RESCHED), %cl
	jnz work_resched

work_notifysig:
	sti
	movb PT_CS(%esp), %bl
	andb $(SEGMENT_RPL_MASK), %bl
	cmpb $(USER_RPL), %bl
	jb restore_all
	movl %esp, %eax
	xorl %edx, %edx
	call do_notify_resume
	jmp resume_userspace
END(work_pending)

syscall_trace_entry:
	movl $(-ENOSYS), PT_AX(%esp)
	movl %esp, %eax
	call syscall_trace_enter
	/* A number out of range (a tracer's refusal) skips the call. */
	cmpl $(NR_syscalls), %eax
	jnb syscall_exit
	jmp syscall_call
END(syscall_trace_entry)

syscall_ldt_result:
	movl %eax, PT_AX(%esp)
	jmp restore_ldt_check

	/* The work of a system call's fast road: the result into the frame, then on to the work. */
syscall_work_result:
	movl %eax, PT_AX(%esp)
syscall_exit_work:
	movl TI_FLAGS, %ecx
	testl $(_THREAD_WORK_SYSCALL_EXIT), %ecx
	jz work_pending
	sti
	movl %esp, %eax
	call syscall_trace_leave
	jmp resume_userspace
END(syscall_exit_work)

syscall_fault:
	ASM_CLAC
	GET_STACK_TOP(%ebp)
	movl $(-EFAULT), PT_AX(%esp)
	jmp resume_userspace
END(syscall_fault)

syscall_badsys:
	movl $(-ENOSYS), %eax
	jmp syscall_after_call
END(syscall_badsys)

sysenter_badsys:
	movl $(-ENOSYS), %eax
	jmp sysenter_after_call
END(sysenter_badsys)

	.pushsection .fixup, "ax"
/* iret itself faulted: report it as an exception on the kernel frame it could not return to. */
ENTRY(iret_exc)
	pushl $0
	pushl $do_iret_error
	jmp error_code
END(iret_exc)
	.popsection

/*
 * Device interrupts 0x20-0xee: 8-byte stubs pushing ~vector + 0x80 (it fits a signed byte), all
 * sharing one body.
 */
	.balign 8
ENTRY(irq_entries_start)
	vector = FIRST_EXTERNAL_VECTOR
	.rept (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
	pushl $(~vector + 0x80)
	vector = vector + 1
	jmp common_interrupt
	.balign 8
	.endr
END(irq_entries_start)

	.balign 16
common_interrupt:
	ASM_CLAC
	addl $-0x80, (%esp)
	SAVE_ALL
	movl %esp, %eax
	call do_IRQ
	jmp ret_from_intr
ENDPROC(common_interrupt)

/*
 * System vectors: each stub pushes ~vector and calls its handler with the register frame in eax,
 * then leaves through the interrupt return path. The tracing IDT's twin calls the handler's
 * tracing variant.
 */
.macro BUILD_INTERRUPT3 name, nr, fn
ENTRY(\name)
	ASM_CLAC
	pushl $~(\nr)
	SAVE_ALL
	movl %esp, %eax
	call \fn
	jmp ret_from_intr
ENDPROC(\name)
.endm

#define BUILD_INTERRUPT(name, nr)		\
	BUILD_INTERRUPT3 name, nr, smp_##name;	\
	BUILD_INTERRUPT3 trace_##name, nr, smp_trace_##name

BUILD_INTERRUPT3 irq_move_cleanup_interrupt, IRQ_MOVE_CLEANUP_VECTOR, smp_irq_move_cleanup_interrupt
BUILD_INTERRUPT(apic_timer_interrupt, LOCAL_TIMER_VECTOR)
BUILD_INTERRUPT(error_interrupt, ERROR_APIC_VECTOR)
BUILD_INTERRUPT(spurious_interrupt, SPURIOUS_APIC_VECTOR)
BUILD_INTERRUPT(reschedule_interrupt, RESCHEDULE_VECTOR)
BUILD_INTERRUPT(call_function_interrupt, CALL_FUNCTION_VECTOR)
BUILD_INTERRUPT(call_function_single_interrupt, CALL_FUNCTION_SINGLE_VECTOR)
BUILD_INTERRUPT(irq_work_interrupt, IRQ_WORK_VECTOR)
BUILD_INTERRUPT(reboot_interrupt, REBOOT_VECTOR)
BUILD_INTERRUPT(threshold_interrupt, THRESHOLD_APIC_VECTOR)
BUILD_INTERRUPT(thermal_interrupt, THERMAL_APIC_VECTOR)

/* Exceptions: an error code where the processor pushes none, then the handler's address. */
ENTRY(coprocessor_error)
	ASM_CLAC
	pushl $0
	pushl $do_coprocessor_error
	jmp error_code
END(coprocessor_error)

ENTRY(simd_coprocessor_error)
	ASM_CLAC
	pushl $0
	pushl $do_simd_coprocessor_error
	jmp error_code
END(simd_coprocessor_error)

ENTRY(device_not_available)
	ASM_CLAC
	pushl $-1
	pushl $do_device_not_available
	jmp error_code
END(device_not_available)

ENTRY(overflow)
	ASM_CLAC
	pushl $0
	pushl $do_overflow
	jmp error_code
END(overflow)

ENTRY(bounds)
	ASM_CLAC
	pushl $0
	pushl $do_bounds
	jmp error_code
END(bounds)

ENTRY(invalid_op)
	ASM_CLAC
	pushl $0
	pushl $do_invalid_op
	jmp error_code
END(invalid_op)

ENTRY(coprocessor_segment_overrun)
	ASM_CLAC
	pushl $0
	pushl $do_coprocessor_segment_overrun
	jmp error_code
END(coprocessor_segment_overrun)

ENTRY(invalid_TSS)
	ASM_CLAC
	pushl $do_invalid_TSS
	jmp error_code
END(invalid_TSS)

ENTRY(segment_not_present)
	ASM_CLAC
	pushl $do_segment_not_present
	jmp error_code
END(segment_not_present)

ENTRY(stack_segment)
	ASM_CLAC
	pushl $do_stack_segment
	jmp error_code
END(stack_segment)

ENTRY(alignment_check)
	ASM_CLAC
	pushl $do_alignment_check
	jmp error_code
END(alignment_check)

ENTRY(divide_error)
	ASM_CLAC
	pushl $0
	pushl $do_divide_error
	jmp error_code
END(divide_error)

ENTRY(machine_check)
	ASM_CLAC
	pushl $0
	pushl machine_check_vector
	jmp error_code
END(machine_check)

ENTRY(spurious_interrupt_bug)
	ASM_CLAC
	pushl $0
	pushl $do_spurious_interrupt_bug
	jmp error_code
END(spurious_interrupt_bug)

ENTRY(page_fault)
	ASM_CLAC
	pushl $do_page_fault
	jmp error_code
END(page_fault)

ENTRY(trace_page_fault)
	ASM_CLAC
	pushl $trace_do_page_fault
	jmp error_code
END(trace_page_fault)

/* No clac here: a general protection fault is what clac raises on a CPU without SMAP. */
ENTRY(general_protection)
	pushl $do_general_protection
	jmp error_code
END(general_protection)

	.balign 16
error_code:
	/* the handler's address is in the gs slot, the error code in orig_ax */
	pushl %fs
	pushl %es
	pushl %ds
	pushl %eax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	cld
	movl $(__KERNEL_PERCPU), %ecx
	movl %ecx, %fs
	UNWIND_ESPFIX_STACK
	movl %gs, %ecx
	movl PT_GS(%esp), %edi
	movl PT_ORIG_AX(%esp), %edx
	movl $-1, PT_ORIG_AX(%esp)
	movl %ecx, PT_GS(%esp)
	movl $(__KERNEL_STACK_CANARY), %ecx
	movl %ecx, %gs
	movl $(__USER_DS), %ecx
	movl %ecx, %ds
	movl %ecx, %es
	movl %esp, %eax
	call *%edi
	jmp ret_from_exception
END(error_code)

ENTRY(debug)
	ASM_CLAC
	cmpl $ia32_sysenter_target, (%esp)
	jne debug_stack_correct
	cmpl $(__KERNEL_CS), 4(%esp)
	jne debug_stack_correct
GLOBAL(debug_esp_fix_insn)
	FIX_STACK 12
debug_stack_correct:
	pushl $-1
	SAVE_ALL
	xorl %edx, %edx
	movl %esp, %eax
	call do_debug
	jmp ret_from_exception
END(debug)

/*
 * NMIs may arrive anywhere, even on the sysenter landing stack, inside the debug trap's stack
 * fix-up, or on the espfix stack. They never run the return-to-user work loop.
 */
ENTRY(nmi)
	ASM_CLAC
	pushl %eax
	movl %ss, %eax
	cmpw $(__ESPFIX_SS), %ax
	popl %eax
	je nmi_espfix_stack
	cmpl $ia32_sysenter_target, (%esp)
	je nmi_stack_fixup
	pushl %eax
	movl %esp, %eax
	/* Nothing above the frame may be read when it ends within 20 bytes of a stack's top. */
	andl $(THREAD_SIZE - 1), %eax
	cmpl $(THREAD_SIZE - 20), %eax
	popl %eax
	jae nmi_stack_correct
	cmpl $ia32_sysenter_target, 12(%esp)
	je nmi_debug_stack_check
nmi_stack_correct:
	pushl %eax
	SAVE_ALL
	xorl %edx, %edx
	movl %esp, %eax
	call do_nmi
	jmp restore_all

nmi_stack_fixup:
	cmpl $(__KERNEL_CS), 4(%esp)
	jne nmi_stack_correct
	FIX_STACK 12
	jmp nmi_stack_correct

nmi_debug_stack_check:
	cmpl $(__KERNEL_CS), 16(%esp)
	jne nmi_stack_correct
	cmpl $(__KERNEL_CS), 4(%esp)
	jne nmi_stack_correct
	cmpl $debug, (%esp)
	jb nmi_stack_correct
	cmpl $debug_esp_fix_insn, (%esp)
	ja nmi_stack_correct
	FIX_STACK 24
	jmp nmi_stack_correct

nmi_espfix_stack:
	pushl %ss
	pushl %esp
	addl $4, (%esp)
	/* copy the processor's ip, cs and flags above the saved ss:esp */
	.rept 3
	pushl 16(%esp)
	.endr
	pushl %eax
	SAVE_ALL
	FIXUP_ESPFIX_STACK
	xorl %edx, %edx
	call do_nmi
	RESTORE_ALL_REGS
	lss 12 + 4(%esp), %esp
	jmp irq_return
END(nmi)

ENTRY(int3)
	ASM_CLAC
	pushl $-1
	SAVE_ALL
	xorl %edx, %edx
	movl %esp, %eax
	call do_int3
	jmp ret_from_exception
END(int3)

/* The native forms of the operations a hypervisor guest would replace. */
ENTRY(native_iret)
	iret
	_ASM_EXTABLE(native_iret, iret_exc)
END(native_iret)

ENTRY(native_irq_enable_sysexit)
	sti
	sysexit
END(native_irq_enable_sysexit)

ENTRY(_paravirt_nop)
	ret
END(_paravirt_nop)
