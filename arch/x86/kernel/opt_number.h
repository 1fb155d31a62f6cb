// Boot-option numbers for this folder's options: an unsigned number with its base taken from the
// prefix (0x hexadecimal, 0 octal, else decimal). Goes when the shared conversions exist.
#pragma once

static inline unsigned long opt_number(const char *s, char **end)
{
	unsigned long v = 0, base = 10;
	bool neg = *s == '-';
	if (neg)
		s++;
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && s[2]) {
		base = 16;
		s += 2;
	} else if (s[0] == '0' && s[1]) {
		base = 8;
		s++;
	}
	for (;; s++) {
		unsigned long d;
		if (*s >= '0' && *s <= '9')
			d = *s - '0';
		else if (*s >= 'a' && *s <= 'f')
			d = *s - 'a' + 10;
		else if (*s >= 'A' && *s <= 'F')
			d = *s - 'A' + 10;
		else
			break;
		if (d >= base)
			break;
		v = v * base + d;
	}
	if (end)
		*end = (char *)s;
	return neg ? -v : v;
}
