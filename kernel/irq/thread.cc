// Interrupt threads: the kernel thread that runs an action's threaded handler, its wake-up, the
// oneshot bookkeeping that keeps a line masked until the thread is done, and the waiters of
// synchronize_irq.
//
// The threads are kernel threads of the scheduler; without them no threaded handler can run, so
// a request that needs a thread is refused and nothing ever counts as an active thread.
#include "internals.h"
#include <norvo/errno.h>
#include <asm/processor.h>

int irq_setup_thread(struct irqaction *, unsigned int)
{
	return -ENOSYS;
}

void irq_start_thread(struct irqaction *) {}

void irq_stop_thread(struct irqaction *) {}

void irq_init_thread_waiters(struct irq_desc *) {}

void irq_wait_for_threads(struct irq_desc *desc)
{
	while (atomic_read(&desc->threads_active))
		cpu_relax();
}

bool irq_thread_exiting(struct task_struct *)
{
	return true;
}

void irq_thread_wake(struct task_struct *) {}
