// Reference counts kept beside a spinlock, and the decrement that takes a lock only for the last
// reference.
//
// The lock word and the count share 64 bits: an operation that finds the lock free changes the
// count with one cmpxchg8b, as if it had taken and released the lock; the rest take the lock.
// lockref_put_return() still always reports that the put needs the lock. A negative count marks
// an object that is being torn down; a count of 0 or less means nobody holds a reference.
#pragma once
#include <norvo/spinlock.h>
#include <norvo/atomic.h>

#define LOCKREF_DEAD (-128)

struct lockref {
	spinlock_t lock;
	int count;
};

extern "C" {
void lockref_get(struct lockref *lockref);
int lockref_get_not_zero(struct lockref *lockref);
int lockref_get_not_dead(struct lockref *lockref);
// 1: a reference was taken and the lock is free again. 0: the count was not positive and the
// caller continues with the lock held.
int lockref_get_or_lock(struct lockref *lockref);
// 1: a reference other than the last was dropped. 0: the caller holds the lock and the count is
// unchanged; it deals with the last reference itself.
int lockref_put_or_lock(struct lockref *lockref);
int lockref_put_return(struct lockref *lockref);
// The caller holds lockref->lock.
void lockref_mark_dead(struct lockref *lockref);

// Decrements *atomic; only the decrement to 0 is made with lock held, and then 1 is returned
// with the lock still held, so that lookups under the same lock never find a count of 0.
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
}

#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
