// Reciprocals for division by an invariant divisor: with l = bits of d - 1,
// m = floor(2^32 * (2^l - d) / d) + 1, and a / d = (t + ((a - t) >> sh1)) >> sh2, t = (a * m) >> 32.
#include <norvo/reciprocal_div.h>
#include <norvo/math64.h>
#include <norvo/bug.h>

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;

	// There is no reciprocal of 0; the formula would divide by it. The zero record (m = 0, no
	// shifts) makes reciprocal_divide return the dividend unchanged.
	if (WARN(d == 0, "reciprocal of zero\n")) {
		R.m = 0;
		R.sh1 = 0;
		R.sh2 = 0;
		return R;
	}

	int l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
	u64 m = (((1ULL << l) - d) << 32);

	m = div_u64(m, d);
	R.m = (u32)(m + 1);
	R.sh1 = l < 1 ? l : 1;
	R.sh2 = l > 1 ? l - 1 : 0;
	return R;
}
