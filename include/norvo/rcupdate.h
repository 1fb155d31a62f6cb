// Read-copy-update: the reader side and pointer publication.
//
// The kernel is not preemptible, so a read-side section is a section with preemption disabled:
// a CPU that passes a scheduling point has left every section it was in. Updaters wait for a
// grace period (synchronize_rcu) or queue a callback to run after one (call_rcu); the machinery
// is in kernel/rcu/.
#pragma once
#include <norvo/compiler.h>
#include <norvo/preempt.h>
#include <asm/barrier.h>

#include <norvo/types.h>
#include <norvo/completion.h>

typedef void (*rcu_callback_t)(struct rcu_head *head);
typedef void (*call_rcu_func_t)(struct rcu_head *head, rcu_callback_t func);

// On the waiter's stack while it waits for one grace period.
struct rcu_synchronize {
	struct rcu_head head;
	struct completion completion;
};

// Flavour numbers of the torture-test interface.
enum {
	RCU_FLAVOR = 0,
	RCU_BH_FLAVOR = 1,
	RCU_SCHED_FLAVOR = 2,
};

extern "C" {
// ---- Callbacks and waits ----
void call_rcu_sched(struct rcu_head *head, rcu_callback_t func);
void call_rcu_bh(struct rcu_head *head, rcu_callback_t func);
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t func);
void synchronize_sched(void);
void synchronize_rcu_bh(void);
// Waits until every CPU has passed a scheduling point, driving the grace period hard.
void synchronize_sched_expedited(void);
void synchronize_rcu_bh_expedited(void);
void rcu_barrier_sched(void);
void rcu_barrier_bh(void);
void cond_synchronize_rcu(unsigned long oldstate);
unsigned long get_state_synchronize_rcu(void);
void wait_rcu_gp(call_rcu_func_t crf);
void wakeme_after_rcu(struct rcu_head *head);

// ---- Quiescent states and idle ----
void rcu_note_context_switch(void);
void rcu_check_callbacks(int user);
void rcu_sched_qs(void);
void rcu_bh_qs(void);
void rcu_all_qs(void);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool rcu_is_watching(void);
bool __rcu_is_watching(void);
int rcu_needs_cpu(unsigned long *dj);
bool rcu_cpu_has_callbacks(bool *all_lazy);
void rcu_cpu_stall_reset(void);
void show_rcu_gp_kthreads(void);

// ---- Forcing and queries ----
void rcu_force_quiescent_state(void);
void rcu_sched_force_quiescent_state(void);
void rcu_bh_force_quiescent_state(void);
unsigned long rcu_batches_started(void);
unsigned long rcu_batches_started_sched(void);
unsigned long rcu_batches_started_bh(void);
unsigned long rcu_batches_completed(void);
unsigned long rcu_batches_completed_sched(void);
unsigned long rcu_batches_completed_bh(void);
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum,
			    unsigned long *completed);
void rcutorture_record_test_transition(void);
void rcutorture_record_progress(unsigned long vernum);
extern unsigned long rcutorture_testseq;
extern unsigned long rcutorture_vernum;

// ---- Start-up ----
void rcu_init(void);
void rcu_scheduler_starting(void);
extern int rcu_scheduler_active;

// ---- Common services ----
extern int rcu_expedited;
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
unsigned long rcu_jiffies_till_stall_check(void);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);
void rcu_end_inkernel_boot(void);
void rcu_early_boot_tests(void);
void exit_rcu(void);
}

// The kernel is not preemptible: plain RCU is the sched flavour.
#define call_rcu call_rcu_sched
#define synchronize_rcu synchronize_sched
#define synchronize_rcu_expedited synchronize_sched_expedited
#define rcu_barrier rcu_barrier_sched

// Frees the object that holds the rcu_head at `field' once a grace period has passed. The offset
// stands in for the function: values below 4096 are never code addresses.
#define __is_kfree_rcu_offset(offset) ((offset) < 4096)
#define kfree_rcu(ptr, field)                                                             \
	do {                                                                              \
		unsigned long __off = __builtin_offsetof(__typeof__(*(ptr)), field);      \
		static_assert(__builtin_offsetof(__typeof__(*(ptr)), field) < 4096,       \
			      "kfree_rcu: rcu_head too far into the object");             \
		kfree_call_rcu(&(ptr)->field, (rcu_callback_t)__off);                     \
	} while (0)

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
