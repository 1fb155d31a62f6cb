// Reference counts under a lock (see lockref.h). Each lockref's count is guarded by its own lock;
// _atomic_dec_and_lock's count is atomic and its lock guards only the transition to zero.
//
// The lock word and the count share one 64-bit word, so a change of the count while the lock is
// seen free is made with one cmpxchg8b on both: it fails if anyone took the lock (or changed the
// count) in between, which makes it equivalent to taking the lock, changing the count and
// releasing it, without the lock's cost. Whatever the fast path cannot decide (the lock is held,
// a boundary case, repeated interference) is done under the lock as before.
#include <norvo/lockref.h>
#include <norvo/bug.h>
#include <norvo/compiler.h>

// Attempts before giving up on the lock-free path; only contention on other CPUs uses more than one.
#define LOCKREF_CMPXCHG_TRIES 100

// Applies step(count) -> new count while the lock is free. step returns false when the case
// needs the lock. True: done.
template <typename Step>
static __always_inline bool lockref_fast(struct lockref *lockref, Step step)
{
	// A torn read of the two halves only makes the first cmpxchg8b fail and reload.
	u64 old = (u64)READ_ONCE(*(u32 *)lockref) | ((u64)(u32)READ_ONCE(lockref->count) << 32);

	for (int tries = LOCKREF_CMPXCHG_TRIES; tries; tries--) {
		int count = (int)(u32)(old >> 32);

		if (!lockref_word_unlocked(old) || !step(&count))
			return false;
		if (lockref_cmpxchg8b(lockref, &old, (old & 0xffffffffULL) | ((u64)(u32)count << 32)))
			return true;
	}
	return false;
}

void lockref_get(struct lockref *lockref)
{
	if (lockref_fast(lockref, [](int *count) { ++*count; return true; }))
		return;
	spin_lock(&lockref->lock);
	lockref->count++;
	spin_unlock(&lockref->lock);
}

int lockref_get_not_zero(struct lockref *lockref)
{
	int ret = 0;

	if (lockref_fast(lockref, [](int *count) { return *count > 0 ? (++*count, true) : false; }))
		return 1;
	spin_lock(&lockref->lock);
	if (lockref->count > 0) {
		lockref->count++;
		ret = 1;
	}
	spin_unlock(&lockref->lock);
	return ret;
}

int lockref_get_not_dead(struct lockref *lockref)
{
	int ret = 0;

	if (lockref_fast(lockref, [](int *count) { return *count >= 0 && (++*count, true); }))
		return 1;
	spin_lock(&lockref->lock);
	if (lockref->count >= 0) {
		lockref->count++;
		ret = 1;
	}
	spin_unlock(&lockref->lock);
	return ret;
}

int lockref_get_or_lock(struct lockref *lockref)
{
	if (lockref_fast(lockref, [](int *count) { return *count > 0 ? (++*count, true) : false; }))
		return 1;
	spin_lock(&lockref->lock);
	if (lockref->count <= 0)
		return 0;
	lockref->count++;
	spin_unlock(&lockref->lock);
	return 1;
}

int lockref_put_or_lock(struct lockref *lockref)
{
	if (lockref_fast(lockref, [](int *count) { return *count > 1 && (--*count, true); }))
		return 1;
	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0;
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}

int lockref_put_return(struct lockref *)
{
	return -1;
}

notrace void lockref_mark_dead(struct lockref *lockref)
{
	BUG_ON(!spin_is_locked(&lockref->lock));
	lockref->count = LOCKREF_DEAD;
}

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	// Any value but 1 can be decremented without the lock: it cannot reach 0 by this step.
	if (atomic_add_unless(atomic, -1, 1))
		return 0;

	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}
