// irq_work: per-CPU lock-free lists of callbacks run from the irq_work interrupt (raised_list) or
// from the next tick (lazy_list).
//
// Producers push from any context, NMI included (the claim and the push are single atomic
// operations); only the owning CPU detaches a list, with interrupts disabled. An item's flags
// say pending (queued, not started) and busy (queued or running); once its run clears pending
// it may be queued again from anywhere, and will run once more.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/cpumask.h>
#include <norvo/hardirq.h>
#include <norvo/irq_work.h>
#include <norvo/irqflags.h>
#include <norvo/percpu.h>
#include <norvo/smp.h>
#include <asm/cpufeature.h>
#include <asm/smp_ops.h>
#include <norvo/tick.h>

static DEFINE_PER_CPU(struct llist_head, raised_list);
static DEFINE_PER_CPU(struct llist_head, lazy_list);

// Lazy items wait for the tick; a CPU whose tick is stopped raises them at once instead.
static bool irq_work_tick_stopped(void)
{
	return tick_nohz_tick_stopped();
}

// Claims the item for queueing: false when it is pending already (its run is still to come).
static bool irq_work_claim(struct irq_work *work)
{
	unsigned long flags, oflags, nflags;

	flags = READ_ONCE(work->flags) & ~IRQ_WORK_PENDING;
	for (;;) {
		nflags = flags | IRQ_WORK_FLAGS;
		oflags = cmpxchg(&work->flags, flags, nflags);
		if (oflags == flags)
			break;
		if (oflags & IRQ_WORK_PENDING)
			return false;
		flags = oflags;
		cpu_relax();
	}
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	// The remote road sends an IPI, which is not NMI-safe.
	WARN_ON_ONCE(cpu_is_offline(cpu));
	WARN_ON_ONCE(in_nmi());

	if (!irq_work_claim(work))
		return false;
	if (llist_add(&work->llnode, &per_cpu(raised_list, cpu)))
		arch_send_call_function_single_ipi(cpu);
	return true;
}

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;

	preempt_disable();
	if (work->flags & IRQ_WORK_LAZY) {
		if (llist_add(&work->llnode, this_cpu_ptr(&lazy_list)) && irq_work_tick_stopped())
			arch_irq_work_raise();
	} else {
		if (llist_add(&work->llnode, this_cpu_ptr(&raised_list)))
			arch_irq_work_raise();
	}
	preempt_enable();
	return true;
}

bool irq_work_needs_cpu(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);
	struct llist_head *lazy = this_cpu_ptr(&lazy_list);

	if (llist_empty(raised) || boot_cpu_has(X86_FEATURE_APIC))
		if (llist_empty(lazy))
			return false;
	WARN_ON_ONCE(cpu_is_offline(smp_processor_id()));
	return true;
}

static void irq_work_run_list(struct llist_head *list)
{
	struct irq_work *work, *next;
	struct llist_node *llnode;
	unsigned long flags;

	BUG_ON(!irqs_disabled());
	if (llist_empty(list))
		return;
	llnode = llist_del_all(list);
	llist_for_each_entry_safe(work, next, llnode, llnode) {
		// From here the item may be queued again, even from another CPU; it then runs again.
		flags = work->flags & ~IRQ_WORK_PENDING;
		xchg(&work->flags, flags);
		work->func(work);
		// Fails harmlessly when the item was claimed again meanwhile.
		(void)cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
	}
}

void irq_work_run(void)
{
	irq_work_run_list(this_cpu_ptr(&raised_list));
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_tick(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);

	// Without an APIC there is no irq_work interrupt: the tick runs the raised items too.
	if (!llist_empty(raised) && !boot_cpu_has(X86_FEATURE_APIC))
		irq_work_run_list(raised);
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_sync(struct irq_work *work)
{
	WARN_ON_ONCE(irqs_disabled());
	while (READ_ONCE(work->flags) & IRQ_WORK_BUSY)
		cpu_relax();
}
