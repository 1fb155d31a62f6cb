// The load figures: the system load averages (avenrun), each run queue's decayed cpu_load
// history for load balancing, and the running, context-switch and I/O-wait counters.
//
// Load average: each CPU folds the change of its running plus uninterruptible count into the
// atomic calc_load_tasks once per window, from its tick; a CPU going tickless folds into one of
// two idle slots instead. calc_load_update and calc_load_idx are written only by the CPU that
// runs calc_global_load, with a write barrier before the index flip that pairs with the read
// barrier in calc_load_write_idx. cpu_load is updated under the run-queue lock or by the owning
// CPU with its caller holding it.
#include "sched.h"
#include <norvo/sched/loadavg.h>
#include <norvo/cpumask.h>
#include <norvo/atomic.h>
#include <norvo/kernel.h>

unsigned long avenrun[3];
// long is 32 bits here, so atomic_t is the atomic long.
atomic_t calc_load_tasks;
unsigned long calc_load_update;
atomic_t calc_load_idle[2];
int calc_load_idx;
// The averaging period of rt_avg in milliseconds.
unsigned int sysctl_sched_time_avg = MSEC_PER_SEC;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	loads[0] = (avenrun[0] + offset) << shift;
	loads[1] = (avenrun[1] + offset) << shift;
	loads[2] = (avenrun[2] + offset) << shift;
}

// ---- The averages ----

// One decay step: load * exp + active * (1 - exp), in fixed point and in 64 bits (a thousand
// tasks overflow 32). Rounding to nearest, as first designed, never converges: a steady three
// tasks stay at 2.99 and 2.95, an idle system never reaches 0.00. Rounding up while the load
// rises and down while it falls reaches the target exactly, and gives the same first step from 0
// for any whole number of tasks.
static unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	u64 newload = (u64)load * exp + (u64)active * (FIXED_1 - exp);

	if (active >= load)
		newload += FIXED_1 - 1;
	return (unsigned long)(newload >> FSHIFT);
}

// x^n in fixed point with frac_bits fraction bits, by squaring, rounding each product.
static unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
	unsigned long result = 1UL << frac_bits;

	if (n) {
		for (;;) {
			if (n & 1) {
				result *= x;
				result += 1UL << (frac_bits - 1);
				result >>= frac_bits;
			}
			n >>= 1;
			if (!n)
				break;
			x *= x;
			x += 1UL << (frac_bits - 1);
			x >>= frac_bits;
		}
	}
	return result;
}

// n steps at once with the same active count: the decay factor raised to n.
static unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active,
				 unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

