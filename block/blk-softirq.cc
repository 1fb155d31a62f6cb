// Completion in the BLOCK softirq: a driver that finishes a request in its interrupt handler
// claims it with blk_complete_request; the queue's softirq_done_fn then runs on a CPU chosen
// from the submitting one.
//
// blk_cpu_done is per CPU and touched with interrupts off on its own CPU (the hot-plug path
// moves a dead CPU's list). The list goes from empty to non-empty once per raise.
#include "blk.h"
#include <norvo/interrupt.h>
#include <norvo/cpu.h>
#include <norvo/notifier.h>
#include <norvo/percpu.h>
#include <norvo/smp.h>
#include <norvo/sched.h>
#include <norvo/init.h>
#include <norvo/export.h>

static DEFINE_PER_CPU(struct list_head, blk_cpu_done);

static void blk_done_softirq(struct softirq_action *h)
{
	struct list_head *cpu_list, local_list;

	(void)h;
	local_irq_disable();
	cpu_list = this_cpu_ptr(&blk_cpu_done);
	list_replace_init(cpu_list, &local_list);
	local_irq_enable();

	while (!list_empty(&local_list)) {
		struct request *rq = list_entry(local_list.next, struct request, ipi_list);

		list_del_init(&rq->ipi_list);
		rq->q->softirq_done_fn(rq);
	}
}

static void blk_queue_on_this_cpu(struct request *rq)
{
	struct list_head *list = this_cpu_ptr(&blk_cpu_done);

	list_add_tail(&rq->ipi_list, list);
	// Raised once per batch: a list that already held entries has its raise pending.
	if (list->next == &rq->ipi_list)
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

static void trigger_softirq(void *data)
{
	struct request *rq = (struct request *)data;
	unsigned long flags;

	local_irq_save(flags);
	blk_queue_on_this_cpu(rq);
	local_irq_restore(flags);
}

static int raise_blk_irq(int cpu, struct request *rq)
{
	if (cpu_online(cpu)) {
		struct call_single_data *data = &rq->csd;

		data->func = trigger_softirq;
		data->info = rq;
		data->flags = 0;
		smp_call_function_single_async(cpu, data);
		return 0;
	}
	return 1;
}

void __blk_complete_request(struct request *req)
{
	int ccpu, cpu;
	struct request_queue *q = req->q;
	unsigned long flags;
	bool shared = false;

	BUG_ON(!q->softirq_done_fn);
	local_irq_save(flags);
	cpu = smp_processor_id();

	if (req->cpu != -1) {
		ccpu = req->cpu;
		if (!blk_queue_flag(q, QF_SAME_FORCE))
			shared = cpus_share_cache(cpu, ccpu);
	} else {
		ccpu = cpu;
	}

	// Completing where the submitter's cache is hot needs no cross-CPU call.
	if (ccpu == cpu || shared) {
do_local:
		blk_queue_on_this_cpu(req);
	} else if (raise_blk_irq(ccpu, req)) {
		goto do_local;
	}
	local_irq_restore(flags);
}
EXPORT_SYMBOL(__blk_complete_request);

void blk_complete_request(struct request *req)
{
	// The timeout path or an abort may own the request already.
	if (!blk_rq_atom_complete_test_and_set(req))
		__blk_complete_request(req);
}
EXPORT_SYMBOL(blk_complete_request);

static int blk_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	(void)self;
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		int cpu = (int)(unsigned long)hcpu;

		local_irq_disable();
		list_splice_init(&per_cpu(blk_cpu_done, cpu), this_cpu_ptr(&blk_cpu_done));
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
		local_irq_enable();
	}
	return NOTIFY_OK;
}

static struct notifier_block blk_cpu_notifier = {
	.notifier_call = blk_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

static int __init blk_softirq_init(void)
{
	int i;

	for_each_possible_cpu(i)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_done, i));
	open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
	register_cpu_notifier(&blk_cpu_notifier);
	return 0;
}
subsys_initcall(blk_softirq_init);
