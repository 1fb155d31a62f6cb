// The preemption word: how deep the running CPU is in contexts that must not schedule.
//
// Layout (the entry code and the interrupt tests rely on it): preemption-disable depth in bits
// 0-7, soft-interrupt count in bits 8-15, hard-interrupt count in bits 16-19, NMI in bit 20, the
// preempt-active bit 21, and in bit 31 the need-reschedule flag inverted: bit 31 clear means a
// reschedule is due. The word of a CPU with nothing disabled and nothing due is therefore
// PREEMPT_ENABLED, and the whole word reads 0 exactly when a reschedule is due and nothing is
// disabled, which makes the voluntary reschedule test one comparison.
//
// The live word is the per-CPU __preempt_count, reached through fs; a thread that is switched out
// keeps its word in thread_info.saved_preempt_count. The kernel does not preempt kernel code, so
// preempt_disable() and spin locks do not count here: only page-fault disabling, soft and hard
// interrupts, NMIs and the scheduler's own preempt-active bit do.
#pragma once
#include <norvo/compiler.h>
// Most users of the word also ask which CPU they run on.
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
// What a _bh lock adds: the soft-interrupt disable alone (locks do not count preemption).
#define SOFTIRQ_LOCK_OFFSET SOFTIRQ_DISABLE_OFFSET

// Set around a schedule() that must leave the task queued whatever its state.
#define PREEMPT_ACTIVE 0x200000U
// Bit 31, inverted: set while no reschedule is due.
#define PREEMPT_NEED_RESCHED 0x80000000U
#define PREEMPT_ENABLED PREEMPT_NEED_RESCHED

// The word of a CPU (and of a thread) with nothing disabled and no reschedule due.
#define INIT_PREEMPT_COUNT PREEMPT_ENABLED

static_assert((SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK) == 0x1FFF00, "in-interrupt mask");
static_assert(NMI_OFFSET + HARDIRQ_OFFSET == 0x110000, "NMI entry offset");
static_assert(PREEMPT_ACTIVE == (NMI_OFFSET << 1), "preempt-active above the NMI bit");

extern "C" {
// Per-CPU (defined with the context switch): the running CPU's word.
extern int __preempt_count;
}

// Single instructions on this CPU's word: an interrupt on this CPU sees it before or after.
static __always_inline int raw_preempt_word(void)
{
	int v;
	asm volatile("movl %%fs:%1, %0" : "=r"(v) : "m"(__preempt_count));
	return v;
}

static __always_inline void preempt_count_set(int pc)
{
	asm volatile("movl %1, %%fs:%0" : "=m"(__preempt_count) : "ri"(pc) : "memory");
}

// The count without the need-reschedule bit.
static __always_inline int preempt_count(void)
{
	return raw_preempt_word() & ~PREEMPT_NEED_RESCHED;
}

static __always_inline void __preempt_count_add(int val)
{
	asm volatile("addl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

static __always_inline void __preempt_count_sub(int val)
{
	asm volatile("subl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

static __always_inline void set_preempt_need_resched(void)
{
	asm volatile("andl %1, %%fs:%0" : "+m"(__preempt_count) : "i"(~PREEMPT_NEED_RESCHED)
		     : "memory", "cc");
}

static __always_inline void clear_preempt_need_resched(void)
{
	asm volatile("orl %1, %%fs:%0" : "+m"(__preempt_count) : "i"(PREEMPT_NEED_RESCHED)
		     : "memory", "cc");
}

static __always_inline bool test_preempt_need_resched(void)
{
	return !(raw_preempt_word() & PREEMPT_NEED_RESCHED);
}

// True when a reschedule is due and nothing is disabled: the whole word reads 0.
static __always_inline bool should_resched(void)
{
	return raw_preempt_word() == 0;
}

#define preempt_count_add(val) __preempt_count_add(val)
#define preempt_count_sub(val) __preempt_count_sub(val)
#define preempt_count_inc() preempt_count_add(1)
#define preempt_count_dec() preempt_count_sub(1)

// Kernel code is never preempted: a section that must not be is one the compiler must not move
// memory accesses out of, nothing more.
#define preempt_disable() barrier()
#define preempt_enable_no_resched() barrier()
#define preempt_enable() barrier()
#define preempt_disable_notrace() barrier()
#define preempt_enable_no_resched_notrace() barrier()
#define preempt_enable_notrace() barrier()
#define preemptible() 0

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))

#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_atomic() (preempt_count() != 0)
