// Atomic counters of the width of a long: on this 32-bit architecture the int-sized operations.
#pragma once
#include <norvo/atomic.h>

typedef atomic_t atomic_long_t;

#define ATOMIC_LONG_INIT(i) { (int)(i) }

static __always_inline long atomic_long_read(const atomic_long_t *l) { return atomic_read(l); }
static __always_inline void atomic_long_set(atomic_long_t *l, long i) { atomic_set(l, (int)i); }
static __always_inline void atomic_long_add(long i, atomic_long_t *l) { atomic_add((int)i, l); }
static __always_inline void atomic_long_sub(long i, atomic_long_t *l) { atomic_sub((int)i, l); }
static __always_inline void atomic_long_inc(atomic_long_t *l) { atomic_inc(l); }
static __always_inline void atomic_long_dec(atomic_long_t *l) { atomic_dec(l); }
static __always_inline bool atomic_long_sub_and_test(long i, atomic_long_t *l)
{
	return atomic_sub_and_test((int)i, l);
}
static __always_inline bool atomic_long_dec_and_test(atomic_long_t *l) { return atomic_dec_and_test(l); }
static __always_inline long atomic_long_add_return(long i, atomic_long_t *l)
{
	return atomic_add_return((int)i, l);
}
static __always_inline bool atomic_long_inc_not_zero(atomic_long_t *l) { return atomic_inc_not_zero(l); }
