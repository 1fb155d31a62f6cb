// Reader-writer semaphores: sleeping locks held by many readers or one writer, task context only.
//
// Uncontended operations are one locked instruction on `count` (see asm/rwsem.h for its terms).
// A reader takes the fast path only while nobody waits and no writer is active; otherwise it
// queues, except that a reader first in an otherwise empty queue joins the active readers at once.
// A writer may take the semaphore over queued waiters when nobody is active (lock stealing, by the
// fast path or by spinning while the owning writer runs). Waiting readers are woken in batches of
// consecutive readers from the front of the FIFO.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/osq_lock.h>
#include <norvo/preempt.h>
#include <asm/current.h>
#include <asm/rwsem.h>

struct task_struct;
struct lock_class_key;

struct rw_semaphore {
	long count;
	struct list_head wait_list;
	raw_spinlock_t wait_lock; // protects wait_list; always taken with interrupts off
	struct optimistic_spin_queue osq;
	struct task_struct *owner; // the writer, or null when free or read-held
};
static_assert(__builtin_offsetof(struct rw_semaphore, count) == 0, "the fast paths address the count by the semaphore");

#define __RWSEM_INITIALIZER(name)                                                          \
	{ .count = RWSEM_UNLOCKED_VALUE, .wait_list = LIST_HEAD_INIT((name).wait_list),     \
	  .wait_lock = __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), .osq = OSQ_LOCK_UNLOCKED, \
	  .owner = NULL }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

extern "C" {
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
// 1 when taken, 0 when not; never waits.
int down_read_trylock(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
int _cond_resched(void);
// Turns the caller's write lock into a read lock without letting another writer in.
void downgrade_write(struct rw_semaphore *sem);

// The slow paths, entered only through the entry stubs of the fast paths.
struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem);
}

// The uncontended operations are inline in the caller, as for mutexes: one locked instruction
// and a conditional call of an entry stub, which a call of our own would cost more than. Each
// locker offers the rescheduling point first, as the lock may sleep.
static __always_inline void down_read(struct rw_semaphore *sem)
{
	if (unlikely(should_resched()))
		_cond_resched();
	__down_read(sem, &sem->count);
}

static __always_inline void down_write(struct rw_semaphore *sem)
{
	if (unlikely(should_resched()))
		_cond_resched();
	__down_write(sem, &sem->count);
	sem->owner = get_current();
}

static __always_inline void up_read(struct rw_semaphore *sem)
{
	__up_read(sem, &sem->count);
}

static __always_inline void up_write(struct rw_semaphore *sem)
{
	sem->owner = NULL;
	__up_write(sem, &sem->count);
}

#define init_rwsem(sem) __init_rwsem((sem), #sem, NULL)
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)

static __always_inline int rwsem_is_locked(struct rw_semaphore *sem)
{
	return READ_ONCE(sem->count) != 0;
}
