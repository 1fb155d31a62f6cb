// Bottom halves: disabling and re-enabling softirq processing on this CPU.
//
// Disabling adds SOFTIRQ_DISABLE_OFFSET (512) to the preemption count, so that "serving a
// softirq" (256, odd multiples) and "softirqs disabled" stay apart. Re-enabling runs the softirqs
// that became pending meanwhile once the count allows it; see kernel/softirq.cc.
#pragma once
#include <norvo/compiler.h>
#include <norvo/preempt.h>

extern "C" {
// Subtracts cnt; when that leaves the CPU outside interrupt context with softirqs pending, runs
// them first. Must not be called in hard-interrupt context or with interrupts disabled.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
// Drops one bottom-half disable without running pending softirqs.
void _local_bh_enable(void);
}

static __always_inline void __local_bh_disable_ip(unsigned long, unsigned int cnt)
{
	preempt_count_add(cnt);
	barrier();
}

static __always_inline void local_bh_disable(void)
{
	__local_bh_disable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}

static __always_inline void local_bh_enable_ip(unsigned long ip)
{
	__local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET);
}

static __always_inline void local_bh_enable(void)
{
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}
