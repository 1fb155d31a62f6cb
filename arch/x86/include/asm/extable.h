// Exception-table records: for each kernel instruction that may fault and must go on, where it
// resumes. Both fields are offsets from themselves, so the table needs no relocation.
#pragma once

// A fix-up of the user-access-error class carries this bias in its fixup field; the fault then
// also sets thread_info.uaccess_err.
#define EXTABLE_UACCESS_ERR_BIAS 0x7ffffff0

#ifdef __ASSEMBLER__
#define _ASM_EXTABLE(from, to)		\
	.pushsection "__ex_table", "a";	\
	.balign 4;			\
	.long (from) - .;		\
	.long (to) - .;			\
	.popsection
#define _ASM_EXTABLE_EX(from, to) _ASM_EXTABLE(from, (to) + EXTABLE_UACCESS_ERR_BIAS)
#else
#define _ASM_EXTABLE(from, to)			\
	" .pushsection \"__ex_table\",\"a\"\n"	\
	" .balign 4\n"				\
	" .long (" #from ") - .\n"		\
	" .long (" #to ") - .\n"		\
	" .popsection\n"
#define _ASM_EXTABLE_EX(from, to) _ASM_EXTABLE(from, (to) + 0x7ffffff0)

#include <norvo/types.h>

struct exception_table_entry {
	int insn, fixup;
};
static_assert(sizeof(struct exception_table_entry) == 8);

struct pt_regs;

static inline unsigned long ex_insn_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}
static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}

extern "C" {
int fixup_exception(struct pt_regs *regs);
int early_fixup_exception(unsigned long *ip);
const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
						   const struct exception_table_entry *last,
						   unsigned long value);
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
int cmp_ex(const void *a, const void *b);
extern int main_extable_sort_needed;
}
#endif
