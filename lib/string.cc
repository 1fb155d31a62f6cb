// The generic string and memory routines that the architecture does not provide itself. All are
// pure functions of their arguments; none allocates or sleeps.
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/ctype.h>
#include <norvo/errno.h>
#include <norvo/bug.h>

int strcasecmp(const char *s1, const char *s2)
{
	int c1, c2;

	do {
		c1 = tolower(*s1++);
		c2 = tolower(*s2++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *s1, const char *s2, size_t len)
{
	int c1 = 0, c2 = 0;

	while (len--) {
		c1 = tolower(*s1++);
		c2 = tolower(*s2++);
		if (c1 != c2 || !c1)
			break;
	}
	return c1 - c2;
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != (char)c)
		s++;
	return (char *)s;
}

char *strrchr(const char *s, int c)
{
	const char *last = NULL;

	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return (char *)last;
}

char *strnchr(const char *s, size_t count, int c)
{
	for (; count-- && *s; s++)
		if (*s == (char)c)
			return (char *)s;
	return NULL;
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;

	for (; *s && strchr(accept, *s); s++)
		n++;
	return n;
}

size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;

	for (; *s && !strchr(reject, *s); s++)
		n++;
	return n;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++)
		if (strchr(ct, *cs))
			return (char *)cs;
	return NULL;
}

char *strsep(char **s, const char *ct)
{
	char *sbegin = *s, *end;

	if (!sbegin)
		return NULL;
	end = strpbrk(sbegin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return sbegin;
}

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		str++;
	return (char *)str;
}

char *strim(char *s)
{
	size_t size = strlen(s);
	char *end;

	if (!size)
		return s;
	end = s + size - 1;
	while (end >= s && isspace(*end))
		end--;
	end[1] = '\0';
	return skip_spaces(s);
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);

	if (!l2)
		return (char *)s1;
	// A match cannot reach past the end of s1, whatever len says: never read beyond it.
	len = strnlen(s1, len);
	for (; len >= l2; len--, s1++)
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
	return NULL;
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int strtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*res = false;
		return 0;
	default:
		return -EINVAL;
	}
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;

	// A word at a time while the words agree (x86 loads them unaligned at no cost): keys,
	// flows and addresses compared whole are mostly equal. The first word that differs is
	// settled byte by byte below, so the sign is always that of the first differing bytes.
	for (; n >= 4; n -= 4, x += 4, y += 4) {
		u32 p, q;

		__builtin_memcpy(&p, x, 4);
		__builtin_memcpy(&q, y, 4);
		if (p != q)
			break;
	}
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x - *y;
	return 0;
}

static void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
	for (; bytes; bytes--, start++)
		if (*start != value)
			return (void *)start;
	return NULL;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
	u8 value = (u8)c;
	const u8 *p = (const u8 *)start;
	u64 pattern;
	unsigned int prefix;
	size_t words;

	if (bytes <= 16)
		return check_bytes8(p, value, bytes);

	pattern = value;
	pattern |= pattern << 8;
	pattern |= pattern << 16;
	pattern |= pattern << 32;

	prefix = (unsigned long)p % 8;
	if (prefix) {
		prefix = 8 - prefix;
		void *r = check_bytes8(p, value, prefix);
		if (r)
			return r;
		p += prefix;
		bytes -= prefix;
	}

	for (words = bytes / 8; words; words--, p += 8)
		if (*(const u64 *)p != pattern)
			return check_bytes8(p, value, 8);

	return check_bytes8(p, value, bytes % 8);
}

void memzero_explicit(void *s, size_t count)
{
	memset(s, 0, count);
	// Make the zeroed memory look used, so the store cannot be dropped as dead.
	asm volatile("" : : "r"(s) : "memory");
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t ret = strlen(src);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dst, src, len);
		dst[len] = '\0';
	}
	return ret;
}
EXPORT_SYMBOL(strlcpy);

size_t strlcat(char *dst, const char *src, size_t count)
{
	size_t dsize = strlen(dst);
	size_t len = strlen(src);
	size_t res = dsize + len;

	// A destination already filling the buffer means the caller lost track of it.
	BUG_ON(dsize >= count);

	dst += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dst, src, len);
	dst[len] = '\0';
	return res;
}
