// Interrupt threads: the kernel thread (`irq/%d-%s`) that runs an action's threaded handler, its
// wake-up, the oneshot bookkeeping that keeps a line masked until its threads are done, and the
// waiters of synchronize_irq.
//
// IRQTF_RUNTHREAD is set by the hard-interrupt side and cleared by the thread before each run;
// threads_oneshot and the line's mask change under desc->lock; threads_active counts woken
// threads still to finish, and its waiters sleep on irq_threads_wq.
#include "internals.h"
#include <norvo/bottom_half.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <asm/processor.h>

// One queue serves every line: each waiter re-checks its own line's count.
static DECLARE_WAIT_QUEUE_HEAD(irq_threads_wq);

// Sleeps until the hard-interrupt side asks for a run (0) or the thread is to stop (-1).
static int irq_wait_for_interrupt(struct irqaction *action)
{
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return -1;
}

// The last thread of a oneshot line to finish unmasks it; a thread asked to run again meanwhile
// keeps it masked until that run.
static void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
	if (!(desc->istate & IRQS_ONESHOT))
		return;
again:
	chip_bus_lock(desc);
	raw_spin_lock_irq(&desc->lock);
	// The hard-interrupt side may be between its wake-up and setting the mask bit: wait for it.
	if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
		raw_spin_unlock_irq(&desc->lock);
		chip_bus_sync_unlock(desc);
		cpu_relax();
		goto again;
	}
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		desc->threads_oneshot &= ~action->thread_mask;
		if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_threaded_irq(desc);
	}
	raw_spin_unlock_irq(&desc->lock);
	chip_bus_sync_unlock(desc);
}

// The line's affinity changed: the thread follows it, from its own context.
static void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
	cpumask_t mask;

	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
		return;
	raw_spin_lock_irq(&desc->lock);
	cpumask_copy(&mask, &desc->irq_data.affinity);
	raw_spin_unlock_irq(&desc->lock);
	if (set_cpus_allowed_ptr(current, &mask))
		set_bit(IRQTF_AFFINITY, &action->thread_flags);
}

static int irq_thread(void *data)
{
	struct irqaction *action = (struct irqaction *)data;
	struct irq_desc *desc = irq_to_desc(action->irq);
	bool forced = test_bit(IRQTF_FORCED_THREAD, &action->thread_flags);

	while (!irq_wait_for_interrupt(action)) {
		irqreturn_t ret;

		irq_thread_check_affinity(desc, action);
		// A forced thread stands for a hard-interrupt handler: keep bottom halves off as it
		// expects.
		if (forced)
			local_bh_disable();
		ret = action->thread_fn((int)action->irq, action->dev_id);
		irq_finalize_oneshot(desc, action);
		if (forced)
			local_bh_enable();
		if (ret == IRQ_HANDLED)
			atomic_inc(&desc->threads_handled);
		if (atomic_dec_and_test(&desc->threads_active))
			wake_up(&irq_threads_wq);
	}
	return 0;
}

int irq_setup_thread(struct irqaction *action, unsigned int irq)
{
	static const struct sched_param param = { .sched_priority = MAX_USER_RT_PRIO / 2 };
	struct task_struct *t;

	t = kthread_create(irq_thread, action, "irq/%d-%s", irq, action->name);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	// Refused until the real-time class can queue tasks: the thread then runs as a fair one.
	(void)sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
	// Held until the action is freed, so that a thread that died early can still be stopped.
	get_task_struct(t);
	action->thread = t;
	// The first run follows the line's affinity.
	set_bit(IRQTF_AFFINITY, &action->thread_flags);
	return 0;
}

void irq_start_thread(struct irqaction *action)
{
	if (action->thread)
		wake_up_process(action->thread);
}

void irq_stop_thread(struct irqaction *action)
{
	struct task_struct *t = action->thread;

	if (!t)
		return;
	action->thread = NULL;
	kthread_stop(t);
	put_task_struct(t);
}

void irq_init_thread_waiters(struct irq_desc *) {}

void irq_wait_for_threads(struct irq_desc *desc)
{
	wait_event(irq_threads_wq, !atomic_read(&desc->threads_active));
}

bool irq_thread_exiting(struct task_struct *t)
{
	return t->flags & PF_EXITING;
}

void irq_thread_wake(struct task_struct *t)
{
	wake_up_process(t);
}
