// ACPI power-off: the \_S5 package as the firmware's AML spells it, what start-up found on this
// machine, and (in a suite of its own, as it ends the run) the switch-off itself.
#include <norvo/ktest.h>
#include <norvo/reboot.h>
#include <norvo/string.h>
#include "poweroff.h"

static void s5_package_forms(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *aml;
		u32 len;
		bool found;
		u32 typ_a, typ_b;
	} cases[] = {
		// Name (_S5_, Package (4) { Zero, Zero, Zero, Zero }), as QEMU's firmware writes it.
		{ "zero ops", "\x10\x08_S5_\x12\x06\x04\x00\x00\x00\x00", 13, true, 0, 0 },
		{ "byte prefixes", "\x08_S5_\x12\x0a\x04\x0a\x07\x0a\x05\x00\x00", 14, true, 7, 5 },
		{ "one op", "\x08_S5_\x12\x06\x04\x01\x00\x00\x00", 11, true, 1, 0 },
		// A two-byte package length.
		{ "long pkglength", "\x08_S5_\x12\x46\x00\x04\x0a\x02\x0a\x03", 13, true, 2, 3 },
		{ "a method, not a package", "\x14\x08_S5_\x00\x00\x00\x00", 10, false, 0, 0 },
		{ "cut off after the type", "\x08_S5_\x12\x06\x04\x0a", 9, false, 0, 0 },
		{ "no _S5_", "\x08_S4_\x12\x06\x04\x00\x00\x00\x00", 11, false, 0, 0 },
	};

	for (const auto &c : cases) {
		u32 a = 99, b = 99;
		bool found = acpi_parse_s5((const u8 *)c.aml, c.len, &a, &b);
		if (found != c.found || (found && (a != c.typ_a || b != c.typ_b)))
			ktest_fail(t, __FILE__, __LINE__, "%s: found %d types %u %u", c.what, found,
				   a, b);
		t->checks++;
	}
}

// QEMU's PC: the firmware puts the PM block at 0x600, S5 is sleep type 0, there is no PM1b.
static void this_machine_can_power_off(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, acpi_s5_state.pm1a_cnt, 0x604);
	KTEST_EXPECT_EQ(t, acpi_s5_state.pm1b_cnt, 0);
	KTEST_EXPECT_EQ(t, acpi_s5_state.typ_a, 0);
	KTEST_EXPECT(t, pm_power_off != NULL);
}

KTEST_SUITE(acpi_poweroff, KTEST_CASE(s5_package_forms), KTEST_CASE(this_machine_can_power_off));

static void power_off_ends_the_machine(struct ktest *)
{
	kernel_power_off();
	printk("power-off returned\n");
}

KTEST_SUITE(crash_power_off, KTEST_CASE(power_off_ends_the_machine));
