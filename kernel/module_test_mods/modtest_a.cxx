// A module that exports a function and a variable, keeps state in data and bss, and has an
// init function in the init area.
#include "modtest.h"

extern "C" {
int modtest_a_calls;
int modtest_a_bss[64];
int modtest_a_value(void);
}

int modtest_a_value(void)
{
	return 42 + modtest_a_calls++;
}

static int __init modtest_a_init(void)
{
	modtest_a_bss[63] = 7;
	return 0;
}

static void modtest_a_exit(void)
{
}

MODTEST_EXPORTS(MODTEST_SYM(modtest_a_calls), MODTEST_SYM(modtest_a_value));
MODTEST_CRCS(0x2222, 0x1111);
MODTEST_RECORD("modtest_a", modtest_a_init, modtest_a_exit);
MODTEST_MODINFO(vermagic, VERMAGIC_STRING);
MODTEST_MODINFO(intree, "Y");
MODTEST_MODINFO(license, "GPL");
static const struct modversion_info __versions[] __used __section("__versions") = {
	{ 0, "module_layout" },
};
