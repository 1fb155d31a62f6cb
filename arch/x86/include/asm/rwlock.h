// Queued reader-writer lock: the inline fast paths (see asm/spinlock_types.h for the word).
//
// A reader adds 256 and holds the lock when no writer was there; a writer exchanges 0 for 0xff.
// Anything else goes to the slow paths in kernel/locking/qrwlock.cc, which queue on the ticket lock
// `lock` so that contending lockers are served in arrival order. A writer releases with a byte
// store of 0 into the writer byte, so that reader units added meanwhile stay in place.
#pragma once
#include <norvo/compiler.h>
#include <asm/spinlock_types.h>
#include <asm/atomic.h>
#include <asm/barrier.h>

#define _QW_WAITING 1   // a writer waits at the queue head
#define _QW_LOCKED 0xff // a writer holds the lock
#define _QW_WMASK 0xff  // the writer byte
#define _QR_SHIFT 8
#define _QR_BIAS (1U << _QR_SHIFT)

extern "C" {
void queue_read_lock_slowpath(struct qrwlock *lock);
void queue_write_lock_slowpath(struct qrwlock *lock);
}

static __always_inline int queue_read_can_lock(struct qrwlock *lock)
{
	return !(atomic_read(&lock->cnts) & _QW_WMASK);
}

static __always_inline int queue_write_can_lock(struct qrwlock *lock)
{
	return !atomic_read(&lock->cnts);
}

static __always_inline int queue_read_trylock(struct qrwlock *lock)
{
	u32 cnts = (u32)atomic_read(&lock->cnts);

	if (likely(!(cnts & _QW_WMASK))) {
		cnts = (u32)atomic_add_return(_QR_BIAS, &lock->cnts);
		if (likely(!(cnts & _QW_WMASK)))
			return 1;
		atomic_sub(_QR_BIAS, &lock->cnts);
	}
	return 0;
}

static __always_inline int queue_write_trylock(struct qrwlock *lock)
{
	if (unlikely(atomic_read(&lock->cnts)))
		return 0;
	return atomic_cmpxchg(&lock->cnts, 0, _QW_LOCKED) == 0;
}

static __always_inline void queue_read_lock(struct qrwlock *lock)
{
	u32 cnts = (u32)atomic_add_return(_QR_BIAS, &lock->cnts);

	if (likely(!(cnts & _QW_WMASK)))
		return;
	queue_read_lock_slowpath(lock);
}

static __always_inline void queue_write_lock(struct qrwlock *lock)
{
	if (likely(atomic_cmpxchg(&lock->cnts, 0, _QW_LOCKED) == 0))
		return;
	queue_write_lock_slowpath(lock);
}

static __always_inline void queue_read_unlock(struct qrwlock *lock)
{
	atomic_sub(_QR_BIAS, &lock->cnts);
}

static __always_inline void queue_write_unlock(struct qrwlock *lock)
{
	smp_store_release((u8 *)&lock->cnts, (u8)0);
}

#define arch_read_can_lock(l) queue_read_can_lock(l)
#define arch_write_can_lock(l) queue_write_can_lock(l)
#define arch_read_lock(l) queue_read_lock(l)
#define arch_write_lock(l) queue_write_lock(l)
#define arch_read_trylock(l) queue_read_trylock(l)
#define arch_write_trylock(l) queue_write_trylock(l)
#define arch_read_unlock(l) queue_read_unlock(l)
#define arch_write_unlock(l) queue_write_unlock(l)
