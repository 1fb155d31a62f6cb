// Integer square root, one result bit per round from the top down, without division.
#include <norvo/int_sqrt.h>

unsigned long int_sqrt(unsigned long x)
{
	unsigned long m = 1UL << 30, y = 0;

	if (x <= 1)
		return x;
	for (int round = 0; round < 16; round++) {
		unsigned long b = y + m;

		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}
