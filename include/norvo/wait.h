// Wait queues and bit waits: sleeping until a condition holds, woken by whoever changes it.
//
// A head's list holds non-exclusive entries in front of exclusive ones (head versus tail
// insertion), so a wake-up with a budget of n wakes every non-exclusive waiter and then n
// exclusive ones. Every list change happens under the head's lock with interrupts disabled, so
// wake-ups may come from interrupt context.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/sched.h>
#include <norvo/wait_types.h>

typedef struct __wait_queue wait_queue_t;
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int flags, void *key);

// Entry flag bits.
#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02

struct __wait_queue {
	unsigned int flags;
	void *private_;		// the task to wake ("private" is a C++ keyword)
	wait_queue_func_t func;
	struct list_head task_list;
};

struct wait_bit_key {
	void *flags;
	int bit_nr;
	unsigned long timeout;
};
#define WAIT_ATOMIC_T_BIT_NR -1

struct wait_bit_queue {
	struct wait_bit_key key;
	wait_queue_t wait;
};


#define __WAIT_QUEUE_HEAD_INITIALIZER(name) \
	{ .lock = __SPIN_LOCK_UNLOCKED(name.lock), .task_list = { &(name).task_list, &(name).task_list } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

#define __WAIT_BIT_KEY_INITIALIZER(word, bit) { .flags = (word), .bit_nr = (bit), .timeout = 0 }
#define __WAIT_ATOMIC_T_KEY_INITIALIZER(p) \
	{ .flags = (p), .bit_nr = WAIT_ATOMIC_T_BIT_NR, .timeout = 0 }

extern "C" {
void __init_waitqueue_head(wait_queue_head_t *q, const char *name, void *key);

int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int woken_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
// A reader's autoremove entry: a wake-up keyed with poll bits that carry neither POLLIN nor
// POLLERR (room for writers alone) wakes nobody. Only for queues whose lock every waker takes
// with interrupts off, as the wait queues' own calls do.
int data_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
// The poll bits of a key that let such an entry wake: POLLIN | POLLERR, spelt out because the poll
// header includes this one (the wake-up walk checks the two against it).
#define WAKE_KEY_DATA_BITS 0x0009UL
// Whether a wake-up's key lets a data_wake_function entry be woken: no key, or one with data. For
// the walks that make that entry's wake-up themselves and for its own filter.
static __always_inline bool wake_key_wants_data(void *key)
{
	unsigned long bits = (unsigned long)key;

	return !bits || (bits & WAKE_KEY_DATA_BITS);
}
int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int wake_atomic_t_function(wait_queue_t *wait, unsigned mode, int sync, void *key);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key);
long wait_woken(wait_queue_t *wait, unsigned mode, long timeout);

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key);
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
// __wake_up_sync_key for one exclusive waiter, as pipes and sockets wake at every transfer: the
// arguments fit in registers, and the single wakee's sync hint is known.
void __wake_up_sync_key_one(wait_queue_head_t *q, unsigned int mode, void *key);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);

wait_queue_head_t *bit_waitqueue(void *word, int bit);
extern atomic_t bit_wait_sleepers;
void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_atomic_t(atomic_t *p);
int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q,
		  int (*action)(struct wait_bit_key *key), unsigned mode);
int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q,
		       int (*action)(struct wait_bit_key *key), unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, int (*action)(struct wait_bit_key *key),
			    unsigned mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, int (*action)(struct wait_bit_key *key),
				    unsigned mode, unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(struct wait_bit_key *key),
				 unsigned mode);
int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *p), unsigned mode);

// The standard actions: 0 to wait on, a negative error to give up.
int bit_wait(struct wait_bit_key *key);
int bit_wait_io(struct wait_bit_key *key);
int bit_wait_timeout(struct wait_bit_key *key);
int bit_wait_io_timeout(struct wait_bit_key *key);
}

// Whoever sleeps on a bit_waitqueue() head brackets the whole wait with these (the bit waits
// here do): wake_up_bit and wake_up_atomic_t skip their queue while no such sleeper exists.
static inline void bit_wait_sleeper_enter(void)
{
	atomic_inc(&bit_wait_sleepers);
	smp_mb__after_atomic();
}

