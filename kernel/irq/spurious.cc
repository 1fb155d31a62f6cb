// Spurious and unhandled interrupts: counting unhandled interrupts in windows of 100,000, disabling
// a line that is almost never handled (and polling it from then on), reports of bogus handler
// results, and the optional search of other lines for misrouted interrupts.
//
// note_interrupt runs on the CPU handling the line, outside desc->lock but with the line's chain
// marked running, so the window counters have a single writer. irq_poll_active lets one CPU poll
// at a time; each polled line is taken under its own lock.
#include "internals.h"
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/init.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include <norvo/smp.h>
#include <norvo/moduleparam.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "spurious."

// A window of interrupts, and the unhandled ones in it that disable the line.
#define SPURIOUS_WINDOW 100000
#define SPURIOUS_UNHANDLED_LIMIT 99900
// Unhandled interrupts further apart than this (100 ms) do not add up.
#define SPURIOUS_UNHANDLED_GAP (HZ / 10)
// The poller of disabled lines runs every 100 ms.
#define POLL_SPURIOUS_IRQ_INTERVAL (HZ / 10)

bool noirqdebug;
int irqfixup;
static atomic_t irq_poll_active;
static int irq_poll_cpu = -1;

bool irq_wait_for_poll(struct irq_desc *desc)
{
	// The poll itself runs the line on this CPU: waiting would never end.
	if (WARN_ONCE(irq_poll_cpu == (int)smp_processor_id(),
		      "irq poll in progress on cpu %d for irq %d\n", smp_processor_id(),
		      desc->irq_data.irq))
		return false;
	do {
		raw_spin_unlock(&desc->lock);
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		raw_spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

// Runs a line's chain on behalf of another line's unhandled interrupt, or of the poller.
static bool try_one_irq(unsigned int, struct irq_desc *desc, bool force)
{
	irqreturn_t ret = IRQ_NONE;
	struct irqaction *action;

	raw_spin_lock(&desc->lock);
	if (irq_settings_test(desc, IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED))
		goto out;
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		goto out;
	// Only shared lines can have picked up another device's interrupt; timers never poll.
	action = desc->action;
	if (!action || !(action->flags & IRQREQ_SHARED) || (action->flags & IRQREQ_TIMER))
		goto out;
	// Running on another CPU: that CPU runs the chain once more for us.
	if (irqd_irq_inprogress(&desc->irq_data)) {
		desc->istate |= IRQS_PENDING;
		goto out;
	}
	desc->istate |= IRQS_POLL_INPROGRESS;
	do {
		if (handle_irq_event(desc) == IRQ_HANDLED)
			ret = IRQ_HANDLED;
		action = desc->action;
	} while ((desc->istate & IRQS_PENDING) && action);
	desc->istate &= ~IRQS_POLL_INPROGRESS;
out:
	raw_spin_unlock(&desc->lock);
	return ret == IRQ_HANDLED;
}

static int misrouted_irq(unsigned int irq)
{
	struct irq_desc *desc;
	unsigned int i;
	int ok = 0;

	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = (int)smp_processor_id();
	for_each_irq_desc(i, desc) {
		if (!i || i == irq)
			continue;
		if (try_one_irq(i, desc, false))
			ok = 1;
	}
out:
	atomic_dec(&irq_poll_active);
	return ok;
}

// The timer that re-polls disabled lines, armed when the first line is disabled; from then on it
// re-arms itself. A line disabled here has no other way back to its device's interrupts.
DEFINE_TIMER(poll_spurious_irq_timer, poll_spurious_irqs, 0, 0);

static void poll_spurious_irq_timer_arm(void)
{
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

void poll_spurious_irqs(unsigned long)
{
	struct irq_desc *desc;
	unsigned int i;

	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = (int)smp_processor_id();
	for_each_irq_desc(i, desc) {
		unsigned int state;

		if (!i)
			continue;
		state = READ_ONCE(desc->istate);
		if (!(state & IRQS_SPURIOUS_DISABLED))
			continue;
		local_irq_disable();
		try_one_irq(i, desc, true);
		local_irq_enable();
	}
out:
	atomic_dec(&irq_poll_active);
	poll_spurious_irq_timer_arm();
}

static bool bad_action_ret(irqreturn_t action_ret)
{
	return (unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD);
}

static void __report_bad_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned long flags;

	if (bad_action_ret(action_ret))
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
	else
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n",
		       irq);
	dump_stack();
	printk(KERN_ERR "handlers:\n");
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		printk(KERN_ERR "[<%p>] %pf", action->handler, action->handler);
		if (action->thread_fn)
			pr_cont(" threaded [<%p>] %pf", action->thread_fn, action->thread_fn);
		pr_cont("\n");
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

// Bogus results are reported at most this many times in the system's life.
static int bad_irq_report_budget = 100;

static void report_bad_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	if (bad_irq_report_budget > 0) {
		bad_irq_report_budget--;
		__report_bad_irq(irq, desc, action_ret);
	}
}

static bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	struct irqaction *action;

	if (!irqfixup)
		return false;
	if (action_ret == IRQ_NONE)
		return true;
	// "irqpoll": also after handled interrupts of the timer line and of polling lines.
	if (irqfixup < 2)
		return false;
	if (!irq)
		return true;
	action = READ_ONCE(desc->action);
	return action && (action->flags & IRQREQ_IRQPOLL);
}

