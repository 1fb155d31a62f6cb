// The optimistic spin queue: an MCS queue of CPUs that want to spin on one sleeping lock's word,
// so that only its head polls the lock while the others poll their own node.
#pragma once
#include <norvo/types.h>
#include <asm/atomic.h>

// One static node per CPU: a CPU spins on at most one lock at a time.
struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	int locked; // set to 1 by the predecessor when the spin right is handed over
	int cpu;    // the owning CPU's number + 1
};

struct optimistic_spin_queue {
	// 0 when empty, else the number + 1 of the CPU whose node is last.
	atomic_t tail;
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED { ATOMIC_INIT(OSQ_UNLOCKED_VAL) }

static __always_inline void osq_lock_init(struct optimistic_spin_queue *lock)
{
	atomic_set(&lock->tail, OSQ_UNLOCKED_VAL);
}

static __always_inline bool osq_is_locked(struct optimistic_spin_queue *lock)
{
	return atomic_read(&lock->tail) != OSQ_UNLOCKED_VAL;
}

extern "C" {
// True when this CPU may spin on the lock word; false if it gave up its place (a reschedule
// became due while it waited).
bool osq_lock(struct optimistic_spin_queue *lock);
// Passes the spin right to the next node.
void osq_unlock(struct optimistic_spin_queue *lock);
}
