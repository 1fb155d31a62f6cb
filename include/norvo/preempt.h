// The preemption counter: how deep the running CPU is in sections that must not be preempted.
//
// Layout (the entry code and the interrupt tests rely on it): preemption-disable depth in bits
// 0-7, soft-interrupt count in bits 8-15, hard-interrupt count in bits 16-19, NMI in bit 20. An
// NMI entry adds NMI_OFFSET + HARDIRQ_OFFSET. The counter is one int per CPU; until the per-CPU
// areas exist it is a plain array indexed by CPU number. Nothing can preempt a task before the
// scheduler exists, so preempt_enable() only drops the count; the scheduler adds the reschedule
// check.
#pragma once
#include <norvo/compiler.h>
#include <asm/smp.h>

#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 4
#define NMI_BITS 1

#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT (HARDIRQ_SHIFT + HARDIRQ_BITS)

#define __IRQ_MASK(x) ((1UL << (x)) - 1)
#define PREEMPT_MASK (__IRQ_MASK(PREEMPT_BITS) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK (__IRQ_MASK(SOFTIRQ_BITS) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (__IRQ_MASK(HARDIRQ_BITS) << HARDIRQ_SHIFT)
#define NMI_MASK (__IRQ_MASK(NMI_BITS) << NMI_SHIFT)

#define PREEMPT_OFFSET (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)
#define NMI_OFFSET (1UL << NMI_SHIFT)

// Disabling soft interrupts counts in steps of two, so that "serving a soft interrupt" (odd) and
// "soft interrupts disabled" (even) can be told apart.
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define SOFTIRQ_LOCK_OFFSET (SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET)

static_assert((SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK) == 0x1FFF00, "in-interrupt mask");
static_assert(NMI_OFFSET + HARDIRQ_OFFSET == 0x110000, "NMI entry offset");

extern "C" {
extern int __preempt_count[];
}

static __always_inline int preempt_count(void) { return READ_ONCE(__preempt_count[raw_smp_processor_id()]); }
static __always_inline void __preempt_count_add(int val) { __preempt_count[raw_smp_processor_id()] += val; }
static __always_inline void __preempt_count_sub(int val) { __preempt_count[raw_smp_processor_id()] -= val; }

#define preempt_count_add(val) __preempt_count_add(val)
#define preempt_count_sub(val) __preempt_count_sub(val)
#define preempt_count_inc() preempt_count_add(1)
#define preempt_count_dec() preempt_count_sub(1)

#define preempt_disable()            \
	do {                         \
		preempt_count_inc(); \
		barrier();           \
	} while (0)

#define preempt_enable_no_resched()  \
	do {                         \
		barrier();           \
		preempt_count_dec(); \
	} while (0)

#define preempt_enable() preempt_enable_no_resched()

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))

#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_atomic() (preempt_count() != 0)
