// Per-CPU reference counts: initialisation, the switches between per-CPU and atomic mode, killing
// and re-initialising.
//
// A switch to atomic mode sets the atomic flag at once (new gets and puts go to count), then, once
// every CPU has left the RCU-sched read sections that may still be using its per-CPU counter,
// folds the sum of the per-CPU counters into count and runs the confirmation. confirm_switch is
// non-NULL from the switch until the confirmation has run; a second switch with a confirmation
// waits for the first.
#include <norvo/percpu-refcount.h>
#include <norvo/bug.h>
#include <norvo/cpumask.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/preempt.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>
#include <norvo/wait.h>
#include <norvo/sched.h>

static unsigned long __percpu *percpu_count_ptr(struct percpu_ref *ref)
{
	return (unsigned long __percpu *)(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
		    gfp_t gfp)
{
	// The counter's alignment keeps the flag bits of its address free.
	size_t align = max_t(size_t, 1 << __PERCPU_REF_FLAG_BITS, __alignof__(unsigned long));
	unsigned long start_count = 0;

	ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;

	ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;

	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
	else
		start_count += PERCPU_COUNT_BIAS;

	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;

	atomic_long_set(&ref->count, start_count);
	ref->release = release;
	ref->confirm_switch = NULL;
	return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);

	if (percpu_count) {
		free_percpu(percpu_count);
		ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
	}
}

// Woken by every confirmation; a second switch with a confirmation sleeps here until the first
// has run.
static DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

static void percpu_ref_after_grace_period(struct percpu_ref *ref, void (*fn)(struct callback_head *))
{
	call_rcu_sched(&ref->rcu, fn);
}

static void percpu_ref_wait_for_switch(struct percpu_ref *ref)
{
	wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->confirm_switch));
}

static void percpu_ref_wake_switch_waiters(void)
{
	wake_up_all(&percpu_ref_switch_waitq);
}

static void percpu_ref_call_confirm_rcu(struct callback_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);

	ref->confirm_switch(ref);
	ref->confirm_switch = NULL;
	percpu_ref_wake_switch_waiters();

	// The reference taken for the duration of the switch.
	percpu_ref_put(ref);
}

static void percpu_ref_switch_to_atomic_rcu(struct callback_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);

	pr_debug("%s: global %ld percpu %ld\n", __func__, atomic_long_read(&ref->count),
		 (long)count);

	// The per-CPU counters may have wrapped individually (gets on one CPU, puts on another);
	// their sum is right modulo 2^32, and removing the bias makes count the true total.
	atomic_long_add((long)count - PERCPU_COUNT_BIAS, &ref->count);

	WARN_ONCE(atomic_long_read(&ref->count) <= 0,
		  "percpu ref (%pf) <= 0 (%ld) after switching to atomic", ref->release,
		  atomic_long_read(&ref->count));

	percpu_ref_call_confirm_rcu(rcu);
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref)
{
	(void)ref;
}

static void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC)) {
		// From now on gets and puts go to count.
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;

		WARN_ON_ONCE(ref->confirm_switch);
		ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;

		percpu_ref_get(ref); // put by the confirmation
		percpu_ref_after_grace_period(ref, percpu_ref_switch_to_atomic_rcu);
	} else if (confirm_switch) {
		// Already atomic, but the caller wants to know when every CPU sees it.
		percpu_ref_wait_for_switch(ref);
		ref->confirm_switch = confirm_switch;

		percpu_ref_get(ref); // put by the confirmation
		percpu_ref_after_grace_period(ref, percpu_ref_call_confirm_rcu);
	}
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	ref->force_atomic = true;
	__percpu_ref_switch_to_atomic(ref, confirm_switch);
}

static void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	int cpu;

	BUG_ON(!percpu_count);

	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;

	percpu_ref_wait_for_switch(ref);

	atomic_long_add(PERCPU_COUNT_BIAS, &ref->count);

	// The counters are zeroed before the mode changes; the release store orders the two, so a
	// CPU that sees per-CPU mode also sees zeroed counters.
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;

	smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	ref->force_atomic = false;

	// A dying ref stays atomic; reinit switches it back.
	if (!(ref->percpu_count_ptr & __PERCPU_REF_DEAD))
		__percpu_ref_switch_to_percpu(ref);
}

// A second kill finds the ref dead: it warns and changes nothing, because the initial reference it
// would drop again is no longer the caller's to drop.
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	if (WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %pf!",
		      __func__, ref->release))
		return;

	ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	__percpu_ref_switch_to_atomic(ref, confirm_kill);
	percpu_ref_put(ref);
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));

	ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
	percpu_ref_get(ref);
	if (!ref->force_atomic)
		__percpu_ref_switch_to_percpu(ref);
}
