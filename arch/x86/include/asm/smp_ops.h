// The architecture's side of many CPUs: the operation table the generic code starts, stops and
// signals CPUs through, each CPU's identification record and its topology masks.
#pragma once
#include <asm/smp.h>
#include <norvo/types.h>
#include <norvo/cpumask.h>
#include <asm/processor.h>

struct task_struct;

struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned max_cpus);
	void (*smp_cpus_done)(unsigned max_cpus);
	void (*stop_other_cpus)(int wait);
	void (*smp_send_reschedule)(int cpu);
	int (*cpu_up)(unsigned cpu, struct task_struct *tidle);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
	void (*play_dead)(void);
	void (*send_call_func_ipi)(const struct cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};

extern "C" {
extern struct smp_ops smp_ops;

// One word each serves the 32 CPUs (defined with the early CPU set-up, which sets and waits on
// them).
extern unsigned long cpu_initialized_mask[1];
extern unsigned long cpu_callout_mask[1];
extern unsigned long cpu_callin_mask[1];
extern unsigned long cpu_sibling_setup_mask[1];

// Per CPU: its identification record (a copy of the boot CPU's, then identified on the CPU),
// its hardware-thread siblings, the CPUs of its package and those sharing its last-level cache.
DECLARE_PER_CPU(struct cpuinfo_x86, cpu_info);
DECLARE_PER_CPU(cpumask_t, cpu_sibling_map);
DECLARE_PER_CPU(cpumask_t, cpu_core_map);
DECLARE_PER_CPU(cpumask_t, cpu_llc_shared_map);

void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
void native_smp_cpus_done(unsigned int max_cpus);
int native_cpu_up(unsigned int cpu, struct task_struct *tidle);
int native_cpu_disable(void);
void native_cpu_die(unsigned int cpu);
void native_play_dead(void);
void native_stop_other_cpus(int wait);
void native_smp_send_reschedule(int cpu);
void native_send_call_func_ipi(const struct cpumask *mask);
void native_send_call_func_single_ipi(int cpu);

int common_cpu_up(unsigned int cpu, struct task_struct *idle);
void cpu_disable_common(void);
int common_cpu_die(unsigned int cpu);
void play_dead_common(void);
void set_cpu_sibling_map(int cpu);
void smp_store_cpu_info(int id);
void remove_cpu_from_maps(int cpu);
void smp_announce(void);
void arch_disable_smp_support(void);
int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long start_eip);
void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
int check_irq_vectors_for_cpu_disable(void);
void fixup_irqs(void);
void lock_vector_lock(void);
void unlock_vector_lock(void);

// The IPI handlers, entered from the vector stubs with the register frame.
void smp_reschedule_interrupt(struct pt_regs *regs);
void smp_call_function_interrupt(struct pt_regs *regs);
void smp_call_function_single_interrupt(struct pt_regs *regs);
void smp_irq_work_interrupt(struct pt_regs *regs);
void smp_reboot_interrupt(struct pt_regs *regs);
void smp_trace_reschedule_interrupt(struct pt_regs *regs);
void smp_trace_call_function_interrupt(struct pt_regs *regs);
void smp_trace_call_function_single_interrupt(struct pt_regs *regs);
void smp_trace_irq_work_interrupt(struct pt_regs *regs);
void smp_trace_reboot_interrupt(struct pt_regs *regs);
void reschedule_interrupt(void);
void call_function_interrupt(void);
void call_function_single_interrupt(void);
void reboot_interrupt(void);
void trace_reschedule_interrupt(void);
void trace_call_function_interrupt(void);
void trace_call_function_single_interrupt(void);
void trace_reboot_interrupt(void);
}

#define cpu_data(cpu) per_cpu(cpu_info, cpu)
#define cpu_callin_mask_ptr to_cpumask(cpu_callin_mask)

static inline const struct cpumask *cpu_sibling_mask(int cpu)
{
	return &per_cpu(cpu_sibling_map, cpu);
}
static inline const struct cpumask *cpu_core_mask(int cpu)
{
	return &per_cpu(cpu_core_map, cpu);
}
static inline const struct cpumask *cpu_coregroup_mask(int cpu)
{
	return &per_cpu(cpu_llc_shared_map, cpu);
}

static inline void smp_send_reschedule(int cpu)
{
	smp_ops.smp_send_reschedule(cpu);
}
static inline void arch_send_call_function_single_ipi(int cpu)
{
	smp_ops.send_call_func_single_ipi(cpu);
}
static inline void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	smp_ops.send_call_func_ipi(mask);
}
static inline int __cpu_disable(void)
{
	return smp_ops.cpu_disable();
}
static inline void __cpu_die(unsigned int cpu)
{
	smp_ops.cpu_die(cpu);
}
static inline int __cpu_up(unsigned int cpu, struct task_struct *tidle)
{
	return smp_ops.cpu_up(cpu, tidle);
}
