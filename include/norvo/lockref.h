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

static_assert(sizeof(struct lockref) == 8 && __builtin_offsetof(struct lockref, count) == 4,
	      "lock word and count share one 64-bit word");

// The lock word's low byte is the ticket being served, the next byte the next ticket to hand out;
// a set slow-path flag (bit 0 of the low byte) also sends us to the locked path.
static inline bool lockref_word_unlocked(u64 word)
{
	return (u8)word == (u8)(word >> 8);
}

static inline bool lockref_cmpxchg8b(struct lockref *lockref, u64 *old, u64 new_word)
{
	bool ok;

	asm volatile("lock; cmpxchg8b %1"
		     : "=@ccz"(ok), "+m"(*(u64 *)lockref), "+A"(*old)
		     : "b"((u32)new_word), "c"((u32)(new_word >> 32))
		     : "memory");
	return ok;
}

// One lock-free try at taking a reference, in the caller's frame (dget's). False decides nothing:
// the lock was seen held or another CPU changed the word; the caller goes on to lockref_get.
static __always_inline bool lockref_get_fast(struct lockref *lockref)
{
	u64 old = (u64)READ_ONCE(*(u32 *)lockref) | ((u64)(u32)READ_ONCE(lockref->count) << 32);

	if (!lockref_word_unlocked(old))
		return false;
	return lockref_cmpxchg8b(lockref, &old, old + (1ULL << 32));
}

// One lock-free try at dropping a reference other than the last, in the caller's frame, for the
// puts that are mostly not the last (a path walk's dput). False decides nothing: the lock was
// seen held, the count was 1 or less, or another CPU changed the word; the caller goes on to
// lockref_put_or_lock, which tries again and takes the lock.
static __always_inline bool lockref_put_fast(struct lockref *lockref)
{
	u64 old = (u64)READ_ONCE(*(u32 *)lockref) | ((u64)(u32)READ_ONCE(lockref->count) << 32);
	int count = (int)(u32)(old >> 32);

	if (!lockref_word_unlocked(old) || count <= 1)
		return false;
	return lockref_cmpxchg8b(lockref, &old,
				 (old & 0xffffffffULL) | ((u64)(u32)(count - 1) << 32));
}
