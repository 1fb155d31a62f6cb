// Atomic operations on atomic64_t (an aligned 64-bit counter), through the CMPXCHG8B routines of
// arch/x86/lib/atomic64_cx8_32.S. Each is a call with its operands in the registers the routine
// names, so a call site needs no frame. Operations that change the counter are full barriers.
#pragma once
#include <norvo/types.h>

#define ATOMIC64_INIT(i) { (i) }

extern "C" {
// Register-only routines: not callable from C by their own signatures.
void atomic64_read_cx8(void);
void atomic64_set_cx8(void);
void atomic64_xchg_cx8(void);
void atomic64_add_return_cx8(void);
void atomic64_sub_return_cx8(void);
void atomic64_inc_return_cx8(void);
void atomic64_dec_return_cx8(void);
void atomic64_dec_if_positive_cx8(void);
void atomic64_add_unless_cx8(void);
void atomic64_inc_not_zero_cx8(void);
}

static __always_inline s64 atomic64_read(const atomic64_t *v)
{
	s64 r;
	asm volatile("call atomic64_read_cx8" : "=&A"(r) : "c"(v) : "memory");
	return r;
}

static __always_inline void atomic64_set(atomic64_t *v, s64 i)
{
	asm volatile("call atomic64_set_cx8"
		     :
		     : "S"(v), "b"((u32)i), "c"((u32)((u64)i >> 32))
		     : "eax", "edx", "memory");
}

static __always_inline s64 atomic64_xchg(atomic64_t *v, s64 n)
{
	s64 o;
	asm volatile("call atomic64_xchg_cx8"
		     : "=&A"(o)
		     : "S"(v), "b"((u32)n), "c"((u32)((u64)n >> 32))
		     : "memory");
	return o;
}

static __always_inline s64 atomic64_add_return(s64 i, atomic64_t *v)
{
	asm volatile("call atomic64_add_return_cx8" : "+A"(i), "+c"(v) : : "memory");
	return i;
}

static __always_inline s64 atomic64_sub_return(s64 i, atomic64_t *v)
{
	asm volatile("call atomic64_sub_return_cx8" : "+A"(i), "+c"(v) : : "memory");
	return i;
}

static __always_inline s64 atomic64_inc_return(atomic64_t *v)
{
	s64 r;
	asm volatile("call atomic64_inc_return_cx8" : "=&A"(r) : "S"(v) : "ebx", "ecx", "memory");
	return r;
}

static __always_inline s64 atomic64_dec_return(atomic64_t *v)
{
	s64 r;
	asm volatile("call atomic64_dec_return_cx8" : "=&A"(r) : "S"(v) : "ebx", "ecx", "memory");
	return r;
}

static __always_inline void atomic64_add(s64 i, atomic64_t *v) { atomic64_add_return(i, v); }
static __always_inline void atomic64_sub(s64 i, atomic64_t *v) { atomic64_sub_return(i, v); }
static __always_inline void atomic64_inc(atomic64_t *v) { atomic64_inc_return(v); }
static __always_inline void atomic64_dec(atomic64_t *v) { atomic64_dec_return(v); }

// value - 1; stored only when it is not negative.
static __always_inline s64 atomic64_dec_if_positive(atomic64_t *v)
{
	s64 r;
	asm volatile("call atomic64_dec_if_positive_cx8"
		     : "=&A"(r)
		     : "S"(v)
		     : "ebx", "ecx", "memory");
	return r;
}

// Adds a unless the counter equals u (all 64 bits compared): 1 if it added, else 0.
static __always_inline int atomic64_add_unless(atomic64_t *v, s64 a, s64 u)
{
	u32 low = (u32)u, high = (u32)((u64)u >> 32);
	asm volatile("call atomic64_add_unless_cx8"
		     : "+A"(a), "+c"(low), "+D"(high)
		     : "S"(v)
		     : "memory");
	return (int)a;
}

static __always_inline int atomic64_inc_not_zero(atomic64_t *v)
{
	int r;
	asm volatile("call atomic64_inc_not_zero_cx8" : "=&a"(r) : "S"(v) : "ecx", "edx", "memory");
	return r;
}
