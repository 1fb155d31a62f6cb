// The runtime's start-up, exit, strings and formatting.
#include "rt.h"

// Carries a program from entry to exit status and supplies its string, memory, 64-bit division and
// formatted output routines. Control enters at __rt_start, which publishes the environment before
// main runs and hands main's result to exit. The printf family funnels into vsnprintf, which
// builds its text through one out object; the printing forms format into a stack buffer and pass
// it to a single write. No output is held back between calls, so exit has nothing to flush.
char **environ;

extern "C" [[noreturn]] void __rt_start(int argc, char **argv, char **envp)
{
	environ = envp;
	exit(main(argc, argv, envp));
}

void exit(int status)
{
	_exit(status);
}

size_t strlen(const char *s)
{
	size_t n = 0;

	while (s[n])
		n++;
	return n;
}

// Bytes compare as unsigned char, so 0x80 sorts after 0x7f even where char is signed. A shared
// terminator ends the comparison early, and n of 0 compares equal.
int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		if (*a != *b)
			return (unsigned char)*a - (unsigned char)*b;
		if (!*a)
			break;
	}
	return 0;
}

int strcmp(const char *a, const char *b)
{
	return strncmp(a, b, (size_t)-1);
}

char *strcpy(char *dst, const char *src)
{
	memcpy(dst, src, strlen(src) + 1);
	return dst;
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		// Testing for a match before the end lets a c of 0 find the terminator itself.
		if (*s == (char)c)
			return (char *)s;
		if (!*s)
			return nullptr;
	}
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;

	for (;; s++) {
		if (*s == (char)c)
			last = s;
		if (!*s)
			return (char *)last;
	}
}

char *strstr(const char *hay, const char *needle)
{
	size_t len = strlen(needle);

	for (;; hay++) {
		// An empty needle matches at once, even in an empty hay. strncmp stops at hay's
		// terminator, so a needle longer than the rest reads nothing past it.
		if (!strncmp(hay, needle, len))
			return (char *)hay;
		if (!*hay)
			return nullptr;
	}
}

