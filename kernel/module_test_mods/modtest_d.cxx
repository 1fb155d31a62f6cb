// A module whose initialisation fails: the loader must take it out again completely.
#include "modtest.h"

static int __init modtest_d_init(void)
{
	return -19; // ENODEV
}

static void modtest_d_exit(void)
{
}

MODTEST_RECORD("modtest_d", modtest_d_init, modtest_d_exit);
MODTEST_MODINFO(vermagic, VERMAGIC_STRING);
MODTEST_MODINFO(intree, "Y");
static const struct modversion_info __versions[] __used __section("__versions") = {
	{ 0, "module_layout" },
};
