// Per-CPU reader-writer semaphores: readers touch only a per-CPU counter while no writer is
// present; a writer pays for two grace periods of the scheduler flavour of RCU, which is what
// orders it against the lock-free readers.
//
// A reader that finds a writer present takes the slow path: it waits on rw_sem for the writer to
// finish, counts itself in slow_read_ctr, and holds nothing else. The writer folds the per-CPU
// counts into slow_read_ctr and waits for that to drain.
#pragma once
#include <norvo/rwsem.h>
#include <norvo/wait.h>
#include <asm/atomic.h>
#include <asm/percpu.h>

struct percpu_rw_semaphore {
	unsigned int __percpu *fast_read_ctr;
	atomic_t write_ctr;	      // writers present or pending
	struct rw_semaphore rw_sem;   // excludes writers from each other and from slow readers
	atomic_t slow_read_ctr;	      // slow readers, plus the fast ones a writer folded in
	wait_queue_head_t write_waitq; // the writer waits here for slow_read_ctr to reach 0
};

extern "C" {
// 0, or -ENOMEM when the per-CPU counter cannot be allocated.
int __percpu_init_rwsem(struct percpu_rw_semaphore *brw, const char *name, struct lock_class_key *rwsem_key);
void percpu_free_rwsem(struct percpu_rw_semaphore *brw);
void percpu_down_read(struct percpu_rw_semaphore *brw);
void percpu_up_read(struct percpu_rw_semaphore *brw);
void percpu_down_write(struct percpu_rw_semaphore *brw);
void percpu_up_write(struct percpu_rw_semaphore *brw);
}

#define percpu_init_rwsem(brw) __percpu_init_rwsem((brw), #brw, NULL)
