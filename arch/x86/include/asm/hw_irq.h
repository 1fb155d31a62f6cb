// The architecture's side of device interrupts: the per-CPU vector map, the interrupt stacks,
// the counters and the entry points of the vector table.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/cpumask.h>
#include <asm/irq_vectors.h>
#include <asm/percpu.h>
#include <norvo/linkage.h>
#include <asm/irq_cpustat.h>

struct pt_regs;
struct irq_desc;
struct irq_data;

typedef int vector_irq_t[NR_VECTORS];

// The vector configuration of one interrupt line (its chip data on the APIC chips): the CPUs that
// have `vector` installed, and during a move the CPUs that still hold the previous one.
struct irq_cfg {
	struct cpumask domain;
	struct cpumask old_domain;
	u8 vector;
	u8 move_in_progress : 1;
	// The IO-APIC pins wired to this line.
	struct list_head irq_2_pin;
};

extern "C" {
// Per CPU: the interrupt number each vector delivers on this CPU (or VECTOR_UNUSED /
// VECTOR_RETRIGGERED), the counters of the architecture's own interrupts, and the frame of the
// interrupt being handled.
DECLARE_PER_CPU(vector_irq_t, vector_irq);
DECLARE_PER_CPU(struct pt_regs *, irq_regs);
extern int irq_err_count;
extern int irq_mis_count;
extern const char irq_entries_start[];
extern void (*x86_platform_ipi_callback)(void);

unsigned int do_IRQ(struct pt_regs *regs);
bool handle_irq(unsigned int irq, struct pt_regs *regs);
void irq_ctx_init(int cpu);
void do_softirq_own_stack(void);
void ack_bad_irq(unsigned int irq);
void init_IRQ(void);
void native_init_IRQ(void);
void init_ISA_irqs(void);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
int vector_used_by_percpu_irq(unsigned int vector);
struct pt_regs *get_irq_regs(void);
struct pt_regs *set_irq_regs(struct pt_regs *new_regs);

// Vector allocation (vector_lock protects every CPU's vector_irq and every irq_cfg).
struct irq_cfg *irq_cfg(unsigned int irq);
struct irq_cfg *irqd_cfg(struct irq_data *irq_data);
struct irq_cfg *alloc_irq_and_cfg_at(unsigned int at, int node);
struct irq_cfg *alloc_irq_cfg(unsigned int irq, int node);
void free_irq_cfg(unsigned int at, struct irq_cfg *cfg);
void lock_vector_lock(void);
void unlock_vector_lock(void);
int assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask);
void clear_irq_vector(int irq, struct irq_cfg *cfg);
void setup_vector_irq(int cpu);
int apic_set_affinity(struct irq_data *data, const struct cpumask *mask, unsigned int *dest_id);
int apic_retrigger_irq(struct irq_data *data);
void apic_ack_edge(struct irq_data *data);
void irq_complete_move(struct irq_cfg *cfg);
void irq_force_complete_move(int irq);
void send_cleanup_vector(struct irq_cfg *cfg);
void smp_irq_move_cleanup_interrupt(void);
// The boot-time dump of the interrupt controllers (legacy PIC, local APICs, IO-APICs).
void print_PIC(void);
void print_local_APICs(int maxcpu);

// Entry stubs of the system vectors.
void irq_move_cleanup_interrupt(void);
void apic_timer_interrupt(void);
void spurious_interrupt(void);
void error_interrupt(void);
void irq_work_interrupt(void);
void x86_platform_ipi(void);
void reboot_interrupt(void);
void thermal_interrupt(void);
void threshold_interrupt(void);
void call_function_interrupt(void);
void call_function_single_interrupt(void);
void reschedule_interrupt(void);
void hvq_posted_intr_ipi(void);
void trace_apic_timer_interrupt(void);
void trace_spurious_interrupt(void);
void trace_error_interrupt(void);
void trace_irq_work_interrupt(void);
void trace_x86_platform_ipi(void);
}

static inline void inc_irq_stat(unsigned int irq_cpustat_t::*member)
{
	this_cpu_ptr(&irq_stat)->*member += 1;
}
