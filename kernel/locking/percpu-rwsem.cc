// Per-CPU reader-writer semaphores (see <norvo/percpu-rwsem.h>).
//
// A fast reader checks write_ctr and adds to its CPU's counter in one non-sleeping step, so once a
// writer has raised write_ctr, one grace period of the scheduler flavour (every CPU passed a
// scheduling point) guarantees that every later reader sees it and takes the slow path; the
// writer's second grace period, after it lowered its hold, orders the readers' return to the fast
// path behind its critical section. The per-CPU counts can be negative on one CPU and positive on
// another (a reader that moved CPUs): only their sum means anything.
#include <norvo/percpu-rwsem.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/cpumask.h>
#include <norvo/errno.h>
#include <norvo/bug.h>

int __percpu_init_rwsem(struct percpu_rw_semaphore *brw, const char *name, struct lock_class_key *rwsem_key)
{
	brw->fast_read_ctr = (unsigned int __percpu *)__alloc_percpu(sizeof(unsigned int), sizeof(unsigned int));
	if (unlikely(!brw->fast_read_ctr))
		return -ENOMEM;
	__init_rwsem(&brw->rw_sem, name, rwsem_key);
	atomic_set(&brw->write_ctr, 0);
	atomic_set(&brw->slow_read_ctr, 0);
	init_waitqueue_head(&brw->write_waitq);
	return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *brw)
{
	free_percpu(brw->fast_read_ctr);
	brw->fast_read_ctr = NULL;
}

// The fast path: counts on this CPU unless a writer is present. Nothing can preempt the step.
static bool update_fast_ctr(struct percpu_rw_semaphore *brw, unsigned int val)
{
	if (likely(!atomic_read(&brw->write_ctr))) {
		__this_cpu_add(*brw->fast_read_ctr, val);
		return true;
	}
	return false;
}

void __sched percpu_down_read(struct percpu_rw_semaphore *brw)
{
	_cond_resched();
	if (likely(update_fast_ctr(brw, +1)))
		return;
	// Wait for the writer, count ourselves, and hold nothing.
	down_read(&brw->rw_sem);
	atomic_inc(&brw->slow_read_ctr);
	up_read(&brw->rw_sem);
}

void percpu_up_read(struct percpu_rw_semaphore *brw)
{
	if (likely(update_fast_ctr(brw, (unsigned int)-1)))
		return;
	if (atomic_dec_and_test(&brw->slow_read_ctr))
		wake_up_all(&brw->write_waitq);
}

// Folds every CPU's fast count into one sum and resets them.
static int clear_fast_ctr(struct percpu_rw_semaphore *brw)
{
	unsigned int sum = 0;
	int cpu;

	for_each_possible_cpu(cpu) {
		sum += *per_cpu_ptr(brw->fast_read_ctr, cpu);
		*per_cpu_ptr(brw->fast_read_ctr, cpu) = 0;
	}
	return (int)sum;
}

void __sched percpu_down_write(struct percpu_rw_semaphore *brw)
{
	// Every reader from now on takes the slow path, once the grace period has passed.
	atomic_inc(&brw->write_ctr);
	synchronize_sched_expedited();
	down_write(&brw->rw_sem);
	atomic_add(clear_fast_ctr(brw), &brw->slow_read_ctr);
	_cond_resched();
	wait_event(brw->write_waitq, !atomic_read(&brw->slow_read_ctr));
}

void percpu_up_write(struct percpu_rw_semaphore *brw)
{
	up_write(&brw->rw_sem);
	// Readers that saw write_ctr raised must be gone from update_fast_ctr before it drops.
	synchronize_sched_expedited();
	atomic_dec(&brw->write_ctr);
}
