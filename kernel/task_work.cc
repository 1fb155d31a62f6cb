// Task work: a lock-free stack of callbacks per task, run by the task itself in queue order.
#include <norvo/task_work.h>
#include <norvo/sched.h>
#include <norvo/spinlock.h>
#include <norvo/errno.h>
#include <norvo/compiler.h>
#include <asm/cmpxchg.h>
#include <asm/thread_info.h>

// Stored as the list by the exiting task's last run: no more work can be added.
static struct callback_head work_exited;

int task_work_add(struct task_struct *task, struct callback_head *work, bool notify)
{
	struct callback_head *head;

	do {
		head = READ_ONCE(task->task_works);
		if (unlikely(head == &work_exited))
			return -ESRCH;
		work->next = head;
	} while (cmpxchg(&task->task_works, head, work) != head);

	if (notify && !test_and_set_tsk_thread_flag(task, THREAD_NOTIFY_RESUME))
		kick_process(task);
	return 0;
}

struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work;
	unsigned long flags;

	// The runner waits for pi_lock before touching what it took, so the entries walked here
	// are not being run.
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	while ((work = READ_ONCE(*pprev))) {
		if (work->func != func)
			pprev = &work->next;
		else if (cmpxchg(pprev, work, work->next) == work)
			break;
		// On a lost race the same link is read again.
	}
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	return work;
}

void task_work_run(void)
{
	struct task_struct *task = current;
	struct callback_head *work, *head, *next;

	while (true) {
		// Take the whole list; an exiting task with nothing left closes it.
		do {
			work = READ_ONCE(task->task_works);
			// Already closed: nothing can have been queued since.
			if (work == &work_exited)
				return;
			head = !work && (task->flags & PF_EXITING) ? &work_exited : NULL;
		} while (cmpxchg(&task->task_works, work, head) != work);

		if (!work)
			break;
		// A canceller may still be walking the entries just taken.
		raw_spin_unlock_wait(&task->pi_lock);
		smp_mb();

		// The list is a stack: reverse it into queue order.
		head = NULL;
		do {
			next = work->next;
			work->next = head;
			head = work;
			work = next;
		} while (work);

		work = head;
		do {
			next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}
