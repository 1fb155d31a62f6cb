// Least common multiple, through the greatest common divisor so that the intermediate value is
// no larger than the result.
#include <norvo/lcm.h>
#include <norvo/gcd.h>

unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	unsigned long l = lcm(a, b);

	if (l)
		return l;
	return b ? b : a;
}
