// Wake-up set-up at object creation (tools/aml_vectors.py, table "wake"): a device wakes at run
// time exactly when its GPE has a handler, every _PRW GPE is marked for wake, and the buttons
// are wake-capable with their S5 lowered to S4 (but for the power button).
#include "internal.h"
#include "acpi_test.h"
#include "../../platform/acpica/aml_kit.h"
#include <norvo/acpi.h>
#include <norvo/ktest.h>
#include <norvo/platform_device.h>

AML_TEST_TABLE(wake);

#define HANDLED_GPE 0x0E

static u32 gpe_handler(acpi_handle, u32, void *)
{
	return ACPI_INTERRUPT_HANDLED;
}

static void drop_platform_devices(struct acpi_device *adev)
{
	while (adev->physical_node_count) {
		struct acpi_device_physical_node *pn = list_first_entry(
			&adev->physical_node_list, struct acpi_device_physical_node, node);

		if (pn->dev->bus != &platform_bus_type)
			break;
		platform_device_unregister(to_platform_device(pn->dev));
	}
}

static void run_wake_follows_the_gpe(struct ktest *t)
{
	acpi_handle h;

	acpi_scan_init();
	KTEST_ASSERT(t, acpi_current_gpe_count() > HANDLED_GPE);
	KTEST_ASSERT(t, acpi_install_gpe_handler(NULL, HANDLED_GPE, ACPI_GPE_EDGE_TRIGGERED,
						 gpe_handler, NULL) == AE_OK);
	KTEST_ASSERT(t, aml_kit_load(t, aml_wake));
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\NVW0", &h) == AE_OK);
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();

	static const struct {
		const char *path;
		u64 gpe, sleep_state;
		bool run_wake, marked, capable;
	} cases[] = {
		{ "\\NVW0.HND", HANDLED_GPE, 3, true, true, false },
		{ "\\NVW0.NOH", 0x0D, 3, false, true, false },
		// A GPE no block has: valid as firmware said it, but nothing to wake from.
		{ "\\NVW0.FAR", 0xFF, 3, false, false, false },
		{ "\\NVW0.LID", 0x0C, 4, true, true, true },
	};
	for (const auto &c : cases) {
		struct acpi_device *adev = acpi_test_adev(c.path);
		acpi_event_status status = 0;

		KTEST_EXPECT_MSG(t, adev, "%s has no object", c.path);
		if (!adev)
			continue;
		KTEST_EXPECT(t, adev->wakeup.flags.valid && adev->wakeup.gpe_number == c.gpe);
		KTEST_EXPECT_MSG(t, adev->wakeup.sleep_state == c.sleep_state, "%s: S%llu", c.path,
				 (unsigned long long)adev->wakeup.sleep_state);
		KTEST_EXPECT_MSG(t, !!adev->wakeup.flags.run_wake == c.run_wake, "%s: run_wake %d",
				 c.path, adev->wakeup.flags.run_wake);
		if (c.marked) {
			KTEST_EXPECT_EQ(t, acpi_get_gpe_status(NULL, (u32)c.gpe, &status), AE_OK);
			KTEST_EXPECT_MSG(t, status & ACPI_EVENT_FLAG_WAKE_ENABLED,
					 "%s: GPE %#llx not marked", c.path, (unsigned long long)c.gpe);
		}
		if (c.capable)
			KTEST_EXPECT_MSG(t, adev->dev.power.can_wakeup, "%s not wake-capable", c.path);
	}

	for (const auto &c : cases) {
		struct acpi_device *adev = acpi_test_adev(c.path);

		if (adev)
			drop_platform_devices(adev);
	}
	KTEST_EXPECT(t, !acpi_unload_parent_table(h));
	acpi_scan_flush_removals();
	acpi_remove_gpe_handler(NULL, HANDLED_GPE, gpe_handler);
}

KTEST_SUITE(acpi_scan_wakeup, KTEST_CASE(run_wake_follows_the_gpe));
