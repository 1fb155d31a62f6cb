// Two-byte strings. Lengths are in characters except where a function says bytes.
#include <norvo/u16_string.h>

unsigned long u16_strnlen(const u16 *s, size_t maxlength)
{
	unsigned long length = 0;

	while (length < maxlength && s[length])
		length++;
	return length;
}

unsigned long u16_strlen(const u16 *s)
{
	return u16_strnlen(s, ~0UL);
}

unsigned long u16_strsize(const u16 *s, unsigned long maxlength)
{
	return u16_strnlen(s, maxlength / sizeof(u16)) * sizeof(u16);
}

int u16_strncmp(const u16 *a, const u16 *b, size_t len)
{
	for (; len; len--, a++, b++) {
		if (*a < *b)
			return -1;
		if (*a > *b)
			return 1;
		if (!*a)
			return 0;
	}
	return 0;
}
