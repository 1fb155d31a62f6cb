// The descriptor of one interrupt line: its chip, flow handler, actions and counters. Protected
// by its own lock, taken with interrupts off.
#pragma once
#include <norvo/irq.h>
#include <norvo/interrupt.h>
#include <norvo/spinlock.h>

struct irq_desc {
	struct irq_data irq_data;
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	unsigned int status_use_accessors;
	unsigned int depth;
	unsigned int irq_count;
	unsigned int kstat_irqs;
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
irqreturn_t handle_irq_event(struct irq_desc *desc);
int generic_handle_irq(unsigned int irq);
}

static inline void generic_handle_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	desc->handle_irq(irq, desc);
}
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc)
{
	return desc->irq_data.chip;
}
