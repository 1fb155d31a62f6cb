// Per-entity load tracking: how much of the recent past each fair entity, each fair queue and
// each CPU was runnable and running, as geometrically decaying sums (a contribution n periods of
// 1024 units old weighs y^n, y^32 = 1/2), the load contributions derived from them, and the
// group totals they are published to.
//
// Everything runs under the owning run queue's lock, except three atomic hand-overs between
// CPUs: a queue's removed_load, its decay_counter, and a group's load_avg and runnable_avg. Every
// product that can exceed 32 bits (a runnable sum times a weight, a group's load times its
// shares) is taken in 64 bits.
#include "sched.h"
#include <norvo/kernel.h>
#include <norvo/math64.h>

// floor((2^32 - 1) * y^n), y^32 = 1/2.
static const u32 runnable_avg_yN_inv[32] = {
	0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb,
	0xdbfbb796, 0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9,
	0xbd08a39e, 0xb8fbaf46, 0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9,
	0xa2704302, 0x9ef5325f, 0x9b8d39b9, 0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a,
	0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

// The sum of 1024 * y^k for k = 1..n.
static const u32 runnable_avg_yN_sum[33] = {
	0, 1002, 1982, 2941, 3880, 4798, 5697, 6576, 7437, 8279, 9103, 9909, 10698, 11470, 12226,
	12966, 13690, 14398, 15091, 15769, 16433, 17082, 17718, 18340, 18949, 19545, 20128, 20698,
	21256, 21802, 22336, 22859, 23371,
};

#define LOAD_AVG_PERIOD 32
#define LOAD_AVG_MAX 47742
#define LOAD_AVG_MAX_N 345

u64 decay_load(u64 val, u64 n)
{
	unsigned int local_n;

	if (!n)
		return val;
	if (unlikely(n > LOAD_AVG_PERIOD * 63))
		return 0;
	local_n = (unsigned int)n;
	if (unlikely(local_n >= LOAD_AVG_PERIOD)) {
		val >>= local_n / LOAD_AVG_PERIOD;
		local_n %= LOAD_AVG_PERIOD;
	}
	return mul_u64_u32_shr(val, runnable_avg_yN_inv[local_n], 32);
}

u32 __compute_runnable_contrib(u64 n)
{
	u32 contrib = 0;

	if (likely(n <= LOAD_AVG_PERIOD))
		return runnable_avg_yN_sum[n];
	if (unlikely(n >= LOAD_AVG_MAX_N))
		return LOAD_AVG_MAX;
	do {
		contrib /= 2;
		contrib += runnable_avg_yN_sum[LOAD_AVG_PERIOD];
		n -= LOAD_AVG_PERIOD;
	} while (n > LOAD_AVG_PERIOD);
	contrib = (u32)decay_load(contrib, n);
	return contrib + runnable_avg_yN_sum[n];
}

// Updates that end a period come at most a few periods apart: the table's answer is taken inline.
static __always_inline u32 compute_runnable_contrib(u64 n)
{
	if (likely(n <= LOAD_AVG_PERIOD))
		return runnable_avg_yN_sum[n];
	return __compute_runnable_contrib(n);
}

// One stretch of time added to the sums: to the runnable and running sums as the entity was, to
// the period always.
static __always_inline void runnable_avg_add(struct sched_avg *sa, int runnable, int running, u32 v)
{
	if (runnable)
		sa->runnable_avg_sum += v;
	if (running)
		sa->running_avg_sum += v;
	sa->avg_period += v;
}

// The update in 64 bits, for any gap: a clock that went back, and gaps of 2^32 units (over an
// hour) and more. A call for the tests, which hold the narrow form to it.
notrace noinline int __update_entity_runnable_avg_wide(u64 now, struct sched_avg *sa, int runnable,
						       int running)
{
	u64 delta, periods;
	u32 runnable_contrib;
	unsigned int delta_w;
	int decayed = 0;

	delta = now - sa->last_runnable_update;
	if ((s64)delta < 0) {
		sa->last_runnable_update = now;
		return 0;
	}
	delta >>= 10;
	if (!delta)
		return 0;
	sa->last_runnable_update = now;

	delta_w = sa->avg_period % 1024;
	if (delta + delta_w >= 1024) {
		decayed = 1;
		delta_w = 1024 - delta_w;
		runnable_avg_add(sa, runnable, running, delta_w);
		delta -= delta_w;

		periods = delta / 1024;
		delta %= 1024;
		sa->runnable_avg_sum = (u32)decay_load(sa->runnable_avg_sum, periods + 1);
		sa->running_avg_sum = (u32)decay_load(sa->running_avg_sum, periods + 1);
		sa->avg_period = (u32)decay_load(sa->avg_period, periods + 1);

		runnable_contrib = compute_runnable_contrib(periods);
		runnable_avg_add(sa, runnable, running, runnable_contrib);
	}
	runnable_avg_add(sa, runnable, running, (u32)delta);
	return decayed;
}

// decay_load for a 32-bit value and period count, as the sums and a gap under 2^32 units have.
static __always_inline u32 decay_load32(u32 val, u32 n)
{
	if (unlikely(n > LOAD_AVG_PERIOD * 63))
		return 0;
	if (unlikely(n >= LOAD_AVG_PERIOD)) {
		val >>= n / LOAD_AVG_PERIOD;
		n %= LOAD_AVG_PERIOD;
	}
	return (u32)(((u64)val * runnable_avg_yN_inv[n]) >> 32);
}

// The sums are 32-bit and a gap short of 2^32 units (an hour and more) fits in 32 bits: the
// update is taken in them, the wide form's steps one for one; anything else, a clock that went
// back among it, goes to the wide form.
notrace int __update_entity_runnable_avg(u64 now, int, struct sched_avg *sa, int runnable, int running)
{
	u64 delta = now - sa->last_runnable_update;
	u32 us, delta_w, periods, contrib;

	if (unlikely((u32)(delta >> 32) >= 1024))
		return __update_entity_runnable_avg_wide(now, sa, runnable, running);
	us = (u32)(delta >> 10);
	if (!us)
		return 0;
	sa->last_runnable_update = now;

	delta_w = sa->avg_period % 1024;
	if (us < 1024 - delta_w) {
		runnable_avg_add(sa, runnable, running, us);
		return 0;
	}
	delta_w = 1024 - delta_w;
	runnable_avg_add(sa, runnable, running, delta_w);
	us -= delta_w;

	periods = us / 1024;
	us %= 1024;
	sa->runnable_avg_sum = decay_load32(sa->runnable_avg_sum, periods + 1);
	sa->running_avg_sum = decay_load32(sa->running_avg_sum, periods + 1);
	sa->avg_period = decay_load32(sa->avg_period, periods + 1);

	contrib = compute_runnable_contrib(periods);
	runnable_avg_add(sa, runnable, running, contrib + us);
	return 1;
}

// Catches a sleeping entity up on the decay its queue applied while it slept; returns the number
// of periods.
u64 __synchronize_entity_decay(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	u64 decays = (u64)sched_atomic64_read(&cfs_rq->decay_counter);

	decays -= (u64)se->avg.decay_count;
	se->avg.decay_count = 0;
	if (!decays)
		return 0;
	se->avg.load_avg_contrib = (unsigned long)decay_load(se->avg.load_avg_contrib, decays);
	se->avg.utilization_avg_contrib =
		(unsigned long)decay_load(se->avg.utilization_avg_contrib, decays);
	return decays;
}

// Publishes the queue's load to its group when it moved by more than an eighth.
static inline void __update_cfs_rq_tg_load_contrib(struct cfs_rq *cfs_rq, int force_update)
{
	struct task_group *tg = cfs_rq->tg;
	long tg_contrib;

	tg_contrib = (long)(cfs_rq->runnable_load_avg + cfs_rq->blocked_load_avg);
	tg_contrib -= (long)cfs_rq->tg_load_contrib;
	if (!tg_contrib)
		return;
	if (force_update || abs_long(tg_contrib) > (long)(cfs_rq->tg_load_contrib / 8)) {
		atomic_add((int)tg_contrib, &tg->load_avg);
		cfs_rq->tg_load_contrib += tg_contrib;
	}
}

// Publishes a runnable average to the group of cfs_rq when it moved by more than a 64th.
static inline void __update_tg_runnable_avg(struct sched_avg *sa, struct cfs_rq *cfs_rq)
{
	struct task_group *tg = cfs_rq->tg;
	long contrib;

	contrib = (long)div_u64((u64)sa->runnable_avg_sum << NICE_0_SHIFT, sa->avg_period + 1);
	contrib -= (long)cfs_rq->tg_runnable_contrib;
	if (abs_long(contrib) > (long)(cfs_rq->tg_runnable_contrib / 64)) {
		atomic_add((int)contrib, &tg->runnable_avg);
		cfs_rq->tg_runnable_contrib += contrib;
	}
}

static inline void __update_group_entity_contrib(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = group_cfs_rq(se);
	struct task_group *tg = cfs_rq->tg;
	int runnable_avg;
	u64 contrib;

	// tg_load_contrib x shares can exceed 32 bits: the product is taken in 64.
	contrib = (u64)cfs_rq->tg_load_contrib * tg->shares;
	se->avg.load_avg_contrib =
		(unsigned long)div_u64(contrib, (u32)atomic_read(&tg->load_avg) + 1);

	// A group that uses less than one CPU in total gives its entities a proportional part.
	runnable_avg = atomic_read(&tg->runnable_avg);
	if (runnable_avg < NICE_0_LOAD) {
		se->avg.load_avg_contrib =
			(unsigned long)(((u64)se->avg.load_avg_contrib * runnable_avg) >> NICE_0_SHIFT);
	}
}

// Inline in the contribution update at every period's end; the named function is the call.
static __always_inline long update_entity_load_avg_contrib(struct sched_entity *se)
{
	long old_contrib = (long)se->avg.load_avg_contrib;

	if (entity_is_task(se)) {
		__update_task_entity_contrib(se);
	} else {
		__update_tg_runnable_avg(&se->avg, group_cfs_rq(se));
		__update_group_entity_contrib(se);
	}
	return (long)se->avg.load_avg_contrib - old_contrib;
}

long __update_entity_load_avg_contrib(struct sched_entity *se)
{
	return update_entity_load_avg_contrib(se);
}

static long __update_entity_utilization_avg_contrib(struct sched_entity *se)
{
	long old_contrib = (long)se->avg.utilization_avg_contrib;

	if (entity_is_task(se))
		__update_task_entity_utilization(se);
	else
		se->avg.utilization_avg_contrib = group_cfs_rq(se)->utilization_load_avg;
	return (long)se->avg.utilization_avg_contrib - old_contrib;
}

void subtract_blocked_load_contrib(struct cfs_rq *cfs_rq, long load_contrib)
{
	__subtract_blocked_load_contrib(cfs_rq, load_contrib);
}

notrace void __update_entity_load_contrib(struct sched_entity *se, int update_cfs_rq)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	long contrib_delta, utilization_delta;

	contrib_delta = update_entity_load_avg_contrib(se);
	utilization_delta = __update_entity_utilization_avg_contrib(se);
	if (!update_cfs_rq)
		return;
	if (se->on_rq) {
		cfs_rq->runnable_load_avg += contrib_delta;
		cfs_rq->utilization_load_avg += utilization_delta;
	} else {
		subtract_blocked_load_contrib(cfs_rq, -contrib_delta);
	}
}

