// Exponentially weighted moving average: each sample moves the average by 1/2^weight of the
// difference. Factor and weight are kept as logarithms so that the update needs only shifts.
#include <norvo/average.h>
#include <norvo/log2.h>
#include <norvo/bug.h>

void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight)
{
	WARN(!is_power_of_2(factor) || !is_power_of_2(weight),
		  "ewma factor %lu and weight %lu must be powers of two\n", factor, weight);
	avg->internal = 0;
	avg->factor = ilog2(factor);
	avg->weight = ilog2(weight);
}

struct ewma *ewma_add(struct ewma *avg, unsigned long val)
{
	unsigned long internal = avg->internal, v = val << avg->factor;

	avg->internal = internal ? ((internal << avg->weight) - internal + v) >> avg->weight : v;
	return avg;
}
