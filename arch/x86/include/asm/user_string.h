// Word-at-a-time zero-byte search shared by the user-string readers (little-endian words).
#pragma once
#include <asm/extable.h>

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
