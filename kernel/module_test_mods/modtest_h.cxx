// A module that carries a trace event of its own: the registry adds it when the module comes and
// removes it when the module goes.
#include "modtest.h"
#define CREATE_TRACE_POINTS
#include "modtest_h_events.h"

extern "C" {
void modtest_h_fire(int level);
}

noinline void modtest_h_fire(int level)
{
	trace_modtest_h_ev(level);
}

static int __init modtest_h_init(void)
{
	return 0;
}

static void modtest_h_exit(void)
{
}

MODTEST_EXPORTS(MODTEST_SYM(modtest_h_fire));
MODTEST_CRCS(0x4567);
MODTEST_RECORD("modtest_h", modtest_h_init, modtest_h_exit);
MODTEST_MODINFO(vermagic, VERMAGIC_STRING);
MODTEST_MODINFO(intree, "Y");
static const struct modversion_info __versions[] __used __section("__versions") = {
	{ 0, "module_layout" },
};
