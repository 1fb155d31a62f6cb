// Slow paths of the queued reader-writer lock (fast paths in asm/rwlock.h).
//
// Contending lockers queue on the lock's ticket lock and are served in arrival order. The writer
// at the queue head announces itself with _QW_WAITING, which turns away new queue-less readers;
// it takes the lock once the readers already inside have left. Readers in interrupt context never
// queue: the task they interrupted may hold the lock for reading, and queueing behind a waiting
// writer would then deadlock.
#include <norvo/spinlock.h>
#include <asm/processor.h>

// Waits while a writer holds the lock; the caller's reader unit is already counted.
static __always_inline void rspin_until_writer_unlock(struct qrwlock *lock, u32 cnts)
{
	while ((cnts & _QW_WMASK) == _QW_LOCKED) {
		cpu_relax();
		cnts = (u32)atomic_read(&lock->cnts);
	}
}

void queue_read_lock_slowpath(struct qrwlock *lock)
{
	u32 cnts;

	if (unlikely(in_interrupt())) {
		// Keep the unit the fast path added: only a writer that holds the lock blocks us.
		rspin_until_writer_unlock(lock, (u32)atomic_read(&lock->cnts));
		return;
	}
	atomic_sub(_QR_BIAS, &lock->cnts);

	arch_spin_lock(&lock->lock);
	while (atomic_read(&lock->cnts) & _QW_WMASK)
		cpu_relax();
	cnts = (u32)atomic_add_return(_QR_BIAS, &lock->cnts) - _QR_BIAS;
	// A writer may have taken the free lock through its fast path between the wait and the add.
	rspin_until_writer_unlock(lock, cnts);
	arch_spin_unlock(&lock->lock);
}

void queue_write_lock_slowpath(struct qrwlock *lock)
{
	u32 cnts;

	arch_spin_lock(&lock->lock);
	if (!atomic_read(&lock->cnts) && atomic_cmpxchg(&lock->cnts, 0, _QW_LOCKED) == 0)
		goto unlock;

	// Announce the waiting writer once no other writer is there.
	for (;;) {
		cnts = (u32)atomic_read(&lock->cnts);
		if (!(cnts & _QW_WMASK) &&
		    (u32)atomic_cmpxchg(&lock->cnts, (int)cnts, (int)(cnts | _QW_WAITING)) == cnts)
			break;
		cpu_relax();
	}

	// Take it when the last reader has left.
	for (;;) {
		if (atomic_read(&lock->cnts) == _QW_WAITING &&
		    atomic_cmpxchg(&lock->cnts, _QW_WAITING, _QW_LOCKED) == _QW_WAITING)
			break;
		cpu_relax();
	}
unlock:
	arch_spin_unlock(&lock->lock);
}
