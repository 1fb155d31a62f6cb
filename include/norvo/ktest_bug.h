// Bug-table entries for tests, in the kernel's suites and in test modules alike.
#pragma once
#include <norvo/bug.h>

// Places a bug-table entry with the given flags on a ud2 that is jumped over, and yields the ud2's
// address.
#define KTEST_BUG_SITE(flags)                                                   \
	({                                                                      \
		unsigned long __addr;                                           \
		asm volatile("jmp 3f\n"                                         \
			     "1:\tud2\n"                                        \
			     ".pushsection __bug_table,\"aw\"\n"                \
			     "2:\t.long 1b, %c1\n"                              \
			     "\t.word %c2, %c3\n"                               \
			     "\t.org 2b + %c4\n"                                \
			     ".popsection\n"                                    \
			     "3:\tmovl $1b, %0"                                 \
			     : "=r"(__addr)                                     \
			     : "i"(__FILE__), "i"(__LINE__), "i"(flags),        \
			       "i"(sizeof(struct bug_entry)));                  \
		__addr;                                                         \
	})
