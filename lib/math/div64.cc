// 64-bit division on a processor whose divide instruction takes a 32-bit divisor. Nothing here
// may use the / or % operators on 64-bit operands: the compiler would call back into this file.
#include <norvo/math64.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>

u32 __div64_32(u64 *n, u32 base)
{
	u64 rem = *n, b = base, res = 0, d = 1;
	u32 high = (u32)(rem >> 32);

	// With the high word divided first, the rest of the quotient fits in 32 bits.
	if (high >= base) {
		high /= base;
		res = (u64)high << 32;
		rem -= (u64)(high * base) << 32;
	}
	while ((s64)b > 0 && b < rem) {
		b += b;
		d += d;
	}
	do {
		if (rem >= b) {
			rem -= b;
			res += d;
		}
		b >>= 1;
		d >>= 1;
	} while (d);

	*n = res;
	return (u32)rem;
}

// Magnitudes as unsigned values, so that the most negative value has one too.
static inline u64 abs_u64(s64 v)
{
	return v < 0 ? 0 - (u64)v : (u64)v;
}

static inline u32 abs_u32(s32 v)
{
	return v < 0 ? 0u - (u32)v : (u32)v;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
	u32 rem;
	u64 quot = div_u64_rem(abs_u64(dividend), abs_u32(divisor), &rem);

	*remainder = dividend < 0 ? -(s32)rem : (s32)rem;
	return (s64)((dividend < 0) != (divisor < 0) ? 0 - quot : quot);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
	u32 high = upper_32_bits(divisor);
	u64 quot;

	if (high == 0) {
		u32 rem32;
		quot = div_u64_rem(dividend, (u32)divisor, &rem32);
		*remainder = rem32;
		return quot;
	}

	// Shift both until the divisor fits in 32 bits. The estimate is then at most one too large;
	// one less is at most one too small, which the remainder check settles.
	int n = 1 + (32 - __builtin_clz(high));
	quot = div_u64(dividend >> n, (u32)(divisor >> n));
	if (quot != 0)
		quot--;
	*remainder = dividend - quot * divisor;
	if (*remainder >= divisor) {
		quot++;
		*remainder -= divisor;
	}
	return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
	u64 rem;
	return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
	u64 quot = div64_u64(abs_u64(dividend), abs_u64(divisor));

	return (s64)((dividend < 0) != (divisor < 0) ? 0 - quot : quot);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 quot = 0;

	// Subtracting 0 never ends the loop: answer "nothing divided" instead of hanging.
	if (WARN(divisor == 0, "division by zero\n")) {
		*remainder = dividend;
		return 0;
	}
	while (dividend >= divisor) {
		// Keeps the compiler from turning the loop back into a (slow, 64-bit) division.
		asm("" : "+rm"(dividend));
		dividend -= divisor;
		quot++;
	}
	*remainder = dividend;
	return quot;
}
