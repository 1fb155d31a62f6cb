// Least common multiple. The product is not checked for overflow: callers pass values whose
// multiple is known to fit.
#pragma once

extern "C" {
// 0 when either argument is 0.
unsigned long lcm(unsigned long a, unsigned long b) __attribute__((const));
// lcm(a, b), or when that is 0 the non-zero one of b and a (b first).
unsigned long lcm_not_zero(unsigned long a, unsigned long b) __attribute__((const));
}
