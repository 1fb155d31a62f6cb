// Bottom halves: disabling and re-enabling softirq processing on this CPU.
//
// Disabling adds SOFTIRQ_DISABLE_OFFSET (512) to the preemption count, so that "serving a
// softirq" (256, odd multiples) and "softirqs disabled" stay apart. Re-enabling runs the softirqs
// that became pending meanwhile once the count allows it; see kernel/softirq.cc.
#pragma once
#include <norvo/compiler.h>
#include <norvo/preempt.h>
#include <asm/irqflags.h>
#include <asm/irq_cpustat.h>

extern "C" {
// __local_bh_enable_ip's whole procedure: the warnings, the drop, and the processing of what is
// pending. The inline part below comes here only when a warning is due.
void __local_bh_enable_ip_checked(unsigned long ip, unsigned int cnt);
// After the whole count was dropped with softirqs pending: runs them unless still in interrupt.
void __local_bh_enable_pending(void);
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

// The enable's two per-CPU tests, each on its word in place: a load into a register and its test
// would take two instructions at every enable where the one memory operand's test takes one.
static __always_inline bool __bh_enable_in_hardirq(void)
{
	bool in;

	asm volatile("testl %1, %%fs:%2" : "=@ccnz"(in) : "i"(HARDIRQ_MASK), "m"(__preempt_count));
	return in;
}

static __always_inline bool __bh_enable_softirq_pending(void)
{
	bool pending;

	asm volatile("cmpl $0, %%fs:%1" : "=@ccnz"(pending) : "m"(irq_stat.__softirq_pending));
	return pending;
}

// Subtracts cnt; when that leaves the CPU outside interrupt context with softirqs pending, runs
// them before returning. Must not be called in hard-interrupt context or with interrupts disabled.
// Nearly every call finds nothing pending: then the drop is all there is to do, inline. The drop
// comes before the test, as in the procedure, where the last unit is held only over the
// processing: a softirq raised by an interrupt after the drop runs at that interrupt's exit, one
// raised before it is seen by the test.
static __always_inline void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	if (unlikely(__bh_enable_in_hardirq() ||
		     arch_irqs_disabled_flags(arch_local_save_flags()))) {
		__local_bh_enable_ip_checked(ip, cnt);
		return;
	}
	preempt_count_sub(cnt);
	if (unlikely(__bh_enable_softirq_pending()))
		__local_bh_enable_pending();
}

static __always_inline void local_bh_enable_ip(unsigned long ip)
{
	__local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET);
}

// No caller's address: the checked procedure, the only taker, records none, and the compiler
// loads the frame's return address ahead of the tests at every enable.
static __always_inline void local_bh_enable(void)
{
	__local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);
}
