// Floating proportions: each kind's share of the recent events, with the weight of past periods
// halving at every new period. A new period halves the global count at once; each kind's count is
// halved lazily, by the number of periods it missed, the next time that kind is touched.
//
// sequence guards events and period of the global state against readers; the caller serialises
// new periods. A kind's lock serialises the lazy aging of that kind.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/irqflags.h>
#include <norvo/percpu_counter.h>
#include <norvo/seqlock.h>
#include <norvo/spinlock.h>

// Fractions given to __fprop_inc_percpu_max are out of this base.
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
	struct percpu_counter events; // starts at 1, so that a period never has 0 events
	unsigned int period;          // periods declared so far
	seqcount_t sequence;
};

// A kind updated rarely.
struct fprop_local_single {
	unsigned long events;
	unsigned int period; // the global period last applied
	raw_spinlock_t lock;
};

// A kind updated often.
struct fprop_local_percpu {
	struct percpu_counter events;
	unsigned int period;
	raw_spinlock_t lock;
};

extern "C" {
int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
			   unsigned long *numerator, unsigned long *denominator);

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator);
}

static inline void fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	unsigned long flags;

	local_irq_save(flags);
	__fprop_inc_single(p, pl);
	local_irq_restore(flags);
}

static inline void fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned long flags;

	local_irq_save(flags);
	__fprop_inc_percpu(p, pl);
	local_irq_restore(flags);
}
