// Mutexes: the sleeping lock with one owner. Only task context may take one; the holder may sleep,
// and only the holder releases it.
//
// `count` is 1 when free, 0 when locked with nobody waiting, negative (-1) when locked with
// possible waiters, so that taking a free mutex and releasing an unwaited one are one locked
// instruction each. A contended locker spins while the owner runs on another CPU (queued on the
// optimistic spin queue), then sleeps on the FIFO wait list. Release does not hand the lock over:
// it frees it and wakes the first waiter, which competes with newcomers and spinners.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/osq_lock.h>
#include <norvo/preempt.h>
#include <asm/atomic.h>
#include <asm/current.h>

struct task_struct;
struct lock_class_key;

struct mutex {
	atomic_t count;
	spinlock_t wait_lock; // protects wait_list; taken with interrupts on
	struct list_head wait_list;
	struct task_struct *owner; // set after acquisition, cleared before release
	struct optimistic_spin_queue osq;
};

// On the sleeper's stack while it waits.
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
};

#define __MUTEX_INITIALIZER(lockname)                                               \
	{ .count = ATOMIC_INIT(1), .wait_lock = __SPIN_LOCK_UNLOCKED(lockname.wait_lock), \
	  .wait_list = LIST_HEAD_INIT(lockname.wait_list), .owner = NULL, .osq = OSQ_LOCK_UNLOCKED }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

extern "C" {
// name and key serve lock debugging, which this kernel does not have.
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
// __mutex_init's stores in line, for a structure built often that embeds a mutex (a new file).
static __always_inline void mutex_init_fields(struct mutex *lock)
{
	atomic_set(&lock->count, 1);
	spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
	lock->owner = NULL;
	osq_lock_init(&lock->osq);
}
// The contended halves of mutex_lock and mutex_unlock; only those may sleep or wake.
void __mutex_lock_slowpath(struct mutex *lock);
void __mutex_unlock_slowpath(struct mutex *lock);
// The contended half of mutex_lock_interruptible: 0 holding the lock, or -EINTR.
int __mutex_lock_interruptible_slowpath(struct mutex *lock);
int _cond_resched(void);
// 0, or -EINTR when a fatal signal ended the wait.
int mutex_lock_killable(struct mutex *lock);
// 1 when taken, 0 when not; never waits.
int mutex_trylock(struct mutex *lock);
// Decrements cnt; only when that makes it 0 takes the mutex too, and then returns 1 holding it.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);
}

// Taking a free mutex and releasing one nobody waits for are one locked instruction each, inline
// in the caller: a call would cost more than the work. Every locker offers the rescheduling
// point first, as a sleeping lock may sleep.
static __always_inline void mutex_lock(struct mutex *lock)
{
	if (unlikely(should_resched()))
		_cond_resched();
	if (unlikely(atomic_add_negative(-1, &lock->count)))
		__mutex_lock_slowpath(lock);
	lock->owner = get_current();
}

// 0, or -EINTR when a signal ended the wait. Inline like mutex_lock: every socket send and
// receive takes one, and the uncontended case is the same single locked instruction.
static __always_inline int mutex_lock_interruptible(struct mutex *lock)
{
	if (unlikely(should_resched()))
		_cond_resched();
	if (unlikely(atomic_add_negative(-1, &lock->count)))
		return __mutex_lock_interruptible_slowpath(lock);
	lock->owner = get_current();
	return 0;
}

// Not 1 after the increment: somebody is (or may be) waiting and must be woken.
static __always_inline void mutex_unlock(struct mutex *lock)
{
	lock->owner = NULL;
	if (unlikely(atomic_inc_return(&lock->count) <= 0))
		__mutex_unlock_slowpath(lock);
}

#define mutex_init(mutex) __mutex_init((mutex), #mutex, NULL)
#define mutex_destroy(mutex) do { } while (0)
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)

static __always_inline int mutex_is_locked(struct mutex *lock)
{
	return atomic_read(&lock->count) != 1;
}
