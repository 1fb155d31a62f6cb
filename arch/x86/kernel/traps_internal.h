// Shared by the trap, oops and CPU set-up files of this folder.
#pragma once
#include <norvo/types.h>

#include <asm/traps.h>

struct pt_regs;

extern "C" {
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
