// The support routines g++ calls on i386 for what the processor cannot do in one instruction:
// 64-bit division and remainder, and bit counts of 64-bit (and, without POPCNT, 32-bit) values.
// They take the kernel's calling convention, as the compiler calls them with it. Division by 0
// traps, as an inline division would. None of them may use the operation it provides.
#include <norvo/types.h>
#include <norvo/math64.h>

extern "C" {
u64 __udivmoddi4(u64 n, u64 d, u64 *rem);
s64 __divmoddi4(s64 n, s64 d, s64 *rem);
u64 __udivdi3(u64 n, u64 d);
u64 __umoddi3(u64 n, u64 d);
s64 __divdi3(s64 n, s64 d);
s64 __moddi3(s64 n, s64 d);
int __popcountsi2(u32 x);
int __popcountdi2(u64 x);
int __ctzdi2(u64 x);
int __ffsdi2(u64 x);
}

u64 __udivmoddi4(u64 n, u64 d, u64 *rem)
{
	u64 r;
	u64 q = div64_u64_rem(n, d, &r);

	if (rem)
		*rem = r;
	return q;
}

static inline u64 magnitude(s64 v)
{
	return v < 0 ? 0 - (u64)v : (u64)v;
}

// Quotient truncated toward zero; the remainder has the dividend's sign.
s64 __divmoddi4(s64 n, s64 d, s64 *rem)
{
	u64 r;
	u64 q = div64_u64_rem(magnitude(n), magnitude(d), &r);

	if (rem)
		*rem = (s64)(n < 0 ? 0 - r : r);
	return (s64)((n < 0) != (d < 0) ? 0 - q : q);
}

u64 __udivdi3(u64 n, u64 d)
{
	return __udivmoddi4(n, d, nullptr);
}

u64 __umoddi3(u64 n, u64 d)
{
	u64 r;

	__udivmoddi4(n, d, &r);
	return r;
}

s64 __divdi3(s64 n, s64 d)
{
	return __divmoddi4(n, d, nullptr);
}

s64 __moddi3(s64 n, s64 d)
{
	s64 r;

	__divmoddi4(n, d, &r);
	return r;
}

// Bit-parallel count: no loop the compiler could recognise and turn back into a popcount call.
int __popcountsi2(u32 x)
{
	x = x - ((x >> 1) & 0x55555555u);
	x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
	x = (x + (x >> 4)) & 0x0f0f0f0fu;
	return (int)((x * 0x01010101u) >> 24);
}

int __popcountdi2(u64 x)
{
	return __popcountsi2((u32)x) + __popcountsi2((u32)(x >> 32));
}

// Undefined for 0, as the builtin is.
int __ctzdi2(u64 x)
{
	u32 low = (u32)x;

	return low ? __builtin_ctz(low) : 32 + __builtin_ctz((u32)(x >> 32));
}

int __ffsdi2(u64 x)
{
	return x ? __ctzdi2(x) + 1 : 0;
}
