// Greatest common divisor by Euclid's algorithm.
#include <norvo/gcd.h>
#include <norvo/kernel.h>

unsigned long gcd(unsigned long a, unsigned long b)
{
	if (a < b)
		swap(a, b);
	while (b) {
		unsigned long r = a % b;
		a = b;
		b = r;
	}
	return a;
}
