// The per-CPU interrupt counters and the softirq pending word, apart from the rest of the
// interrupt declarations: re-enabling bottom halves tests the pending word inline everywhere.
#pragma once
#include <norvo/types.h>
#include <asm/percpu.h>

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
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
}
