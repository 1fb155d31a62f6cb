// System sleep and reset: the firmware's reset register decoded and bounded, this machine's S4
// and S5 found through the interpreter, the hibernation hooks of both orderings driven against
// the machine's firmware, and (in suites of their own, as they end the run) the reset and the
// entry into S4.
#include "internal.h"
#include <norvo/acpi.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/mutex.h>
#include <norvo/pci.h>
#include <norvo/reboot.h>
#include <norvo/suspend.h>

// The hibernation core's registered hooks, and its entry into the firmware's state.
extern "C" const struct platform_hibernation_ops *hibernation_ops;
extern "C" int hibernation_platform_enter(void);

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

// QEMU's firmware has \_S5 (type 0 on both chipsets), \_S4 and no \_S1: power-off and
// hibernation are the sleep code's, standby is refused.
static void this_machine_sleep_states(struct ktest *t)
{
	u8 a = 9, b = 9;

	KTEST_EXPECT_EQ(t, acpi_get_sleep_type_data(5, &a, &b), AE_OK);
	KTEST_EXPECT_EQ(t, a, 0);
	KTEST_EXPECT(t, acpi_sleep_state_supported(ACPI_STATE_S5));
	KTEST_EXPECT(t, !acpi_sleep_state_supported(ACPI_STATE_S1));
	KTEST_EXPECT(t, acpi_sleep_state_supported(ACPI_STATE_S4));
	KTEST_EXPECT(t, hibernation_ops == &acpi_hibernation_ops);
	KTEST_EXPECT_EQ(t, acpi_get_sleep_type_data(6, &a, &b), AE_BAD_PARAMETER);
	KTEST_EXPECT(t, pm_power_off && pm_power_off_prepare);
	KTEST_EXPECT_EQ(t, acpi_target_system_state(), (u32)ACPI_STATE_S0);
}

// The GPEs whose enable bit is set in the hardware, as a mask of the first 64.
static u64 gpes_on(void)
{
	u32 n = acpi_current_gpe_count();
	u64 mask = 0;

	for (u32 i = 0; i < n && i < 64; i++) {
		acpi_event_status st = 0;

		if (acpi_get_gpe_status(NULL, i, &st) == AE_OK && (st & ACPI_EVENT_FLAG_ENABLE_SET))
			mask |= 1ull << i;
	}
	return mask;
}

struct acpi_facs_sig {
	char signature[4];
	u32 length;
	u32 hardware_signature;
};

// One hibernation as the core drives the hooks when the image was taken and restored: the
// target and the scan lock held from begin to end, _PTS prepared once (in begin for the old
// ordering), every GPE off from the preparation until the wake, the runtime ones back after it,
// and the hardware signature compared in leave. Then the jump's own pair, which must leave the
// GPEs as they were.
static void hibernation_hooks_drive_the_firmware(struct ktest *t)
{
	static const struct {
		const struct platform_hibernation_ops *ops;
		bool old;
		bool changed;
	} cases[] = {
		{ &acpi_hibernation_ops, false, false },
		{ &acpi_hibernation_ops, false, true },
		{ &acpi_hibernation_ops_old, true, false },
		{ &acpi_hibernation_ops_old, true, true },
	};
	const char *prep = "ACPI: Preparing to enter system sleep state S4";
	const char *changed = "ACPI: Hardware changed while hibernated, success doubtful!";
	const char *woke = "ACPI: Waking up from system sleep state S4";
	u64 phys = acpi_gbl_FADT.Xfacs ? acpi_gbl_FADT.Xfacs : acpi_gbl_FADT.facs;
	struct acpi_facs_sig *facs;
	u64 runtime = gpes_on();
	struct ktest_log log;

	KTEST_ASSERT(t, phys != 0);
	facs = (struct acpi_facs_sig *)acpi_os_map_memory(phys, sizeof(*facs));
	KTEST_ASSERT(t, facs != NULL);
	// Something must be on, or the GPE checks below would show nothing.
	KTEST_EXPECT(t, runtime != 0);
	for (const auto &c : cases) {
		const struct platform_hibernation_ops *ops = c.ops;
		u32 sig = facs->hardware_signature;

		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, ops->begin(), 0);
		KTEST_EXPECT_EQ(t, acpi_target_system_state(), (u32)ACPI_STATE_S4);
		KTEST_EXPECT(t, mutex_is_locked(&acpi_scan_lock));
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, prep), c.old ? 1 : 0);
		KTEST_EXPECT_EQ(t, ops->pre_snapshot(), 0);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, prep), 1);
		KTEST_EXPECT_EQ(t, gpes_on(), 0ull);
		if (c.changed)
			facs->hardware_signature = sig ^ 0x5a5a;
		ops->leave();
		facs->hardware_signature = sig;
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, changed), c.changed ? 1 : 0);
		ops->finish();
		KTEST_EXPECT_EQ(t, acpi_target_system_state(), (u32)ACPI_STATE_S0);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, woke), 1);
		KTEST_EXPECT_EQ(t, gpes_on(), runtime);
		ops->end();
		KTEST_EXPECT(t, !mutex_is_locked(&acpi_scan_lock));

		KTEST_EXPECT_EQ(t, ops->pre_restore(), 0);
		KTEST_EXPECT_EQ(t, gpes_on(), 0ull);
		ops->restore_cleanup();
		KTEST_EXPECT_EQ(t, gpes_on(), runtime);
	}
	// An end after a begin that failed before taking the lock leaves it alone.
	acpi_hibernation_ops.end();
	KTEST_EXPECT(t, !mutex_is_locked(&acpi_scan_lock));
	acpi_os_unmap_memory(facs, sizeof(*facs));
}

KTEST_SUITE(acpi_sleep, KTEST_CASE(reset_register_in_pci_space),
	    KTEST_CASE(this_machine_sleep_states),
	    KTEST_CASE(hibernation_hooks_drive_the_firmware));

// The firmware's S4 through the interpreter: QEMU switches the machine off, as for S5, before the
// call could return.
static void hibernation_entry_ends_the_machine(struct ktest *)
{
	int error;

	lock_system_sleep();
	error = hibernation_platform_enter();
	unlock_system_sleep();
	printk("hibernation entry returned %d\n", error);
}

KTEST_SUITE(crash_acpi_hibernate, KTEST_CASE(hibernation_entry_ends_the_machine));

static void reset_register_resets(struct ktest *)
{
	printk("acpi: resetting through the FADT reset register\n");
	acpi_reboot();
	printk("acpi reset returned\n");
}

KTEST_SUITE(crash_acpi_reboot, KTEST_CASE(reset_register_resets));
