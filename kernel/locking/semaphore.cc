// Counting semaphores (see <norvo/semaphore.h>). `count` and `wait_list` are protected by the
// semaphore's raw lock, always taken with interrupts off because up() and down_trylock() may be
// called from interrupt handlers. Waiters live on their sleepers' stacks; up() unlinks the oldest
// one and sets its `up` flag, which is how the sleeper learns the permit is its own.
#include <norvo/semaphore.h>
#include <norvo/sched.h>
#include <norvo/errno.h>

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;
};

// Called with the lock held and interrupts off; returns the same way.
static int __sched __down_common(struct semaphore *sem, long state, long timeout)
{
	struct task_struct *task = current;
	struct semaphore_waiter waiter;

	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = task;
	waiter.up = false;

	for (;;) {
		if (signal_pending_state(state, task))
			goto interrupted;
		if (unlikely(timeout <= 0))
			goto timed_out;
		__set_task_state(task, state);
		raw_spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->lock);
		if (waiter.up)
			return 0;
	}

timed_out:
	list_del(&waiter.list);
	__set_task_state(task, TASK_RUNNING);
	return -ETIME;

interrupted:
	list_del(&waiter.list);
	__set_task_state(task, TASK_RUNNING);
	return -EINTR;
}

// Takes a permit if one is free, otherwise sleeps for one in `state` for at most `timeout`.
static int __sched __down_state(struct semaphore *sem, long state, long timeout)
{
	unsigned long flags;
	int result = 0;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_common(sem, state, timeout);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}

void __sched down(struct semaphore *sem)
{
	__down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int __sched down_interruptible(struct semaphore *sem)
{
	return __down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int __sched down_killable(struct semaphore *sem)
{
	return __down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

// The count is unsigned: "count - 1 is not negative" is tested as "count > 0", so an empty
// semaphore stays at 0 instead of wrapping.
int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int busy;

	raw_spin_lock_irqsave(&sem->lock, flags);
	busy = sem->count == 0;
	if (!busy)
		sem->count--;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

int __sched down_timeout(struct semaphore *sem, long timeout)
{
	return __down_state(sem, TASK_UNINTERRUPTIBLE, timeout);
}

void up(struct semaphore *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		struct semaphore_waiter *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
		list_del(&waiter->list);
		waiter->up = true;
		wake_up_process(waiter->task);
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}
