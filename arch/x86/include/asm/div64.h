// 64-by-32-bit division with the processor's divl, which divides a 64-bit value only when the
// quotient fits in 32 bits: the high word is divided first and its remainder carried down.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

#ifdef __cplusplus
// Divides n in place and returns the remainder. Division by 0 traps like any division.
static __always_inline u32 __arch_do_div(u64 &n, u32 base)
{
	u32 low = (u32)n, high = (u32)(n >> 32), upper = high, rem, qhigh = 0;

	if (high >= base) {
		qhigh = high / base;
		upper = high % base;
	}
	asm("divl %2" : "=a"(low), "=d"(rem) : "rm"(base), "0"(low), "1"(upper));
	n = ((u64)qhigh << 32) | low;
	return rem;
}

// do_div(n, base): n, a u64 lvalue, becomes n / base; the value is the u32 remainder. Only an
// unsigned 64-bit n binds, which keeps signed or narrower values out.
#define do_div(n, base) __arch_do_div(n, base)
#endif
