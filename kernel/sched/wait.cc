// Wait queues and bit waits.
//
// Every change of a head's list happens under its lock with interrupts disabled, so wake-ups may
// come from interrupt context. The prepare calls set the task state with a full barrier after
// queueing the entry: a waker that changes the condition and then walks the queue either finds
// the entry or the sleeper sees the new condition. That barrier is also what lets a waker skip
// the lock and the walk when the queue is empty (wq_has_sleeper, whose own barrier pairs with it).
#include <norvo/wait.h>
#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include "wake_walk.h"

void __init_waitqueue_head(wait_queue_head_t *q, const char *, void *)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

// ---- Queue membership ----

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue(q, wait);
	spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	wait->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue_tail(q, wait);
	spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	__remove_wait_queue(q, wait);
	spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	prepare_to_wait_inline(q, wait, state);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	unsigned long flags;

	wait->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	if (list_empty(&wait->task_list))
		__add_wait_queue_tail(q, wait);
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	unsigned long flags;

	if (signal_pending_state(state, current))
		return -ERESTARTSYS;

	wait->private_ = current;
	wait->func = autoremove_wake_function;
	spin_lock_irqsave(&q->lock, flags);
	if (list_empty(&wait->task_list)) {
		if (wait->flags & WQ_FLAG_EXCLUSIVE)
			__add_wait_queue_tail(q, wait);
		else
			__add_wait_queue(q, wait);
	}
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
	return 0;
}

// Out of line: an entry still queued is the exception, and its frame would otherwise be built
// at every wait's end.
noinline void __finish_wait_unlink(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	list_del_init(&wait->task_list);
	spin_unlock_irqrestore(&q->lock, flags);
}

// finish_wait_inline's steps, with list_empty_careful's test of the entry against itself made as
// the distance of its next pointer from the wait entry: with the entry's address in a register of
// its own, as GCC formed it, the call needed a frame and a saved register for that alone, the
// arguments staying where the unlink takes them.
notrace void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	struct list_head *next;

	__set_current_state(TASK_RUNNING);
	next = wait->task_list.next;
	if (next != wait->task_list.prev ||
	    (unsigned long)next - (unsigned long)wait != offsetof(wait_queue_t, task_list))
		__finish_wait_unlink(q, wait);
}

// An exclusive waiter that gives up passes on the wake-up it may have consumed.
void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key)
{
	unsigned long flags;

	__set_current_state(TASK_RUNNING);
	spin_lock_irqsave(&q->lock, flags);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
	else if (waitqueue_active(q))
		__wake_up_locked_key(q, mode, key);
	spin_unlock_irqrestore(&q->lock, flags);
}

// ---- Wake functions ----

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *)
{
	// default_wake_function's one step, without the call through it.
	int ret = try_to_wake_up((struct task_struct *)wait->private_, mode, sync);

	if (ret)
		wait_unlink_init(wait);
	return ret;
}

// The walk of a sync wake-up makes the wake-up in line when the key lets it; this is the call
// of every other walk. The queue's lock is held with interrupts off: the task's lock is taken
// without saving them again.
int data_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	int ret;

	if (!wake_key_wants_data(key))
		return 0;
	ret = try_to_wake_up_irqs_off((struct task_struct *)wait->private_, mode, sync);
	if (ret)
		wait_unlink_init(wait);
	return ret;
}

int woken_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	// Pairs with the barrier in wait_woken: the woken bit is seen before the task runs.
	smp_wmb();
	wait->flags |= WQ_FLAG_WOKEN;
	return default_wake_function(wait, mode, sync, key);
}

long wait_woken(wait_queue_t *wait, unsigned mode, long timeout)
{
	set_current_state(mode);
	if (!(wait->flags & WQ_FLAG_WOKEN) &&
	    !((current->flags & PF_KTHREAD) && kthread_should_stop()))
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	// Clearing the bit is ordered after the condition the caller tests next.
	__atomic_and_fetch(&wait->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
	return timeout;
}

// ---- Wake-ups ----

// __wake_up, the wake-ups under the caller's lock and the sync wake-ups are the scheduler core's,
// whose walk makes the wake-up in line.

void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
	__wake_up_sync_key(q, mode, nr_exclusive, NULL);
}

// ---- Bit waits ----

int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue *wait_bit = container_of(wait, struct wait_bit_queue, wait);

	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, (unsigned long *)key->flags))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

int wake_atomic_t_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue *wait_bit = container_of(wait, struct wait_bit_queue, wait);
	atomic_t *val = (atomic_t *)key->flags;

	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    atomic_read(val) != 0)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

// The golden-ratio prime of the multiplicative hash: close to 2^32 / phi, and sparse in bits.
static constexpr u32 GOLDEN_RATIO_PRIME_32 = 0x9e370001U;

// The queue of a word's bit: (address << 5 | bit) hashed into the table of the zone that holds
// the word's page.
wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
	const struct zone *zone = page_zone(virt_to_page(word));
	u32 val = (u32)((unsigned long)word << 5 | (unsigned int)bit);
	u32 hash = (val * GOLDEN_RATIO_PRIME_32) >> (32 - zone->wait_table_bits);

	return &zone->wait_table[hash];
}

