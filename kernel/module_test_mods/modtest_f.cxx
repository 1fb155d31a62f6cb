// A module that carries a tracepoint of its own: the loader lists it for the tracepoint clients.
#include "modtest.h"
#include <norvo/tracepoint.h>

DECLARE_TRACE(modtest_f_point, TP_PROTO(int value), TP_ARGS(value));
DEFINE_TRACE(modtest_f_point);

static int __init modtest_f_init(void)
{
	return 0;
}

static void modtest_f_exit(void)
{
}

MODTEST_RECORD("modtest_f", modtest_f_init, modtest_f_exit);
MODTEST_MODINFO(vermagic, VERMAGIC_STRING);
MODTEST_MODINFO(intree, "Y");
static const struct modversion_info __versions[] __used __section("__versions") = {
	{ 0, "module_layout" },
};
