// The architecture's string and memory primitives, with the C library's meaning except for three
// promises callers rely on: strcmp and strncmp answer exactly -1, 0 or 1; memscan answers
// addr + size when the byte is absent; memmove is correct for every overlap and alignment.
//
// The compiler may turn a copy or fill loop into a call to memcpy, memset or memmove, which here
// would be the function calling itself. The bulk moves are therefore string instructions in inline
// assembly, and the one copy loop written in C++ (memmove's block loop) carries a compiler barrier.
// All of them assume the direction flag is clear on entry, as the calling convention guarantees.
#include <norvo/string.h>
#include <norvo/export.h>

// The routines themselves, not the builtins that may call them.
#undef memcpy
#undef memset

// Word and half-word accesses at any alignment (the processor allows them); may_alias because
// they read and write bytes of any type.
typedef u32 __attribute__((may_alias, aligned(1))) unaligned_u32;
typedef u16 __attribute__((may_alias, aligned(1))) unaligned_u16;

static __always_inline u32 load32(const unsigned char *p) { return *(const unaligned_u32 *)p; }
static __always_inline void store32(unsigned char *p, u32 v) { *(unaligned_u32 *)p = v; }
static __always_inline u16 load16(const unsigned char *p) { return *(const unaligned_u16 *)p; }
static __always_inline void store16(unsigned char *p, u16 v) { *(unaligned_u16 *)p = v; }

void *memcpy(void *to, const void *from, size_t n)
{
	int d0, d1, d2;

	asm volatile("rep movsl\n\t"
		     "movl %4, %%ecx\n\t"
		     "andl $3, %%ecx\n\t"
		     "jz 1f\n\t"
		     "rep movsb\n"
		     "1:"
		     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
		     : "0"(n / 4), "g"(n), "1"(to), "2"(from)
		     : "memory");
	return to;
}
EXPORT_SYMBOL(memcpy);

void *memset(void *s, int c, size_t count)
{
	int d0, d1;
	u32 pattern = (u8)c * 0x01010101u;

	asm volatile("rep stosl\n\t"
		     "movl %3, %%ecx\n\t"
		     "andl $3, %%ecx\n\t"
		     "rep stosb"
		     : "=&c"(d0), "=&D"(d1)
		     : "a"(pattern), "g"(count), "0"(count / 4), "1"(s)
		     : "memory");
	return s;
}
EXPORT_SYMBOL(memset);

// Moves 0 to 15 bytes. Every load comes before the first store, so the two ranges may overlap in
// either direction; the middle bytes of odd lengths are covered by overlapping first/last words.
static __always_inline void memmove_tail(unsigned char *d, const unsigned char *s, size_t n)
{
	if (n >= 8) {
		u32 w0 = load32(s), w1 = load32(s + 4), w2 = load32(s + n - 8), w3 = load32(s + n - 4);
		store32(d, w0);
		store32(d + 4, w1);
		store32(d + n - 8, w2);
		store32(d + n - 4, w3);
	} else if (n >= 4) {
		u32 w0 = load32(s), w1 = load32(s + n - 4);
		store32(d, w0);
		store32(d + n - 4, w1);
	} else if (n >= 2) {
		u16 h0 = load16(s), h1 = load16(s + n - 2);
		store16(d, h0);
		store16(d + n - 2, h1);
	} else if (n == 1) {
		*d = *s;
	}
}

// String moves pay a start-up cost, and only run at full speed when source and destination are
// equally aligned; below this size, or with different alignment, the block loop is faster.
#define MEMMOVE_STRING_MIN 680

