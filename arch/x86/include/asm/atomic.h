// Atomic operations on atomic_t (a 32-bit counter), built on locked instructions.
//
// Operations that return a value are full memory barriers; atomic_read/atomic_set are plain
// single accesses and order nothing.
#pragma once
#include <norvo/types.h>
#include <asm/cmpxchg.h>
#include <asm/barrier.h>

#define ATOMIC_INIT(i) { (i) }

static __always_inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
static __always_inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }

static __always_inline void atomic_add(int i, atomic_t *v)
{
	asm volatile(LOCK_PREFIX "addl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory", "cc");
}

static __always_inline void atomic_sub(int i, atomic_t *v)
{
	asm volatile(LOCK_PREFIX "subl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory", "cc");
}

static __always_inline void atomic_inc(atomic_t *v)
{
	asm volatile(LOCK_PREFIX "incl %0" : "+m"(v->counter) : : "memory", "cc");
}

static __always_inline void atomic_dec(atomic_t *v)
{
	asm volatile(LOCK_PREFIX "decl %0" : "+m"(v->counter) : : "memory", "cc");
}

// True when the result of subtracting i is zero.
static __always_inline bool atomic_sub_and_test(int i, atomic_t *v)
{
	bool z;
	asm volatile(LOCK_PREFIX "subl %2, %0" : "+m"(v->counter), "=@ccz"(z) : "ir"(i) : "memory");
	return z;
}

static __always_inline bool atomic_dec_and_test(atomic_t *v)
{
	bool z;
	asm volatile(LOCK_PREFIX "decl %0" : "+m"(v->counter), "=@ccz"(z) : : "memory");
	return z;
}

static __always_inline bool atomic_inc_and_test(atomic_t *v)
{
	bool z;
	asm volatile(LOCK_PREFIX "incl %0" : "+m"(v->counter), "=@ccz"(z) : : "memory");
	return z;
}

// True when the result of adding i is negative.
static __always_inline bool atomic_add_negative(int i, atomic_t *v)
{
	bool s;
	asm volatile(LOCK_PREFIX "addl %2, %0" : "+m"(v->counter), "=@ccs"(s) : "ir"(i) : "memory");
	return s;
}

static __always_inline int atomic_add_return(int i, atomic_t *v) { return i + xadd(&v->counter, i); }
static __always_inline int atomic_sub_return(int i, atomic_t *v) { return atomic_add_return(-i, v); }
#define atomic_inc_return(v) atomic_add_return(1, v)
#define atomic_dec_return(v) atomic_sub_return(1, v)

static __always_inline int atomic_cmpxchg(atomic_t *v, int old, int n) { return cmpxchg(&v->counter, old, n); }
static __always_inline int atomic_xchg(atomic_t *v, int n) { return xchg(&v->counter, n); }

// Adds a to v unless v was u; returns the old value.
static __always_inline int __atomic_add_unless(atomic_t *v, int a, int u)
{
	int c = atomic_read(v), old;
	for (;;) {
		if (unlikely(c == u))
			break;
		old = atomic_cmpxchg(v, c, c + a);
		if (likely(old == c))
			break;
		c = old;
	}
	return c;
}

static __always_inline void atomic_or(int i, atomic_t *v)
{
	asm volatile(LOCK_PREFIX "orl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory", "cc");
}

static __always_inline void atomic_and(int i, atomic_t *v)
{
	asm volatile(LOCK_PREFIX "andl %1, %0" : "+m"(v->counter) : "ir"(i) : "memory", "cc");
}
