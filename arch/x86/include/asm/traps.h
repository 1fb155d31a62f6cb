// Processor exceptions: trap numbers, the C handlers the entry stubs call, and the IDT set-up.
#pragma once
#include <norvo/types.h>

#define X86_TRAP_DE 0
#define X86_TRAP_DB 1
#define X86_TRAP_NMI 2
#define X86_TRAP_BP 3
#define X86_TRAP_OF 4
#define X86_TRAP_BR 5
#define X86_TRAP_UD 6
#define X86_TRAP_NM 7
#define X86_TRAP_DF 8
#define X86_TRAP_OLD_MF 9
#define X86_TRAP_TS 10
#define X86_TRAP_NP 11
#define X86_TRAP_SS 12
#define X86_TRAP_GP 13
#define X86_TRAP_PF 14
#define X86_TRAP_SPURIOUS 15
#define X86_TRAP_MF 16
#define X86_TRAP_AC 17
#define X86_TRAP_MC 18
#define X86_TRAP_XF 19
#define X86_TRAP_IRET 32

struct pt_regs;
struct siginfo;
typedef struct siginfo siginfo_t;

// The last fault of a thread: what signal frames and oops reports show.
struct thread_fault_record {
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	unsigned long debugreg6;
};

extern "C" {
struct thread_fault_record *current_fault_record(void);
// A trap from user mode becomes this signal for the current thread: with details (code and
// address) when with_info, else as a signal the kernel sent without them.
void force_trap_signal(int signr, int code, unsigned long addr, bool with_info);

// Entry stubs (entry_32.S): reached through the IDT only.
asmlinkage void divide_error(void);
asmlinkage void debug(void);
asmlinkage void nmi(void);
asmlinkage void int3(void);
asmlinkage void overflow(void);
asmlinkage void bounds(void);
asmlinkage void invalid_op(void);
asmlinkage void device_not_available(void);
asmlinkage void coprocessor_segment_overrun(void);
asmlinkage void invalid_TSS(void);
asmlinkage void segment_not_present(void);
asmlinkage void stack_segment(void);
asmlinkage void general_protection(void);
asmlinkage void page_fault(void);
asmlinkage void trace_page_fault(void);
asmlinkage void spurious_interrupt_bug(void);
asmlinkage void coprocessor_error(void);
asmlinkage void alignment_check(void);
asmlinkage void machine_check(void);
asmlinkage void simd_coprocessor_error(void);
asmlinkage void system_call(void);
asmlinkage void ia32_sysenter_target(void);

// C handlers: regs in eax, the error code in edx.
void do_divide_error(struct pt_regs *regs, long error_code);
void do_debug(struct pt_regs *regs, long error_code);
void do_nmi(struct pt_regs *regs, long error_code);
void do_int3(struct pt_regs *regs, long error_code);
void do_overflow(struct pt_regs *regs, long error_code);
void do_bounds(struct pt_regs *regs, long error_code);
void do_invalid_op(struct pt_regs *regs, long error_code);
void do_device_not_available(struct pt_regs *regs, long error_code);
void do_coprocessor_segment_overrun(struct pt_regs *regs, long error_code);
void do_invalid_TSS(struct pt_regs *regs, long error_code);
void do_segment_not_present(struct pt_regs *regs, long error_code);
void do_stack_segment(struct pt_regs *regs, long error_code);
void do_general_protection(struct pt_regs *regs, long error_code);
void do_page_fault(struct pt_regs *regs, unsigned long error_code);
void trace_do_page_fault(struct pt_regs *regs, unsigned long error_code);
void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code);
void do_coprocessor_error(struct pt_regs *regs, long error_code);
void do_alignment_check(struct pt_regs *regs, long error_code);
void do_simd_coprocessor_error(struct pt_regs *regs, long error_code);
void do_iret_error(struct pt_regs *regs, long error_code);
extern void (*machine_check_vector)(struct pt_regs *, long error_code);

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     siginfo_t *info);
void math_error(struct pt_regs *regs, int error_code, int trapnr);
int ist_enter(struct pt_regs *regs);
void ist_exit(struct pt_regs *regs, int prev_state);
void ist_begin_non_atomic(struct pt_regs *regs);
void ist_end_non_atomic(void);

void trap_init(void);
void early_trap_init(void);
void early_trap_pf_init(void);

void doublefault_fn(void);
void df_debug(struct pt_regs *regs, long error_code);
extern struct x86_hw_tss doublefault_tss;

void math_state_restore(void);
}