static inline void bit_wait_sleeper_leave(void)
{
	atomic_dec(&bit_wait_sleepers);
}

// In line: a few stores, where the call cost as much (every fork sets up two heads).
static inline void init_waitqueue_head(wait_queue_head_t *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
	q->flags = 0;
	q->private_ = p;
	q->func = default_wake_function;
	INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_func_entry(wait_queue_t *q, wait_queue_func_t func)
{
	q->flags = 0;
	q->private_ = NULL;
	q->func = func;
	INIT_LIST_HEAD(&q->task_list);
}

#define DEFINE_WAIT_FUNC(name, function)                                  \
	wait_queue_t name = { .flags = 0, .private_ = current, .func = function, \
			      .task_list = LIST_HEAD_INIT((name).task_list) }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define DECLARE_WAITQUEUE(name, tsk)                                        \
	wait_queue_t name = { .flags = 0, .private_ = tsk, .func = default_wake_function, \
			      .task_list = { NULL, NULL } }
#define DEFINE_WAIT_BIT(name, word, bit)                                                   \
	struct wait_bit_queue name = {                                                     \
		.key = __WAIT_BIT_KEY_INITIALIZER(word, bit),                              \
		.wait = { .flags = 0, .private_ = current, .func = wake_bit_function,      \
			  .task_list = LIST_HEAD_INIT((name).wait.task_list) },            \
	}

static inline int waitqueue_active(wait_queue_head_t *q)
{
	return !list_empty(&q->task_list);
}

// For a waker that has just changed the condition without the head's lock: false only when
// nobody can be waiting for that change, so that the wake-up may be skipped. The full barrier
// orders the condition's store before the read of the list. It pairs with the barrier that the
// sleeper executes between queueing its entry and testing the condition (set_current_state in
// prepare_to_wait; a poll method must issue smp_mb() itself after poll_wait): either the waker
// sees the entry, or the sleeper sees the new condition.
static inline bool wq_has_sleeper(wait_queue_head_t *q)
{
	smp_mb();
	return waitqueue_active(q);
}

// Callers hold the head's lock.
static inline void __add_wait_queue(wait_queue_head_t *head, wait_queue_t *n)
{
	list_add(&n->task_list, &head->task_list);
}
static inline void __add_wait_queue_tail(wait_queue_head_t *head, wait_queue_t *n)
{
	list_add_tail(&n->task_list, &head->task_list);
}
static inline void __add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	__add_wait_queue(q, wait);
}
static inline void __add_wait_queue_tail_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	__add_wait_queue_tail(q, wait);
}
static inline void __remove_wait_queue(wait_queue_head_t *, wait_queue_t *old)
{
	list_del(&old->task_list);
}

extern "C" void __finish_wait_unlink(wait_queue_head_t *q, wait_queue_t *wait);

// prepare_to_wait and finish_wait in line, for the sleeps that come round at every transfer (a
// pipe's reader and writer): the calls' frames cost as much as their steps. The insertion is made
// under the queue's lock and only for an entry found unlinked, which rules out what the checked
// list primitive looks for.
static __always_inline void prepare_to_wait_inline(wait_queue_head_t *q, wait_queue_t *wait,
						   int state)
{
	unsigned long flags;

	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	if (list_empty(&wait->task_list))
		list_add_unchecked(&wait->task_list, &q->task_list);
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

// An autoremoved entry was re-initialised under the lock by its waker: nothing to do then.
static __always_inline void finish_wait_inline(wait_queue_head_t *q, wait_queue_t *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&wait->task_list))
		__finish_wait_unlink(q, wait);
}

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, NULL)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, NULL)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, NULL)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, (void *)(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(m))
#define wake_up_interruptible_sync_poll(x, m) \
	__wake_up_sync_key_one((x), TASK_INTERRUPTIBLE, (void *)(m))

// ---- The wait-event loops ----
// Each iteration queues the entry (once), sets the sleep state, re-tests the condition and
// sleeps; a signal pending for an interruptible state ends the wait with -ERESTARTSYS.
#define ___wait_is_interruptible(state) \
	(__builtin_constant_p(state) ? ((state) == TASK_INTERRUPTIBLE || (state) == TASK_KILLABLE) : 1)

