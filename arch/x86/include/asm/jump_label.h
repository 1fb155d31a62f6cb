// A static-key site: the 5-byte no-op the build writes, and its jump-table entry.
#pragma once
#include <asm/nops.h>

#define JUMP_LABEL_NOP_SIZE 5

struct static_key;

static __always_inline bool arch_static_branch(struct static_key *key)
{
	asm goto("1:\n\t"
		 ".byte 0x3e, 0x8d, 0x74, 0x26, 0x00\n\t"
		 ".pushsection __jump_table, \"aw\"\n\t"
		 ".balign 4\n\t"
		 ".long 1b, %l[l_yes], %c0\n\t"
		 ".popsection"
		 : : "i"(key) : : l_yes);
	return false;
l_yes:
	return true;
}
