// Best rational approximation of a fraction within limits on numerator and denominator, e.g. for
// programming a clock divider pair.
#pragma once

extern "C" {
// The last continued-fraction convergent of given_numerator / given_denominator whose terms stay
// within the maxima.
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator);
}
