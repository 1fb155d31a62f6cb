// Word-at-a-time zero-byte search shared by the user-string readers (little-endian words).
#pragma once
#include <asm/extable.h>
#include <asm/uaccess.h>
#include <norvo/kernel.h>

// Loads one word of user memory with the access window open; a fault resumes at `fault` through
// the exception table, so that a scanning loop carries no error test of its own.
#define user_string_load_word(val, ptr, fault)                                                  \
	asm goto("1: movl %1, %0\n" _ASM_EXTABLE(1b, %l2)                                      \
		 : "=r"(val)                                                                     \
		 : "m"(*(const unsigned long *)(unsigned long)(ptr))                             \
		 :                                                                               \
		 : fault)

// Non-zero exactly when w holds a zero byte; the lowest set bit is the top bit of the first one.
// Bits above it may be false hits (a 0x01 byte after a zero byte), which is why only the lowest
// counts.
static inline unsigned long user_string_zero_bits(unsigned long w)
{
	return (w - 0x01010101UL) & ~w & 0x80808080UL;
}

// Bytes before the first zero byte.
static inline unsigned long user_string_zero_index(unsigned long bits)
{
	return (unsigned long)__builtin_ctzl(bits) >> 3;
}

// The bytes of a word that lie before a string starting `index` bytes into it (little-endian).
inline constexpr unsigned long user_string_bytes_before[sizeof(unsigned long)] = { 0, 0xff, 0xffff,
										  0xffffff };

// The first word starts up to three bytes before str; those bytes are forced non-zero so they
// cannot end the string, and are taken off every count. The words to read, ceil(max / 4) of them,
// are fixed before the loop, so that a word costs one bound test beside the zero test. The mask
// comes from a table rather than a shift, which would tie up ecx and push the loop's state onto
// the stack.
static __always_inline long __user_strnlen(const char __user *str, long count, unsigned long max)
{
	unsigned long align = (unsigned long)str & (sizeof(unsigned long) - 1);
	const unsigned long __user *src = (const unsigned long __user *)(str - align);
	const unsigned long __user *last;
	unsigned long c, zero;

	max += align;
	last = src + (max - 1) / sizeof(unsigned long);
	user_string_load_word(c, src, fault);
	c |= user_string_bytes_before[align];
	while (!(zero = user_string_zero_bits(c))) {
		if (src == last) {
			// Reaching count means "longer than count"; reaching the limit first means
			// no string.
			unsigned long res = (unsigned long)last + sizeof(*last) - (unsigned long)str;

			return res >= (unsigned long)count ? count + 1 : 0;
		}
		++src;
		user_string_load_word(c, src, fault);
	}
	return (long)((unsigned long)src - (unsigned long)str + user_string_zero_index(zero) + 1);
fault:
	return 0;
}

// strnlen_user's body, for the loops that measure string after string (exec's argument copy):
// the length with its NUL, 0 for a fault or a string that starts at or runs into the address
// limit, count + 1 for one longer than count.
static __always_inline long user_strnlen(const char __user *str, long count)
{
	unsigned long max_addr = user_addr_max(), src_addr = (unsigned long)str;
	long ret;

	if (count <= 0)
		return 0;
	if (src_addr >= max_addr)
		return 0;
	unsigned long max = min(max_addr - src_addr, (unsigned long)count);
	stac();
	ret = __user_strnlen(str, count, max);
	clac();
	return ret;
}
