// Packed BCD bytes: one decimal digit per nibble, tens in the high one.
#include <norvo/bcd.h>

unsigned int _bcd2bin(unsigned char val)
{
	return (val & 0x0f) + (val >> 4) * 10;
}

unsigned char _bin2bcd(unsigned int val)
{
	return ((val / 10) << 4) + val % 10;
}