void __update_cfs_rq_blocked_load(struct cfs_rq *cfs_rq, int force_update)
{
	u64 now = rq_clock_task(rq_of(cfs_rq)) >> 20;
	u64 decays = now - cfs_rq->last_decay;

	if (!decays && !force_update)
		return;
	if (atomic_read(&cfs_rq->removed_load)) {
		unsigned long removed = (unsigned long)atomic_xchg(&cfs_rq->removed_load, 0);
		subtract_blocked_load_contrib(cfs_rq, (long)removed);
	}
	if (decays) {
		cfs_rq->blocked_load_avg = (unsigned long)decay_load(cfs_rq->blocked_load_avg, decays);
		sched_atomic64_add((s64)decays, &cfs_rq->decay_counter);
		cfs_rq->last_decay = now;
	}
	__update_cfs_rq_tg_load_contrib(cfs_rq, force_update);
}

// The group's figure is published when a period ends, not on every enqueue and dequeue: within
// a period it would move by the partial sum only, and the division it takes is the dearest step
// of a switch's load tracking. The blocked-load walk publishes it whatever the period.
notrace void update_rq_tg_runnable_avg(struct rq *rq)
{
	__update_tg_runnable_avg(&rq->avg, &rq->cfs);
}

void update_rq_runnable_avg(struct rq *rq, int runnable)
{
	__update_rq_runnable_avg(rq, runnable);
}

