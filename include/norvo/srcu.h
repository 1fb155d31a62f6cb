// Sleepable RCU: RCU domains whose readers may block. Each srcu_struct has its own grace periods,
// found by summing per-CPU reader counters rather than by watching context switches, and runs
// its callbacks from a delayed work item.
#pragma once
#include <norvo/rcupdate.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/percpu.h>

// Readers inside (c) and readers that ever entered (seq), per counter index.
struct srcu_struct_array {
	unsigned long c[2];
	unsigned long seq[2];
};

// A list of callbacks: tail points at the last next pointer (at head when empty).
struct rcu_batch {
	struct rcu_head *head;
	struct rcu_head **tail;
};

struct srcu_struct {
	unsigned long completed;
	struct srcu_struct_array __percpu *per_cpu_ref;
	spinlock_t queue_lock;
	bool running;
	struct rcu_batch batch_queue;
	struct rcu_batch batch_check0;
	struct rcu_batch batch_check1;
	struct rcu_batch batch_done;
	struct delayed_work work;
};

extern "C" {
int init_srcu_struct(struct srcu_struct *sp);
void cleanup_srcu_struct(struct srcu_struct *sp);
int __srcu_read_lock(struct srcu_struct *sp);
void __srcu_read_unlock(struct srcu_struct *sp, int idx);
void call_srcu(struct srcu_struct *sp, struct rcu_head *head, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *sp);
void synchronize_srcu_expedited(struct srcu_struct *sp);
void srcu_barrier(struct srcu_struct *sp);
unsigned long srcu_batches_completed(struct srcu_struct *sp);
void process_srcu(struct work_struct *work);
}

// The index returned must be handed back to the matching unlock.
static inline int srcu_read_lock(struct srcu_struct *sp)
{
	return __srcu_read_lock(sp);
}

static inline void srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	__srcu_read_unlock(sp, idx);
}

#define srcu_dereference(p, sp) rcu_dereference_raw(p)
