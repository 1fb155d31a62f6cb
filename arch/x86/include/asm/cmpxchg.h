// Exchange, compare-and-exchange and exchange-and-add on 1, 2 and 4 byte objects.
//
// Every form carries the lock prefix: the kernel may run on several CPUs, and a locked operation
// is also a full memory barrier, which callers of these primitives rely on.
#pragma once
#include <norvo/types.h>

#define LOCK_PREFIX "lock; "

#ifdef __cplusplus
template <typename T>
static __always_inline T __xchg_op(volatile T *ptr, T v)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "xchg of an unsupported size");
	// xchg with a memory operand is locked by the processor itself.
	if constexpr (sizeof(T) == 1)
		asm volatile("xchgb %b0, %1" : "+q"(v), "+m"(*ptr) : : "memory");
	else if constexpr (sizeof(T) == 2)
		asm volatile("xchgw %w0, %1" : "+r"(v), "+m"(*ptr) : : "memory");
	else
		asm volatile("xchgl %0, %1" : "+r"(v), "+m"(*ptr) : : "memory");
	return v;
}

template <typename T>
static __always_inline T __cmpxchg_op(volatile T *ptr, T old, T v)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "cmpxchg of an unsupported size");
	T ret;
	if constexpr (sizeof(T) == 1)
		asm volatile(LOCK_PREFIX "cmpxchgb %2, %1" : "=a"(ret), "+m"(*ptr) : "q"(v), "0"(old) : "memory", "cc");
	else if constexpr (sizeof(T) == 2)
		asm volatile(LOCK_PREFIX "cmpxchgw %2, %1" : "=a"(ret), "+m"(*ptr) : "r"(v), "0"(old) : "memory", "cc");
	else
		asm volatile(LOCK_PREFIX "cmpxchgl %2, %1" : "=a"(ret), "+m"(*ptr) : "r"(v), "0"(old) : "memory", "cc");
	return ret;
}

template <typename T>
static __always_inline T __xadd_op(volatile T *ptr, T inc)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "xadd of an unsupported size");
	if constexpr (sizeof(T) == 1)
		asm volatile(LOCK_PREFIX "xaddb %b0, %1" : "+q"(inc), "+m"(*ptr) : : "memory", "cc");
	else if constexpr (sizeof(T) == 2)
		asm volatile(LOCK_PREFIX "xaddw %w0, %1" : "+r"(inc), "+m"(*ptr) : : "memory", "cc");
	else
		asm volatile(LOCK_PREFIX "xaddl %0, %1" : "+r"(inc), "+m"(*ptr) : : "memory", "cc");
	return inc;
}

// xchg(ptr, v): stores v, returns the old value. cmpxchg(ptr, old, new): stores new only when the
// value was old; returns the value found. xadd(ptr, inc): adds, returns the old value.
#define xchg(ptr, v) __xchg_op((ptr), (__typeof__(*(ptr)))(v))
#define cmpxchg(ptr, old, v) __cmpxchg_op((ptr), (__typeof__(*(ptr)))(old), (__typeof__(*(ptr)))(v))
#define xadd(ptr, inc) __xadd_op((ptr), (__typeof__(*(ptr)))(inc))
#endif
