// The architecture's side of device interrupts: the per-CPU vector map, the interrupt stacks,
// the counters and the entry points of the vector table.
#pragma once
#include <norvo/types.h>
#include <asm/irq_vectors.h>
#include <asm/percpu.h>

struct pt_regs;
struct irq_desc;

typedef int vector_irq_t[NR_VECTORS];

typedef struct {
	unsigned int __softirq_pending;
	unsigned int __nmi_count;
	unsigned int apic_timer_irqs;
	unsigned int irq_spurious_count;
	unsigned int icr_read_retry_count;
	unsigned int hvq_posted_intr_ipis;
	unsigned int x86_platform_ipis;
	unsigned int apic_perf_irqs;
	unsigned int apic_irq_work_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_threshold_count;
	unsigned int irq_hv_callback_count;
} irq_cpustat_t;

extern "C" {
// Per CPU: the interrupt number each vector delivers on this CPU (or VECTOR_UNUSED /
// VECTOR_RETRIGGERED), the counters of the architecture's own interrupts, and the frame of the
// interrupt being handled.
DECLARE_PER_CPU(vector_irq_t, vector_irq);
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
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
// End of interrupt at the local APIC.
void ack_APIC_irq(void);
void init_IRQ(void);
void native_init_IRQ(void);
void init_ISA_irqs(void);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
int vector_used_by_percpu_irq(unsigned int vector);
struct pt_regs *get_irq_regs(void);
struct pt_regs *set_irq_regs(struct pt_regs *new_regs);
}