void *memmove(void *dest, const void *src, size_t n)
{
	unsigned char *d = (unsigned char *)dest;
	const unsigned char *s = (const unsigned char *)src;
	bool string_move = n >= MEMMOVE_STRING_MIN && (((unsigned long)d ^ (unsigned long)s) & 0xff) == 0;
	int d0, d1, d2;

	if (n < 16) {
		memmove_tail(d, s, n);
		return dest;
	}

	if (s >= d) {
		// Ascending: each word is read before anything at or above it is written.
		if (string_move) {
			// The word move leaves n & 3 bytes; the saved last source word covers them (and
			// must be read first: the move may overwrite it when the ranges overlap).
			u32 last = load32(s + n - 4);
			asm volatile("rep movsl"
				     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
				     : "0"(n / 4), "1"(d), "2"(s)
				     : "memory");
			store32(d + n - 4, last);
			return dest;
		}
		while (n >= 16) {
			u32 w0 = load32(s), w1 = load32(s + 4), w2 = load32(s + 8), w3 = load32(s + 12);
			store32(d, w0);
			store32(d + 4, w1);
			store32(d + 8, w2);
			store32(d + 12, w3);
			d += 16;
			s += 16;
			n -= 16;
			barrier();
		}
	} else {
		// Descending: the destination lies above the source.
		if (string_move) {
			// Words from the top down leave the first n & 3 bytes; the saved first source
			// word covers them.
			u32 first = load32(s);
			asm volatile("std\n\t"
				     "rep movsl\n\t"
				     "cld"
				     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
				     : "0"(n / 4), "1"(d + n - 4), "2"(s + n - 4)
				     : "memory");
			store32(d, first);
			return dest;
		}
		while (n >= 16) {
			n -= 16;
			u32 w0 = load32(s + n), w1 = load32(s + n + 4), w2 = load32(s + n + 8),
			    w3 = load32(s + n + 12);
			store32(d + n, w0);
			store32(d + n + 4, w1);
			store32(d + n + 8, w2);
			store32(d + n + 12, w3);
			barrier();
		}
	}
	memmove_tail(d, s, n);
	return dest;
}

char *strcpy(char *dest, const char *src)
{
	char *d = dest;

	while ((*d++ = *src++) != '\0')
		;
	return dest;
}

char *strncpy(char *dest, const char *src, size_t count)
{
	size_t i = 0;

	for (; i < count && src[i]; i++)
		dest[i] = src[i];
	for (; i < count; i++)
		dest[i] = '\0';
	return dest;
}
EXPORT_SYMBOL(strncpy);

char *strcat(char *dest, const char *src)
{
	strcpy(dest + strlen(dest), src);
	return dest;
}

char *strncat(char *dest, const char *src, size_t count)
{
	char *d = dest + strlen(dest);

	while (count-- && *src)
		*d++ = *src++;
	*d = '\0';
	return dest;
}

int strcmp(const char *cs, const char *ct)
{
	const unsigned char *a = (const unsigned char *)cs, *b = (const unsigned char *)ct;

	for (;; a++, b++) {
		if (*a != *b)
			return *a < *b ? -1 : 1;
		if (!*a)
			return 0;
	}
}
EXPORT_SYMBOL(strcmp);

int strncmp(const char *cs, const char *ct, size_t count)
{
	const unsigned char *a = (const unsigned char *)cs, *b = (const unsigned char *)ct;

	for (; count; count--, a++, b++) {
		if (*a != *b)
			return *a < *b ? -1 : 1;
		if (!*a)
			break;
	}
	return 0;
}

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++)
		if (!*s)
			return NULL;
	return (char *)s;
}

notrace size_t strlen(const char *s)
{
	const char *p = s;

	while (*p)
		p++;
	return p - s;
}

size_t strnlen(const char *s, size_t count)
{
	const char *p = s;

	while (count && *p) {
		count--;
		p++;
	}
	return p - s;
}

void *memchr(const void *cs, int c, size_t count)
{
	const unsigned char *p = (const unsigned char *)cs;

	for (; count; count--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return NULL;
}

void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = (unsigned char *)addr;

	for (; size; size--, p++)
		if (*p == (unsigned char)c)
			break;
	return p;
}

char *strstr(const char *cs, const char *ct)
{
	size_t len = strlen(ct);

	if (!len)
		return (char *)cs;
	for (; *cs; cs++)
		if (*cs == *ct && !strncmp(cs, ct, len))
			return (char *)cs;
	return NULL;
}
