// Per-CPU counters: a 64-bit count with per-CPU 32-bit deltas that are folded into it in batches.
// The plain read is approximate (off by at most batch × online CPUs); the sum is exact.
//
// lock protects count and the folding of deltas; each delta is changed only by its own CPU with
// preemption off, or under lock when a CPU died or the counter is set.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/list.h>
#include <norvo/percpu.h>
#include <norvo/spinlock.h>

struct lock_class_key;

struct percpu_counter {
	raw_spinlock_t lock;
	s64 count;
	struct list_head list; // on the list of all counters, for CPU hot-plug
	s32 __percpu *counters;
};

extern "C" {
// max(32, 2 × online CPUs), recomputed on every CPU hot-plug event.
extern int percpu_counter_batch;

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
			  struct lock_class_key *key);
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
// The rest of __percpu_counter_add, with preemption off: the fold into the shared count, or an
// amount or delta that does not fit 32 bits.
void percpu_counter_fold(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
// The CPU hot-plug layer's event: every event recomputes the batch; a dead CPU's deltas are
// folded into their counters.
void percpu_counter_hotcpu_event(unsigned int cpu, bool dead);
}

// The usual step is inline in the caller and stays in 32 bits: an amount and a new delta that fit
// there, and a delta short of the batch, are only added to this CPU's delta.
static __always_inline void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	s32 small = (s32)amount, count;
	bool wide;

	preempt_disable();
	wide = __builtin_add_overflow(__this_cpu_read(*fbc->counters), small, &count);
	if (likely(amount == small && !wide && count < batch && count > -batch))
		this_cpu_add(*fbc->counters, small);
	else
		percpu_counter_fold(fbc, amount, batch);
	preempt_enable();
}

#define percpu_counter_init(fbc, value, gfp) __percpu_counter_init(fbc, value, gfp, NULL)

static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	__percpu_counter_add(fbc, amount, percpu_counter_batch);
}
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add(fbc, -amount);
}
static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}
// Without the lock: a torn 64-bit read is possible here, and tolerated like the error of the
// deltas.
static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return fbc->count; }
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = fbc->count;
	barrier(); // one read, tested and returned
	return ret >= 0 ? ret : 0;
}
static inline bool percpu_counter_initialized(struct percpu_counter *fbc)
{
	return fbc->counters != NULL;
}