void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	if ((desc->istate & IRQS_POLL_INPROGRESS) || irq_settings_test(desc, IRQ_IS_POLLED))
		return;
	if (bad_action_ret(action_ret)) {
		report_bad_irq(irq, desc, action_ret);
		return;
	}

	// A threaded handler's verdict is known only after its thread ran: judge this interrupt
	// at the next one, by whether the threads handled anything in between.
	if (action_ret & IRQ_WAKE_THREAD) {
		if (action_ret == IRQ_WAKE_THREAD) {
			int handled;

			if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
				desc->threads_handled_last |= SPURIOUS_DEFERRED;
				return;
			}
			handled = atomic_read(&desc->threads_handled);
			handled |= SPURIOUS_DEFERRED;
			if (handled != desc->threads_handled_last) {
				action_ret = IRQ_HANDLED;
				desc->threads_handled_last = handled;
			} else {
				action_ret = IRQ_NONE;
			}
		} else {
			desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
		}
	}

	if (unlikely(action_ret == IRQ_NONE)) {
		if (time_after(jiffies, desc->last_unhandled + SPURIOUS_UNHANDLED_GAP))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}

	if (unlikely(try_misrouted_irq(irq, desc, action_ret))) {
		int ok = misrouted_irq(irq);

		if (action_ret == IRQ_NONE)
			desc->irqs_unhandled -= ok;
	}

	desc->irq_count++;
	if (likely(desc->irq_count < SPURIOUS_WINDOW))
		return;

	desc->irq_count = 0;
	if (unlikely(desc->irqs_unhandled > SPURIOUS_UNHANDLED_LIMIT)) {
		unsigned long flags;

		__report_bad_irq(irq, desc, action_ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		// The state bits are shared with the control calls of other CPUs.
		raw_spin_lock_irqsave(&desc->lock, flags);
		desc->istate |= IRQS_SPURIOUS_DISABLED;
		desc->depth++;
		irq_disable(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		poll_spurious_irq_timer_arm();
	}
	desc->irqs_unhandled = 0;
}

int __init noirqdebug_setup(char *)
{
	noirqdebug = true;
	printk(KERN_INFO "IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);
module_param(noirqdebug, bool, 0644);

static int __init irqfixup_setup(char *)
{
	irqfixup = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);
module_param(irqfixup, int, 0644);

static int __init irqpoll_setup(char *)
{
	irqfixup = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);