// The key exists only where someone is woken: a queue found empty, which is what nearly every
// unlock_page meets, then costs no stack frame and no stack-protector check.
// The plain walk, not __wake_up's: a bit queue's entries all have wake_bit_function, which the
// other walk's tests for the autoremove and data entries would only delay.
static noinline void wake_up_bit_key(wait_queue_head_t *wq, void *word, int bit)
{
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
	unsigned long flags;

	spin_lock_irqsave(&wq->lock, flags);
	__wake_up_common(wq, TASK_NORMAL, 1, 0, &key);
	spin_unlock_irqrestore(&wq->lock, flags);
}

void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit)
{
	if (waitqueue_active(wq))
		wake_up_bit_key(wq, word, bit);
}

// Sleepers that may be on a hashed bit queue now: counted from before their entry is queued until
// it is off the queue again. The increment is a full barrier ahead of the sleeper's test of the
// bit, and the waker reads the count after changing the bit behind its own barrier (the one it
// needs for the queue test anyway): a waker that reads zero changed the bit before any sleeper
// looked at it. Nearly every wake-up (each page unlock) then finds nobody sleeping on any bit and
// is spared the hash and the queue.
atomic_t bit_wait_sleepers = ATOMIC_INIT(0);

notrace void wake_up_bit(void *word, int bit)
{
	if (!atomic_read(&bit_wait_sleepers))
		return;

	wait_queue_head_t *wq = bit_waitqueue(word, bit);

	if (waitqueue_active(wq))
		wake_up_bit_key(wq, word, bit);
}

void wake_up_atomic_t(atomic_t *p)
{
	if (atomic_read(&bit_wait_sleepers))
		__wake_up_bit(bit_waitqueue(p, 0), p, WAIT_ATOMIC_T_BIT_NR);
}

int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q,
		  int (*action)(struct wait_bit_key *key), unsigned mode)
{
	int ret = 0;

	bit_wait_sleeper_enter();
	do {
		prepare_to_wait(wq, &q->wait, (int)mode);
		if (test_bit(q->key.bit_nr, (unsigned long *)q->key.flags))
			ret = action(&q->key);
	} while (test_bit(q->key.bit_nr, (unsigned long *)q->key.flags) && !ret);
	finish_wait(wq, &q->wait);
	bit_wait_sleeper_leave();
	return ret;
}

int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q,
		       int (*action)(struct wait_bit_key *key), unsigned mode)
{
	bit_wait_sleeper_enter();
	do {
		int ret;

		prepare_to_wait_exclusive(wq, &q->wait, (int)mode);
		if (!test_bit(q->key.bit_nr, (unsigned long *)q->key.flags))
			continue;
		ret = action(&q->key);
		if (!ret)
			continue;
		abort_exclusive_wait(wq, &q->wait, mode, &q->key);
		bit_wait_sleeper_leave();
		return ret;
	} while (test_and_set_bit(q->key.bit_nr, (unsigned long *)q->key.flags));
	finish_wait(wq, &q->wait);
	bit_wait_sleeper_leave();
	return 0;
}

int out_of_line_wait_on_bit(void *word, int bit, int (*action)(struct wait_bit_key *key),
			    unsigned mode)
{
	wait_queue_head_t *wq = bit_waitqueue(word, bit);
	DEFINE_WAIT_BIT(wait, word, bit);

	return __wait_on_bit(wq, &wait, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, int (*action)(struct wait_bit_key *key),
				    unsigned mode, unsigned long timeout)
{
	wait_queue_head_t *wq = bit_waitqueue(word, bit);
	DEFINE_WAIT_BIT(wait, word, bit);

	wait.key.timeout = jiffies + timeout;
	return __wait_on_bit(wq, &wait, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(struct wait_bit_key *key),
				 unsigned mode)
{
	wait_queue_head_t *wq = bit_waitqueue(word, bit);
	DEFINE_WAIT_BIT(wait, word, bit);

	return __wait_on_bit_lock(wq, &wait, action, mode);
}

int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *p), unsigned mode)
{
	wait_queue_head_t *wq = bit_waitqueue(p, 0);
	struct wait_bit_queue wait = {
		.key = __WAIT_ATOMIC_T_KEY_INITIALIZER(p),
		.wait = { .flags = 0, .private_ = current, .func = wake_atomic_t_function,
			  .task_list = LIST_HEAD_INIT(wait.wait.task_list) },
	};
	int ret = 0;

	bit_wait_sleeper_enter();
	do {
		prepare_to_wait(wq, &wait.wait, (int)mode);
		if (atomic_read(p) == 0)
			break;
		ret = action(p);
	} while (!ret && atomic_read(p) != 0);
	finish_wait(wq, &wait.wait);
	bit_wait_sleeper_leave();
	return ret;
}

// ---- The standard actions ----
// An interrupted wait returns -EINTR and a wait past its deadline -EAGAIN: never a positive
// value, which a caller could take for success.

int __sched bit_wait(struct wait_bit_key *)
{
	if (signal_pending_state(current->state, current))
		return -EINTR;
	schedule();
	return 0;
}

int __sched bit_wait_io(struct wait_bit_key *)
{
	if (signal_pending_state(current->state, current))
		return -EINTR;
	io_schedule();
	return 0;
}

int __sched bit_wait_timeout(struct wait_bit_key *word)
{
	unsigned long now = READ_ONCE(jiffies);

	if (signal_pending_state(current->state, current))
		return -EINTR;
	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	schedule_timeout((long)(word->timeout - now));
	return 0;
}

int __sched bit_wait_io_timeout(struct wait_bit_key *word)
{
	unsigned long now = READ_ONCE(jiffies);

	if (signal_pending_state(current->state, current))
		return -EINTR;
	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	io_schedule_timeout((long)(word->timeout - now));
	return 0;
}
