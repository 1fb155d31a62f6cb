// Exported symbols: the names a module may link against, with the version CRC of each.
//
// Every export puts one `kernel_symbol` in a section of its own, "___ksymtab+NAME", and its CRC in
// "___kcrctab+NAME". The kernel's linker script (and the module link) gathers them sorted by
// section name, so that the export table comes out in byte order of the names, which the loader's
// binary search needs, and the CRC table stays parallel to it without a post-link pass.
//
// A CRC is the absolute symbol __crc_NAME, computed by the build from the symbol's declaration
// (tools/symvers.py); an export whose declaration the build cannot find fails the link.
#pragma once
#include <norvo/compiler.h>

extern "C" {

struct kernel_symbol {
	unsigned long value;
	const char *name;
};
static_assert(sizeof(struct kernel_symbol) == 8, "export table entries are 8 bytes");

// The kernel's tables; the unused pair is empty in this build.
extern const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const struct kernel_symbol __start___ksymtab_unused[], __stop___ksymtab_unused[];
extern const unsigned long __start___kcrctab[], __start___kcrctab_unused[];

struct module;
} // extern "C"

// The module being built, for the owner fields of the tables it registers; built-in code has none.
#ifdef MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)0)
#endif

#define __EXPORT_SYMBOL(sym, sec)                                                               \
	extern "C" const char __crc_##sym[];                                                    \
	static const char __kstrtab_##sym[] __used __section("__ksymtab_strings")              \
		__aligned(1) = #sym;                                                            \
	static const struct kernel_symbol __ksymtab_##sym __used                                \
		__section("___ksymtab" sec "+" #sym) = { (unsigned long)&sym, __kstrtab_##sym }; \
	static const unsigned long __kcrctab_##sym __used                                       \
		__section("___kcrctab" sec "+" #sym) = (unsigned long)__crc_##sym

// Licence-restricted exports share the normal table: the loader knows no licence classes.
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "")
#define EXPORT_UNUSED_SYMBOL(sym) __EXPORT_SYMBOL(sym, "_unused")
