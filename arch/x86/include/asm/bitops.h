// Single-bit operations on bitmaps in memory. The plain forms are locked read-modify-write
// instructions (safe against other CPUs); the __ forms are not atomic and need the caller's lock.
// Bit numbers may exceed 31: the bt* instructions address the bitmap as a bit string.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

#define BITOP_ADDR(x) "+m"(*(volatile long *)(x))

static __always_inline void set_bit(long nr, volatile unsigned long *addr)
{
	asm volatile("lock; btsl %1,%0" : BITOP_ADDR(addr) : "Ir"(nr) : "memory");
}

static __always_inline void __set_bit(long nr, volatile unsigned long *addr)
{
	asm volatile("btsl %1,%0" : BITOP_ADDR(addr) : "Ir"(nr) : "memory");
}

static __always_inline void clear_bit(long nr, volatile unsigned long *addr)
{
	asm volatile("lock; btrl %1,%0" : BITOP_ADDR(addr) : "Ir"(nr) : "memory");
}

static __always_inline void __clear_bit(long nr, volatile unsigned long *addr)
{
	asm volatile("btrl %1,%0" : BITOP_ADDR(addr) : "Ir"(nr) : "memory");
}

static __always_inline void change_bit(long nr, volatile unsigned long *addr)
{
	asm volatile("lock; btcl %1,%0" : BITOP_ADDR(addr) : "Ir"(nr) : "memory");
}

static __always_inline void __change_bit(long nr, volatile unsigned long *addr)
{
	asm volatile("btcl %1,%0" : BITOP_ADDR(addr) : "Ir"(nr) : "memory");
}

#define __BITOP_TEST(op, lock)                                                          \
	({                                                                              \
		bool __old;                                                             \
		asm volatile(lock op " %2,%1\n\tsetc %0"                                 \
			     : "=qm"(__old), BITOP_ADDR(addr)                           \
			     : "Ir"(nr)                                                 \
			     : "memory", "cc");                                          \
		__old;                                                                  \
	})

static __always_inline bool test_and_set_bit(long nr, volatile unsigned long *addr)
{
	return __BITOP_TEST("btsl", "lock; ");
}

static __always_inline bool __test_and_set_bit(long nr, volatile unsigned long *addr)
{
	return __BITOP_TEST("btsl", "");
}

static __always_inline bool test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	return __BITOP_TEST("btrl", "lock; ");
}

static __always_inline bool __test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	return __BITOP_TEST("btrl", "");
}

static __always_inline bool test_and_change_bit(long nr, volatile unsigned long *addr)
{
	return __BITOP_TEST("btcl", "lock; ");
}

static __always_inline bool __test_and_change_bit(long nr, volatile unsigned long *addr)
{
	return __BITOP_TEST("btcl", "");
}

static __always_inline bool test_bit(long nr, const volatile unsigned long *addr)
{
	return (addr[nr >> 5] >> (nr & 31)) & 1;
}

// Lowest set bit; undefined for 0.
static __always_inline unsigned long __ffs(unsigned long word)
{
	asm("rep; bsf %1,%0" : "=r"(word) : "rm"(word));
	return word;
}

// Lowest clear bit; undefined for ~0.
static __always_inline unsigned long ffz(unsigned long word)
{
	return __ffs(~word);
}

// Highest set bit; undefined for 0.
static __always_inline unsigned long __fls(unsigned long word)
{
	asm("bsr %1,%0" : "=r"(word) : "rm"(word));
	return word;
}

// 1-based forms: 0 for no bit set.
static __always_inline int ffs(int x)
{
	return x ? (int)__ffs((unsigned long)x) + 1 : 0;
}

static __always_inline int fls(int x)
{
	return x ? (int)__fls((unsigned long)x) + 1 : 0;
}

static __always_inline int fls64(u64 x)
{
	u32 h = x >> 32;
	if (h)
		return fls(h) + 32;
	return fls((int)x);
}

extern "C" {
// Population counts. Each keeps every register but its result (eax), so a call site can be
// patched to the processor's popcnt instruction without the compiler knowing.
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
}

// The call is written in assembly so the compiler saves nothing around it, as for popcnt.
static __always_inline unsigned int __arch_hweight32(unsigned int w)
{
	unsigned int res;
	asm("call __sw_hweight32" : "=a"(res) : "a"(w) : "cc");
	return res;
}

static __always_inline unsigned int __arch_hweight16(unsigned int w)
{
	return __arch_hweight32(w & 0xffff);
}

static __always_inline unsigned int __arch_hweight8(unsigned int w)
{
	return __arch_hweight32(w & 0xff);
}

static __always_inline unsigned long __arch_hweight64(u64 w)
{
	return __arch_hweight32((u32)w) + __arch_hweight32((u32)(w >> 32));
}
