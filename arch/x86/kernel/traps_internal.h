// Shared by the trap, oops and CPU set-up files of this folder.
#pragma once
#include <norvo/types.h>

struct pt_regs;

// The last fault of a thread: what signal frames and oops reports show.
struct thread_fault_record {
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	unsigned long debugreg6;
};

extern "C" {
struct thread_fault_record *current_fault_record(void);
void force_trap_signal(int signr, int code, unsigned long addr, bool with_info);
int math_error_code(unsigned short err);
void cpu_init(void);
void early_cpu_init(void);
void identify_boot_cpu(void);
void print_cpu_info(struct cpuinfo_x86 *c);
void enable_sep_cpu(void);
void switch_to_new_gdt(int cpu);
void load_percpu_segment(int cpu);
int poke_int3_handler(struct pt_regs *regs);
void check_bugs(void);
}
