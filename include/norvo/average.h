// Exponentially weighted moving average in fixed point. Each record belongs to one updater; the
// caller serialises ewma_add on a record.
#pragma once

extern "C" {
struct ewma {
	unsigned long internal;		// the average scaled by 2^factor; 0 until the first sample
	unsigned long factor;		// log2 of the fixed-point scale
	unsigned long weight;		// log2 of the weight of the old average
};

// factor and weight must be non-zero powers of two (a warning otherwise).
void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight);
struct ewma *ewma_add(struct ewma *avg, unsigned long val);

static inline unsigned long ewma_read(const struct ewma *avg)
{
	return avg->internal >> avg->factor;
}
}
