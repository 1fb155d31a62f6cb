// Provisional formatted output (integers, strings, pointers); replaced by the real formatter.
#include <norvo/kernel.h>
#include <norvo/string.h>

static char *put_num(char *buf, char *end, unsigned long long v, int base, int width, bool zero,
		     bool neg, bool upper)
{
	char tmp[24];
	int n = 0;
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	do {
		unsigned int d;
		if (base == 16) {
			d = v & 15;
			v >>= 4;
		} else {
			unsigned long long q = 0, r = 0;
			for (int bit = 63; bit >= 0; bit--) {
				r = (r << 1) | ((v >> bit) & 1);
				if (r >= 10) {
					r -= 10;
					q |= 1ULL << bit;
				}
			}
			d = (unsigned int)r;
			v = q;
		}
		tmp[n++] = digits[d];
	} while (v);
	if (neg)
		tmp[n++] = '-';
	while (n < width) {
		if (buf < end)
			*buf = zero ? '0' : ' ';
		buf++;
		width--;
	}
	while (n) {
		if (buf < end)
			*buf = tmp[n - 1];
		buf++;
		n--;
	}
	return buf;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	char *str = buf, *end = buf + size;
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			if (str < end)
				*str = *fmt;
			str++;
			continue;
		}
		fmt++;
		bool zero = false;
		int width = 0, lng = 0;
		if (*fmt == '0') {
			zero = true;
			fmt++;
		}
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		while (*fmt == 'l' || *fmt == 'z') {
			lng += *fmt == 'l';
			fmt++;
		}
		switch (*fmt) {
		case 'd':
		case 'i': {
			long long v = lng > 1 ? va_arg(args, long long) : va_arg(args, long);
			str = put_num(str, end, v < 0 ? -(unsigned long long)v : v, 10, width, zero, v < 0, false);
			break;
		}
		case 'u':
		case 'x':
		case 'X': {
			unsigned long long v = lng > 1 ? va_arg(args, unsigned long long) : va_arg(args, unsigned long);
			str = put_num(str, end, v, *fmt == 'u' ? 10 : 16, width, zero, false, *fmt == 'X');
			break;
		}
		case 'p':
			str = put_num(str, end, (unsigned long)va_arg(args, void *), 16, 8, true, false, false);
			break;
		case 'c':
			if (str < end)
				*str = (char)va_arg(args, int);
			str++;
			break;
		case 's': {
			const char *s = va_arg(args, const char *);
			if (!s)
				s = "(null)";
			while (*s) {
				if (str < end)
					*str = *s;
				str++;
				s++;
			}
			break;
		}
		default:
			if (str < end)
				*str = *fmt;
			str++;
			if (!*fmt)
				fmt--;
		}
	}
	if (size)
		*(str < end ? str : end - 1) = '\0';
	return str - buf;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}
