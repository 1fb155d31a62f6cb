// Reader-writer semaphore slow paths (see <norvo/rwsem.h> and asm/rwsem.h for the count).
//
// `wait_list` is protected by `wait_lock`, always taken with interrupts off. Waiters live on their
// sleepers' stacks. A reader waiter holds a reference on its task; the waker grants the read lock
// by clearing the waiter's `task` (after it has counted the reader's unit), so a granted reader
// owns its unit before it runs and never touches the list again. A writer waiter takes the lock
// itself when it sees nobody active, and unlinks itself.
#include <norvo/rwsem.h>
#include <norvo/sched.h>
#include <norvo/kernel.h>
#include <asm/processor.h>

enum rwsem_waiter_type {
	RWSEM_WAITING_FOR_WRITE = 0,
	RWSEM_WAITING_FOR_READ = 1,
};

struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	enum rwsem_waiter_type type;
};

enum rwsem_wake_type {
	RWSEM_WAKE_ANY = 0,        // wake a writer at the front, or the readers there
	RWSEM_WAKE_READERS = 1,    // wake readers only
	RWSEM_WAKE_READ_OWNED = 2, // the waker holds a read unit for them already
};

void __init_rwsem(struct rw_semaphore *sem, const char *, struct lock_class_key *)
{
	sem->count = RWSEM_UNLOCKED_VALUE;
	INIT_LIST_HEAD(&sem->wait_list);
	raw_spin_lock_init(&sem->wait_lock);
	osq_lock_init(&sem->osq);
	sem->owner = NULL;
}

// Wakes what the front of the queue allows. A writer at the front is only woken (it takes the lock
// itself). Readers at the front are granted as one batch, up to the first writer.
static struct rw_semaphore *__rwsem_do_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type)
{
	struct rwsem_waiter *waiter = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
	struct list_head *next;
	long woken, loop, adjustment;

	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		if (wake_type == RWSEM_WAKE_ANY)
			wake_up_process(waiter->task);
		return sem;
	}

	// Take one read unit first, so that a writer cannot steal the lock while we count; a writer
	// that got in first keeps it.
	adjustment = 0;
	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		adjustment = RWSEM_ACTIVE_READ_BIAS;
		for (;;) {
			long oldcount = rwsem_atomic_update(adjustment, &sem->count) - adjustment;
			if (likely(oldcount >= RWSEM_WAITING_BIAS))
				break;
			if (rwsem_atomic_update(-adjustment, &sem->count) & RWSEM_ACTIVE_MASK)
				return sem;
		}
	}

	woken = 0;
	for (;;) {
		woken++;
		if (waiter->list.next == &sem->wait_list)
			break;
		waiter = list_entry(waiter->list.next, struct rwsem_waiter, list);
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			break;
	}

	adjustment = woken * RWSEM_ACTIVE_READ_BIAS - adjustment;
	// The end of the list was reached: no waiter remains, and the waiting bias goes.
	if (waiter->type != RWSEM_WAITING_FOR_WRITE)
		adjustment -= RWSEM_WAITING_BIAS;
	if (adjustment)
		rwsem_atomic_add(adjustment, &sem->count);

	next = sem->wait_list.next;
	loop = woken;
	do {
		waiter = list_entry(next, struct rwsem_waiter, list);
		next = waiter->list.next;
		struct task_struct *tsk = waiter->task;
		// The grant: once task is null the waiter may return and its frame be gone.
		smp_mb();
		waiter->task = NULL;
		wake_up_process(tsk);
		put_task_struct(tsk);
	} while (--loop);

	sem->wait_list.next = next;
	next->prev = &sem->wait_list;
	return sem;
}

__sched struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem)
{
	long count, adjustment = -RWSEM_ACTIVE_READ_BIAS;
	struct rwsem_waiter waiter;
	struct task_struct *tsk = current;

	waiter.task = tsk;
	waiter.type = RWSEM_WAITING_FOR_READ;
	get_task_struct(tsk);

	raw_spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list))
		adjustment += RWSEM_WAITING_BIAS;
	list_add_tail(&waiter.list, &sem->wait_list);

	count = rwsem_atomic_update(adjustment, &sem->count);

	// Nobody active; or no writer active and this reader is first in the queue, so it may join
	// the active readers.
	if (count == RWSEM_WAITING_BIAS ||
	    (count > RWSEM_WAITING_BIAS && adjustment != -RWSEM_ACTIVE_READ_BIAS))
		sem = __rwsem_do_wake(sem, RWSEM_WAKE_ANY);
	raw_spin_unlock_irq(&sem->wait_lock);

	for (;;) {
		set_task_state(tsk, TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(waiter.task))
			break;
		schedule();
	}
	__set_task_state(tsk, TASK_RUNNING);
	return sem;
}

