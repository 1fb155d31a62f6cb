// System sleep and reset: the firmware's reset register decoded and bounded, this machine's S5
// found through the interpreter, and (in a suite of its own, as it ends the run) the reset.
#include "internal.h"
#include <norvo/ktest.h>
#include <norvo/pci.h>
#include <norvo/reboot.h>

static void reset_register_in_pci_space(struct ktest *t)
{
	static const struct {
		u64 address;
		int err;
		unsigned int devfn;
		int reg;
	} cases[] = {
		{ 0x00000001000200CFull, 0, PCI_DEVFN(1, 2), 0xCF },
		{ 0x0000001F000700FFull, 0, PCI_DEVFN(31, 7), 0xFF },
		// Firmware numbers past what bus 0 has are refused, not folded into other fields.
		{ 0x00000020000000CFull, -EINVAL, 0, 0 },
		{ 0x00000001000800CFull, -EINVAL, 0, 0 },
		{ 0x0000000100020100ull, -EINVAL, 0, 0 },
		{ 0x0000010000020000ull, -EINVAL, 0, 0 },
	};
	for (const auto &c : cases) {
		unsigned int devfn = ~0u;
		int reg = -1;
		int err = acpi_reset_pci_target(c.address, &devfn, &reg);

		KTEST_EXPECT_MSG(t, err == c.err && (err || (devfn == c.devfn && reg == c.reg)),
				 "%#llx: %d devfn %#x reg %#x", (unsigned long long)c.address, err,
				 devfn, reg);
	}
}

// QEMU's firmware has \_S5 (type 0 on both chipsets) and no \_S1: power-off is the sleep
// code's, standby is refused.
static void this_machine_sleep_states(struct ktest *t)
{
	u8 a = 9, b = 9;

	KTEST_EXPECT_EQ(t, acpi_get_sleep_type_data(5, &a, &b), AE_OK);
	KTEST_EXPECT_EQ(t, a, 0);
	KTEST_EXPECT(t, acpi_sleep_state_supported(ACPI_STATE_S5));
	KTEST_EXPECT(t, !acpi_sleep_state_supported(ACPI_STATE_S1));
	KTEST_EXPECT_EQ(t, acpi_get_sleep_type_data(6, &a, &b), AE_BAD_PARAMETER);
	KTEST_EXPECT(t, pm_power_off && pm_power_off_prepare);
	KTEST_EXPECT_EQ(t, acpi_target_system_state(), (u32)ACPI_STATE_S0);
}

KTEST_SUITE(acpi_sleep, KTEST_CASE(reset_register_in_pci_space),
	    KTEST_CASE(this_machine_sleep_states));

static void reset_register_resets(struct ktest *)
{
	printk("acpi: resetting through the FADT reset register\n");
	acpi_reboot();
	printk("acpi reset returned\n");
}

KTEST_SUITE(crash_acpi_reboot, KTEST_CASE(reset_register_resets));
