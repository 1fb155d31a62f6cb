// What the loader's test modules share: the record, the version magic and the export entries the
// module build will later generate. Each module fills these by hand so that a test can see exactly
// which section carries what.
#pragma once
#include <norvo/module.h>
#include <norvo/init.h>

#define MODTEST_RECORD(modname, initfn, exitfn)                                                  \
	extern "C" struct module __this_module;                                                  \
	struct module __this_module __used __section(".gnu.linkonce.this_module") = {            \
		.name = modname, .init = initfn, .exit = exitfn }

#define MODTEST_MODINFO(tag, text)                                                              \
	static const char __modinfo_##tag[] __used __section(".modinfo") __aligned(1) = #tag "=" text

// The export table and its CRCs, one array each so that the entries stay in the given order:
// the loader searches them by name, so callers list them sorted.
#define MODTEST_EXPORTS(...)                                                                     \
	static const struct kernel_symbol __ksymtab[] __used __section("__ksymtab")              \
		__aligned(4) = { __VA_ARGS__ }
#define MODTEST_CRCS(...)                                                                        \
	static const unsigned long __kcrctab[] __used __section("__kcrctab") __aligned(4) = {    \
		__VA_ARGS__ }
#define MODTEST_SYM(sym) { (unsigned long)&sym, #sym }
