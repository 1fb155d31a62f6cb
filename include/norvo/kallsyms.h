// The image's own symbol table: address to name and back, and the text-address predicates that
// stack walkers and reports rely on.
#pragma once
#include <norvo/types.h>

#define KSYM_NAME_LEN 128
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s]") + (KSYM_NAME_LEN - 1) + 2 * (32 * 3 / 10) + \
			 (60 - 1) + 1)

struct module;

struct stack_trace {
	unsigned int nr_entries, max_entries;
	unsigned long *entries;
	int skip;
};

extern "C" {
extern const unsigned long kallsyms_addresses[];
extern const unsigned long kallsyms_num_syms;
extern const u8 kallsyms_names[];
extern const unsigned long kallsyms_markers[];
extern const u8 kallsyms_token_table[];
extern const u16 kallsyms_token_index[];

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf);
// A walk that looks up addresses in rising order (ftrace's records against a pattern): each
// lookup goes on from the symbol the last one found instead of searching and counting its way
// into the names from a marker again, which made a pass over every traced function cost a few
// hundred instructions a function. Any address works; one below the last starts afresh.
struct kallsyms_cursor {
	unsigned long pos;	// the last symbol found, kallsyms_num_syms before the first
	unsigned int off;	// its entry in kallsyms_names
};
void kallsyms_cursor_init(struct kallsyms_cursor *cur);
// kallsyms_lookup's result, name and module for `addr`.
const char *kallsyms_lookup_next(struct kallsyms_cursor *cur, unsigned long addr, char **modname,
				 char *namebuf);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				 unsigned long *offset);
int lookup_symbol_name(unsigned long addr, char *symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			char *modname, char *name);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
			    void *data);
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
void __print_symbol(const char *fmt, unsigned long address);

int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);

void print_stack_trace(const struct stack_trace *trace, int spaces);
int snprint_stack_trace(char *buf, size_t size, const struct stack_trace *trace, int spaces);
}