static __always_inline void rwsem_set_owner(struct rw_semaphore *sem)
{
	sem->owner = current;
}

// wait_lock held. Takes the lock when nobody is active; the waiting bias stays for the waiters
// still queued behind this one.
static bool rwsem_try_write_lock(long count, struct rw_semaphore *sem)
{
	if (count == RWSEM_WAITING_BIAS &&
	    cmpxchg(&sem->count, RWSEM_WAITING_BIAS, RWSEM_ACTIVE_WRITE_BIAS) == RWSEM_WAITING_BIAS) {
		if (!list_is_singular(&sem->wait_list))
			rwsem_atomic_update(RWSEM_WAITING_BIAS, &sem->count);
		rwsem_set_owner(sem);
		return true;
	}
	return false;
}

// Without queuing: only when nobody is active.
static bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
	long count = READ_ONCE(sem->count);

	for (;;) {
		if (!(count == 0 || count == RWSEM_WAITING_BIAS))
			return false;
		long old = cmpxchg(&sem->count, count, count + RWSEM_ACTIVE_WRITE_BIAS);
		if (old == count) {
			rwsem_set_owner(sem);
			return true;
		}
		count = old;
	}
}

static bool rwsem_can_spin_on_owner(struct rw_semaphore *sem)
{
	struct task_struct *owner;

	if (need_resched())
		return false;
	owner = READ_ONCE(sem->owner);
	// No writer: readers may hold it, and nothing says when they leave.
	if (!owner)
		return !(READ_ONCE(sem->count) & RWSEM_ACTIVE_MASK);
	return READ_ONCE(owner->on_cpu);
}

// Spins while `owner` holds the lock and runs. True to keep spinning: a new writer owns it, or
// nobody is active.
static bool rwsem_spin_on_owner(struct rw_semaphore *sem, struct task_struct *owner)
{
	while (READ_ONCE(sem->owner) == owner) {
		if (!READ_ONCE(owner->on_cpu) || need_resched())
			return false;
		cpu_relax();
	}
	if (READ_ONCE(sem->owner))
		return true;
	long count = READ_ONCE(sem->count);
	return count == 0 || count == RWSEM_WAITING_BIAS;
}

static bool rwsem_optimistic_spin(struct rw_semaphore *sem)
{
	bool taken = false;

	if (!rwsem_can_spin_on_owner(sem))
		return false;
	if (!osq_lock(&sem->osq))
		return false;

	for (;;) {
		struct task_struct *owner = READ_ONCE(sem->owner);
		if (owner && !rwsem_spin_on_owner(sem, owner))
			break;
		if (rwsem_try_write_lock_unqueued(sem)) {
			taken = true;
			break;
		}
		// No owner: readers hold it, or a writer is between its count update and its owner
		// store; do not wait for either if we must reschedule or outrank them.
		if (!owner && (need_resched() || rt_task(current)))
			break;
		cpu_relax();
	}
	osq_unlock(&sem->osq);
	return taken;
}

__sched struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem)
{
	long count;
	bool waiting = true;
	struct rwsem_waiter waiter;

	// Undo the fast path's write bias: this writer is not active.
	count = rwsem_atomic_update(-RWSEM_ACTIVE_WRITE_BIAS, &sem->count);

	if (rwsem_optimistic_spin(sem))
		return sem;

	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_WRITE;

	raw_spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list))
		waiting = false;
	list_add_tail(&waiter.list, &sem->wait_list);

	if (waiting) {
		count = READ_ONCE(sem->count);
		// No writer active: the lock is read-owned or free, and readers queued ahead of us
		// could run now.
		if (count > RWSEM_WAITING_BIAS)
			sem = __rwsem_do_wake(sem, RWSEM_WAKE_READERS);
	} else {
		count = rwsem_atomic_update(RWSEM_WAITING_BIAS, &sem->count);
	}

	set_current_state(TASK_UNINTERRUPTIBLE);
	for (;;) {
		if (rwsem_try_write_lock(count, sem))
			break;
		raw_spin_unlock_irq(&sem->wait_lock);
		// Sleep until nobody is active.
		do {
			schedule();
			set_current_state(TASK_UNINTERRUPTIBLE);
		} while ((count = READ_ONCE(sem->count)) & RWSEM_ACTIVE_MASK);
		raw_spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	list_del(&waiter.list);
	raw_spin_unlock_irq(&sem->wait_lock);
	return sem;
}

struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		sem = __rwsem_do_wake(sem, RWSEM_WAKE_ANY);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	return sem;
}

struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		sem = __rwsem_do_wake(sem, RWSEM_WAKE_READ_OWNED);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	return sem;
}
