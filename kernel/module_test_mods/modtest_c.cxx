// A module with text, read-only data and data, and no exit function: for the page protections,
// for a module that only a forced removal takes out, and for a warning raised in module code.
#include "modtest.h"
#include <norvo/ktest_bug.h>

extern "C" {
int modtest_c_text(void);
unsigned long modtest_c_warn(void);
extern const int modtest_c_ro[256];
unsigned int modtest_c_data[4] = { 0xc3c3c3c3, 0xc3c3c3c3, 0xc3c3c3c3, 0xc3c3c3c3 };
}

const int modtest_c_ro[256] = { 1, 2, 3 };

int modtest_c_text(void)
{
	return modtest_c_ro[0];
}

// A warning check in module code (never executed): its report must come from the module's own
// bug table.
unsigned long modtest_c_warn(void)
{
	return KTEST_BUG_SITE(BUGFLAG_TAINT(9));
}

static int __init modtest_c_init(void)
{
	return 0;
}

MODTEST_EXPORTS(MODTEST_SYM(modtest_c_data), MODTEST_SYM(modtest_c_ro), MODTEST_SYM(modtest_c_text),
		MODTEST_SYM(modtest_c_warn));
MODTEST_CRCS(0x4444, 0x6666, 0x7777, 0x8888);
MODTEST_RECORD("modtest_c", modtest_c_init, nullptr);
MODTEST_MODINFO(vermagic, VERMAGIC_STRING);
MODTEST_MODINFO(intree, "Y");
static const struct modversion_info __versions[] __used __section("__versions") = {
	{ 0, "module_layout" },
};
