// Bit numbering, bit searches and population counts for arrays of unsigned long (32 bits):
// bit n lives in word n / 32 at position n % 32.
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>
#include <asm/bitops.h>

#define BITS_PER_BYTE 8
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr) DIV_ROUND_UP(nr, BITS_PER_BYTE * sizeof(long))
#define GENMASK(h, l) (((~0UL) << (l)) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l) (((~0ULL) << (l)) & (~0ULL >> (BITS_PER_LONG_LONG - 1 - (h))))

extern "C" {
// Each returns the bit number found, or size when there is none (also for offset >= size).
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
}

#define for_each_set_bit(bit, addr, size)                                      \
	for ((bit) = find_first_bit((addr), (size)); (bit) < (size);           \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_set_bit_from(bit, addr, size)                                 \
	for ((bit) = find_next_bit((addr), (size), (bit)); (bit) < (size);     \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                                    \
	for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);      \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit_from(bit, addr, size)                               \
	for ((bit) = find_next_zero_bit((addr), (size), (bit)); (bit) < (size); \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

static __always_inline unsigned int hweight8(unsigned int w)
{
	return __arch_hweight8(w);
}
static __always_inline unsigned int hweight16(unsigned int w)
{
	return __arch_hweight16(w);
}
static __always_inline unsigned int hweight32(unsigned int w)
{
	return __arch_hweight32(w);
}
static __always_inline unsigned long hweight64(u64 w)
{
	return __arch_hweight64(w);
}
static __always_inline unsigned long hweight_long(unsigned long w)
{
	return hweight32(w);
}

static inline u32 rol32(u32 word, unsigned int shift)
{
	return (word << (shift & 31)) | (word >> ((-shift) & 31));
}
static inline u32 ror32(u32 word, unsigned int shift)
{
	return (word >> (shift & 31)) | (word << ((-shift) & 31));
}
static inline u16 rol16(u16 word, unsigned int shift)
{
	return (u16)((word << (shift & 15)) | (word >> ((-shift) & 15)));
}
static inline u16 ror16(u16 word, unsigned int shift)
{
	return (u16)((word >> (shift & 15)) | (word << ((-shift) & 15)));
}
static inline u8 rol8(u8 word, unsigned int shift)
{
	return (u8)((word << (shift & 7)) | (word >> ((-shift) & 7)));
}
static inline u8 ror8(u8 word, unsigned int shift)
{
	return (u8)((word >> (shift & 7)) | (word << ((-shift) & 7)));
}

// Sign-extends value from bit index (0-based) upwards.
static inline s32 sign_extend32(u32 value, int index)
{
	u8 shift = 31 - index;
	return (s32)(value << shift) >> shift;
}

static inline unsigned int fls_long(unsigned long l)
{
	return fls((int)l);
}

static inline unsigned long __ffs64(u64 word)
{
	if ((u32)word == 0)
		return __ffs((u32)(word >> 32)) + 32;
	return __ffs((unsigned long)word);
}

// log2 rounded up: the order of the smallest power of two >= count.
static inline int get_count_order(unsigned int count)
{
	int order = fls((int)count) - 1;
	if (count & (count - 1))
		order++;
	return order;
}

static inline int get_bitmask_order(unsigned int count)
{
	return fls((int)count);
}
