// Lock assertions. A function whose contract is "called with the lock held" states it at its top
// with lockdep_assert_held(lock), so that a caller that forgot the lock is reported where the
// contract is broken rather than where the data went bad.
//
// "Held" is read from the lock itself: a spin lock is held when it is locked. Who holds it is not
// recorded, so a lock taken by another CPU passes too; what is caught is the common fault, a call
// with no lock taken at all. A mutex records its owner, so for a mutex held means held by the
// caller. A reader-writer lock or semaphore is held when it is held either way (readers are not
// recorded); lockdep_assert_held_write asks for the writer, which a semaphore records as its
// owner. The check is a load and a compare and is always on, in the test image
// and the plain one alike; a failure is a warning with the caller's stack, and execution goes on.
// The socket lock's form is sock_owned_by_me (include/net/sock.h); RTNL's is ASSERT_RTNL.
#pragma once
#include <norvo/bug.h>
#include <norvo/spinlock.h>
#include <norvo/rwlock.h>
#include <norvo/mutex.h>
#include <norvo/rwsem.h>
#include <asm/current.h>

static __always_inline bool lockdep_is_held(raw_spinlock_t *lock)
{
	return raw_spin_is_locked(lock);
}

static __always_inline bool lockdep_is_held(spinlock_t *lock)
{
	return spin_is_locked(lock);
}

static __always_inline bool lockdep_is_held(struct mutex *lock)
{
	return READ_ONCE(lock->owner) == get_current();
}

static __always_inline bool lockdep_is_held(rwlock_t *lock)
{
	return !write_can_lock(lock);
}

static __always_inline bool lockdep_is_held(struct rw_semaphore *sem)
{
	return READ_ONCE(sem->count) != RWSEM_UNLOCKED_VALUE;
}

static __always_inline bool lockdep_is_held_write(rwlock_t *lock)
{
	return !read_can_lock(lock);
}

static __always_inline bool lockdep_is_held_write(struct rw_semaphore *sem)
{
	return READ_ONCE(sem->owner) == get_current();
}

#define lockdep_assert_held(lock)                      \
	do {                                           \
		WARN_ON(!lockdep_is_held(lock));       \
	} while (0)

#define lockdep_assert_held_write(lock)                  \
	do {                                             \
		WARN_ON(!lockdep_is_held_write(lock));   \
	} while (0)
