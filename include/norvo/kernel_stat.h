// Per-CPU interrupt statistics: the interrupts and softirq handler calls counted on each CPU (shown
// by /proc/softirqs and /proc/stat). Each CPU changes only its own record.
#pragma once
#include <norvo/interrupt.h>
#include <asm/percpu.h>

struct kernel_stat {
	unsigned long irqs_sum;
	unsigned int softirqs[NR_SOFTIRQS];
};

extern "C" {
DECLARE_PER_CPU(struct kernel_stat, kstat);
}

#define kstat_this_cpu this_cpu_ptr(&kstat)
#define kstat_cpu(cpu) per_cpu(kstat, cpu)

static __always_inline void kstat_incr_softirqs_this_cpu(unsigned int irq)
{
	__this_cpu_inc(kstat.softirqs[irq]);
}

static __always_inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	return READ_ONCE(per_cpu(kstat, cpu).softirqs[irq]);
}
