// Soft interrupts, tasklets and the interrupt-context bracket.
#include <norvo/kernel.h>
#include <norvo/hardirq.h>
#include <norvo/preempt.h>

// STAND-IN: the soft-interrupt code also tracks RCU and the tick on entry; until it exists only the hard-interrupt count moves
void irq_enter(void)
{
	preempt_count_add(HARDIRQ_OFFSET);
}

// STAND-IN: the soft-interrupt code runs pending soft interrupts on the way out; until it exists only the hard-interrupt count moves
void irq_exit(void)
{
	preempt_count_sub(HARDIRQ_OFFSET);
}