void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int wakeup)
{
	__enqueue_entity_load_avg(cfs_rq, se, wakeup);
}

void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int sleep)
{
	__dequeue_entity_load_avg(cfs_rq, se, sleep);
}

void idle_enter_fair(struct rq *this_rq)
{
	update_rq_runnable_avg(this_rq, 1);
}

void idle_exit_fair(struct rq *this_rq)
{
	update_rq_runnable_avg(this_rq, 0);
}

void update_blocked_averages(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct cfs_rq *cfs_rq, *tmp;
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->lock, flags);
	update_rq_clock(rq);
	list_for_each_entry_safe(cfs_rq, tmp, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list) {
		update_cfs_rq_blocked_load(cfs_rq, 1);
		struct sched_entity *se = cfs_rq->tg->se[cpu];
		if (se) {
			update_entity_load_avg(se, 1);
			if (!se->avg.runnable_avg_sum && !cfs_rq->nr_running)
				list_del_leaf_cfs_rq(cfs_rq);
		} else {
			update_rq_runnable_avg(rq, (int)rq->nr_running);
			__update_tg_runnable_avg(&rq->avg, &rq->cfs);
		}
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

unsigned long weighted_cpuload(const int cpu)
{
	return cpu_rq(cpu)->cfs.runnable_load_avg;
}

unsigned long source_load(int cpu, int type)
{
	unsigned long total = weighted_cpuload(cpu);

	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	return min(cpu_rq(cpu)->cpu_load[type - 1], total);
}

unsigned long target_load(int cpu, int type)
{
	unsigned long total = weighted_cpuload(cpu);

	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	return max(cpu_rq(cpu)->cpu_load[type - 1], total);
}
