// Per-CPU reference counts: gets and puts touch only the local CPU's counter until the object is
// being killed; then the ref switches to one atomic count, and the put that brings it to zero
// calls release.
//
// percpu_count_ptr holds the counter's address with two flag bits below it: atomic mode and dead.
// While in per-CPU mode, count holds PERCPU_COUNT_BIAS plus what was taken on the atomic path, so
// that puts arriving there during the switch cannot reach zero before the per-CPU sum is folded
// in. Mode switches run in process context; gets and puts run anywhere.
#pragma once
#include <norvo/atomic-long.h>
#include <norvo/mm_types.h>
#include <norvo/gfp.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

enum {
	__PERCPU_REF_ATOMIC = 1LU << 0,
	__PERCPU_REF_DEAD = 1LU << 1,
	__PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD,
	__PERCPU_REF_FLAG_BITS = 2,
};

// Flags of percpu_ref_init.
enum {
	PERCPU_REF_INIT_ATOMIC = 1 << 0, // start (and stay, across reinit) in atomic mode
	PERCPU_REF_INIT_DEAD = 1 << 1,   // start dead, without the initial reference
};

#define PERCPU_COUNT_BIAS (1LU << (BITS_PER_LONG - 1))

struct percpu_ref {
	atomic_long_t count;
	unsigned long percpu_count_ptr;
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_switch; // non-NULL while a switch to atomic mode is in flight
	bool force_atomic : 1;
	struct callback_head rcu;
};

extern "C" {
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
		    gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_reinit(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);
}

static inline void percpu_ref_kill(struct percpu_ref *ref)
{
	percpu_ref_kill_and_confirm(ref, NULL);
}

// True with the per-CPU counter in *percpu_countp when the ref is in per-CPU mode. The caller is
// inside an RCU-sched read section: the switch to atomic mode waits for it before folding.
static inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long __percpu **percpu_countp)
{
	unsigned long percpu_ptr = READ_ONCE(ref->percpu_count_ptr);

	// Pairs with the release store of the switch to per-CPU mode: a CPU that sees per-CPU mode
	// sees the zeroed counters too.
	smp_read_barrier_depends();
	if (unlikely(percpu_ptr & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*percpu_countp = (unsigned long __percpu *)percpu_ptr;
	return true;
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *percpu_count;

	rcu_read_lock_sched();
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_add(*percpu_count, nr);
	else
		atomic_long_add(nr, &ref->count);
	rcu_read_unlock_sched();
}

static inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

// A reference unless the count already reached zero.
static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	bool ret;

	rcu_read_lock_sched();
	if (__ref_is_percpu(ref, &percpu_count)) {
		this_cpu_inc(*percpu_count);
		ret = true;
	} else {
		ret = atomic_long_inc_not_zero(&ref->count);
	}
	rcu_read_unlock_sched();
	return ret;
}

// A reference unless the ref has been killed.
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	bool ret = false;

	rcu_read_lock_sched();
	if (__ref_is_percpu(ref, &percpu_count)) {
		this_cpu_inc(*percpu_count);
		ret = true;
	} else if (!(READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)) {
		ret = atomic_long_inc_not_zero(&ref->count);
	}
	rcu_read_unlock_sched();
	return ret;
}

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *percpu_count;

	rcu_read_lock_sched();
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_sub(*percpu_count, nr);
	else if (unlikely(atomic_long_sub_and_test(nr, &ref->count)))
		ref->release(ref);
	rcu_read_unlock_sched();
}

static inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

// Only meaningful in atomic mode: per-CPU mode is never zero.
static inline bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;

	if (__ref_is_percpu(ref, &percpu_count))
		return false;
	return !atomic_long_read(&ref->count);
}