// The compiler may turn loops into calls of these four, so they are written to not be recognised
// as such themselves.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void *memcpy(void *dst,
									    const void *src, size_t n)
{
	auto *d = (unsigned char *)dst;
	auto *s = (const unsigned char *)src;

	while (n--)
		*d++ = *s++;
	return dst;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void *memmove(void *dst,
									     const void *src, size_t n)
{
	auto *d = (unsigned char *)dst;
	auto *s = (const unsigned char *)src;

	// This relies on memcpy copying upwards: with d below s, each overlapping byte is read before
	// it is overwritten. With d inside the source the copy must run downwards; moving abc up by
	// one from the bottom would leave aaa.
	if (d <= s || d >= s + n)
		return memcpy(dst, src, n);
	while (n--)
		d[n] = s[n];
	return dst;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void *memset(void *s, int c, size_t n)
{
	auto *p = (unsigned char *)s;

	while (n--)
		*p++ = (unsigned char)c;
	return s;
}

int memcmp(const void *a, const void *b, size_t n)
{
	auto *x = (const unsigned char *)a;
	auto *y = (const unsigned char *)b;

	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x - *y;
	return 0;
}

// 64-bit division: the compiler calls these on i386, and no libgcc is linked.
static uint64_t udivmod64(uint64_t n, uint64_t d, uint64_t *rem)
{
	uint64_t q = 0, r = 0;

	// Long division, one bit at a time from the top: 13 / 3 (binary 1101) brings r to 3 at bit 2,
	// which sets 4 in q, and the last bit leaves r = 1.
	for (int i = 63; i >= 0; i--) {
		r = (r << 1) | ((n >> i) & 1);
		if (r >= d) {
			r -= d;
			q |= (uint64_t)1 << i;
		}
	}
	if (rem)
		*rem = r;
	return q;
}

extern "C" uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t *rem)
{
	return udivmod64(n, d, rem);
}

extern "C" uint64_t __udivdi3(uint64_t n, uint64_t d)
{
	return udivmod64(n, d, nullptr);
}

extern "C" uint64_t __umoddi3(uint64_t n, uint64_t d)
{
	uint64_t r;

	udivmod64(n, d, &r);
	return r;
}

static uint64_t magnitude(int64_t v)
{
	// Negating after the cast keeps the most negative value defined: it becomes 2^63, which
	// int64_t cannot hold.
	return v < 0 ? -(uint64_t)v : (uint64_t)v;
}

extern "C" int64_t __divdi3(int64_t n, int64_t d)
{
	uint64_t q = udivmod64(magnitude(n), magnitude(d), nullptr);
	return (n < 0) != (d < 0) ? -(int64_t)q : (int64_t)q;
}

extern "C" int64_t __moddi3(int64_t n, int64_t d)
{
	uint64_t r;

	udivmod64(magnitude(n), magnitude(d), &r);
	// The remainder takes the sign of n alone, matching the quotient's rounding toward zero: -7 /
	// 2 is -3 and -7 % 2 is -1.
	return n < 0 ? -(int64_t)r : (int64_t)r;
}

namespace {

struct out {
	char *buf;
	size_t size;
	size_t len;

	void put(char c)
	{
		// The last byte is kept for the terminator, and a size of 0 stores nothing. len grows even
		// when the character is dropped, so it ends as the full length.
		if (len + 1 < size)
			buf[len] = c;
		len++;
	}
};

void put_padded(out &o, const char *s, size_t n, int width, bool left, char pad)
{
	int fill = width > (int)n ? width - (int)n : 0;

	if (!left)
		while (fill-- > 0)
			o.put(pad);
	while (n--)
		o.put(*s++);
	if (left)
		while (fill-- > 0)
			o.put(' ');
}

// The sign or prefix goes before zero padding and after space padding, as in C's printf.
void put_number(out &o, uint64_t v, bool negative, unsigned base, bool upper, int width, bool left,
		char pad, const char *prefix = "")
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	// The longest content is a 64-bit octal number: 22 digits and its prefix 0.
	char tmp[24];
	int i = sizeof(tmp);

	do {
		tmp[--i] = digits[v % base];
		v /= base;
	} while (v);
	if (negative)
		prefix = "-";
	// With %04d, -5 sends the sign out first and leaves width 3 for 005, giving -005. Otherwise
	// the prefix joins the digits in tmp and is padded with them.
	if (pad == '0' && width > 0) {
		for (; *prefix; prefix++, width--)
			o.put(*prefix);
	} else {
		for (size_t n = strlen(prefix); n; n--)
			tmp[--i] = prefix[n - 1];
	}
	put_padded(o, tmp + i, sizeof(tmp) - i, width, left, pad);
}

} // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	out o = { buf, size, 0 };

	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			o.put(*fmt);
			continue;
		}
		bool left = false, alternate = false;
		char pad = ' ';
		int width = 0, longs = 0;

		// The parser peeks at fmt[1], so fmt stays on the last character consumed.
		for (;; fmt++) {
			if (fmt[1] == '-')
				left = true;
			else if (fmt[1] == '#')
				alternate = true;
			else if (fmt[1] == '0')
				pad = '0';
			else
				break;
		}
		while (fmt[1] >= '0' && fmt[1] <= '9')
			width = width * 10 + (*++fmt - '0');
		while (fmt[1] == 'l') {
			longs++;
			fmt++;
		}
		char conv = *++fmt;
		switch (conv) {
		case 'd':
		case 'i': {
			int64_t v = longs >= 2 ? va_arg(ap, long long)
				    : longs ? va_arg(ap, long) : va_arg(ap, int);
			put_number(o, magnitude(v), v < 0, 10, false, width, left, pad);
			break;
		}
		case 'u':
		case 'x':
		case 'X':
		case 'o': {
			uint64_t v = longs >= 2 ? va_arg(ap, unsigned long long)
				     : longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
			unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
			const char *prefix = !alternate || !v ? ""
					     : base == 16 ? (conv == 'X' ? "0X" : "0x") : base == 8 ? "0" : "";
			put_number(o, v, false, base, conv == 'X', width, left, pad, prefix);
			break;
		}
		case 'p':
			o.put('0');
			o.put('x');
			put_number(o, (uintptr_t)va_arg(ap, void *), false, 16, false, 0, false, ' ');
			break;
		case 'c': {
			char c = (char)va_arg(ap, int);
			put_padded(o, &c, 1, width, left, ' ');
			break;
		}
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			put_padded(o, s, strlen(s), width, left, ' ');
			break;
		}
		case '%':
			o.put('%');
			break;
		case '\0':
			// A format ending in a lone % steps back, so that the loop's own increment lands on
			// the terminator and not beyond it.
			fmt--;
			break;
		default:
			o.put('%');
			o.put(conv);
			break;
		}
	}
	if (size)
		buf[o.len < size ? o.len : size - 1] = '\0';
	return (int)o.len;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

static int vdprintf(int fd, const char *fmt, va_list ap)
{
	char line[512];
	int n = vsnprintf(line, sizeof(line), fmt, ap);
	// n is the untruncated length, so it is cut to the 511 characters that line can hold; the
	// caller still gets n.
	size_t len = (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;

	write(fd, line, len);
	return n;
}

int dprintf(int fd, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = vdprintf(fd, fmt, ap);
	va_end(ap);
	return n;
}

int printf(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = vdprintf(1, fmt, ap);
	va_end(ap);
	return n;
}
