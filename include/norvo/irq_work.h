// irq_work: a callback run in hard-interrupt context on this (or a named) CPU soon after it is
// queued; queueing is safe from NMI context.
#pragma once
#include <norvo/types.h>
#include <norvo/llist.h>

enum {
	IRQ_WORK_PENDING = 1UL,
	IRQ_WORK_BUSY = 2UL,
	IRQ_WORK_FLAGS = 3UL,
	// May wait for the next tick instead of an interrupt.
	IRQ_WORK_LAZY = 4UL,
};

struct irq_work {
	unsigned long flags;
	struct llist_node llnode;
	void (*func)(struct irq_work *);
};

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->flags = 0;
	work->llnode.next = NULL;
	work->func = func;
}

#define DEFINE_IRQ_WORK(name, f) struct irq_work name = { .flags = 0, .llnode = { NULL }, .func = (f) }

extern "C" {
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
void irq_work_sync(struct irq_work *work);
bool irq_work_needs_cpu(void);
// The architecture raises this CPU's irq_work interrupt.
void arch_irq_work_raise(void);
}
