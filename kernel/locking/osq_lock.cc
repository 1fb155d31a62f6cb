// The optimistic spin queue (see <norvo/osq_lock.h>).
//
// `tail` names the last node by CPU number + 1, so that the word stays 32 bits and 0 means empty.
// A node is linked behind its predecessor and spins on its own `locked`; a waiter that must
// reschedule unqueues itself: it unlinks from its predecessor, waits for a successor to appear (or
// becomes the tail's predecessor value again), and links the two together.
#include <norvo/osq_lock.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <asm/percpu.h>
#include <asm/processor.h>

static DEFINE_PER_CPU_SHARED_ALIGNED(struct optimistic_spin_node, osq_node);

static inline int encode_cpu(int cpu_nr)
{
	return cpu_nr + 1;
}

static inline struct optimistic_spin_node *decode_cpu(int encoded_cpu_val)
{
	return per_cpu_ptr(&osq_node, encoded_cpu_val - 1);
}

// Waits until `node` has a successor and detaches it (returning it), or until this node is the
// tail, in which case the tail moves back to `prev` (or to empty) and null is returned.
static struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
						  struct optimistic_spin_node *node,
						  struct optimistic_spin_node *prev)
{
	int curr = encode_cpu(smp_processor_id());
	int old = prev ? prev->cpu : OSQ_UNLOCKED_VAL;

	for (;;) {
		if (atomic_read(&lock->tail) == curr && atomic_cmpxchg(&lock->tail, curr, old) == curr)
			return NULL;
		if (READ_ONCE(node->next)) {
			struct optimistic_spin_node *next = xchg(&node->next, (struct optimistic_spin_node *)NULL);
			if (next)
				return next;
		}
		cpu_relax();
	}
}

bool osq_lock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
	struct optimistic_spin_node *prev, *next;
	int curr = encode_cpu(smp_processor_id());
	int old;

	node->locked = 0;
	node->next = NULL;
	node->cpu = curr;

	old = atomic_xchg(&lock->tail, curr);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	prev = decode_cpu(old);
	node->prev = prev;
	WRITE_ONCE(prev->next, node);

	while (!smp_load_acquire(&node->locked)) {
		if (need_resched())
			goto unqueue;
		cpu_relax();
	}
	return true;

unqueue:
	// Step A: unlink from the predecessor, unless the spin right arrives meanwhile.
	for (;;) {
		if (READ_ONCE(prev->next) == node && cmpxchg(&prev->next, node, (struct optimistic_spin_node *)NULL) == node)
			break;
		if (smp_load_acquire(&node->locked))
			return true;
		cpu_relax();
		// The predecessor may have unqueued itself and changed our prev.
		prev = READ_ONCE(node->prev);
	}

	// Step B: the successor, if any; none means we were last and the tail went back to prev.
	next = osq_wait_next(lock, node, prev);
	if (!next)
		return false;

	// Step C: link prev and next around us.
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
	return false;
}

void osq_unlock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node, *next;
	int curr = encode_cpu(smp_processor_id());

	if (likely(atomic_cmpxchg(&lock->tail, curr, OSQ_UNLOCKED_VAL) == curr))
		return;

	node = this_cpu_ptr(&osq_node);
	next = xchg(&node->next, (struct optimistic_spin_node *)NULL);
	if (next) {
		smp_store_release(&next->locked, 1);
		return;
	}
	next = osq_wait_next(lock, node, NULL);
	if (next)
		smp_store_release(&next->locked, 1);
}
