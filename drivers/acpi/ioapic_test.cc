// Hot-plug IO-APICs below a host bridge's object (tools/aml_vectors.py, table "ioapic"): which
// objects are IO-APICs, that one at the static tables' GSI base is only remembered, that a bad
// one fails the bridge's add without stopping the others, that a second add registers nothing
// twice, and that removal leaves the machine's own IO-APIC in place.
#include "internal.h"
#include "acpi_test.h"
#include "../../platform/acpica/aml_kit.h"
#include <acpi/acpi_drivers.h>
#include <norvo/ioport.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <asm/io_apic.h>
#include <norvo/pci-acpi.h>

AML_TEST_TABLE(ioapic);

static void bridge_ioapics(struct ktest *t)
{
	acpi_handle h;

	acpi_scan_init();
	KTEST_ASSERT(t, aml_kit_load(t, aml_ioapic));
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\NVI0", &h) == AE_OK);
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();
	struct acpi_device *adev = acpi_test_adev("\\NVI0");
	KTEST_ASSERT(t, adev);
	struct acpi_pci_root root = {};
	root.device = adev;
	int before = nr_ioapics;
	struct ktest_log r;

	// The two at GSI 0 are remembered, the one-pin chip is registered, the two bad ones fail
	// the add without stopping the others, the rest are skipped.
	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, acpi_ioapic_add(&root), -ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, ", GSI 0"), 2);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, "IOAPIC at [mem 0xfeb90000-0xfeb90fff], GSI 72"),
			1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, "\\NVI0.IOA1: failed to get resource"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, "\\NVI0.IOA4: failed to register IOAPIC"), 1);
	KTEST_EXPECT_EQ(t, nr_ioapics, before + 1);
	KTEST_EXPECT(t, mp_ioapic_registered(0x48));
	// The failed one's window went back; the registered one holds its own.
	struct resource *res = request_mem_region(0xFEBA0000, 0x1000, "ioapic-test");
	KTEST_EXPECT(t, res);
	if (res)
		release_mem_region(0xFEBA0000, 0x1000);
	KTEST_EXPECT(t, !request_mem_region(0xFEB90000, 0x1000, "ioapic-test"));

	// A second add of the bridge registers nothing twice.
	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, acpi_ioapic_add(&root), -ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&r, ", GSI "), 0);
	KTEST_EXPECT_EQ(t, nr_ioapics, before + 1);

	// Removal unregisters what the bridge added and leaves the machine's IO-APIC serving GSI 0.
	KTEST_EXPECT_EQ(t, acpi_ioapic_remove(&root), 0);
	KTEST_EXPECT(t, mp_ioapic_registered(0) && !mp_ioapic_registered(0x48));
	res = request_mem_region(0xFEB90000, 0x1000, "ioapic-test");
	KTEST_EXPECT(t, res);
	if (res)
		release_mem_region(0xFEB90000, 0x1000);
}

KTEST_SUITE(acpi_ioapic, KTEST_CASE(bridge_ioapics));
