// Atomic counters: the architecture's operations plus the generic forms built on them.
#pragma once
#include <asm/atomic.h>

// Adds a to v unless v was u; true when it added.
static __always_inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
	return __atomic_add_unless(v, a, u) != u;
}

#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)

// Decrements v unless that would make it negative; returns the decremented value either way.
static __always_inline int atomic_dec_if_positive(atomic_t *v)
{
	int c = atomic_read(v), old, dec;
	for (;;) {
		dec = c - 1;
		if (unlikely(dec < 0))
			break;
		old = atomic_cmpxchg(v, c, dec);
		if (likely(old == c))
			break;
		c = old;
	}
	return dec;
}
