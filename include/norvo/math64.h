// 64-bit division. The processor divides 64 bits only by 32 bits, so wider divisors and signed
// forms are built on that; the compiler's own 64-bit division calls end up here too.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <asm/div64.h>

extern "C" {
// *n /= base by shift-and-subtract, without the divide instruction; returns the remainder.
u32 __div64_32(u64 *n, u32 base);
// Quotient truncated toward zero; the remainder has the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
// Repeated subtraction: cheaper than a division when the quotient is known to be small (a few
// seconds' worth of nanoseconds). A zero divisor is reported and divides nothing.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	*remainder = do_div(dividend, divisor);
	return dividend;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
	u32 remainder;
	return div_u64_rem(dividend, divisor, &remainder);
}

static inline s64 div_s64(s64 dividend, s32 divisor)
{
	s32 remainder;
	return div_s64_rem(dividend, divisor, &remainder);
}

// (a * mul) >> shift with the 96-bit product kept whole, truncated to 64 bits: the fixed-point
// scaling of clocks and load averages. Inline: the scheduler clock does it at every switch.
static __always_inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	u32 ah = (u32)(a >> 32), al = (u32)a;
	u64 ret = ((u64)al * mul) >> shift;

	if (ah)
		ret += ((u64)ah * mul) << (32 - shift);
	return ret;
}
}
