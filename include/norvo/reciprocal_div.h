// Division of 32-bit values by a divisor fixed in advance, through a multiplication and two
// shifts (Granlund and Montgomery's method): for hot paths that divide by the same value often.
#pragma once
#include <norvo/types.h>

extern "C" {
struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

// The record for divisor d. A zero divisor is reported; its record leaves dividends unchanged.
struct reciprocal_value reciprocal_value(u32 d);

// a / d for the d whose record R is, exact for every 32-bit a.
static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
}
