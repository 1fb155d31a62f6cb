// The freezer's per-task half: whether a task is asked to freeze, the refrigerator it parks in,
// and asking or thawing one task. freezer_lock orders the frozen flag, which only the task itself
// sets and clears, against freeze_task and __thaw_task, so that a thaw cannot slip in between the
// task's last check and its sleep.
#include <norvo/freezer.h>
#include <norvo/kthread.h>
#include <norvo/signal.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <norvo/export.h>

atomic_t system_freezing_cnt = ATOMIC_INIT(0);
EXPORT_SYMBOL(system_freezing_cnt);

// Written only by the task running the freezer (which never freezes itself), read by all.
bool pm_freezing;
EXPORT_SYMBOL(pm_freezing);
bool pm_nosig_freezing;

static DEFINE_SPINLOCK(freezer_lock);

bool freezing_slow_path(struct task_struct *p)
{
	if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK))
		return false;
	// The out-of-memory victim must run to its end and give its memory back.
	if (test_tsk_thread_flag(current, THREAD_MEMDIE))
		return false;
	if (pm_nosig_freezing || cgroup_freezing(p))
		return true;
	if (pm_freezing && !(p->flags & PF_KTHREAD))
		return true;
	return false;
}
EXPORT_SYMBOL(freezing_slow_path);

bool __refrigerator(bool check_kthread_stop)
{
	long save = current->state;
	bool was_frozen = false;

	pr_debug("%s entered refrigerator\n", current->comm);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_lock_irq(&freezer_lock);
		current->flags |= PF_FROZEN;
		if (!freezing(current) || (check_kthread_stop && kthread_should_stop()))
			current->flags &= ~PF_FROZEN;
		spin_unlock_irq(&freezer_lock);
		if (!(current->flags & PF_FROZEN))
			break;
		was_frozen = true;
		schedule();
	}
	pr_debug("%s left refrigerator\n", current->comm);
	set_current_state(save);
	return was_frozen;
}
EXPORT_SYMBOL(__refrigerator);

bool set_freezable(void)
{
	spin_lock_irq(&freezer_lock);
	current->flags &= ~PF_NOFREEZE;
	spin_unlock_irq(&freezer_lock);
	return try_to_freeze();
}
EXPORT_SYMBOL(set_freezable);

// A signal-pending indication without a queued signal: the task passes through signal delivery,
// freezes there and, thawed, finds nothing to deliver.
static void fake_signal_wake_up(struct task_struct *p)
{
	unsigned long flags;

	if (lock_task_sighand(p, &flags)) {
		signal_wake_up(p, false);
		unlock_task_sighand(p, &flags);
	}
}

bool freeze_task(struct task_struct *p)
{
	unsigned long flags;

	// Pairs with the barrier in freezer_count: a task leaving its skipped sleep either is seen
	// here or sees the request itself.
	smp_mb();
	if (p->flags & PF_FREEZER_SKIP)
		return false;
	spin_lock_irqsave(&freezer_lock, flags);
	if (!freezing(p) || frozen(p)) {
		spin_unlock_irqrestore(&freezer_lock, flags);
		return false;
	}
	if (!(p->flags & PF_KTHREAD))
		fake_signal_wake_up(p);
	else
		wake_up_state(p, TASK_INTERRUPTIBLE);
	spin_unlock_irqrestore(&freezer_lock, flags);
	return true;
}

void __thaw_task(struct task_struct *p)
{
	unsigned long flags;

	spin_lock_irqsave(&freezer_lock, flags);
	if (frozen(p))
		wake_up_process(p);
	spin_unlock_irqrestore(&freezer_lock, flags);
}
