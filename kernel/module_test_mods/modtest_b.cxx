// A module that depends on modtest_a: an absolute reference to its variable, a relative call to
// its function and to a kernel function, checked by its own init function.
#include "modtest.h"
#include <norvo/errno.h>

extern "C" {
extern int modtest_a_calls;
int modtest_a_value(void);
int modtest_b_seen;
}

static int __init modtest_b_init(void)
{
	module_layout();
	int before = modtest_a_calls;
	modtest_b_seen = modtest_a_value();
	return modtest_a_calls == before + 1 ? 0 : -EINVAL;
}

static void modtest_b_exit(void)
{
}

MODTEST_EXPORTS(MODTEST_SYM(modtest_b_seen));
MODTEST_CRCS(0x3333);
MODTEST_RECORD("modtest_b", modtest_b_init, modtest_b_exit);
MODTEST_MODINFO(vermagic, VERMAGIC_STRING);
MODTEST_MODINFO(intree, "Y");
static const struct modversion_info __versions[] __used __section("__versions") = {
	{ 0, "module_layout" },
	{ 0x2222, "modtest_a_calls" },
	{ 0x1111, "modtest_a_value" },
};
