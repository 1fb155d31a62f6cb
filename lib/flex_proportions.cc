// Floating proportions. The share of kind j is the sum over past periods i of x(i, j) / 2^(i+1)
// divided by the same sum over all events; halving the counts at each new period gives exactly
// that weighting without keeping any history.
#include <norvo/flex_proportions.h>
#include <norvo/cpumask.h>
#include <norvo/kernel.h>
#include <norvo/log2.h>

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	int err;

	p->period = 0;
	err = percpu_counter_init(&p->events, 1, gfp);
	if (err)
		return err;
	seqcount_init(&p->sequence);
	return 0;
}

void fprop_global_destroy(struct fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

// Declares `periods` new periods; false (and nothing changed) when there were no events to age.
bool fprop_new_period(struct fprop_global *p, int periods)
{
	unsigned long flags;
	s64 events;

	local_irq_save(flags);
	events = percpu_counter_sum(&p->events);
	if (events <= 1) {
		local_irq_restore(flags);
		return false;
	}
	write_seqcount_begin(&p->sequence);
	if (periods < 64)
		events -= events >> periods;
	// Subtracting rather than setting keeps the events counted between the sum and now.
	percpu_counter_add(&p->events, -events);
	p->period += periods;
	write_seqcount_end(&p->sequence);
	local_irq_restore(flags);
	return true;
}

// ---- kinds updated rarely ------------------------------------------------------------------

int fprop_local_init_single(struct fprop_local_single *pl)
{
	pl->events = 0;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_single(struct fprop_local_single *pl)
{
	(void)pl;
}

static void fprop_reflect_period_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	unsigned int period = p->period;
	unsigned long flags;

	if (pl->period == period)
		return;
	raw_spin_lock_irqsave(&pl->lock, flags);
	// Another CPU may have caught up while we waited for the lock.
	if (pl->period >= period) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	if (period - pl->period < BITS_PER_LONG)
		pl->events >>= period - pl->period;
	else
		pl->events = 0;
	pl->period = period;
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	fprop_reflect_period_single(p, pl);
	pl->events++;
	percpu_counter_add(&p->events, 1);
}

// The fraction is at most 1 and its denominator positive.
static void fprop_clamp_fraction(s64 num, s64 den, unsigned long *numerator,
				 unsigned long *denominator)
{
	if (den <= num)
		den = num ? num : 1;
	*denominator = den;
	*numerator = num;
}

void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
			   unsigned long *numerator, unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;

	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_single(p, pl);
		num = pl->events;
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));

	fprop_clamp_fraction(num, den, numerator, denominator);
}

// ---- kinds updated often ---------------------------------------------------------------------

// The batch of a kind's own counter: 8 × (1 + floor(log2(nr_cpu_ids))).
static s32 fprop_local_batch(void)
{
	return 8 * (1 + ilog2(nr_cpu_ids));
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
	int err;

	err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

static void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned int period = p->period;
	unsigned long flags;
	s32 batch = fprop_local_batch();

	if (pl->period == period)
		return;
	raw_spin_lock_irqsave(&pl->lock, flags);
	if (pl->period >= period) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	if (period - pl->period < BITS_PER_LONG) {
		s64 val = percpu_counter_read(&pl->events);

		// A small count would be distorted by the per-CPU error: take the exact sum.
		if (val < (s64)nr_cpu_ids * batch)
			val = percpu_counter_sum(&pl->events);
		__percpu_counter_add(&pl->events, -val + (val >> (period - pl->period)), batch);
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	pl->period = period;
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	fprop_reflect_period_percpu(p, pl);
	__percpu_counter_add(&pl->events, 1, fprop_local_batch());
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;

	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));

	fprop_clamp_fraction(num, den, numerator, denominator);
}

// Counts the event only while the kind's share is at most max_frac / FPROP_FRAC_BASE.
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac)
{
	if (unlikely(max_frac < (int)FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;

		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		if (numerator > (((u64)denominator) * max_frac) >> FPROP_FRAC_SHIFT)
			return;
	} else {
		fprop_reflect_period_percpu(p, pl);
	}
	__percpu_counter_add(&pl->events, 1, fprop_local_batch());
	percpu_counter_add(&p->events, 1);
}
