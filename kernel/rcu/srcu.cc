// Sleepable read-copy-update domains: two reader counters per domain, flipped by each grace
// period. A reader enters on the current counter and re-checks the flip after a full barrier: it
// either saw the flip (and moves to the new counter) or the updater's wait sees its count.
#include <norvo/srcu.h>
#include <norvo/compiler.h>
#include <norvo/delay.h>
#include <asm/barrier.h>

// STAND-IN: the RCU code keeps per-CPU reader counters and expedites grace periods; until it does,
// each domain has two shared counters and the updater polls them
int init_srcu_struct(struct srcu_struct *sp)
{
	sp->completed = 0;
	atomic_set(&sp->c[0], 0);
	atomic_set(&sp->c[1], 0);
	mutex_init(&sp->mutex);
	return 0;
}

int srcu_read_lock(struct srcu_struct *sp)
{
	int idx;

	for (;;) {
		idx = (int)(READ_ONCE(sp->completed) & 1);
		atomic_inc(&sp->c[idx]);
		smp_mb(); // pairs with the barrier after the flip in synchronize_srcu
		if ((int)(READ_ONCE(sp->completed) & 1) == idx)
			return idx;
		atomic_dec(&sp->c[idx]);
	}
}

void srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	smp_mb(); // the section's reads complete before the updater can see it leave
	atomic_dec(&sp->c[idx]);
}

void synchronize_srcu(struct srcu_struct *sp)
{
	int idx;

	mutex_lock(&sp->mutex);
	idx = (int)(sp->completed & 1);
	WRITE_ONCE(sp->completed, sp->completed + 1);
	smp_mb(); // pairs with the reader's barrier between its increment and its re-check
	while (atomic_read(&sp->c[idx]) != 0)
		msleep(1);
	smp_mb();
	mutex_unlock(&sp->mutex);
}
