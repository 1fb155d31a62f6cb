// Decimal width of an int, for code that lines up columns of numbers.
#include <asm/misc.h>

int num_digits(int val)
{
	// The magnitude is taken unsigned so that INT_MIN, which has no positive counterpart, still
	// counts its ten digits.
	unsigned int mag = val < 0 ? 0u - (unsigned int)val : (unsigned int)val;
	int digits = val < 0 ? 2 : 1;

	while (mag >= 10) {
		mag /= 10;
		digits++;
	}
	return digits;
}
