// Best rational approximation by continued fractions. The convergents of n/d never exceed n and
// d themselves, so the running terms cannot overflow.
#include <norvo/rational.h>

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator)
{
	unsigned long n = given_numerator, d = given_denominator;
	unsigned long p_prev = 0, q_prev = 1, p = 1, q = 0;

	for (;;) {
		if (p > max_numerator || q > max_denominator) {
			p = p_prev;
			q = q_prev;
			break;
		}
		if (d == 0)
			break;

		unsigned long a = n / d, t;

		t = d;
		d = n % d;
		n = t;
		t = p;
		p = p_prev + a * p;
		p_prev = t;
		t = q;
		q = q_prev + a * q;
		q_prev = t;
	}
	*best_numerator = p;
	*best_denominator = q;
}
