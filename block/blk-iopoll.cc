// Completion polling from the BLOCK_IOPOLL softirq (see <norvo/blk-iopoll.h>).
//
// Each CPU's list of scheduled instances is touched only with interrupts off on that CPU.
// Interrupt handlers append at the tail; only the poll function (by completing) or the softirq
// removes the head, so the softirq may read the head with interrupts on. IOPOLL_F_SCHED is the
// ownership bit between the interrupt handler, the softirq and a disabler.
#include <norvo/blk-iopoll.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/cpu.h>
#include <norvo/delay.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/interrupt.h>
#include <norvo/jiffies.h>
#include <norvo/notifier.h>
#include <norvo/percpu.h>
#include <norvo/string.h>

int blk_iopoll_budget = 256;

static DEFINE_PER_CPU(struct list_head, blk_cpu_iopoll);

void blk_iopoll_sched(struct blk_iopoll *iop)
{
	unsigned long flags;

	local_irq_save(flags);
	list_add_tail(&iop->list, this_cpu_ptr(&blk_cpu_iopoll));
	raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(blk_iopoll_sched);

void __blk_iopoll_complete(struct blk_iopoll *iop)
{
	list_del(&iop->list);
	// Off the list before anybody can schedule it again.
	smp_mb__before_atomic();
	clear_bit(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_SYMBOL(__blk_iopoll_complete);

void blk_iopoll_complete(struct blk_iopoll *iop)
{
	unsigned long flags;

	local_irq_save(flags);
	__blk_iopoll_complete(iop);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(blk_iopoll_complete);

static void blk_iopoll_softirq(struct softirq_action *)
{
	struct list_head *list = this_cpu_ptr(&blk_cpu_iopoll);
	int rearm = 0, budget = blk_iopoll_budget;
	unsigned long start_time = jiffies;

	local_irq_disable();
	while (!list_empty(list)) {
		struct blk_iopoll *iop;
		int work, weight;

		// Other softirqs and tasks get the CPU after a budget or a tick.
		if (budget <= 0 || time_after(jiffies, start_time)) {
			rearm = 1;
			break;
		}
		local_irq_enable();
		// Only this softirq removes entries, so the head stays ours with interrupts on.
		iop = list_entry(list->next, struct blk_iopoll, list);
		weight = iop->weight;
		work = 0;
		if (test_bit(IOPOLL_F_SCHED, &iop->state))
			work = iop->poll(iop, weight);
		budget -= work;
		local_irq_disable();
		// A poll that used its whole weight still owns work: it stays scheduled, behind the
		// others. One that did less has completed itself and is not touched again.
		if (work >= weight) {
			if (test_bit(IOPOLL_F_DISABLE, &iop->state))
				__blk_iopoll_complete(iop);
			else
				list_move_tail(&iop->list, list);
		}
	}
	if (rearm)
		__raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
	local_irq_enable();
}

void blk_iopoll_disable(struct blk_iopoll *iop)
{
	set_bit(IOPOLL_F_DISABLE, &iop->state);
	while (test_and_set_bit(IOPOLL_F_SCHED, &iop->state))
		msleep(1);
	clear_bit(IOPOLL_F_DISABLE, &iop->state);
}
EXPORT_SYMBOL(blk_iopoll_disable);

void blk_iopoll_enable(struct blk_iopoll *iop)
{
	BUG_ON(!test_bit(IOPOLL_F_SCHED, &iop->state));
	smp_mb__before_atomic();
	clear_bit(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_SYMBOL(blk_iopoll_enable);

void blk_iopoll_init(struct blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn)
{
	memset(iop, 0, sizeof(*iop));
	INIT_LIST_HEAD(&iop->list);
	iop->weight = weight;
	iop->poll = poll_fn;
	// A new instance is disabled until blk_iopoll_enable.
	set_bit(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_SYMBOL(blk_iopoll_init);

static int blk_iopoll_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	// What a CPU going away had scheduled goes on here.
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		int cpu = (int)(unsigned long)hcpu;

		local_irq_disable();
		list_splice_init(&per_cpu(blk_cpu_iopoll, cpu), this_cpu_ptr(&blk_cpu_iopoll));
		raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
		local_irq_enable();
	}
	return NOTIFY_OK;
}

static struct notifier_block blk_iopoll_cpu_notifier = {
	.notifier_call = blk_iopoll_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

static int __init blk_iopoll_setup(void)
{
	int i;

	for_each_possible_cpu(i)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, i));
	open_softirq(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_softirq);
	register_cpu_notifier(&blk_iopoll_cpu_notifier);
	return 0;
}
subsys_initcall(blk_iopoll_setup);
