// Per-CPU statistics: the interrupts and softirq handler calls counted on each CPU (shown by
// /proc/softirqs and /proc/stat), the CPU-time usage counters in ticks (kernel_cpustat, shown by
// /proc/stat), and the tick-based CPU-time accounting that fills them. Each CPU changes only its
// own records, from its tick with interrupts off.
#pragma once
#include <norvo/interrupt.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <asm/percpu.h>

enum cpu_usage_stat {
	CPUTIME_USER = 0,
	CPUTIME_NICE = 1,
	CPUTIME_SYSTEM = 2,
	CPUTIME_SOFTIRQ = 3,
	CPUTIME_IRQ = 4,
	CPUTIME_IDLE = 5,
	CPUTIME_IOWAIT = 6,
	CPUTIME_STEAL = 7,
	CPUTIME_GUEST = 8,
	CPUTIME_GUEST_NICE = 9,
	NR_STATS = 10,
};

struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

struct kernel_stat {
	unsigned long irqs_sum;
	unsigned int softirqs[NR_SOFTIRQS];
};

extern "C" {
DECLARE_PER_CPU(struct kernel_stat, kstat);
DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
}

#define kcpustat_this_cpu this_cpu_ptr(&kernel_cpustat)
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, cpu)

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

// ---- CPU-time accounting (in ticks: cputime_t counts 4 ms ticks) ----

#define cputime_one_jiffy ((cputime_t)1)
#define cputime_to_jiffies(c) ((unsigned long)(c))
#define jiffies_to_cputime(j) ((cputime_t)(j))
#define cputime_to_nsecs(c) ((u64)(c) * TICK_NSEC)
#define nsecs_to_cputime(n) ((cputime_t)nsecs_to_jiffies(n))

extern "C" {
void account_process_tick(struct task_struct *p, int user_tick);
void account_user_time(struct task_struct *p, cputime_t cputime, cputime_t cputime_scaled);
void account_system_time(struct task_struct *p, int hardirq_offset, cputime_t cputime,
			 cputime_t cputime_scaled);
void account_idle_time(cputime_t cputime);
void account_steal_time(cputime_t cputime);
void account_idle_ticks(unsigned long ticks);
void account_steal_ticks(unsigned long ticks);

unsigned long long task_sched_runtime(struct task_struct *p);
void task_cputime_adjusted(struct task_struct *p, cputime_t *ut, cputime_t *st);
// The user-visible split of a run time between user and system time, scaled from the tick
// counts in curr and kept monotonic in prev.
void cputime_adjust(struct task_cputime *curr, struct cputime *prev, cputime_t *ut, cputime_t *st);
}
