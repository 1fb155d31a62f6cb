// Hard-interrupt context: the entry and exit bookkeeping around every interrupt handler.
//
// irq_enter() raises the hard-interrupt count of the preemption word; irq_exit() drops it and, on
// leaving the outermost interrupt level outside softirq processing, runs pending softirqs.
#pragma once
#include <norvo/preempt.h>

extern "C" {
void irq_enter(void);
void irq_exit(void);
}

#define __irq_enter() preempt_count_add(HARDIRQ_OFFSET)
