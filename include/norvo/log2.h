// Base-2 logarithms and powers of two, usable in constant expressions (array sizes, shifts) as
// well as at run time. Each works on the full width of its argument's type, so a 64-bit value is
// never cut to 32 bits on the way in.
#pragma once
#include <norvo/types.h>

#ifdef __cplusplus
// Floor of log2(n); -1 for 0, which callers that step down through a range of values rely on.
template <typename T>
constexpr int ilog2(T n)
{
	if constexpr (sizeof(T) > sizeof(u32))
		return n ? 63 - __builtin_clzll((u64)n) : -1;
	else
		return n ? 31 - __builtin_clz((u32)n) : -1;
}

template <typename T>
constexpr bool is_power_of_2(T n)
{
	return n != 0 && (n & (n - 1)) == 0;
}

// Smallest power of two >= n (1 for 0 and 1); n must not exceed the type's top bit.
template <typename T>
constexpr T roundup_pow_of_two(T n)
{
	return n <= 1 ? T(1) : T(T(1) << (ilog2(T(n - 1)) + 1));
}

// Largest power of two <= n; 0 for 0.
template <typename T>
constexpr T rounddown_pow_of_two(T n)
{
	return n ? T(T(1) << ilog2(n)) : T(0);
}

// Ceiling of log2(n): the order of the smallest power of two that holds n; 0 for 0 and 1.
template <typename T>
constexpr int order_base_2(T n)
{
	return n > 1 ? ilog2(T(n - 1)) + 1 : 0;
}
#endif