static long calc_load_fold_active(struct rq *this_rq)
{
	long nr_active, delta = 0;

	nr_active = this_rq->nr_running;
	nr_active += (long)this_rq->nr_uninterruptible;
	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

// The idle slot a going-idle CPU folds into: once the current window has opened, the next
// window's slot, so that the fold is not lost between the window opening and its sampling.
static inline int calc_load_write_idx(void)
{
	int idx = READ_ONCE(calc_load_idx);

	// Pairs with the write barrier before calc_load_idx++ in calc_global_load.
	smp_rmb();
	if (!time_before(jiffies, READ_ONCE(calc_load_update)))
		idx++;
	return idx & 1;
}

static inline int calc_load_read_idx(void)
{
	return calc_load_idx & 1;
}

void calc_load_enter_idle(void)
{
	struct rq *this_rq = this_rq();
	long delta = calc_load_fold_active(this_rq);

	if (delta)
		atomic_add((int)delta, &calc_load_idle[calc_load_write_idx()]);
}

void calc_load_exit_idle(void)
{
	struct rq *this_rq = this_rq();

	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	// Counted already through the idle slot if the window opened only just now.
	this_rq->calc_load_update = READ_ONCE(calc_load_update);
	if (time_before(jiffies, this_rq->calc_load_update + 10))
		this_rq->calc_load_update += LOAD_FREQ;
}

static long calc_load_fold_idle(void)
{
	int idx = calc_load_read_idx();

	if (atomic_read(&calc_load_idle[idx]))
		return atomic_xchg(&calc_load_idle[idx], 0);
	return 0;
}

static unsigned long calc_load_active_now(void)
{
	long active = atomic_read(&calc_load_tasks);

	return active > 0 ? (unsigned long)active * FIXED_1 : 0;
}

// Windows missed while every CPU slept tickless, caught up in one step.
static void calc_global_nohz(void)
{
	unsigned long active, delta, n;

	if (time_before(jiffies, calc_load_update + 10))
		return;
	delta = jiffies - calc_load_update - 10;
	n = 1 + delta / LOAD_FREQ;
	active = calc_load_active_now();
	avenrun[0] = calc_load_n(avenrun[0], EXP_1, active, n);
	avenrun[1] = calc_load_n(avenrun[1], EXP_5, active, n);
	avenrun[2] = calc_load_n(avenrun[2], EXP_15, active, n);
	calc_load_update += n * LOAD_FREQ;
}

void calc_global_load(unsigned long)
{
	unsigned long active;
	long delta;

	// Ten ticks' grace for every CPU's fold to arrive.
	if (time_before(jiffies, calc_load_update + 10))
		return;

	delta = calc_load_fold_idle();
	if (delta)
		atomic_add((int)delta, &calc_load_tasks);

	active = calc_load_active_now();
	avenrun[0] = calc_load(avenrun[0], EXP_1, active);
	avenrun[1] = calc_load(avenrun[1], EXP_5, active);
	avenrun[2] = calc_load(avenrun[2], EXP_15, active);
	calc_load_update += LOAD_FREQ;

	calc_global_nohz();

	// The new window's start is visible before the idle writers switch slots.
	smp_wmb();
	calc_load_idx++;
}

// A CPU's tick: fold its change once its own window has opened.
static void calc_load_account_active(struct rq *this_rq)
{
	long delta;

	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	delta = calc_load_fold_active(this_rq);
	if (delta)
		atomic_add((int)delta, &calc_load_tasks);
	this_rq->calc_load_update += LOAD_FREQ;
}

// ---- The run queue's load history ----

#define DEGRADE_SHIFT 7
// After this many missed ticks an index's history has decayed to 0.
static const unsigned char degrade_zero_ticks[CPU_LOAD_IDX_MAX] = { 0, 8, 32, 64, 128 };
// Decay out of 128 for 1, 2, 4, ... 128 missed ticks: (1 - 2^-idx) to that power.
static const unsigned char degrade_factor[CPU_LOAD_IDX_MAX][DEGRADE_SHIFT + 1] = {
	{ 0, 0, 0, 0, 0, 0, 0, 0 },
	{ 64, 32, 8, 0, 0, 0, 0, 0 },
	{ 96, 72, 40, 12, 1, 0, 0, 0 },
	{ 112, 98, 75, 43, 15, 1, 0, 0 },
	{ 120, 112, 98, 76, 45, 16, 2, 0 },
};

static unsigned long decay_load_missed(unsigned long load, unsigned long missed_updates, int idx)
{
	int j = 0;

	if (!missed_updates)
		return load;
	if (missed_updates >= degrade_zero_ticks[idx])
		return 0;
	if (idx == 1)
		return load >> missed_updates;
	while (missed_updates) {
		if (missed_updates % 2)
			load = (load * degrade_factor[idx][j]) >> DEGRADE_SHIFT;
		missed_updates >>= 1;
		j++;
	}
	return load;
}

static inline u64 sched_avg_period(void)
{
	return (u64)sysctl_sched_time_avg * NSEC_PER_MSEC / 2;
}

void sched_avg_update(struct rq *rq)
{
	s64 period = (s64)sched_avg_period();

	while ((s64)(rq_clock(rq) - rq->age_stamp) > period) {
		rq->age_stamp += period;
		rq->rt_avg /= 2;
	}
}

void __update_cpu_load(struct rq *this_rq, unsigned long this_load, unsigned long pending_updates)
{
	int i, scale;

	this_rq->nr_load_updates++;
	this_rq->cpu_load[0] = this_load;
	for (i = 1, scale = 2; i < CPU_LOAD_IDX_MAX; i++, scale += scale) {
		unsigned long old_load, new_load;

		old_load = decay_load_missed(this_rq->cpu_load[i], pending_updates - 1, i);
		new_load = this_load;
		// Round up while the load rises, or the average would never reach it.
		if (new_load > old_load)
			new_load += scale - 1;
		this_rq->cpu_load[i] = (old_load * (scale - 1) + new_load) >> i;
	}
	sched_avg_update(this_rq);
}

void update_cpu_load_active(struct rq *this_rq)
{
	this_rq->last_load_update_tick = jiffies;
	__update_cpu_load(this_rq, this_rq->cfs.runnable_load_avg, 1);
	calc_load_account_active(this_rq);
}

void update_idle_cpu_load(struct rq *this_rq)
{
	unsigned long curr_jiffies = READ_ONCE(jiffies);
	unsigned long pending_updates;

	if (this_rq->cfs.runnable_load_avg || curr_jiffies == this_rq->last_load_update_tick)
		return;
	pending_updates = curr_jiffies - this_rq->last_load_update_tick;
	this_rq->last_load_update_tick = curr_jiffies;
	__update_cpu_load(this_rq, 0, pending_updates);
}

// The tick restarts after tickless idle: the CPU's load was 0 for the ticks it missed.
void update_cpu_load_nohz(void)
{
	struct rq *this_rq = this_rq();
	unsigned long curr_jiffies = READ_ONCE(jiffies);
	unsigned long pending_updates;

	if (curr_jiffies == this_rq->last_load_update_tick)
		return;
	raw_spin_lock(&this_rq->lock);
	pending_updates = curr_jiffies - this_rq->last_load_update_tick;
	if (pending_updates) {
		this_rq->last_load_update_tick = curr_jiffies;
		__update_cpu_load(this_rq, 0, pending_updates);
	}
	raw_spin_unlock(&this_rq->lock);
}

// ---- Counters ----

unsigned long nr_running(void)
{
	unsigned long sum = 0;
	int i;

	for_each_online_cpu(i)
		sum += cpu_rq(i)->nr_running;
	return sum;
}

unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	int i;

	for_each_possible_cpu(i)
		sum += cpu_rq(i)->nr_switches;
	return sum;
}

unsigned long nr_iowait(void)
{
	unsigned long sum = 0;
	int i;

	for_each_possible_cpu(i)
		sum += atomic_read(&cpu_rq(i)->nr_iowait);
	return sum;
}

unsigned long nr_iowait_cpu(int cpu)
{
	return atomic_read(&cpu_rq(cpu)->nr_iowait);
}

void get_iowait_load(unsigned long *nr_waiters, unsigned long *load)
{
	struct rq *rq = this_rq();

	*nr_waiters = atomic_read(&rq->nr_iowait);
	*load = rq->cpu_load[0];
}
