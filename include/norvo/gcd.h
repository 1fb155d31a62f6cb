// Greatest common divisor.
#pragma once

extern "C" {
// gcd(a, 0) = a; gcd(0, 0) = 0.
unsigned long gcd(unsigned long a, unsigned long b) __attribute__((const));
}