#define ___wait_event(wq, condition, state, exclusive, ret, cmd)                    \
	({                                                                          \
		__label__ __out;                                                    \
		long __ret = ret;                                                   \
		wait_queue_t __wait;                                                \
		INIT_LIST_HEAD(&__wait.task_list);                                  \
		__wait.flags = (exclusive) ? WQ_FLAG_EXCLUSIVE : 0;                 \
		for (;;) {                                                          \
			long __int = prepare_to_wait_event(&(wq), &__wait, state);  \
			if (condition)                                              \
				break;                                              \
			if (___wait_is_interruptible(state) && __int) {             \
				__ret = __int;                                      \
				if (exclusive) {                                    \
					abort_exclusive_wait(&(wq), &__wait, state, NULL); \
					goto __out;                                 \
				}                                                   \
				break;                                              \
			}                                                           \
			cmd;                                                        \
		}                                                                   \
		finish_wait(&(wq), &__wait);                                        \
	__out:                                                                      \
		__ret;                                                              \
	})

#define wait_event(wq, condition)                                                     \
	do {                                                                          \
		if (condition)                                                        \
			break;                                                        \
		(void)___wait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
	} while (0)

#define wait_event_interruptible(wq, condition)                                          \
	({                                                                               \
		int __r = 0;                                                             \
		if (!(condition))                                                        \
			__r = ___wait_event(wq, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()); \
		__r;                                                                     \
	})

#define wait_event_killable(wq, condition)                                           \
	({                                                                           \
		int __r = 0;                                                         \
		if (!(condition))                                                    \
			__r = ___wait_event(wq, condition, TASK_KILLABLE, 0, 0, schedule()); \
		__r;                                                                 \
	})

#define ___wait_cond_timeout(condition)                            \
	({                                                         \
		bool __cond = (condition);                         \
		if (__cond && !__ret)                              \
			__ret = 1;                                 \
		__cond || !__ret;                                  \
	})

// 0 when the time ran out with the condition still false, else the time left (at least 1).
#define wait_event_timeout(wq, condition, timeout)                                         \
	({                                                                                 \
		long __ret = timeout;                                                      \
		if (!___wait_cond_timeout(condition))                                      \
			__ret = ___wait_event(wq, ___wait_cond_timeout(condition),         \
					      TASK_UNINTERRUPTIBLE, 0, timeout,            \
					      __ret = schedule_timeout(__ret));            \
		__ret;                                                                     \
	})

// As wait_event_timeout, or -ERESTARTSYS when a signal comes first.
#define wait_event_interruptible_timeout(wq, condition, timeout)                           \
	({                                                                                 \
		long __ret = timeout;                                                      \
		if (!___wait_cond_timeout(condition))                                      \
			__ret = ___wait_event(wq, ___wait_cond_timeout(condition),         \
					      TASK_INTERRUPTIBLE, 0, timeout,              \
					      __ret = schedule_timeout(__ret));            \
		__ret;                                                                     \
	})

// Bit waits on a word: sleep while the bit is set (and, for the lock form, until the caller owns
// it). The action decides how to sleep and when to give up.
static inline int wait_on_bit(unsigned long *word, int bit, unsigned mode)
{
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_io(unsigned long *word, int bit, unsigned mode)
{
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}
static inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned mode,
				      unsigned long timeout)
{
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}
static inline int wait_on_bit_action(unsigned long *word, int bit,
				     int (*action)(struct wait_bit_key *key), unsigned mode)
{
	if (!test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, action, mode);
}
static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned mode)
{
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
static inline int wait_on_bit_lock_io(unsigned long *word, int bit, unsigned mode)
{
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait_io, mode);
}
static inline int wait_on_bit_lock_action(unsigned long *word, int bit,
					  int (*action)(struct wait_bit_key *key), unsigned mode)
{
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, action, mode);
}
static inline int wait_on_atomic_t(atomic_t *val, int (*action)(atomic_t *p), unsigned mode)
{
	if (atomic_read(val) == 0)
		return 0;
	return out_of_line_wait_on_atomic_t(val, action, mode);
}
