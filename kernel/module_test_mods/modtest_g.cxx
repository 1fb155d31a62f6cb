// A module with static-key sites: for a key of the image and for a key of its own, in its text
// and in its init code.
#include "modtest.h"
#include <norvo/jump_label.h>

extern "C" {
extern struct static_key modtest_image_key;
struct static_key modtest_g_key = STATIC_KEY_INIT_TRUE;
int modtest_g_init_saw;
int modtest_g_branches(void);
}

// Bit 0: the image's key is on; bit 1: the module's own key is on.
noinline int modtest_g_branches(void)
{
	return (static_key_false(&modtest_image_key) ? 1 : 0) | (static_key_true(&modtest_g_key) ? 2 : 0);
}

static int __init modtest_g_init(void)
{
	modtest_g_init_saw = static_key_false(&modtest_image_key) ? 1 : 0;
	return 0;
}

static void modtest_g_exit(void)
{
}

MODTEST_EXPORTS(MODTEST_SYM(modtest_g_branches), MODTEST_SYM(modtest_g_init_saw), MODTEST_SYM(modtest_g_key));
MODTEST_CRCS(0x1234, 0x2345, 0x3456);
MODTEST_RECORD("modtest_g", modtest_g_init, modtest_g_exit);
MODTEST_MODINFO(vermagic, VERMAGIC_STRING);
MODTEST_MODINFO(intree, "Y");
static const struct modversion_info __versions[] __used __section("__versions") = {
	{ 0, "module_layout" },
};
