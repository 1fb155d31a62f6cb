// Provisional 64-bit division helpers that g++ calls on i386; replaced by the arithmetic library.
#include <norvo/types.h>

extern "C" {
// Divides by shift and subtract, one quotient bit per pass; signed forms divide magnitudes, then
// restore the sign.
u64 __udivmoddi4(u64 n, u64 d, u64 *rem);
u64 __udivdi3(u64 n, u64 d);
u64 __umoddi3(u64 n, u64 d);
s64 __divdi3(s64 n, s64 d);
s64 __moddi3(s64 n, s64 d);
}

u64 __udivmoddi4(u64 n, u64 d, u64 *rem)
{
	u64 q = 0, r = 0;
	for (int i = 63; i >= 0; i--) {
		r = (r << 1) | ((n >> i) & 1);
		// A zero d always passes, leaving q all ones and r equal to n.
		if (r >= d) {
			r -= d;
			q |= 1ULL << i;
		}
	}
	if (rem)
		*rem = r;
	return q;
}
u64 __udivdi3(u64 n, u64 d) { return __udivmoddi4(n, d, nullptr); }
u64 __umoddi3(u64 n, u64 d)
{
	u64 r;
	__udivmoddi4(n, d, &r);
	return r;
}
s64 __divdi3(s64 n, s64 d)
{
	// Negating after the cast avoids signed overflow for the most negative s64.
	u64 q = __udivmoddi4(n < 0 ? -(u64)n : n, d < 0 ? -(u64)d : d, nullptr);
	return ((n < 0) != (d < 0)) ? -(s64)q : (s64)q;
}
s64 __moddi3(s64 n, s64 d)
{
	u64 r;
	__udivmoddi4(n < 0 ? -(u64)n : n, d < 0 ? -(u64)d : d, &r);
	// The sign follows n alone: -7 by 2 leaves -1.
	return n < 0 ? -(s64)r : (s64)r;
}
