// Read-copy-update: the reader side and pointer publication.
//
// The kernel is not preemptible, so a read-side section is a section with preemption disabled:
// a CPU that passes a scheduling point has left every section it was in. Grace periods, callbacks
// and the waits for them (call_rcu, synchronize_rcu, rcu_barrier) belong to the RCU core, which
// adds them to this header.
#pragma once
#include <norvo/compiler.h>
#include <norvo/preempt.h>
#include <asm/barrier.h>

extern "C" {
// Waits until every CPU has passed a scheduling point, driving the grace period hard.
void synchronize_sched_expedited(void);
}

#define rcu_read_lock() preempt_disable()
#define rcu_read_unlock() preempt_enable()
#define rcu_read_lock_sched() preempt_disable()
#define rcu_read_unlock_sched() preempt_enable()
#define rcu_read_lock_sched_notrace() preempt_disable()
#define rcu_read_unlock_sched_notrace() preempt_enable_no_resched()

// Softirq-disabled sections are read-side sections of the bh flavour.
#define rcu_read_lock_bh() local_bh_disable()
#define rcu_read_unlock_bh() local_bh_enable()

// Publication: the stores that initialise an object are ordered before the pointer store that
// makes it reachable; the reader's dependent loads pair with it.
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE((p), (v))
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_dereference_raw(p)                       \
	({                                           \
		__typeof__(p) ___p = READ_ONCE(p);   \
		smp_read_barrier_depends();          \
		___p;                                \
	})
#define rcu_dereference(p) rcu_dereference_raw(p)
#define rcu_dereference_sched(p) rcu_dereference_raw(p)
#define rcu_dereference_bh(p) rcu_dereference_raw(p)
#define rcu_dereference_check(p, c) rcu_dereference_raw(p)
#define rcu_dereference_protected(p, c) (p)
#define __rcu
