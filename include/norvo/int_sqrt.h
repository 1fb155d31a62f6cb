// Integer square root.
#pragma once

extern "C" {
// The largest r with r * r <= x.
unsigned long int_sqrt(unsigned long x) __attribute__((const));
}
