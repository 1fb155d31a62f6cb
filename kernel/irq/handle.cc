// Running a line's action chain, waking interrupt threads, and the handler of lines that have no
// flow handler. The chain runs without desc->lock while IRQD_IRQ_INPROGRESS is set; removal of an
// action waits for that bit (synchronize_irq), so the chain is stable while it runs.
#include <trace/events/irq.h>
#include "internals.h"
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/lockdep.h>
#include <norvo/bitops.h>
#include <norvo/random.h>
#include <asm/irqflags.h>
#include <asm/hw_irq.h>

// Prints the state of a line that interrupted without a flow handler.
void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, ", desc->handle_irq);
	pr_cont("%pS\n", desc->handle_irq);
	printk("->irq_data.chip(): %p, ", desc->irq_data.chip);
	pr_cont("%pS\n", desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action) {
		printk("->action->handler(): %p, ", desc->action->handler);
		pr_cont("%pS\n", desc->action->handler);
	}
	static const struct {
		bool core;
		unsigned int bit;
		const char *name;
	} bits[] = {
		{ false, IRQ_LEVEL, "IRQ_LEVEL" },
		{ false, IRQ_PER_CPU, "IRQ_PER_CPU" },
		{ false, IRQ_NOPROBE, "IRQ_NOPROBE" },
		{ false, IRQ_NOREQUEST, "IRQ_NOREQUEST" },
		{ false, IRQ_NOTHREAD, "IRQ_NOTHREAD" },
		{ false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN" },
		{ true, IRQS_AUTODETECT, "IRQS_AUTODETECT" },
		{ true, IRQS_REPLAY, "IRQS_REPLAY" },
		{ true, IRQS_WAITING, "IRQS_WAITING" },
		{ true, IRQS_PENDING, "IRQS_PENDING" },
	};
	for (const auto &b : bits) {
		unsigned int word = b.core ? desc->istate : desc->status_use_accessors;
		if (word & b.bit)
			printk("%14s set\n", b.name);
	}
}

void handle_bad_irq(unsigned int irq, struct irq_desc *desc)
{
	print_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(irq, desc);
	ack_bad_irq(irq);
}

irqreturn_t no_action(int, void *)
{
	return IRQ_NONE;
}

static void warn_no_thread(unsigned int irq, struct irqaction *action)
{
	if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
		return;
	printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD "
			    "but no thread function available.",
	       irq, action->name);
}

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	// No thread, or one that is on its way out: nothing would run the handler.
	if (!action->thread || irq_thread_exiting(action->thread))
		return;
	// Already asked to run: this interrupt is served by the same run.
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	desc->threads_oneshot |= action->thread_mask;
	atomic_inc(&desc->threads_active);
	irq_thread_wake(action->thread);
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action)
{
	unsigned int retval = IRQ_NONE;
	unsigned int irq = desc->irq_data.irq;

	while (action) {
		trace_irq_handler_entry((int)irq, action);
		irqreturn_t res = action->handler((int)irq, action->dev_id);
		trace_irq_handler_exit((int)irq, action, res);

		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pF enabled interrupts\n", irq,
			      action->handler))
			local_irq_disable();
		switch (res) {
		case IRQ_WAKE_THREAD:
			if (unlikely(!action->thread_fn)) {
				warn_no_thread(irq, action);
				break;
			}
			__irq_wake_thread(desc, action);
			break;
		default:
			break;
		}
		retval |= res;
		action = action->next;
	}
	// The arrival times of interrupts are what the entropy pools are mostly fed with.
	add_interrupt_randomness((int)irq, 0);
	if (!noirqdebug)
		note_interrupt(irq, desc, (irqreturn_t)retval);
	return (irqreturn_t)retval;
}

// Called with the descriptor's lock held, which it drops while the actions run.
irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	irqreturn_t ret;

	lockdep_assert_held(&desc->lock);

	desc->istate &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);

	ret = handle_irq_event_percpu(desc, desc->action);

	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	return ret;
}
