// The descriptor of one interrupt line: its chip, flow handler, actions and counters. Protected
// by its own lock, taken with interrupts off.
#pragma once
#include <norvo/irq.h>
#include <norvo/interrupt.h>
#include <norvo/spinlock.h>
#include <norvo/percpu.h>

struct irq_desc {
	struct irq_data irq_data;
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	unsigned int status_use_accessors;
	unsigned int depth;
	unsigned int irq_count;
	// Per CPU: the interrupts of this line handled on each CPU.
	unsigned int __percpu *kstat_irqs;
	unsigned int irqs_unhandled;
	bool inprogress;
	bool masked;
	raw_spinlock_t lock;
	const char *name;
};

extern "C" {
extern int nr_irqs;
struct irq_desc *irq_to_desc(unsigned int irq);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
irqreturn_t handle_irq_event(struct irq_desc *desc);
int generic_handle_irq(unsigned int irq);
}

// Counts one interrupt of the line on this CPU; interrupts are off in the flow handlers.
static inline void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	__this_cpu_inc(*desc->kstat_irqs);
}

static inline void generic_handle_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	desc->handle_irq(irq, desc);
}
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc)
{
	return desc->irq_data.chip;
}
