// Until the scheduler's files exist: the per-CPU preemption counter the interrupt paths adjust and
// the interrupt-context tests built on it. The definitions in irq.cc are weak so that the owner's
// replace them; this header goes when <norvo/preempt.h> arrives.
#pragma once
#if __has_include(<norvo/preempt.h>)
#include <norvo/preempt.h>
#include <norvo/hardirq.h>
#else
#define SOFTIRQ_OFFSET 0x100
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000
#define HARDIRQ_MASK 0xf0000
#define INTERRUPT_MASK 0x1fff00

extern "C" {
extern int __preempt_count;
void irq_enter(void);
void irq_exit(void);
}
static inline int preempt_count(void) { return READ_ONCE(__preempt_count); }
static inline void preempt_count_add(int v) { __preempt_count += v; barrier(); }
static inline void preempt_count_sub(int v) { barrier(); __preempt_count -= v; }
#define preempt_disable() preempt_count_add(1)
#define preempt_enable() preempt_count_sub(1)
#define in_interrupt() (preempt_count() & INTERRUPT_MASK)
#define in_irq() (preempt_count() & HARDIRQ_MASK)
#define in_nmi() (preempt_count() & NMI_OFFSET)
#endif
