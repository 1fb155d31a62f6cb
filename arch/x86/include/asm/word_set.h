// Tests of a word in memory that another CPU may change.
#pragma once
#include <norvo/compiler.h>

// Whether the word is not zero, by one compare in memory, read once as READ_ONCE reads it: a
// READ_ONCE load goes to a register first, for the test alone.
template <typename T>
static __always_inline bool word_set_once(const T *p)
{
	bool set;

	asm volatile("cmp%z1 $0, %1" : "=@ccnz"(set) : "m"(*p));
	return set;
}
